// Pixels between layouts: MMIO bitmaps (bottom-up rows padded to 4 bytes,
// packed indices most significant bits first, B, G, R triplets) and the
// top-down Indexed, Rgb and Rgba rows, one row at a time.
#include "internal.h"

#include <zarvel/zvrt.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarvel {

namespace {

bool isPaletteBits(unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// 16 and 32 bits pass here, so headerInfo can report on such bitmaps, while describe and the
// RowSource constructor turn them down with the narrower palette-or-24 test.
bool isBitCount(unsigned n) { return isPaletteBits(n) || n == 16 || n == 24 || n == 32; }

// Works for 1, 2, 4 and 8 bits, where an index never straddles two bytes.
uint8_t indexAt(const uint8_t* row, uint32_t x, unsigned bits)
{
    uint64_t bit = uint64_t(x) * bits;
    // The leftmost pixel sits in the top bits. With 4 bits, x = 2 starts at bit 8 and is shifted
    // down by 4, while x = 3 starts at bit 12 and is shifted by 0; both come from byte 1.
    unsigned shift = 8 - bits - bit % 8;
    return static_cast<uint8_t>((row[bit / 8] >> shift) & ((1u << bits) - 1));
}

// The value is ORed in, so the row must be zeroed beforehand, and the value must fit in the given
// bits or it spills into the pixel to its left.
void putIndex(uint8_t* row, uint32_t x, unsigned bits, uint8_t value)
{
    uint64_t bit = uint64_t(x) * bits;
    unsigned shift = 8 - bits - bit % 8;
    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (value << shift));
}

unsigned bytesPerPixel(Layout layout) { return layout == Layout::Rgba ? 4 : layout == Layout::Rgb ? 3 : 1; }

// Every index a row can hold as R, G, B, A; past the palette's end its last entry.
RgbaTable rgbaTable(const std::vector<Colour>& palette)
{
    // An empty palette leaves the table all zeros, alpha included.
    RgbaTable lut{};
    if (palette.empty()) return lut;
    for (size_t i = 0; i < lut.size(); ++i) {
        const Colour& c = palette[std::min(i, palette.size() - 1)];
        // Alpha is stored with the colour, so an Rgba pixel is one 4-byte copy and an Rgb pixel
        // the first 3 bytes of the same entry.
        lut[i] = {c.r, c.g, c.b, 255};
    }
    return lut;
}

// The fast loops advance x and out together and stop before a partial group; the last loop carries
// on from wherever they ended.
void indicesToRgba(const BYTE* row, uint8_t* out, uint32_t width, unsigned bits, const RgbaTable& lut,
                   const std::vector<std::array<uint8_t, 8>>& pairs)
{
    uint32_t x = 0;
    if (bits == 8) {
        for (; x + 4 <= width; x += 4, out += 16) // four at a time, so that their loads overlap
            for (int i = 0; i < 4; ++i) std::memcpy(out + 4 * i, lut[row[x + i]].data(), 4);
    } else if (bits == 4 && !pairs.empty()) {
        // Each packed byte holds two pixels and selects 8 ready output bytes, so 8 pixels take 4
        // table lookups.
        for (; x + 8 <= width; x += 8, out += 32)
            for (int i = 0; i < 4; ++i) std::memcpy(out + 8 * i, pairs[row[x / 2 + i]].data(), 8);
        for (; x + 2 <= width; x += 2, out += 8) std::memcpy(out, pairs[row[x / 2]].data(), 8);
    }
    // Takes what the loops above leave: the last pixels of an 8-bit row, the odd last pixel of a
    // 4-bit row, and whole rows of 1 or 2 bits.
    for (; x < width; ++x, out += 4) std::memcpy(out, lut[indexAt(row, x, bits)].data(), 4);
}

void indicesToRgb(const BYTE* row, uint8_t* out, uint32_t width, unsigned bits, const RgbaTable& lut)
{
    for (uint32_t x = 0; x < width; ++x, out += 3)
        std::memcpy(out, lut[bits == 8 ? row[x] : indexAt(row, x, bits)].data(), 3);
}

// The same swap serves both directions, B, G, R to R, G, B and back. The buffers must not overlap:
// out[0] is written before in[0] is read.
void swapRedBlue(const BYTE* in, unsigned inStep, uint8_t* out, unsigned outStep, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, in += inStep, out += outStep) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        if (outStep == 4) out[3] = 255;
    }
}

