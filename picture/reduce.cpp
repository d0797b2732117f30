// Colour reduction through libimagequant, with an exact path first for
// pictures that already have few colours (the common case: old pictures
// decoded to 24 bits).
#include "reduce.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zvtools {

namespace {

uint64_t strideOf(uint64_t cx, unsigned bits) { return (cx * bits + 31) / 32 * 4; }

// Pixels as RGBA bytes (top row first), as the quantiser takes them.
struct Rgba {
    unsigned width = 0, height = 0;
    std::vector<BYTE> bytes;
    uint32_t at(size_t i) const
    {
        return uint32_t(bytes[i * 4]) << 16 | uint32_t(bytes[i * 4 + 1]) << 8 | bytes[i * 4 + 2];
    }
};

BYTE indexAt(const BYTE* row, unsigned x, unsigned bits)
{
    unsigned bit = x * bits;
    return static_cast<BYTE>((row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
}

Rgba toRgba(const Bitmap& in)
{
    const BITMAPINFOHEADER2& b = in.header.mmXDIBHeader.BMPInfoHeader2;
    unsigned bits = b.cBitCount;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24)
        throw ReduceError("cannot reduce the colours of a " + std::to_string(bits) + "-bit bitmap");
    uint64_t stride = strideOf(b.cx, bits);
    if (b.cx == 0 || b.cy == 0 || in.bits.size() < stride * b.cy) throw ReduceError("bitmap shorter than its header");
    Rgba out{b.cx, b.cy, std::vector<BYTE>(uint64_t(b.cx) * b.cy * 4)};
    BYTE* dst = out.bytes.data();
    for (unsigned y = 0; y < b.cy; ++y) {
        const BYTE* row = in.bits.data() + stride * (b.cy - 1 - y);
        for (unsigned x = 0; x < b.cx; ++x, dst += 4) {
            if (bits == 24) {
                dst[0] = row[x * 3 + 2], dst[1] = row[x * 3 + 1], dst[2] = row[x * 3];
            } else {
                const RGB2& c = in.header.bmiColors[indexAt(row, x, bits)];
                dst[0] = c.bRed, dst[1] = c.bGreen, dst[2] = c.bBlue;
            }
            dst[3] = 255;
        }
    }
    return out;
}

// Distinct colours in order of first appearance, up to a limit: an open
// hash table of 1024 slots is ample for 257 entries.
class ColourTable {
public:
    explicit ColourTable(unsigned limit) : limit_(limit) { slots_.fill(kEmpty); }
    // The colour's index; -1 once more than `limit` colours were seen.
    int indexOf(uint32_t rgb)
    {
        size_t slot = (rgb * 2654435761u) >> 22;
        while (slots_[slot] != kEmpty) {
            if (colours_[slots_[slot]] == rgb) return slots_[slot];
            slot = (slot + 1) & (kSlots - 1);
        }
        if (colours_.size() >= limit_) return -1;
        slots_[slot] = static_cast<uint16_t>(colours_.size());
        colours_.push_back(rgb);
        return slots_[slot];
    }
    const std::vector<uint32_t>& colours() const { return colours_; }

private:
    static constexpr size_t kSlots = 1024;
    static constexpr uint16_t kEmpty = 0xFFFF;
    unsigned limit_;
    std::array<uint16_t, kSlots> slots_;
    std::vector<uint32_t> colours_;
};

bool onGrid(uint32_t rgb, unsigned bits)
{
    for (int shift : {16, 8, 0}) {
        BYTE c = static_cast<BYTE>(rgb >> shift);
        if (widenComponent(static_cast<BYTE>(c >> (8 - bits)), bits) != c) return false;
    }
    return true;
}

// Indices of every pixel when the picture has at most `limit` colours, all
// on the palette grid; empty otherwise.
bool exactIndices(const Rgba& px, unsigned limit, unsigned paletteBits, std::vector<BYTE>& indices,
                  std::vector<uint32_t>& palette)
{
    ColourTable table(limit);
    size_t n = size_t(px.width) * px.height;
    indices.resize(n);
    uint32_t last = 0xFFFFFFFF;
    int lastIndex = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t rgb = px.at(i);
        if (rgb != last) {
            lastIndex = table.indexOf(rgb);
            if (lastIndex < 0) return false;
            last = rgb;
        }
        indices[i] = static_cast<BYTE>(lastIndex);
    }
    for (uint32_t c : table.colours())
        if (!onGrid(c, paletteBits)) return false;
    palette = table.colours();
    return true;
}

struct AttrFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct ImageFree {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct ResultFree {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
using Attr = std::unique_ptr<liq_attr, AttrFree>;
using Image = std::unique_ptr<liq_image, ImageFree>;
using Result = std::unique_ptr<liq_result, ResultFree>;

void check(liq_error e, const ReduceOptions& o)
{
    if (e == LIQ_OK) return;
    if (e == LIQ_QUALITY_TOO_LOW)
        throw ReduceError("quality " + std::to_string(o.qualityMin) + "-" + std::to_string(o.qualityMax) +
                          " cannot be reached with " + std::to_string(o.colours) + " colours");
    if (e == LIQ_OUT_OF_MEMORY) throw std::bad_alloc();
    throw ReduceError("colour reduction failed (libimagequant error " + std::to_string(int(e)) + ")");
}

Attr makeAttr(const ReduceOptions& o, unsigned colours)
{
    Attr attr(liq_attr_create());
    if (!attr) throw std::bad_alloc();
    check(liq_set_max_colors(attr.get(), static_cast<int>(colours)), o);
    check(liq_set_quality(attr.get(), o.qualityMin, o.qualityMax), o);
    if (o.paletteBits < 8) check(liq_set_min_posterization(attr.get(), static_cast<int>(std::min(8u - o.paletteBits, 4u))), o);
    return attr;
}

Image makeImage(const Attr& attr, const Rgba& px)
{
    Image img(liq_image_create_rgba(attr.get(), px.bytes.data(), static_cast<int>(px.width),
                                    static_cast<int>(px.height), 0));
    if (!img) throw std::bad_alloc();
    return img;
}

// Remaps px to the quantiser's palette; returns the palette.
std::vector<uint32_t> remap(const Result& res, const Image& img, const ReduceOptions& o, std::vector<BYTE>& indices)
{
    check(liq_set_dithering_level(res.get(), o.dither == Dither::FloydSteinberg ? 1.0f : 0.0f), o);
    check(liq_write_remapped_image(res.get(), img.get(), indices.data(), indices.size()), o);
    const liq_palette* pal = liq_get_palette(res.get());
    std::vector<uint32_t> palette;
    for (unsigned i = 0; i < pal->count; ++i)
        palette.push_back(uint32_t(pal->entries[i].r) << 16 | uint32_t(pal->entries[i].g) << 8 | pal->entries[i].b);
    return palette;
}

uint32_t toGrid(uint32_t rgb, unsigned bits)
{
    uint32_t out = 0;
    for (int shift : {16, 8, 0})
        out |= uint32_t(widenComponent(static_cast<BYTE>(BYTE(rgb >> shift) >> (8 - bits)), bits)) << shift;
    return out;
}

std::vector<uint32_t> quantise(const Rgba& px, const ReduceOptions& o, std::vector<BYTE>& indices)
{
    indices.resize(size_t(px.width) * px.height);
    Attr attr = makeAttr(o, o.colours);
    Image img = makeImage(attr, px);
    liq_result* raw = nullptr;
    check(liq_image_quantize(img.get(), attr.get(), &raw), o);
    Result res(raw);
    std::vector<uint32_t> palette = remap(res, img, o, indices);
    if (o.paletteBits == 8) return palette;
    // Components on fewer bits: the palette is put on the grid, then the
    // picture is remapped (and dithered) to exactly that palette.
    ReduceOptions fixed = o;
    fixed.qualityMin = 0, fixed.qualityMax = 100;
    std::vector<uint32_t> grid;
    for (uint32_t c : palette) {
        uint32_t g = toGrid(c, o.paletteBits);
        if (std::find(grid.begin(), grid.end(), g) == grid.end()) grid.push_back(g);
    }
    Attr fixedAttr = makeAttr(fixed, static_cast<unsigned>(grid.size()));
    Image fixedImg = makeImage(fixedAttr, px);
    for (uint32_t g : grid)
        check(liq_image_add_fixed_color(fixedImg.get(), liq_color{BYTE(g >> 16), BYTE(g >> 8), BYTE(g), 255}), o);
    raw = nullptr;
    check(liq_image_quantize(fixedImg.get(), fixedAttr.get(), &raw), fixed);
    Result fixedRes(raw);
    palette = remap(fixedRes, fixedImg, fixed, indices);
    for (uint32_t& c : palette) c = toGrid(c, o.paletteBits); // already on the grid; exact by construction
    return palette;
}

Bitmap paletteBitmap(const Bitmap& in, const std::vector<BYTE>& indices, const std::vector<uint32_t>& palette,
                     unsigned width, unsigned height)
{
    unsigned bits = palette.size() <= 16 ? 4 : 8;
    uint64_t stride = strideOf(width, bits);
    Bitmap out;
    out.header = in.header;
    out.bits.assign(stride * height, 0);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* row = out.bits.data() + stride * (height - 1 - y);
        const BYTE* src = indices.data() + size_t(y) * width;
        if (bits == 8) {
            std::memcpy(row, src, width);
            continue;
        }
        for (unsigned x = 0; x < width; ++x) row[x / 2] |= static_cast<BYTE>(src[x] << (x % 2 ? 0 : 4));
    }
    auto& prefix = out.header.mmXDIBHeader.XDIBHeaderPrefix;
    auto& b = out.header.mmXDIBHeader.BMPInfoHeader2;
    prefix.ulPelFormat = FOURCC_PALB;
    prefix.ulMemSize = static_cast<ULONG>(out.bits.size());
    b.cBitCount = static_cast<USHORT>(bits);
    b.cbImage = static_cast<ULONG>(out.bits.size());
    b.cclrUsed = static_cast<ULONG>(palette.size());
    b.cclrImportant = 0;
    std::memset(out.header.bmiColors, 0, sizeof out.header.bmiColors);
    for (size_t i = 0; i < palette.size(); ++i) {
        RGB2& c = out.header.bmiColors[i];
        c.bRed = BYTE(palette[i] >> 16), c.bGreen = BYTE(palette[i] >> 8), c.bBlue = BYTE(palette[i]);
    }
    return out;
}

} // namespace

BYTE widenComponent(BYTE value, unsigned bits)
{
    if (bits >= 8) return value;
    unsigned out = 0;
    for (int shift = 8 - static_cast<int>(bits); shift > -static_cast<int>(bits); shift -= static_cast<int>(bits))
        out |= shift >= 0 ? unsigned(value) << shift : unsigned(value) >> -shift;
    return static_cast<BYTE>(out);
}

unsigned countColours(const Bitmap& in, unsigned limit)
{
    Rgba px = toRgba(in);
    ColourTable table(limit + 1);
    size_t n = size_t(px.width) * px.height;
    for (size_t i = 0; i < n; ++i)
        if (table.indexOf(px.at(i)) < 0) break;
    return static_cast<unsigned>(table.colours().size());
}

Bitmap reduceColours(const Bitmap& in, const ReduceOptions& options)
{
    if (options.colours < 2 || options.colours > 256) throw ReduceError("colours must be from 2 to 256");
    if (options.paletteBits < 1 || options.paletteBits > 8) throw ReduceError("palette bits must be from 1 to 8");
    Rgba px = toRgba(in);
    std::vector<BYTE> indices;
    std::vector<uint32_t> palette;
    if (!exactIndices(px, options.colours, options.paletteBits, indices, palette))
        palette = quantise(px, options, indices);
    return paletteBitmap(in, indices, palette, px.width, px.height);
}

} // namespace zvtools
