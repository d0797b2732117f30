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

// What each option of the format libraries means, and for integer keys the
// values the tools accept: the libraries clamp or ignore others silently,
// or fail at the next write, so a typing error would go unnoticed.
struct KeyEntry {
    const char* app;
    const char* key;
    bool ranged;
    long long min, max;
    const char* meaning;
};
constexpr KeyEntry kKeys[] = {
    {"MAG", "Author", false, 0, 0, "author of written MAG files, unless the picture brings its own"},
    {"MAG", "Comment", false, 0, 0, "comment of written MAG files, unless the picture brings its own"},
    {"PIC2", "Author", false, 0, 0, "author of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "Title", false, 0, 0, "title of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "Comment", false, 0, 0, "comment of written PIC2 files, unless the picture brings its own"},
    {"PIC2", "SequenceNumber", true, 0, 65535, "sequence number in the header of written PIC2 files"},
    {"PIC2", "CompressionFormat", true, 0, 3,
     "block kind written: 0 P2SS (arithmetic coding, smallest), 1 P2SF (runs and chains), "
     "2 P2BM (uncompressed, big-endian), 3 P2BI (uncompressed, little-endian)"},
    {"JPEG", "CompressionQuality", true, 0, 100,
     "quality of written JPEGs: higher is better and larger (zvconv --quality N)"},
    {"JPEG", "CompressionColorSpace", true, 0, 3,
     "colour space of written JPEGs: 0 the usual (YCbCr), 1 greyscale, 2 RGB, 3 YCbCr "
     "(libjpeg's 4 CMYK and 5 YCCK cannot be made from the pictures written)"},
    {"JPEG", "UseProgressiveCompression", true, 0, 1, "1: written JPEGs are progressive"},
    {"JPEG", "UseQuantize", true, 0, 1, "1: colour JPEGs are read as 8-bit palette pictures"},
    {"JPEG", "QuantizeUseSysPalette", true, 0, 1,
     "with UseQuantize: 1 the standard 256-colour palette, 0 a palette chosen for each picture"},
    {"JPEG", "QuantizeColorNumber", true, 2, 256, "with UseQuantize and no standard palette: colours chosen"},
    {"JPEG", "QuantizeUseTwoPassMethod", true, 0, 1,
     "with UseQuantize: 1 colours chosen in two passes (better), 0 in one"},
    {"JPEG", "QuantizeDitherMethod", true, 0, 2, "with UseQuantize: dithering, 0 none, 1 ordered, 2 Floyd-Steinberg"},
};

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

bool givenIn(const std::vector<Setting>& given, const std::string& app, const char* key)
{
    for (const Setting& s : given)
        if (sameText(s.app, app.c_str()) && sameText(s.key, key)) return true;
    return false;
}

void checkStoredValues(const KeyTable& table, const std::vector<Setting>& given)
{
    bool ranged = false;
    for (LONG i = 0; i < table.count; ++i)
        if (const KeyEntry* e = table.keys[i] ? entryOf(table.app, table.keys[i]->keyName) : nullptr)
            ranged = ranged || (e->ranged && table.keys[i]->keyType == PROFILE_KEY_INTEGER);
    if (!ranged) return;
    ProfileHandle* h = ZarvelOpenProfile(table.app.c_str(), table.keys, table.count);
    if (!h) return; // the libraries then use their defaults
    std::string bad;
    for (LONG i = 0; i < table.count && bad.empty(); ++i) {
        ProfileKey* k = table.keys[i];
        const KeyEntry* e = k && k->keyType == PROFILE_KEY_INTEGER ? entryOf(table.app, k->keyName) : nullptr;
        if (!e || !e->ranged || givenIn(given, table.app, k->keyName)) continue;
        long long v = static_cast<LONG>(ZarvelProfGetValue(h, k));
        if (v < e->min || v > e->max)
            bad = "the settings hold " + table.app + "." + k->keyName + " = " + std::to_string(v) + ", outside " +
                  rangeText(*e) + " (zvset reset " + table.app + " " + k->keyName + ")";
    }
    ZarvelCloseProfile(h);
    if (!bad.empty()) throw SettingError(bad);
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
