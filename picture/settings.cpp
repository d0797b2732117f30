// Checking format options against the keys the modules export.
#include <zarvel/settings.h>

#include <zarvel/texts.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zarvel {

namespace {

// What a format makes of a stored value outside the range the tools accept:
// the settings file may hold one (written by hand, by another program or an
// older version), and the format's own rule then decides.
enum class Stored {
    Low16,      // the low 16 bits
    Fallback,   // `as`
    Clamp,      // below the range `as`, above it the range's top
    Flag,       // any value but 0 is 1
    LowByteSet, // the low 8 bits 0: `as`; else no file can be written
    Fails,      // no file can be written with it
};

// What each option of the format libraries means, and for integer keys the
// values the tools accept (the range) and what the format makes of another
// stored value (`stored`, `as`, `how`, and `whyNot` when it makes no file);
// `written`: the writer reads the key. The keys only the reader reads are
// judged by their library as it reads, which remarks on the value it uses.
struct KeyEntry {
    const char* app;
    const char* key;
    bool ranged;
    long long min, max;
    const char* meaning;
    bool written = true;
    Stored stored = Stored::Fails;
    long long as = 0;
    const char* how = "";
    const char* whyNot = "";
};
constexpr KeyEntry kKeys[] = {
    {"MAG", "Author", false, 0, 0, "author of written MAG files, unless the picture brings its own"},
    {"MAG", "Comment", false, 0, 0, "comment of written MAG files, unless the picture brings its own"},
    {"PIC2", "Author", false, 0, 0, "author of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "Title", false, 0, 0, "title of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "Comment", false, 0, 0, "comment of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "SequenceNumber", true, 0, 65535, "sequence number in the header of written PIC2 files", true,
     Stored::Low16, 0, "the header holds its low 16 bits"},
    {"PIC2", "CompressionFormat", true, 0, 3,
     "block kind written: 0 P2SS (arithmetic coding, smallest), 1 P2SF (runs and chains), "
     "2 P2BM (uncompressed, big-endian), 3 P2BI (uncompressed, little-endian)",
     true, Stored::Fallback, 0, "P2SS, as for every block kind the format lacks"},
    {"JPEG", "CompressionQuality", true, 0, 100,
     "quality of written JPEGs: higher is better and larger (zvconv --quality N)", true, Stored::Clamp, 1,
     "libjpeg takes qualities from 1 to 100"},
    {"JPEG", "CompressionColorSpace", true, 0, 3,
     "colour space of written JPEGs: 0 the usual (YCbCr), 1 greyscale, 2 RGB, 3 YCbCr "
     "(libjpeg's 4 CMYK and 5 YCCK cannot be made from the pictures written)",
     true, Stored::LowByteSet, 0, "with its low 8 bits 0 the usual YCbCr stays",
     "libjpeg makes no JPEG in that colour space from the pictures written"},
    {"JPEG", "UseProgressiveCompression", true, 0, 1, "1: written JPEGs are progressive", true, Stored::Flag, 0,
     "any value but 0 makes written JPEGs progressive"},
    {"JPEG", "UseQuantize", true, 0, 1, "1: colour JPEGs are read as 8-bit palette pictures", false, Stored::Flag, 0,
     "any value but 0 turns quantizing on"},
    {"JPEG", "QuantizeUseSysPalette", true, 0, 1,
     "with UseQuantize: 1 the standard 256-colour palette, 0 a palette chosen for each picture", false,
     Stored::Flag, 0, "any value but 0 chooses the standard palette"},
    {"JPEG", "QuantizeColorNumber", true, 2, 256, "with UseQuantize and no standard palette: colours chosen", false,
     Stored::Clamp, 2, "libjpeg quantizes to 2 to 256 colours, a colour picture to at least 8"},
    {"JPEG", "QuantizeUseTwoPassMethod", true, 0, 1,
     "with UseQuantize: 1 colours chosen in two passes (better), 0 in one", false, Stored::Flag, 0,
     "any value but 0 chooses two passes"},
    {"JPEG", "QuantizeDitherMethod", true, 0, 2, "with UseQuantize: dithering, 0 none, 1 ordered, 2 Floyd-Steinberg",
     false, Stored::Fallback, 2, "Floyd-Steinberg, as libjpeg dithers for a method it lacks"},
};

// The value the format uses for a stored value outside the range; false
// when no file can be written with it.
bool storedUse(const KeyEntry& e, long long v, long long& used)
{
    switch (e.stored) {
    case Stored::Low16: used = v & 0xFFFF; return true;
    case Stored::Fallback: used = e.as; return true;
    case Stored::Clamp: used = v < e.min ? e.as : e.max; return true;
    case Stored::Flag: used = 1; return true;
    case Stored::LowByteSet: used = e.as; return (v & 0xFF) == 0;
    case Stored::Fails: break;
    }
    return false;
}

const KeyEntry* entryOf(const std::string& app, const std::string& key)
{
    for (const KeyEntry& e : kKeys)
        if (sameText(app, e.app) && sameText(key, e.key)) return &e;
    return nullptr;
}

std::string rangeText(const KeyEntry& e) { return std::to_string(e.min) + " to " + std::to_string(e.max); }

std::string integerText(const std::string& app, const char* key, const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE ||
        v < INT32_MIN || v > INT32_MAX)
        throw SettingError(what + ": '" + text + "' is not a 32-bit integer");
    const KeyEntry* e = entryOf(app, key);
    if (e && e->ranged && (v < e->min || v > e->max))
        throw SettingError(what + ": " + text + " is out of range (" + rangeText(*e) + ")");
    return std::to_string(v);
}

