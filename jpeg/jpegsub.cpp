// ZVJPEG option keys for the settings profile, and the format resources.
#include "zvjpeg.h"
#include "zv_format.h"

extern "C" {
// The write path passes this to jpeg_set_quality, which clamps it to 1 to 100.
ZV_API ProfileKey JPEGCompressionQualityKey = {"CompressionQuality", PROFILE_KEY_INTEGER, 4, 75};
// A zero low byte keeps the colour space jpeg_set_defaults chose, so 256 is ignored like 0;
// otherwise the whole number is checked, so 259 ends in JERR_BAD_J_COLORSPACE.
ZV_API ProfileKey JPEGCompressionColorSpaceKey = {"CompressionColorSpace", PROFILE_KEY_INTEGER, 8, 0};
// Any nonzero value counts as on; it is applied after the colour space because
// jpeg_simple_progression builds its scan script from that.
ZV_API ProfileKey JPEGProgressiveCompressionKey = {"UseProgressiveCompression", PROFILE_KEY_INTEGER, 12, 0};
ZV_API ProfileKey JPEGQuantizeDecompressKey = {"UseQuantize", PROFILE_KEY_INTEGER, 16, 0};
ZV_API ProfileKey JPEGQuantizeUseSysPaletteKey = {"QuantizeUseSysPalette", PROFILE_KEY_INTEGER, 20, 1};
ZV_API ProfileKey JPEGQuantizeColorNumberKey = {"QuantizeColorNumber", PROFILE_KEY_INTEGER, 24, 256};
ZV_API ProfileKey JPEGQuantizeUseTwoPassMethodKey = {"QuantizeUseTwoPassMethod", PROFILE_KEY_INTEGER, 28, 1};
ZV_API ProfileKey JPEGQuantizeDitherMethodKey = {"QuantizeDitherMethod", PROFILE_KEY_INTEGER, 32, 2};
ZV_API ProfileKey* JPEGKeyList[8] = {
    &JPEGCompressionQualityKey,    &JPEGCompressionColorSpaceKey, &JPEGProgressiveCompressionKey,
    &JPEGQuantizeDecompressKey,    &JPEGQuantizeUseSysPaletteKey, &JPEGQuantizeColorNumberKey,
    &JPEGQuantizeUseTwoPassMethodKey, &JPEGQuantizeDitherMethodKey,
};
ZV_API extern const char JPEGApplicationKey[] = "JPEG";
// Passed to ZarvelOpenProfile beside JPEGKeyList, so a key added there needs this count and both
// array bounds raised too.
ZV_API extern const LONG JPEGNKeys = 8;
}

ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "JPEG Image", 437, 1, 9, 1)
