// Checking format options against the keys the modules export.
#include <zarvel/settings.h>

#include <zarvel/texts.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace zarvel {

namespace {

// Values the tools accept for integer keys; the libraries clamp or ignore
// others silently, so a typing error would go unnoticed.
struct KeyRange {
    const char* app;
    const char* key;
    long long min, max;
};
constexpr KeyRange kRanges[] = {
    {"JPEG", "CompressionQuality", 0, 100},      {"JPEG", "CompressionColorSpace", 0, 5},
    {"JPEG", "UseProgressiveCompression", 0, 1}, {"JPEG", "UseQuantize", 0, 1},
    {"JPEG", "QuantizeUseSysPalette", 0, 1},     {"JPEG", "QuantizeColorNumber", 2, 256},
    {"JPEG", "QuantizeUseTwoPassMethod", 0, 1},  {"JPEG", "QuantizeDitherMethod", 0, 2},
    {"PIC2", "CompressionFormat", 0, 3},         {"PIC2", "SequenceNumber", 0, 65535},
};

std::string integerText(const std::string& app, const char* key, const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE ||
        v < INT32_MIN || v > INT32_MAX)
        throw SettingError(what + ": '" + text + "' is not a 32-bit integer");
    for (const KeyRange& r : kRanges)
        if (sameText(app, r.app) && sameText(key, r.key) && (v < r.min || v > r.max))
            throw SettingError(what + ": " + text + " is out of range (" + std::to_string(r.min) + " to " +
                               std::to_string(r.max) + ")");
    return std::to_string(v);
}

std::string storedText(const std::string& value, const std::string& what, bool convertTexts)
{
    std::string stored = value, why;
    if (convertTexts && localeIsUtf8() && !utf8ToShiftJis(value, stored, why))
        throw SettingError(what + ": the text cannot be stored in Shift-JIS: " + why + " (--raw stores bytes as given)");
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

std::pair<std::string, std::string> checkedSetting(const KeyTable& table, const std::string& key,
                                                   const std::string& value, bool convertTexts)
{
    for (LONG i = 0; i < table.count; ++i) {
        const ProfileKey* k = table.keys[i];
        if (!k || !k->keyName || !sameText(key, k->keyName)) continue;
        std::string what = table.app + "." + k->keyName;
        if (k->keyType == PROFILE_KEY_INTEGER) return {k->keyName, integerText(table.app, k->keyName, value, what)};
        return {k->keyName, storedText(value, what, convertTexts)};
    }
    throw SettingError(table.app + " has no key '" + key + "' (keys: " + keyNames(table) + ")");
}

} // namespace zarvel

namespace zarvel {

namespace {

constexpr char kSettingsFile[] = "zarvel.ini";

// The user's settings file, found as the runtime finds it; empty when none.
std::string userSettingsPath()
{
    const char* mmbase = std::getenv("MMBASE");
    if (!mmbase || !*mmbase) return {};
    char path[PROFILE_VALUE_BUFSIZE] = {};
    if (DosSearchPath(0, mmbase, kSettingsFile, path, sizeof(path)) != NO_ERROR) return {};
    return path;
}

std::string readUserSettings(std::string* unreadable)
{
    std::string path = userSettingsPath();
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        if (unreadable) *unreadable = path;
        return {};
    }
    return bytes.str();
}

std::string makePrivateDir(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw SettingError("cannot make a private folder " + pattern + ": " + std::strerror(errno));
    return pattern;
}

void writeValues(const SettingsCopy& copy, const std::string& bytes, const std::vector<Setting>& values)
{
    std::ofstream out(copy.file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw SettingError(copy.file + ": cannot write the settings copy");
    HINI ini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), copy.file.c_str());
    if (!ini) throw SettingError(copy.file + ": cannot open the settings copy");
    bool ok = true;
    for (const Setting& s : values)
        ok = ok && PrfWriteProfileString(ini, s.app.c_str(), s.key.c_str(), s.value.c_str()) != 0;
    PrfCloseProfile(ini);
    if (!ok) throw SettingError(copy.file + ": cannot write the settings copy");
}

} // namespace

SettingsCopy makeSettingsCopy(const std::vector<Setting>& values, const std::string& prefix, std::string* unreadable)
{
    if (unreadable) unreadable->clear();
    std::string bytes = readUserSettings(unreadable);
    SettingsCopy copy;
    copy.dir = makePrivateDir(prefix);
    copy.file = copy.dir + "/" + kSettingsFile;
    try {
        writeValues(copy, bytes, values);
    } catch (...) {
        removeSettingsCopy(copy);
        throw;
    }
    return copy;
}

void removeSettingsCopy(const SettingsCopy& copy)
{
    if (copy.dir.empty()) return;
    ::unlink(copy.file.c_str());
    ::rmdir(copy.dir.c_str());
}

} // namespace zarvel
