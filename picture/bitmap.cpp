// Between MMIO bitmaps (bottom-up rows padded to 4 bytes, packed indices
// most significant bits first, B, G, R triplets) and top-down pictures.
#include "internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace zarvel {

namespace {

bool isPaletteBits(unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; }

bool isBitCount(unsigned n) { return isPaletteBits(n) || n == 16 || n == 24 || n == 32; }

uint8_t indexAt(const uint8_t* row, uint32_t x, unsigned bits)
{
    uint64_t bit = uint64_t(x) * bits;
    unsigned shift = 8 - bits - bit % 8;
    return static_cast<uint8_t>((row[bit / 8] >> shift) & ((1u << bits) - 1));
}

void putIndex(uint8_t* row, uint32_t x, unsigned bits, uint8_t value)
{
    uint64_t bit = uint64_t(x) * bits;
    unsigned shift = 8 - bits - bit % 8;
    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (value << shift));
}

// Palette pictures are stored with 4 or 8 bits, the depths the writers take.
unsigned storedBits(const Picture& pic)
{
    if (!pic.indexed()) return 24;
    return pic.palette.size() <= 16 && pic.info.bitCount <= 4 ? 4 : 8;
}

MMIMAGEHEADER headerFor(const Info& info, unsigned bits, uint64_t size)
{
    MMIMAGEHEADER h{};
    h.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = static_cast<ULONG>(size);
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bits <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = info.width;
    b.cy = info.height;
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(bits);
    b.cbImage = static_cast<ULONG>(size);
    return h;
}

void checkPixels(const Picture& pic)
{
    uint64_t perPixel = pic.indexed() ? 1 : 3;
    if (pic.info.width == 0 || pic.info.height == 0) throw Error("picture without pixels");
    if (pic.pixels.size() != uint64_t(pic.info.width) * pic.info.height * perPixel)
        throw Error("pixel buffer does not match the picture's size");
    if (pic.palette.size() > 256) throw Error("palette of more than 256 colours");
    for (uint8_t i : pic.pixels)
        if (pic.indexed() && i >= pic.palette.size()) throw Error("pixel index beyond the palette");
}

using RgbaColour = std::array<uint8_t, 4>;

// Every index a row of `bits` bits can hold, past the palette's end its last entry.
std::array<RgbaColour, 256> rgbaPalette(const MMIMAGEHEADER& header, unsigned colours)
{
    std::array<RgbaColour, 256> lut{};
    for (unsigned i = 0; i < lut.size(); ++i) {
        const RGB2& c = header.bmiColors[std::min(i, colours - 1)];
        lut[i] = {c.bRed, c.bGreen, c.bBlue, 255};
    }
    return lut;
}

void paletteRowToRgba(const BYTE* row, uint8_t* out, uint32_t width, unsigned bits,
                      const std::array<RgbaColour, 256>& lut)
{
    if (bits == 8) {
        uint32_t x = 0;
        for (; x + 4 <= width; x += 4, out += 16) // four at a time, so that their loads overlap
            for (int i = 0; i < 4; ++i) std::memcpy(out + 4 * i, lut[row[x + i]].data(), 4);
        for (; x < width; ++x, out += 4) std::memcpy(out, lut[row[x]].data(), 4);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) std::memcpy(out + 4 * size_t(x), lut[indexAt(row, x, bits)].data(), 4);
}

void bgrRowToRgba(const BYTE* row, uint8_t* out, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, row += 3, out += 4) {
        out[0] = row[2];
        out[1] = row[1];
        out[2] = row[0];
        out[3] = 255;
    }
}

} // namespace

Info headerInfo(const MMIMAGEHEADER& header, FOURCC fcc)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    Info info;
    info.format = fcc;
    info.width = b.cx;
    info.height = b.cy;
    info.bitCount = b.cBitCount;
    info.colours = paletteSize(header);
    info.bitmapBytes = bitmapSize(header);
    for (unsigned i = 0; i < info.colours; ++i) {
        const RGB2& c = header.bmiColors[i];
        info.palette.push_back({c.bRed, c.bGreen, c.bBlue});
    }
    return info;
}

Info describe(const MMIMAGEHEADER& header, FOURCC fcc)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cx == 0 || b.cy == 0) throw Error("picture of " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + " pixels");
    if (!isPaletteBits(b.cBitCount) && b.cBitCount != 24)
        throw Error("unsupported bit count " + std::to_string(b.cBitCount));
    return headerInfo(header, fcc);
}

void* allocateBitmapBytes(size_t n)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    if (n < kHugePage) {
        void* p = std::malloc(n ? n : 1);
        if (!p) throw Error("out of memory", ENOMEM);
        return p;
    }
    void* p = std::aligned_alloc(kHugePage, (n + kHugePage - 1) / kHugePage * kHugePage);
    if (!p) throw Error("out of memory", ENOMEM);
#ifdef MADV_HUGEPAGE
    ::madvise(p, n / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return p;
}

uint64_t strideOf(uint64_t cx, unsigned bitCount) { return (cx * bitCount + 31) / 32 * 4; }