std::string storedText(const std::string& value, const std::string& what, bool convertTexts)
{
    std::string stored = value, why;
    if (convertTexts && !utf8ToShiftJis(value, stored, why))
        throw SettingError(what + ": the text cannot be stored in Shift-JIS: " + why + " (--raw stores bytes as given)");
    if (stored.find('\0') != std::string::npos) throw SettingError(what + ": the text holds a NUL byte");
    if (stored.size() >= PROFILE_VALUE_BUFSIZE)
        throw SettingError(what + ": text longer than " + std::to_string(PROFILE_VALUE_BUFSIZE - 1) + " bytes");
    return stored;
}

} // namespace

bool sameText(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool keyTableIn(HMODULE module, const std::string& prefix, KeyTable& table)
{
    if (!module) return false;
    auto* keys = static_cast<ProfileKey**>(DosQueryProcAddr(module, (prefix + "KeyList").c_str()));
    auto* count = static_cast<const LONG*>(DosQueryProcAddr(module, (prefix + "NKeys").c_str()));
    if (!keys || !count || *count < 0 || *count > 1000) return false;
    auto* name = static_cast<const char*>(DosQueryProcAddr(module, (prefix + "ApplicationKey").c_str()));
    table.app = name ? std::string(name, strnlen(name, 256)) : prefix;
    table.keys = keys;
    table.count = *count;
    return true;
}

std::string keyNames(const KeyTable& table)
{
    std::string list;
    for (LONG i = 0; i < table.count; ++i)
        if (table.keys[i] && table.keys[i]->keyName)
            list += (list.empty() ? "" : ", ") + std::string(table.keys[i]->keyName);
    return list.empty() ? "none" : list;
}

KeyNote keyNote(const std::string& app, const std::string& key)
{
    KeyNote note;
    if (const KeyEntry* e = entryOf(app, key)) {
        note.ranged = e->ranged;
        note.min = e->min;
        note.max = e->max;
        note.meaning = e->meaning;
    }
    return note;
}

std::string checkedValue(const std::string& app, const ProfileKey& key, const std::string& value, bool convertTexts)
{
    std::string what = app + "." + key.keyName;
    if (key.keyType == PROFILE_KEY_INTEGER) return integerText(app, key.keyName, value, what);
    return storedText(value, what, convertTexts);
}

namespace {

bool givenIn(const std::vector<Setting>& given, const std::string& app, const char* key)
{
    for (const Setting& s : given)
        if (sameText(s.app, app.c_str()) && sameText(s.key, key)) return true;
    return false;
}

// The writer's ranged integer keys that the options leave to the settings.
std::vector<std::pair<ProfileKey*, const KeyEntry*>> storedKeys(const KeyTable& table,
                                                              const std::vector<Setting>& given)
{
    std::vector<std::pair<ProfileKey*, const KeyEntry*>> keys;
    for (LONG i = 0; i < table.count; ++i) {
        ProfileKey* k = table.keys[i];
        const KeyEntry* e = k && k->keyType == PROFILE_KEY_INTEGER ? entryOf(table.app, k->keyName) : nullptr;
        if (e && e->ranged && e->written && !givenIn(given, table.app, k->keyName)) keys.push_back({k, e});
    }
    return keys;
}

// A warning for a value the format gives a meaning to; throws SettingError
// for one no file can be written with.
std::string judgeStored(const std::string& app, const KeyEntry& e, long long v)
{
    std::string what = "the settings hold " + app + "." + e.key + " = " + std::to_string(v);
    long long used = 0;
    if (!storedUse(e, v, used))
        throw SettingError(what + ", which no " + app + " file can be written with: " + e.whyNot + " (zvset reset " +
                           app + " " + e.key + ")");
    return what + ", outside " + rangeText(e) + ": " + std::to_string(used) + " used (" + e.how + ")";
}

} // namespace

void checkStoredValues(const KeyTable& table, const std::vector<Setting>& given, std::vector<std::string>* warnings)
{
    auto keys = storedKeys(table, given);
    if (keys.empty()) return;
    ProfileHandle* h = ZarvelOpenProfile(table.app.c_str(), table.keys, table.count);
    if (!h) return; // the libraries then use their defaults
    std::vector<std::string> found;
    try {
        for (const auto& [k, e] : keys) {
            long long v = static_cast<LONG>(ZarvelProfGetValue(h, k));
            if (v < e->min || v > e->max) found.push_back(judgeStored(table.app, *e, v));
        }
    } catch (...) {
        ZarvelCloseProfile(h);
        throw;
    }
    ZarvelCloseProfile(h);
    if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
}

std::vector<Text> withoutKeysSet(const std::vector<Text>& texts, const std::string& app,
                                 const std::vector<Setting>& settings)
{
    std::vector<Text> out;
    for (const Text& t : texts) {
        bool set = false;
        for (const Setting& s : settings) set = set || (sameText(s.app, app.c_str()) && sameText(t.key, s.key.c_str()));
        if (!set) out.push_back(t);
    }
    return out;
}

std::pair<std::string, std::string> checkedSetting(const KeyTable& table, const std::string& key,
                                                   const std::string& value, bool convertTexts)
{
    for (LONG i = 0; i < table.count; ++i) {
        const ProfileKey* k = table.keys[i];
        if (!k || !k->keyName || !sameText(key, k->keyName)) continue;
        return {k->keyName, checkedValue(table.app, *k, value, convertTexts)};
    }
    throw SettingError(table.app + " has no key '" + key + "' (keys: " + keyNames(table) + ")");
}

} // namespace zarvel
