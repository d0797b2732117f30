// The text form of one profile field (application name, key or value):
// byte strings, Shift-JIS in practice, kept exactly; what a line cannot hold
// is escaped ("\\", "\r", "\n", "\t", "\xHH"), and a Shift-JIS lead byte
// and its trail byte always stand together, unescaped.
#include "profile_internal.h"

namespace zvprofile {

namespace {

// ---- Shift-JIS units ----

bool isLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool isTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

bool isPairAt(std::string_view s, size_t i)
{
    return i + 1 < s.size() && isLead(static_cast<unsigned char>(s[i])) &&
           isTrail(static_cast<unsigned char>(s[i + 1]));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the text unit at i: a lead/trail pair, an escape, or one byte.
size_t unitLength(std::string_view s, size_t i)
{
    if (isPairAt(s, i)) return 2;
    if (s[i] != '\\' || i + 1 >= s.size()) return 1;
    if (s[i + 1] == 'x' && i + 3 < s.size()) return 4;
    return 2;
}

} // namespace

size_t findUnit(std::string_view s, char c, size_t from)
{
    for (size_t i = from; i < s.size(); i += unitLength(s, i))
        if (s[i] == c) return i;
    return std::string::npos;
}

namespace {

bool decodeEscape(std::string_view s, size_t& i, std::string& out)
{
    if (i + 1 >= s.size()) return false;
    char c = s[i + 1];
    switch (c) {
    case '\\': out += '\\'; i += 2; return true;
    case 'r': out += '\r'; i += 2; return true;
    case 'n': out += '\n'; i += 2; return true;
    case 't': out += '\t'; i += 2; return true;
    case 'x': {
        if (i + 3 >= s.size()) return false;
        int hi = hexValue(s[i + 2]), lo = hexValue(s[i + 3]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 4;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool decodeField(std::string_view s, std::string& out)
{
    out.clear();
    size_t i = 0;
    while (i < s.size()) {
        if (isPairAt(s, i)) {
            out.append(s.substr(i, 2));
            i += 2;
        } else if (s[i] == '\\') {
            if (!decodeEscape(s, i, out)) return false;
        } else {
            out += s[i++];
        }
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

namespace {

void appendHex(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

bool needsHex(unsigned char c, size_t i, size_t n, FieldKind kind)
{
    if (c < 0x20 || c == 0x7F) return true;
    if (c == ' ' && (i == 0 || i + 1 == n)) return true;
    if (isLead(c)) return true; // a lead byte without its trail
    if (kind == FieldKind::Key && (c == '=' || (i == 0 && (c == ';' || c == '#' || c == '['))))
        return true;
    return kind == FieldKind::App && c == ']';
}

} // namespace

std::string encodeField(const std::string& s, FieldKind kind)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (isPairAt(s, i)) {
            out.append(s, i, 2);
            i += 2;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (needsHex(c, i, s.size(), kind)) appendHex(out, c);
        else out += s[i];
        ++i;
    }
    return out;
}

} // namespace zvprofile