uint64_t bitmapSize(const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cx == 0 || b.cy == 0) throw Error("picture of " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + " pixels");
    if (!isBitCount(b.cBitCount)) throw Error("unsupported bit count " + std::to_string(b.cBitCount));
    uint64_t stride = strideOf(b.cx, b.cBitCount);
    if (stride > kMaxBitmap / b.cy) throw Error("bitmap larger than 2 GiB");
    return stride * b.cy;
}

unsigned paletteSize(const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cBitCount == 0 || b.cBitCount > 8) return 0;
    unsigned full = 1u << b.cBitCount;
    return b.cclrUsed > 0 && b.cclrUsed <= full ? b.cclrUsed : full;
}

std::vector<std::string> Info::notes() const
{
    std::vector<std::string> out;
    for (const Text& t : texts)
        if (t.key == "Note") out.push_back(t.value);
    return out;
}

Picture fromBitmap(const Info& info, const MMIMAGEHEADER& header, const BYTE* bits)
{
    Picture pic;
    pic.info = info;
    for (unsigned i = 0; i < info.colours; ++i) {
        const RGB2& c = header.bmiColors[i];
        pic.palette.push_back({c.bRed, c.bGreen, c.bBlue});
    }
    uint64_t perPixel = pic.indexed() ? 1 : 3, stride = strideOf(info.width, info.bitCount);
    pic.pixels.resize(uint64_t(info.width) * info.height * perPixel);
    for (uint32_t y = 0; y < info.height; ++y) {
        const uint8_t* row = bits + stride * (info.height - 1 - y);
        uint8_t* out = pic.pixels.data() + uint64_t(y) * info.width * perPixel;
        for (uint32_t x = 0; x < info.width; ++x) {
            if (!pic.indexed()) {
                const uint8_t* bgr = row + uint64_t(x) * 3;
                out[3 * uint64_t(x)] = bgr[2];
                out[3 * uint64_t(x) + 1] = bgr[1];
                out[3 * uint64_t(x) + 2] = bgr[0];
            } else {
                // An index past a short palette shows the last entry, never reads beyond it.
                out[x] = std::min<uint8_t>(indexAt(row, x, info.bitCount), static_cast<uint8_t>(info.colours - 1));
            }
        }
    }
    return pic;
}

Bitmap toBitmap(const Picture& pic)
{
    checkPixels(pic);
    Bitmap bmp;
    unsigned bits = storedBits(pic);
    bmp.format = pic.info.format;
    bmp.header = headerFor(pic.info, bits, 0);
    uint64_t size = bitmapSize(bmp.header), stride = strideOf(pic.info.width, bits);
    bmp.header = headerFor(pic.info, bits, size);
    bmp.header.mmXDIBHeader.BMPInfoHeader2.cclrUsed = static_cast<ULONG>(pic.palette.size());
    for (size_t i = 0; i < pic.palette.size(); ++i)
        bmp.header.bmiColors[i] = {pic.palette[i].b, pic.palette[i].g, pic.palette[i].r, 0};
    bmp.bits.assign(size, 0);
    for (uint32_t y = 0; y < pic.info.height; ++y) {
        uint8_t* row = bmp.bits.data() + stride * (pic.info.height - 1 - y);
        for (uint32_t x = 0; x < pic.info.width; ++x) {
            uint64_t at = uint64_t(y) * pic.info.width + x;
            if (pic.indexed()) {
                putIndex(row, x, bits, pic.pixels[at]);
                continue;
            }
            for (int c = 0; c < 3; ++c) row[3 * uint64_t(x) + c] = pic.pixels[3 * at + 2 - c];
        }
    }
    return bmp;
}

std::vector<uint8_t> toRgb(const Picture& pic)
{
    if (!pic.indexed()) return pic.pixels;
    std::vector<uint8_t> rgb(pic.pixels.size() * 3);
    for (size_t i = 0; i < pic.pixels.size(); ++i) {
        const Colour& c = pic.palette[std::min<size_t>(pic.pixels[i], pic.palette.size() - 1)];
        rgb[3 * i] = c.r;
        rgb[3 * i + 1] = c.g;
        rgb[3 * i + 2] = c.b;
    }
    return rgb;
}

void toRgba(const Bitmap& bitmap, uint8_t* out, size_t stride)
{
    const Info info = describe(bitmap.header, bitmap.format);
    if (bitmap.bits.size() < bitmapSize(bitmap.header))
        throw Error("the bitmap holds " + std::to_string(bitmap.bits.size()) + " of " +
                    std::to_string(bitmapSize(bitmap.header)) + " bytes");
    if (stride / 4 < info.width) throw Error("RGBA rows of " + std::to_string(stride) + " bytes are too short");
    const uint64_t inStride = strideOf(info.width, info.bitCount);
    const std::array<RgbaColour, 256> lut = info.colours ? rgbaPalette(bitmap.header, info.colours)
                                                         : std::array<RgbaColour, 256>{};
    for (uint32_t y = 0; y < info.height; ++y) {
        const BYTE* row = bitmap.bits.data() + inStride * (info.height - 1 - y);
        uint8_t* rgba = out + uint64_t(y) * stride;
        if (info.colours) paletteRowToRgba(row, rgba, info.width, info.bitCount, lut);
        else bgrRowToRgba(row, rgba, info.width);
    }
}

} // namespace zarvel
