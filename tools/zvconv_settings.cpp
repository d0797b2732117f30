// --set APP.KEY=VALUE: options for one run. The user's settings file is
// copied into a private folder, the values are written into the copy, and
// MMBASE points at the copy for this process (and its workers) only.
#include "zvconv.h"
#include "usertexts.h"

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvconv {

namespace {

constexpr char kSettingsFile[] = "zarvel.ini";

struct Assignment {
    std::string app;   // application name as the module exports it
    std::string key;   // key name as the module's descriptor spells it
    std::string value; // text written to the profile
};

struct KeyTable {
    std::string app;
    ProfileKey** keys = nullptr;
    LONG count = 0;
};

bool sameText(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The key table a module exports under the prefix `prefix`, if any. The
// application name is the exported text; without one, the prefix.
bool tableIn(HMODULE mod, const std::string& prefix, KeyTable& table)
{
    auto* keys = static_cast<ProfileKey**>(DosQueryProcAddr(mod, (prefix + "KeyList").c_str()));
    auto* count = static_cast<const LONG*>(DosQueryProcAddr(mod, (prefix + "NKeys").c_str()));
    if (!keys || !count || *count < 0 || *count > 1000) return false;
    auto* name = static_cast<const char*>(DosQueryProcAddr(mod, (prefix + "ApplicationKey").c_str()));
    table.app = name ? std::string(name, strnlen(name, 256)) : prefix;
    table.keys = keys;
    table.count = *count;
    return true;
}

// Modules name their exports after their format ("MAGKeyList"); the user
// names the application ("MAG") or that prefix.
std::vector<KeyTable> tablesOf(const Format& f, const std::string& app)
{
    std::vector<KeyTable> tables;
    HMODULE mod = DosQueryModuleByFourCC(f.fcc);
    if (!mod) return tables;
    std::vector<std::string> prefixes = {formatLabel(f.fcc)};
    if (!app.empty() && app != prefixes[0]) prefixes.push_back(app);
    for (const std::string& prefix : prefixes) {
        KeyTable t;
        if (tableIn(mod, prefix, t) && (app.empty() || sameText(app, t.app.c_str()) || sameText(app, prefix.c_str())))
            return {t};
    }
    return tables;
}

std::vector<KeyTable> keyTablesFor(const std::string& app)
{
    std::vector<KeyTable> tables;
    for (const Format& f : installedFormats())
        for (const KeyTable& t : tablesOf(f, app)) tables.push_back(t);
    return tables;
}

std::string knownApplications()
{
    std::string list;
    for (const KeyTable& t : keyTablesFor("")) list += (list.empty() ? "" : ", ") + t.app;
    return list.empty() ? "none installed" : list;
}

std::string keyNames(const KeyTable& t)
{
    std::string list;
    for (LONG i = 0; i < t.count; ++i)
        if (t.keys[i] && t.keys[i]->keyName) list += (list.empty() ? "" : ", ") + std::string(t.keys[i]->keyName);
    return list;
}

std::string integerText(const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE ||
        v < INT32_MIN || v > INT32_MAX)
        throw UsageError("--set " + what + ": '" + text + "' is not a 32-bit integer");
    return std::to_string(v);
}

// Values the tools accept for integer keys; the libraries clamp or ignore
// others silently, so a typing error would go unnoticed.
struct KeyRange {
    const char* app;
    const char* key;
    long long min, max;
};
constexpr KeyRange kRanges[] = {
    {"JPEG", "CompressionQuality", 0, 100},    {"JPEG", "CompressionColorSpace", 0, 5},
    {"JPEG", "UseProgressiveCompression", 0, 1}, {"JPEG", "UseQuantize", 0, 1},
    {"JPEG", "QuantizeUseSysPalette", 0, 1},   {"JPEG", "QuantizeColorNumber", 2, 256},
    {"JPEG", "QuantizeUseTwoPassMethod", 0, 1}, {"JPEG", "QuantizeDitherMethod", 0, 2},
    {"PIC2", "CompressionFormat", 0, 3},       {"PIC2", "SequenceNumber", 0, 65535},
};

void checkRange(const std::string& app, const char* key, const std::string& value, const std::string& what)
{
    for (const KeyRange& r : kRanges) {
        if (!sameText(app, r.app) || !sameText(key, r.key)) continue;
        long long v = std::stoll(value);
        if (v < r.min || v > r.max)
            throw UsageError("--set " + what + ": " + value + " is out of range (" + std::to_string(r.min) + " to " +
                             std::to_string(r.max) + ")");
    }
}

// A text typed on a UTF-8 terminal is stored in Shift-JIS, as the formats keep it.
std::string storedText(const std::string& value, const std::string& what, bool convertTexts)
{
    if (!convertTexts || !zvtools::localeIsUtf8()) return value;
    std::string sjis, why;
    if (!zvtools::utf8ToShiftJis(value, sjis, why))
        throw UsageError("--set " + what + ": the text cannot be stored in Shift-JIS: " + why +
                         " (--raw stores bytes as given)");
    return sjis;
}

Assignment parseAssignment(const std::string& text, bool convertTexts)
{
    size_t eq = text.find('=');
    size_t dot = text.find('.');
    if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq)
        throw UsageError("--set wants APP.KEY=VALUE, got '" + text + "'");
    std::string app = text.substr(0, dot), key = text.substr(dot + 1, eq - dot - 1), value = text.substr(eq + 1);
    std::vector<KeyTable> tables = keyTablesFor(app);
    if (tables.empty())
        throw UsageError("--set: no installed format has settings named '" + app + "' (known: " + knownApplications() +
                         ")");
    for (const KeyTable& t : tables)
        for (LONG i = 0; i < t.count; ++i) {
            const ProfileKey* k = t.keys[i];
            if (!k || !k->keyName || !sameText(key, k->keyName)) continue;
            std::string what = t.app + "." + k->keyName;
            if (k->keyType == PROFILE_KEY_INTEGER) {
                std::string number = integerText(value, what);
                checkRange(t.app, k->keyName, number, what);
                return {t.app, k->keyName, number};
            }
            std::string stored = storedText(value, what, convertTexts);
            if (stored.size() >= PROFILE_VALUE_BUFSIZE)
                throw UsageError("--set " + what + ": text longer than " + std::to_string(PROFILE_VALUE_BUFSIZE - 1) +
                                 " bytes");
            return {t.app, k->keyName, stored};
        }
    throw UsageError("--set: " + tables[0].app + " has no key '" + key + "' (keys: " + keyNames(tables[0]) + ")");
}

// The user's settings file, found as the runtime finds it; empty when none.
std::string userSettingsPath()
{
    const char* mmbase = std::getenv("MMBASE");
    if (!mmbase || !*mmbase) return {};
    char path[PROFILE_VALUE_BUFSIZE] = {};
    if (DosSearchPath(0, mmbase, kSettingsFile, path, sizeof(path)) != NO_ERROR) return {};
    return path;
}

std::string readUserSettings()
{
    std::string path = userSettingsPath();
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        printError("warning: cannot read the settings file " + path + "; this run starts from the defaults");
        return {};
    }
    return bytes.str();
}

