// What the tools share about the user's environment: where the settings
// live when MMBASE is not set, and texts typed on a UTF-8 terminal that the
// settings keep in Shift-JIS.
#ifndef ZARVEL_TOOLS_LIB_USERTEXTS_H
#define ZARVEL_TOOLS_LIB_USERTEXTS_H

#include <string>

namespace zvtools {

// $XDG_CONFIG_HOME/zarvel, or ~/.config/zarvel.
std::string defaultSettingsDir();
// When MMBASE is not set, sets it (for this process and its children) to
// defaultSettingsDir() and returns true. Nothing is created.
bool useDefaultSettingsDir();
// Creates dir and its parents (mode 0700 for new ones); false on failure.
bool makeSettingsDir(const std::string& dir);

// Whether the locale's character set is UTF-8 (the locale is taken from the
// environment on the first call).
bool localeIsUtf8();

// UTF-8 to Shift-JIS (CP932). On failure `why` names the offending
// character ("U+00E9 'é' has no Shift-JIS form", or an invalid byte).
bool utf8ToShiftJis(const std::string& utf8, std::string& sjis, std::string& why);
// Shift-JIS to UTF-8 for display; bytes that do not convert become \xHH.
std::string shiftJisToUtf8(const std::string& sjis);

} // namespace zvtools

#endif
