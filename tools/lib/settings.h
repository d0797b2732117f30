// Format options as the tools and integrations take them (APP.KEY=VALUE):
// the keys a format module exports, each value checked against its key
// before anything is written.
#ifndef ZARVEL_TOOLS_LIB_SETTINGS_H
#define ZARVEL_TOOLS_LIB_SETTINGS_H

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace zvtools {

struct KeyTable {
    std::string app;        // application name as the module exports it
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

} // namespace zvtools

#endif
