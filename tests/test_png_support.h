// PNG fixtures for the ZVPNG tests and the benchmark: files made with libpng
// from a small description, a sample pattern and its decoded expectation.
#ifndef ZARVEL_TEST_PNG_SUPPORT_H
#define ZARVEL_TEST_PNG_SUPPORT_H

#include "mmio_helpers.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pngtest {

using zvtest::Bytes;

// Describes one PNG to generate; the defaults give a 13 x 11, 8-bit grey file with no optional
// chunks. The fields are not cross-checked here: a combination libpng rejects, such as a palette
// colour type without its PLTE, ends in fixtureError and aborts the test program.
struct PngFixture {
    png_uint_32 width = 13;
    png_uint_32 height = 11;
    int colorType = PNG_COLOR_TYPE_GRAY;
    int bitDepth = 8;
    bool interlace = false;
    bool background = false; // bKGD: grey 200, or red 200 green 100 blue 50
    bool palette = false;    // PLTE: required for palette files, a suggested palette for RGB
    int physUnit = -1;       // pHYs unit (2835 x 3780 per unit), -1 for none
    // Results must fit in bitDepth bits. Below 8 bits, packedRow ORs them in unmasked, so a larger
    // value would spill into the pixels to its left.
    unsigned (*samples)(unsigned x, unsigned y, int c) = nullptr; // replaces the pattern below
};

inline int channelsOf(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

inline bool hasAlpha(const PngFixture& s) { return (s.colorType & PNG_COLOR_MASK_ALPHA) != 0; }

// Sample c of pixel (x, y), y = 0 the top row. Alpha cycles through
// transparent, opaque and half; 16-bit samples carry a distinct low byte.
inline unsigned sample(const PngFixture& s, unsigned x, unsigned y, int c)
{
    if (s.samples) return s.samples(x, y, c);
    unsigned max = (1u << s.bitDepth) - 1;
    if (hasAlpha(s) && c == channelsOf(s.colorType) - 1) {
        unsigned phase = (x + 2 * y) % 3;
        return phase == 0 ? 0 : phase == 1 ? max : max / 2;
    }
    // For x = 2, y = 1, c = 1 this is 14 + 13 + 29 + 2 = 58. A 4-bit file keeps 58 & 15 = 10; a
    // 16-bit file gets high byte 58 and low byte 6 + 5 + 11 = 22.
    unsigned v = x * 7 + y * 13 + static_cast<unsigned>(c) * 29 + x * y;
    if (s.bitDepth == 16) return (v & 0xFF) << 8 | ((x * 3 + y * 5 + static_cast<unsigned>(c) * 11) & 0xFF);
    return v & max;
}

// Channels wrap modulo 256. The red factor 37 is odd, so red differs for all 256 possible indices
// and identifies the entry.
inline png_color paletteColor(unsigned k)
{
    return png_color{static_cast<png_byte>(k * 37 + 5), static_cast<png_byte>(255 - k * 11), static_cast<png_byte>(k * 3 + 1)};
}

// Palette files get one entry per index the depth can express (4 bits: 16), so no masked sample
// points past the end.
inline unsigned paletteEntries(const PngFixture& s) { return s.colorType == PNG_COLOR_TYPE_PALETTE ? 1u << s.bitDepth : 16; }

// libpng requires that an error handler does not return. Aborting meets that and spares the
// callers a setjmp.
[[noreturn]] inline void fixtureError(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "PNG fixture: %s\n", message);
    std::abort();
}

inline void appendBytes(png_structp png, png_bytep data, size_t n)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

