/*
 * Hex and JSON encoding of byte strings, plus a once-per-process check of the locale's character
 * set.
 */
#include "hosttext.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace zvhost {

std::string hexOf(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that 0xE9 indexes 14 and 9 ("e9") and never goes negative.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool localeIsUtf8()
{
    static const bool utf8 = [] {
        // Without this call the program stays in the "C" locale; the static initialiser runs it
        // once.
        std::setlocale(LC_CTYPE, "");
        const char* set = nl_langinfo(CODESET);
        return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
    }();
    return utf8;
}

} // namespace zvhost
