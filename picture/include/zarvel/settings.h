// The format modules' settings as the tools and hosts change them: where the
// settings live, the keys each module exports (APP.KEY) with every value
// checked before anything is written, and private copies of the settings
// file for options that hold for one write or one run.
#ifndef ZARVEL_SETTINGS_H
#define ZARVEL_SETTINGS_H

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zarvel {

// $XDG_CONFIG_HOME/zarvel, or ~/.config/zarvel.
std::string defaultSettingsDir();
// When MMBASE is not set, sets it (for this process and its children) to
// defaultSettingsDir() and returns true. Nothing is created.
bool useDefaultSettingsDir();
// Creates dir and its parents (mode 0700 for new ones); false on failure.
bool makeSettingsDir(const std::string& dir);

struct KeyTable {
    std::string app; // application name as the module exports it
    ProfileKey** keys = nullptr;
    LONG count = 0;
};

// A value its key cannot take, or a key the table lacks.
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ASCII comparison without regard to case.
bool sameText(const std::string& a, const char* b);
// The table a module exports under prefix: <prefix>KeyList, <prefix>NKeys
// and <prefix>ApplicationKey (the application name; the prefix without one).
bool keyTableIn(HMODULE module, const std::string& prefix, KeyTable& table);
std::string keyNames(const KeyTable& table);

// The key as the module spells it and the value as the profile stores it:
// integers in decimal within the key's range, texts converted from UTF-8 to
// Shift-JIS on a UTF-8 locale when convertTexts, at most 1023 bytes.
std::pair<std::string, std::string> checkedSetting(const KeyTable& table, const std::string& key,
                                                   const std::string& value, bool convertTexts);

// One checked value as the profile stores it.
struct Setting {
    std::string app, key, value;
};

// A private folder (TMPDIR, or /tmp, named <prefix>XXXXXX) holding a copy of
// the user's settings file with the values written into it; MMBASE is not
// changed. `unreadable` gets the user's file when it exists but cannot be
// read (the copy then starts from the defaults). Throws SettingError.
struct SettingsCopy {
    std::string dir, file;
};
SettingsCopy makeSettingsCopy(const std::vector<Setting>& values, const std::string& prefix, std::string* unreadable = nullptr);
// Removes the copy's file and folder.
void removeSettingsCopy(const SettingsCopy& copy);

} // namespace zarvel

#endif
