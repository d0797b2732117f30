// Text lists of MMIOM_ZV_GETTEXTS/SETTEXTS and their encodings (iconv).
#include <zarvel/texts.h>

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zarvel {

namespace {

// Packs texts into the byte list that two MMIO messages carry, unpacks such lists, and converts
// text values between encodings. A record is a header of three little-endian numbers (key length,
// value length, code page), then the key, one zero byte and the value; a header with key length 0
// ends the list. Sending goes through buildTextList and fetching through parseTextList. Neither
// converts a value: it travels with its code page until toUtf8 or toLocale reads it.
ULONG readU32(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
void putU32(BYTE* p, ULONG v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Converts what converts; an invalid or unmappable byte becomes `bad` and is skipped.
std::string convert(const char* to, const char* from, const std::string& in, const std::string& bad, bool* clean)
{
    if (clean) *clean = true;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        // E2BIG only means that the buffer is full, so the next round goes on from `src`. After
        // another error one byte is dropped, which keeps the loop moving: a UTF-8 text ending in
        // the lone bytes E2 82 gives `bad` twice.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            if (clean) *clean = false;
            out += bad;
            ++src;
            --left;
        }
    }
    iconv_close(cd);
    return out;
}

bool validUtf8(const std::string& s)
{
    bool clean = true;
    convert("UTF-8", "UTF-8", s, "", &clean);
    return clean;
}

} // namespace

std::vector<Text> parseTextList(const BYTE* list, size_t length)
{
    std::vector<Text> texts;
    size_t at = 0;
    // A record is taken only when it fits in the rest, so `at` never passes `length` and the
    // unsigned subtraction cannot wrap. A record that does not fit ends the list, and the texts
    // before it are kept.
    while (list && length - at >= ZVTEXT_END_LENGTH) {
        const BYTE* p = list + at;
        uint64_t keyLength = readU32(p), valueLength = readU32(p + 4);
        if (keyLength == 0) break;
        uint64_t n = ZVTEXT_RECORD_LENGTH(keyLength, valueLength);
        if (n > length - at) break;
        Text t;
        t.key.assign(reinterpret_cast<const char*>(p + ZVTEXT_END_LENGTH), keyLength);
        t.value.assign(reinterpret_cast<const char*>(p + ZVTEXT_END_LENGTH + keyLength + 1), valueLength);
        t.codePage = readU32(p + 8);
        texts.push_back(std::move(t));
        at += n;
    }
    return texts;
}

// Keys must not be empty, because a key length of 0 reads as the end of the list.
std::vector<BYTE> buildTextList(const std::vector<Text>& texts)
{
    std::vector<BYTE> list;
    for (const Text& t : texts) {
        size_t at = list.size();
        list.resize(at + ZVTEXT_RECORD_LENGTH(t.key.size(), t.value.size()), 0);
        BYTE* p = list.data() + at;
        putU32(p, static_cast<ULONG>(t.key.size()));
        putU32(p + 4, static_cast<ULONG>(t.value.size()));
        putU32(p + 8, t.codePage);
        std::memcpy(p + ZVTEXT_END_LENGTH, t.key.data(), t.key.size());
        std::memcpy(p + ZVTEXT_END_LENGTH + t.key.size() + 1, t.value.data(), t.value.size());
    }
    list.resize(list.size() + ZVTEXT_END_LENGTH, 0);
    return list;
}

std::vector<Text> getTexts(HMMIO h)
{
    // The first call passes no buffer and asks for the size, the second fills the list. A count
    // above the announced size is refused, since parsing would run past the buffer.
    MMRESULT needed = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, 0, 0);
    if (needed < ZVTEXT_END_LENGTH || needed > INT32_MAX) return {};
    std::vector<BYTE> list(static_cast<size_t>(needed));
    MMRESULT got = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, reinterpret_cast<MMPARAM>(list.data()), needed);
    if (got <= 0 || got > needed) return {};
    return parseTextList(list.data(), static_cast<size_t>(got));
}

bool setTexts(HMMIO h, const std::vector<Text>& texts)
{
    std::vector<BYTE> list = buildTextList(texts);
    return mmioSendMessage(h, MMIOM_ZV_SETTEXTS, reinterpret_cast<MMPARAM>(list.data()),
                           static_cast<MMPARAM>(list.size())) == MMIO_SUCCESS;
}

std::string toUtf8(const Text& t, bool* clean)
{
    const std::string replacement = "\xEF\xBF\xBD";
    switch (t.codePage) {
    case ZVTEXT_CP_UTF8:
    case ZVTEXT_CP_ASCII: return convert("UTF-8", "UTF-8", t.value, replacement, clean);
    case ZVTEXT_CP_LATIN1: return convert("UTF-8", "ISO-8859-1", t.value, replacement, clean);
    case ZVTEXT_CP_SJIS: return convert("UTF-8", "CP932", t.value, replacement, clean);
    default:
        // For other code pages the bytes decide: valid UTF-8 stays as it is, anything else is read
        // as CP932.
        if (!validUtf8(t.value)) return convert("UTF-8", "CP932", t.value, replacement, clean);
        if (clean) *clean = true;
        return t.value;
    }
}

std::string toUtf8(const Text& t) { return toUtf8(t, nullptr); }

std::string toLocale(const Text& t)
{
    // This follows the locale chosen with setlocale; until that is called, it is the C locale's
    // codeset.
    std::string codeset = nl_langinfo(CODESET);
    std::string utf8 = toUtf8(t);
    if (codeset == "UTF-8") return utf8;
    return convert((codeset + "//TRANSLIT").c_str(), "UTF-8", utf8, "?", nullptr);
}

} // namespace zarvel
