// Runtime services the format libraries initialise at load.
#include <zarvel/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern "C" {

LONG ZarvelRuntimeInit(void) { return 0; }

void ZarvelRuntimeTerm(void) {}

int ZarvelParsePictureByteLimit(const char* text, unsigned long long* value)
{
    constexpr unsigned long long kMost = 0x7FFFFFFF;
    // Requires a digit first because strtoull would also take leading blanks or a sign, and turn
    // "-1" into a huge number.
    if (!text || *text < '0' || *text > '9') return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // Overflow sets errno and fails here, as do trailing characters ("10M") and zero; 3000000000
    // parses and is lowered to 2147483647 instead.
    if (errno || *end || parsed == 0) return -1;
    *value = std::min(parsed, kMost);
    return 0;
}

unsigned long long ZarvelPictureByteLimit(unsigned long long otherwise)
{
    unsigned long long value = otherwise;
    const char* text = std::getenv("ZARVEL_MAX_PICTURE_BYTES");
    if (text && ZarvelParsePictureByteLimit(text, &value) != 0) return otherwise;
    return value;
}

} // extern "C"