// An input step of 4 passes over the source's alpha byte; the alpha written is 255 whatever the
// source held.
void rgbTo(const BYTE* in, unsigned inStep, uint8_t* out, unsigned outStep, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, in += inStep, out += outStep) {
        std::memcpy(out, in, 3);
        if (outStep == 4) out[3] = 255;
    }
}

[[noreturn]] void cannotConvert(const RowSource& from, Layout to)
{
    // Indexed by the numeric value of Layout, so the names must stay in the order of that enum.
    static const char* const kNames[] = {"Indexed", "Rgb", "Rgba", "Mmio"};
    throw Error("a " + std::to_string(from.bits) + "-bit picture in the " + kNames[int(from.layout)] +
                " layout has no " + kNames[int(to)] + " form");
}

} // namespace

// Only the Mmio layout uses the caller's bit count. The others follow from the layout: Indexed 8,
// Rgb 24, Rgba 32.
RowSource::RowSource(Layout l, unsigned b, uint32_t w, const std::vector<Colour>& palette)
    : layout(l), bits(l == Layout::Mmio ? b : 8 * bytesPerPixel(l)), width(w)
{
    if (layout == Layout::Mmio && !isPaletteBits(bits) && bits != 24)
        throw Error("unsupported bit count " + std::to_string(bits));
    if (layout == Layout::Indexed || (layout == Layout::Mmio && bits <= 8)) {
        // Refusing an empty palette keeps colours at 1 or more, which convert relies on when it
        // clamps to colours - 1.
        if (palette.empty()) throw Error("a palette picture without a palette");
        lut = rgbaTable(palette);
        colours = static_cast<unsigned>(std::min<size_t>(palette.size(), 256));
    }
    // Only a Mmio row can have 4 bits here. The table is indexed by a whole packed byte: 0x3A
    // gives entry 3, the left pixel, followed by entry 10.
    if (bits == 4) {
        pairs.resize(256);
        for (unsigned b = 0; b < 256; ++b) {
            std::memcpy(pairs[b].data(), lut[b >> 4].data(), 4);
            std::memcpy(pairs[b].data() + 4, lut[b & 15].data(), 4);
        }
    }
}

RowSource RowSource::of(const Picture& pic)
{
    unsigned bits = pic.layout == Layout::Mmio ? pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount : 8;
    return RowSource(pic.layout, bits, pic.info.width, pic.info.palette);
}

// Converts a single row and checks no buffer sizes; the caller provides a full input row and room
// for the output. toBits matters only when the target is Mmio.
void RowSource::convert(const BYTE* in, Layout to, unsigned toBits, uint8_t* out) const
{
    bool indices = layout == Layout::Indexed || (layout == Layout::Mmio && bits <= 8);
    switch (to) {
    case Layout::Indexed:
        if (!indices) cannotConvert(*this, to);
        // An index past the palette becomes its last one: with 10 colours, 12 turns into 9. The
        // result can then be looked up in the palette without a further check.
        for (uint32_t x = 0; x < width; ++x) out[x] = std::min<uint8_t>(indexAt(in, x, bits), uint8_t(colours - 1));
        return;
    case Layout::Rgb:
    case Layout::Rgba: {
        unsigned step = bytesPerPixel(to);
        if (indices && step == 4) indicesToRgba(in, out, width, bits, lut, pairs);
        else if (indices) indicesToRgb(in, out, width, bits, lut);
        else if (layout == Layout::Mmio) swapRedBlue(in, 3, out, step, width);
        else rgbTo(in, bytesPerPixel(layout), out, step, width);
        return;
    }
    case Layout::Mmio:
        // With nothing to change, the row is copied with its padding, and indices beyond the
        // palette stay as they are.
        if (toBits == bits && layout == Layout::Mmio) {
            std::memcpy(out, in, ZarvelRowBytes(width, bits));
            return;
        }
        // Clearing first is required by putIndex, which only sets bits, and it also gives the
        // padding bytes a fixed value of zero.
        std::memset(out, 0, ZarvelRowBytes(width, toBits));
        if (indices && toBits <= 8) {
            for (uint32_t x = 0; x < width; ++x)
                putIndex(out, x, toBits, std::min<uint8_t>(indexAt(in, x, bits), uint8_t(colours - 1)));
        } else if (!indices && toBits == 24) {
            swapRedBlue(in, layout == Layout::Mmio ? 3 : bytesPerPixel(layout), out, 3, width);
        } else {
            cannotConvert(*this, to);
        }
        return;
    }
}

