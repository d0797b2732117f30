// Format options for one write: the keys a format module exports
// (<LABEL>KeyList, <LABEL>NKeys, <LABEL>ApplicationKey), checked, then
// written into a private copy of the user's settings that MMBASE names
// while the write runs. The modules read their settings at every OPEN.
#include "zvpicture_internal.h"

#include "settings.h"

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

using zvtools::KeyTable;

KeyTable keyTableOf(FOURCC fcc)
{
    KeyTable table;
    zvtools::keyTableIn(DosQueryModuleByFourCC(fcc), labelOf(fcc), table);
    return table;
}

// The key as the module spells it and the value as the profile stores it;
// texts are the caller's bytes.
std::pair<std::string, std::string> checkedOption(const KeyTable& t, const std::string& key, const std::string& value)
{
    try {
        return zvtools::checkedSetting(t, key, value, false);
    } catch (const zvtools::SettingError& e) {
        throw Error(e.what());
    }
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
