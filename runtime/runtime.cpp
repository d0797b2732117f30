// Runtime services the format libraries initialise at load.
#include <zarvel/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern "C" {

LONG ZarvelRuntimeInit(void) { return 0; }

void ZarvelRuntimeTerm(void) {}

unsigned long long ZarvelPictureByteLimit(unsigned long long otherwise)
{
    constexpr unsigned long long kMost = 0x7FFFFFFF;
    const char* text = std::getenv("ZARVEL_MAX_PICTURE_BYTES");
    if (!text || *text < '0' || *text > '9') return otherwise;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end || value == 0) return otherwise;
    return std::min(value, kMost);
}

} // extern "C"
