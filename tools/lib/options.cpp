// Format options for one write: the keys a format module exports
// (<LABEL>KeyList, <LABEL>NKeys, <LABEL>ApplicationKey), checked, then
// written into a private copy of the user's settings that MMBASE names
// while the write runs. The modules read their settings at every OPEN.
#include "zvpicture_internal.h"

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvpicture {

namespace {

constexpr char kSettingsFile[] = "zarvel.ini";

struct KeyTable {
    std::string app;
    ProfileKey** keys = nullptr;
    LONG count = 0;
};

bool sameText(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

KeyTable keyTableOf(FOURCC fcc)
{
    std::string prefix = labelOf(fcc);
    HMODULE mod = DosQueryModuleByFourCC(fcc);
    auto* keys = mod ? static_cast<ProfileKey**>(DosQueryProcAddr(mod, (prefix + "KeyList").c_str())) : nullptr;
    auto* count = mod ? static_cast<const LONG*>(DosQueryProcAddr(mod, (prefix + "NKeys").c_str())) : nullptr;
    if (!keys || !count || *count < 0 || *count > 1000) return {};
    auto* name = static_cast<const char*>(DosQueryProcAddr(mod, (prefix + "ApplicationKey").c_str()));
    return {name ? std::string(name, strnlen(name, 256)) : prefix, keys, *count};
}

std::string keyNames(const KeyTable& t)
{
    std::string list;
    for (LONG i = 0; i < t.count; ++i)
        if (t.keys[i] && t.keys[i]->keyName) list += (list.empty() ? "" : ", ") + std::string(t.keys[i]->keyName);
    return list.empty() ? "none" : list;
}

std::string integerText(const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE ||
        v < INT32_MIN || v > INT32_MAX)
        throw Error(what + ": '" + text + "' is not a 32-bit integer");
    return std::to_string(v);
}

// The key as the module spells it and the value as the profile stores it.
std::pair<std::string, std::string> checkedOption(const KeyTable& t, const std::string& key, const std::string& value)
{
    for (LONG i = 0; i < t.count; ++i) {
        const ProfileKey* k = t.keys[i];
        if (!k || !k->keyName || !sameText(key, k->keyName)) continue;
        std::string what = t.app + "." + k->keyName;
        if (k->keyType == PROFILE_KEY_INTEGER) return {k->keyName, integerText(value, what)};
        if (value.size() >= PROFILE_VALUE_BUFSIZE)
            throw Error(what + ": text longer than " + std::to_string(PROFILE_VALUE_BUFSIZE - 1) + " bytes");
        return {k->keyName, value};
    }
    throw Error(t.app + " has no option '" + key + "' (options: " + keyNames(t) + ")");
}

std::string userSettings()
{
    const char* mmbase = std::getenv("MMBASE");
    char path[PROFILE_VALUE_BUFSIZE] = {};
    if (!mmbase || !*mmbase || DosSearchPath(0, mmbase, kSettingsFile, path, sizeof(path)) != NO_ERROR) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string makePrivateDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarvel-options-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Error(std::string("cannot make a folder for the options: ") + std::strerror(errno));
    return pattern;
}

} // namespace

ScopedOptions::ScopedOptions(FOURCC fcc, const Options& options)
{
    if (options.empty()) return;
    KeyTable table = keyTableOf(fcc);
    if (!table.keys) throw Error(labelOf(fcc) + " takes no options");
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [key, value] : options) values.push_back(checkedOption(table, key, value));
    std::string bytes = userSettings();
    dir_ = makePrivateDir();
    file_ = dir_ + "/" + kSettingsFile;
    std::ofstream(file_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    HINI ini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), file_.c_str());
    bool ok = ini != nullptr;
    for (const auto& [key, value] : values)
        ok = ok && PrfWriteProfileString(ini, table.app.c_str(), key.c_str(), value.c_str()) != 0;
    if (ini) PrfCloseProfile(ini);
    if (const char* old = std::getenv("MMBASE")) {
        hadMmbase_ = true;
        savedMmbase_ = old;
    }
    if (!ok || ::setenv("MMBASE", dir_.c_str(), 1) != 0) {
        restore();
        throw Error("cannot write the options into a settings copy");
    }
}

ScopedOptions::~ScopedOptions() { restore(); }

void ScopedOptions::restore()
{
    if (dir_.empty()) return;
    if (hadMmbase_)
        ::setenv("MMBASE", savedMmbase_.c_str(), 1);
    else
        ::unsetenv("MMBASE");
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
    dir_.clear();
}

} // namespace zvpicture
