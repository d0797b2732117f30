// Settings folder and Shift-JIS texts for the tools, through iconv.
#include <zarvel/settings.h>
#include <zarvel/texts.h>

#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvel {

namespace {

// One iconv pass; `failedAt` gets the input offset where conversion stopped.
bool iconvAll(const char* to, const char* from, const std::string& in, std::string& out, size_t& failedAt,
              bool escapeBad)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        failedAt = 0;
        return false;
    }
    out.clear();
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    bool ok = true;
    while (left > 0) {
        char buf[512];
        char* dst = buf;
        size_t room = sizeof buf;
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // The offset is that of the first byte not converted: with 10 bytes in and 4 left it is 6.
        // `out` keeps what was converted before it.
        if (!escapeBad) {
            failedAt = in.size() - left;
            ok = false;
            break;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*src));
        out += hex;
        ++src;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return ok;
}

// The UTF-8 character starting at `at`, as "U+XXXX 'c'", or the bad byte.
std::string describeCharacter(const std::string& s, size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    // A continuation byte (0x80 to 0xBF) cannot start a character and gives 0; it is reported as a
    // bad byte, as is a character cut off by the end of the text.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char buf[64];
    if (n == 0 || at + n > s.size()) {
        std::snprintf(buf, sizeof buf, "byte 0x%02X at offset %zu is not UTF-8", c, at);
        return buf;
    }
    // The mask drops the length bits of the first byte, and each further byte adds 6 bits. E2 82
    // AC has n = 3 and mask 0x0F, which gives 2, then 0x82, then 0x20AC.
    unsigned cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    std::snprintf(buf, sizeof buf, "U+%04X '", cp);
    return buf + s.substr(at, n) + "' has no Shift-JIS form";
}

} // namespace

std::string defaultSettingsDir()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over. With HOME unset or empty the path starts at the
    // current folder.
    if (xdg && *xdg == '/') return std::string(xdg) + "/zarvel";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/zarvel";
}

bool useDefaultSettingsDir()
{
    // An MMBASE already set wins, even an empty one; true means that the default was put in.
    if (std::getenv("MMBASE")) return false;
    ::setenv("MMBASE", defaultSettingsDir().c_str(), 1);
    return true;
}

// On false `sjis` may hold the characters before the failing one, so use it only on true.
bool utf8ToShiftJis(const std::string& utf8, std::string& sjis, std::string& why)
{
    size_t failedAt = 0;
    if (iconvAll("CP932", "UTF-8", utf8, sjis, failedAt, false)) return true;
    why = failedAt < utf8.size() ? describeCharacter(utf8, failedAt) : "no conversion to Shift-JIS (iconv)";
    return false;
}

// Bytes that do not convert stay visible instead of stopping the text: a lone 0x81 at the end
// becomes the four characters \x81.
std::string shiftJisToUtf8(const std::string& sjis)
{
    std::string out;
    size_t ignored = 0;
    iconvAll("UTF-8", "CP932", sjis, out, ignored, true);
    return out;
}

} // namespace zarvel