inline Bytes packedRow(const PngFixture& s, unsigned y)
{
    int channels = channelsOf(s.colorType);
    size_t bits = static_cast<size_t>(s.width) * channels * s.bitDepth;
    // Zero-filled because sub-byte samples are ORed in. 13 one-bit pixels take 2 bytes, leaving
    // the last 3 bits zero.
    Bytes row((bits + 7) / 8, 0);
    size_t bit = 0;
    for (unsigned x = 0; x < s.width; ++x) {
        for (int c = 0; c < channels; ++c, bit += s.bitDepth) {
            unsigned v = sample(s, x, y, c);
            if (s.bitDepth == 16) {
                // PNG stores 16-bit samples high byte first.
                row[bit / 8] = static_cast<BYTE>(v >> 8);
                row[bit / 8 + 1] = static_cast<BYTE>(v);
            } else {
                // The leftmost pixel takes the highest bits: at depth 2 and bit 2 the shift is 4,
                // so value 3 becomes 0x30.
                row[bit / 8] |= static_cast<BYTE>(v << (8 - s.bitDepth - bit % 8));
            }
        }
    }
    return row;
}

inline void addAncillary(png_structp png, png_infop info, const PngFixture& s, std::vector<png_color>& palette)
{
    if (s.palette) {
        for (unsigned k = 0; k < paletteEntries(s); ++k) palette.push_back(paletteColor(k));
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (s.background) {
        png_color_16 bg{};
        // 257 repeats the byte in both halves: 200 becomes 51400, or 0xC8C8.
        unsigned scale = s.bitDepth == 16 ? 257 : 1;
        bg.gray = static_cast<png_uint_16>(200 * scale);
        bg.red = static_cast<png_uint_16>(200 * scale);
        bg.green = static_cast<png_uint_16>(100 * scale);
        bg.blue = static_cast<png_uint_16>(50 * scale);
        png_set_bKGD(png, info, &bg);
    }
    // Unit 0 is a valid pHYs value (unknown unit), so only negatives mean no chunk.
    if (s.physUnit >= 0) png_set_pHYs(png, info, 2835, 3780, s.physUnit);
}

inline Bytes encodePng(const PngFixture& s)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fixtureError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    addAncillary(png, info, s, palette);
    png_write_info(png, info);
    std::vector<Bytes> rows;
    std::vector<png_bytep> pointers;
    for (unsigned y = 0; y < s.height; ++y) rows.push_back(packedRow(s, y));
    for (Bytes& r : rows) pointers.push_back(r.data());
    // Handles the Adam7 passes itself, revisiting rows, so all of them must stay in memory until
    // it returns.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What libpng reports about a PNG file: IHDR and the PLTE entry count.
struct PngFacts {
    png_uint_32 width = 0, height = 0;
    // -1 marks unread fields, since 0 is a real colour type and interlace method.
    int bitDepth = 0, colorType = -1, interlace = -1, paletteEntries = 0;
    std::vector<png_color> palette;
};

struct MemReader {
    const Bytes* bytes;
    size_t pos;
};

inline void readBytes(png_structp png, png_bytep data, size_t n)
{
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    // libpng expects exactly n bytes and has no short-read result, so truncated input must stop
    // here.
    if (r->pos + n > r->bytes->size()) fixtureError(png, "short PNG");
    std::copy(r->bytes->begin() + static_cast<long>(r->pos), r->bytes->begin() + static_cast<long>(r->pos + n), data);
    r->pos += n;
}

// Reads only the chunks ahead of the image data; pixels are never decoded.
inline PngFacts inspectPng(const Bytes& file)
{
    PngFacts f;
    MemReader reader{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fixtureError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &reader, readBytes);
    png_read_info(png, info);
    f.width = png_get_image_width(png, info);
    f.height = png_get_image_height(png, info);
    f.bitDepth = png_get_bit_depth(png, info);
    f.colorType = png_get_color_type(png, info);
    f.interlace = png_get_interlace_type(png, info);
    png_colorp palette = nullptr;
    // The palette pointer refers to storage owned by libpng, so entries are copied before the
    // destroy call. Without a PLTE the count stays 0.
    if (png_get_PLTE(png, info, &palette, &f.paletteEntries)) f.palette.assign(palette, palette + f.paletteEntries);
    png_destroy_read_struct(&png, &info, nullptr);
    return f;
}

} // namespace pngtest

#endif
