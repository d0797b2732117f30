// Text values into UTF-8 through iconv: the bytes of a picture's text are
// Shift-JIS (CP932) in the older formats, Latin-1 or UTF-8 in PNG.
#include "frame.h"

#include <cstdlib>
#include <cstring>

#include <iconv.h>

namespace zv {

namespace {

bool isAscii(const BYTE* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

char* copyOf(const BYTE* text, size_t n, size_t* length)
{
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) return nullptr;
    if (n) std::memcpy(out, text, n);
    out[n] = '\0';
    *length = n;
    return out;
}

// Null when the text is not valid in `from` (so UTF-8 to UTF-8 tests well-formedness).
char* convertTo(const char* to, const char* from, const BYTE* text, size_t n, size_t* length)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    size_t capacity = n * 4 + 1; // every CP932 or Latin-1 byte gives at most 3 bytes
    char* out = static_cast<char*>(std::malloc(capacity));
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
    size_t inLeft = n, outLeft = capacity - 1;
    char* cursor = out;
    bool ok = out && iconv(cd, &in, &inLeft, &cursor, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &cursor, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) {
        std::free(out);
        return nullptr;
    }
    *cursor = '\0';
    *length = static_cast<size_t>(cursor - out);
    return out;
}

char* convert(const char* from, const BYTE* text, size_t n, size_t* length)
{
    return convertTo("UTF-8", from, text, n, length);
}

} // namespace

char* frameTextToSjis(const FrameText& text, size_t* length)
{
    const BYTE* bytes = text.value;
    size_t n = text.length;
    const char* from = text.codePage == ZVTEXT_CP_UTF8     ? "UTF-8"
                       : text.codePage == ZVTEXT_CP_LATIN1 ? "ISO-8859-1"
                                                           : nullptr;
    if (!from || isAscii(bytes, n)) return copyOf(bytes, n, length);
    if (char* sjis = convertTo("CP932//TRANSLIT", from, bytes, n, length)) return sjis;
    return copyOf(bytes, n, length);
}

char* frameTextToUtf8(const FrameText& text, size_t* length)
{
    const BYTE* bytes = text.value;
    size_t n = text.length;
    if (isAscii(bytes, n)) return copyOf(bytes, n, length);
    switch (text.codePage) {
    case ZVTEXT_CP_UTF8: return convert("UTF-8", bytes, n, length);
    case ZVTEXT_CP_LATIN1: return convert("ISO-8859-1", bytes, n, length);
    case ZVTEXT_CP_SJIS: return convert("CP932", bytes, n, length);
    default: break;
    }
    // Unknown (a JPEG comment): UTF-8 when it is well formed, else Shift-JIS.
    if (char* utf8 = convert("UTF-8", bytes, n, length)) return utf8;
    return convert("CP932", bytes, n, length);
}

bool frameTextIsAscii(const FrameText& text) { return isAscii(text.value, text.length); }

} // namespace zv