Info headerInfo(const MMIMAGEHEADER& header, FOURCC fcc)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    Info info;
    info.format = fcc;
    info.width = b.cx;
    info.height = b.cy;
    info.bitCount = b.cBitCount;
    info.colours = paletteSize(header);
    // Throws for zero sizes, unknown bit counts and oversized bitmaps, so an Info is returned only
    // for geometry that passed those checks.
    info.bitmapBytes = bitmapSize(header);
    for (unsigned i = 0; i < info.colours; ++i) {
        // Palette entries are stored blue first in the header; they are picked by name to fill
        // Colour in r, g, b order.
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

// Both branches return memory that std::free accepts, which is how BitmapAllocator releases it.
void* allocateBitmapBytes(size_t n)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    if (n < kHugePage) {
        // malloc(0) may return null, which would be mistaken for exhausted memory, so an empty
        // request asks for one byte.
        void* p = std::malloc(n ? n : 1);
        if (!p) throw Error("out of memory", ENOMEM);
        return p;
    }
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 3 MiB
    // becomes 4 MiB.
    void* p = std::aligned_alloc(kHugePage, (n + kHugePage - 1) / kHugePage * kHugePage);
    if (!p) throw Error("out of memory", ENOMEM);
#ifdef MADV_HUGEPAGE
    ::madvise(p, n / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return p;
}

uint64_t bitmapSize(const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cx == 0 || b.cy == 0) throw Error("picture of " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + " pixels");
    if (!isBitCount(b.cBitCount)) throw Error("unsupported bit count " + std::to_string(b.cBitCount));
    uint64_t stride = ZarvelRowBytes(b.cx, b.cBitCount);
    // Dividing the limit instead of multiplying the size avoids overflow; the check above has
    // already excluded a zero height.
    if (stride > kMaxBitmap / b.cy) throw Error("bitmap larger than 2 GiB");
    return stride * b.cy;
}

unsigned paletteSize(const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cBitCount == 0 || b.cBitCount > 8) return 0;
    unsigned full = 1u << b.cBitCount;
    // A 4-bit header that claims 20 colours, or 0, is given the full 16.
    return b.cclrUsed > 0 && b.cclrUsed <= full ? b.cclrUsed : full;
}

std::vector<std::string> Info::notes() const
{
    std::vector<std::string> out;
    for (const Text& t : texts)
        if (t.key == "Note") out.push_back(t.value);
    return out;
}

uint64_t Picture::stride() const
{
    if (layout == Layout::Mmio) return ZarvelRowBytes(info.width, header.mmXDIBHeader.BMPInfoHeader2.cBitCount);
    return uint64_t(info.width) * bytesPerPixel(layout);
}

uint64_t pixelBytes(const Info& info, Layout layout)
{
    uint64_t row = uint64_t(info.width) * bytesPerPixel(layout);
    // The division guards the product below against overflow. A height of zero skips it and gives
    // 0 bytes.
    if (info.height && row > kMaxBitmap * 4 / info.height) throw Error("picture larger than 8 GiB");
    return row * info.height;
}

unsigned writtenBits(const Picture& pic)
{
    switch (pic.layout) {
    case Layout::Mmio: return pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    // Both conditions must hold for 4 bits: a 1-bit Indexed picture with 2 colours is written with
    // 4, but an 8-bit one with 10 colours stays at 8.
    case Layout::Indexed: return pic.info.palette.size() <= 16 && pic.info.bitCount <= 4 ? 4 : 8;
    default: return 24;
    }
}

// The palette's length is not checked here; convert runs checkSize first, which caps it at 256 for
// the layouts that need a new header.
MMIMAGEHEADER imageHeader(const Info& info, unsigned bits)
{
    MMIMAGEHEADER h{};
    uint64_t size = ZarvelRowBytes(info.width, bits) * info.height;
    if (info.width == 0 || info.height == 0) throw Error("picture without pixels");
    if (size > kMaxBitmap) throw Error("bitmap larger than 2 GiB");
    ULONG colours = bits <= 8 ? static_cast<ULONG>(info.palette.size()) : 0;
    ZarvelImageHeader(&h, info.width, info.height, static_cast<USHORT>(bits), colours, static_cast<ULONG>(size));
    for (size_t i = 0; i < colours; ++i)
        h.bmiColors[i] = {info.palette[i].b, info.palette[i].g, info.palette[i].r, 0};
    return h;
}

