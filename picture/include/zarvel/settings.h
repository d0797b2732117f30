// The format modules' settings as the tools and hosts change them: where the
// settings live, and the keys each module exports (APP.KEY) with every value
// checked before anything is written or handed to a write as an option.
#ifndef ZARVEL_SETTINGS_H
#define ZARVEL_SETTINGS_H

#include <zarvel/os2.h>
#include <zarvel/profile.h>
#include <zarvel/texts.h>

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
// The table of the format module installed for fcc; no keys when none.
KeyTable keyTableOf(FOURCC fcc);

// The key as the module spells it and the value as the profile stores it:
// integers in decimal within the key's range, texts converted from UTF-8 to
// Shift-JIS when convertTexts (the caller's choice on a UTF-8 locale), at most 1023 bytes.
std::pair<std::string, std::string> checkedSetting(const KeyTable& table, const std::string& key,
                                                   const std::string& value, bool convertTexts);

// What a key of a format library means and, for integer keys, the values
// the tools accept (ranged); a key the library does not describe has an
// empty meaning and takes any 32-bit integer.
struct KeyNote {
    bool ranged = false;
    long long min = 0, max = 0;
    std::string meaning;
};
KeyNote keyNote(const std::string& app, const std::string& key);
// The value as the profile stores it for a key of application app (a
// global key too), checked as checkedSetting checks it.
std::string checkedValue(const std::string& app, const ProfileKey& key, const std::string& value, bool convertTexts);
// One checked value as the profile stores it.
struct Setting {
    std::string app, key, value;
};

// The values the settings hold for the writer's integer keys (those `given`
// does not set) that lie outside the range the tools accept: one warning
// each in `warnings` (may be null) naming the key, the stored value, the
// value the format uses and why; throws SettingError naming the first key
// whose value no file can be written with, and how to reset it.
void checkStoredValues(const KeyTable& table, const std::vector<Setting>& given,
                       std::vector<std::string>* warnings);
// The texts without those whose key a setting of app gives: a value set for
// this run wins over the text a source brings.
std::vector<Text> withoutKeysSet(const std::vector<Text>& texts, const std::string& app,
                                 const std::vector<Setting>& settings);

} // namespace zarvel

#endif