std::string makePrivateDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvconv-settings-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Failure(pattern, std::string("cannot make a private folder: ") + std::strerror(errno));
    return pattern;
}

void writeCopy(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Failure(path, "cannot write the settings copy");
}

void applyTo(const std::string& path, const std::vector<Assignment>& values)
{
    HINI ini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), path.c_str());
    if (!ini) throw Failure(path, "cannot open the settings copy");
    bool ok = true;
    for (const Assignment& a : values)
        ok = ok && PrfWriteProfileString(ini, a.app.c_str(), a.key.c_str(), a.value.c_str()) != 0;
    PrfCloseProfile(ini);
    if (!ok) throw Failure(path, "cannot write the settings copy");
}

} // namespace

void applySettings(const std::vector<std::string>& assignments, bool convertTexts)
{
    if (assignments.empty()) return;
    std::vector<Assignment> values;
    for (const std::string& text : assignments) values.push_back(parseAssignment(text, convertTexts));
    std::string bytes = readUserSettings();
    std::string dir = makePrivateDir();
    std::string path = dir + "/" + kSettingsFile;
    registerPrivateDir(dir, path);
    writeCopy(path, bytes);
    applyTo(path, values);
    if (::setenv("MMBASE", dir.c_str(), 1) != 0) throw Failure(dir, "cannot set MMBASE");
}

} // namespace zvconv
