// Member names: the bytes a container holds (Shift-JIS from the machines
// that wrote them, UTF-8 in newer archives) as safe UTF-8 relative paths.
#include "container.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zvbox {

namespace {

// True for an empty string and for plain ASCII.
bool validUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // a lead no sequence starts with.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Also refuses a sequence cut off by the end of the string, and the leads 0xC0 and 0xC1,
        // which could only encode ASCII in overlong form.
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Byte 0x8F becomes "%8F".
void escapeByte(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Shift-JIS (CP932) to UTF-8; a byte iconv cannot take is escaped and the
// conversion goes on after it.
std::string fromSjis(const std::string& raw)
{
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
    std::string out;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without a converter, ASCII bytes pass and all others are escaped, so the name stays
        // printable.
        for (unsigned char c : raw) c < 0x80 ? void(out += static_cast<char>(c)) : escapeByte(out, c);
        return out;
    }
    char* in = const_cast<char*>(raw.data());
    size_t inLeft = raw.size();
    while (inLeft > 0) {
        char buffer[64];
        char* cursor = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &cursor, &outLeft);
        out.append(buffer, static_cast<size_t>(cursor - buffer));
        // E2BIG only means the small buffer is full: the loop goes on with an empty one. Any other
        // error, such as a lead byte at the very end, escapes one byte, so the input always
        // shrinks.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            escapeByte(out, static_cast<unsigned char>(*in));
            ++in;
            --inLeft;
            // Puts the converter back in its initial state before it goes on after the bad byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

bool isDriveLetter(const std::string& part)
{
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

} // namespace

std::string memberPath(const std::string& raw, bool sjisOnly, Notes& notes)
{
    // Converted before splitting, because the second byte of a Shift-JIS character can be 0x5C,
    // the backslash.
    std::string text = (!sjisOnly && validUtf8(raw)) ? raw : fromSjis(raw);
    std::string out, part;
    bool changed = false;
    auto flush = [&]() {
        // ".." is dropped, not resolved: "a/../b" becomes "a/b". A drive counts only while nothing
        // has been kept, so "C:\GAME\A" becomes "GAME/A". A name made only of dropped parts comes
        // out empty.
        if (part == ".." || (out.empty() && isDriveLetter(part))) {
            changed = true;
        } else if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        part.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '/' || c == '\\') {
            if (i == 0) changed = true;
            flush();
        } else if (c == '\0') {
            // NULs go before the parts are compared, so a ".." with a NUL inside is still dropped.
            changed = true;
        } else {
            part += c;
        }
    }
    flush();
    if (changed) notes.push_back("a member named \"" + text + "\" is read as \"" + out + "\"");
    return out;
}

uint64_t memberLimit()
{
    constexpr uint64_t kDefault = 256ull << 20;
    const char* text = std::getenv("ZARVEL_MAX_MEMBER_BYTES");
    // strtoull would accept leading blanks and a sign, turning "-1" into a huge limit, so the
    // first character must be a digit.
    if (!text || *text < '0' || *text > '9') return kDefault;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // An overflowing value, trailing text as in "10M", or 0 gives the default of 268435456 bytes.
    if (errno || *end || value == 0) return kDefault;
    return value;
}

std::string overLimitNote(const std::string& name, uint64_t limit)
{
    return "\"" + name + "\" is larger than the member limit of " + std::to_string(limit) +
           " bytes (ZARVEL_MAX_MEMBER_BYTES)";
}

} // namespace zvbox