// A Mmio buffer may be longer than its header requires, as a read with everyByte can deliver; the
// other layouts must match their size exactly.
void checkSize(const Picture& pic)
{
    if (pic.info.width == 0 || pic.info.height == 0) throw Error("picture without pixels");
    if (pic.layout == Layout::Mmio) {
        if (pic.pixels.size() < bitmapSize(pic.header))
            throw Error("the bitmap holds " + std::to_string(pic.pixels.size()) + " of " +
                        std::to_string(bitmapSize(pic.header)) + " bytes");
        return;
    }
    if (pic.pixels.size() != pixelBytes(pic.info, pic.layout)) throw Error("pixel buffer does not match the picture's size");
    if (pic.info.palette.size() > 256) throw Error("palette of more than 256 colours");
}

// Looks at the indices of the Indexed layout only. Packed Mmio indices are not examined, since
// RowSource maps those past the palette to its last entry.
void checkPixels(const Picture& pic)
{
    checkSize(pic);
    if (pic.indexed())
        for (uint8_t i : pic.pixels)
            if (i >= pic.info.palette.size()) throw Error("pixel index beyond the palette");
}

void convertInto(const Picture& pic, Layout layout, uint8_t* out, size_t stride, uint32_t first, uint32_t rows)
{
    checkSize(pic);
    if (layout == Layout::Mmio) throw Error("the Mmio layout is written whole: convert() gives it");
    if (stride / bytesPerPixel(layout) < pic.info.width)
        throw Error("rows of " + std::to_string(stride) + " bytes are too short");
    RowSource source = RowSource::of(pic);
    uint64_t inStride = pic.stride();
    // Clips the range to the picture: with height 10, first 8 and the default rows, end is 10.
    // When first is 20 the range is empty, and nothing is written.
    uint32_t end = first + std::min(rows, pic.info.height - std::min(first, pic.info.height));
    for (uint32_t y = first; y < end; ++y) {
        // Rows are counted from the top, but Mmio stores the bottom one first: in a picture of
        // height 10, row 0 is stored row 9.
        uint32_t from = pic.layout == Layout::Mmio ? pic.info.height - 1 - y : y;
        // The output offset counts from first, so the first requested row lands at the start of
        // out.
        source.convert(pic.pixels.data() + inStride * from, layout, 0, out + uint64_t(y - first) * stride);
    }
}

Picture convert(const Picture& pic, Layout layout)
{
    Picture out;
    out.info = pic.info;
    out.layout = layout;
    out.damage = pic.damage;
    // Tested before the output is allocated, so an impossible conversion costs no pixel buffer.
    if (layout == Layout::Indexed && pic.layout != Layout::Indexed && (pic.layout != Layout::Mmio || pic.info.bitCount > 8))
        cannotConvert(RowSource::of(pic), layout);
    if (layout != Layout::Mmio) {
        out.pixels.resize(pixelBytes(pic.info, layout));
        convertInto(pic, layout, out.pixels.data(), pic.info.width * size_t(bytesPerPixel(layout)));
        return out;
    }
    checkSize(pic);
    unsigned bits = writtenBits(pic);
    // A Mmio picture keeps its own header and bit count, so its rows take the plain copy in
    // RowSource::convert.
    out.header = pic.layout == Layout::Mmio ? pic.header : imageHeader(pic.info, bits);
    // Rebuilt from the new header so that bit count and palette describe the bitmap produced, such
    // as 4 bits for a 1-bit Indexed source. headerInfo knows no texts, so they are copied over
    // afterwards.
    out.info = headerInfo(out.header, pic.info.format);
    out.info.texts = pic.info.texts;
    out.pixels.resize(bitmapSize(out.header));
    RowSource rows = RowSource::of(pic);
    uint64_t inStride = pic.stride(), outStride = out.stride();
    for (uint32_t y = 0; y < pic.info.height; ++y) {
        uint32_t from = pic.layout == Layout::Mmio ? y : pic.info.height - 1 - y; // bottom-up
        rows.convert(pic.pixels.data() + inStride * from, Layout::Mmio, bits, out.pixels.data() + outStride * y);
    }
    return out;
}

} // namespace zarvel
