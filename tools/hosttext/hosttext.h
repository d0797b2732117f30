// Text helpers the hosts share for what they print (JSON, hex dumps) and how
// they take text from people (the locale's character set). Not installed.
#ifndef ZARVEL_TOOLS_HOSTTEXT_H
#define ZARVEL_TOOLS_HOSTTEXT_H

#include <string>

namespace zvhost {

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hexOf(const std::string& bytes);
// A JSON string of UTF-8 text, quotes, backslashes and control characters
// escaped.
std::string jsonString(const std::string& s);
// Whether the locale's character set is UTF-8 (the locale is taken from the
// environment on the first call).
bool localeIsUtf8();

} // namespace zvhost

#endif
