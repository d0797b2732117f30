// Colour reduction: an exact path first for pictures that already have few
// colours (the common case: old pictures decoded to 24 bits); otherwise
// libimagequant chooses the palette from a sample of the picture and the
// picture is mapped to it here, in one pass, with or without dithering.
#include "reduce.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#endif

namespace zvtools {

namespace {

uint32_t packRgb(BYTE r, BYTE g, BYTE b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

// The picture's pixels read where they are, one row at a time as red, green,
// blue bytes, top row first: no copy of the whole picture is made.
class Pixels {
public:
    explicit Pixels(const zarvel::Picture& in) : in_(in)
    {
        unsigned bits = in.layout == zarvel::Layout::Mmio ? in.header.mmXDIBHeader.BMPInfoHeader2.cBitCount : 8;
        if (in.layout == zarvel::Layout::Mmio && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24)
            throw ReduceError("cannot reduce the colours of a " + std::to_string(bits) + "-bit bitmap");
        width_ = in.info.width, height_ = in.info.height;
        try {
            BYTE probe[4];
            if (width_ && height_) zarvel::convertInto(in, zarvel::Layout::Rgb, probe, size_t(width_) * 3, 0, 0);
        } catch (const zarvel::Error&) {
            throw ReduceError("bitmap shorter than its header");
        }
        if (width_ == 0 || height_ == 0) throw ReduceError("bitmap shorter than its header");
    }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    void row(unsigned y, BYTE* rgb) const { zarvel::convertInto(in_, zarvel::Layout::Rgb, rgb, size_t(width_) * 3, y, 1); }

private:
    const zarvel::Picture& in_;
    unsigned width_ = 0, height_ = 0;
};

// Calls f(rgb) for every pixel, row by row, while it returns true.
template <class F>
bool eachPixel(const Pixels& px, F f)
{
    std::vector<BYTE> row(size_t(px.width()) * 3);
    for (unsigned y = 0; y < px.height(); ++y) {
        px.row(y, row.data());
        for (unsigned x = 0; x < px.width(); ++x)
            if (!f(packRgb(row[x * 3], row[x * 3 + 1], row[x * 3 + 2]))) return false;
    }
    return true;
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
// on the palette grid; false otherwise.
bool exactIndices(const Pixels& px, unsigned limit, unsigned paletteBits, std::vector<BYTE>& indices,
                  std::vector<uint32_t>& palette)
{
    ColourTable table(limit);
    indices.resize(size_t(px.width()) * px.height());
    uint32_t last = 0xFFFFFFFF;
    int lastIndex = 0;
    BYTE* out = indices.data();
    bool fits = eachPixel(px, [&](uint32_t rgb) {
        if (rgb != last) {
            lastIndex = table.indexOf(rgb);
            if (lastIndex < 0) return false;
            last = rgb;
        }
        *out++ = static_cast<BYTE>(lastIndex);
        return true;
    });
    if (!fits) return false;
    for (uint32_t c : table.colours())
        if (!onGrid(c, paletteBits)) return false;
    palette = table.colours();
    return true;
}

// The quantiser's palette is chosen from a sample of the picture: every
// step-th pixel of every step-th row, at most kSamplePixels of them. A
// photograph's colour distribution is the same in the sample, and the
// palette search costs in proportion to the pixels it sees.
constexpr uint64_t kSamplePixels = 1u << 18;

struct Sample {
    unsigned width = 0, height = 0;
    std::vector<BYTE> rgba;
};

unsigned sampleStep(unsigned width, unsigned height)
{
    unsigned step = 1;
    while (uint64_t((width + step - 1) / step) * ((height + step - 1) / step) > kSamplePixels) ++step;
    return step;
}

Sample sampleOf(const Pixels& px)
{
    unsigned step = sampleStep(px.width(), px.height());
    Sample s;
    s.width = (px.width() + step - 1) / step, s.height = (px.height() + step - 1) / step;
    s.rgba.resize(size_t(s.width) * s.height * 4);
    std::vector<BYTE> row(size_t(px.width()) * 3);
    BYTE* out = s.rgba.data();
    for (unsigned y = 0; y < px.height(); y += step) {
        px.row(y, row.data());
        for (unsigned x = 0; x < px.width(); x += step, out += 4)
            out[0] = row[x * 3], out[1] = row[x * 3 + 1], out[2] = row[x * 3 + 2], out[3] = 255;
    }
    return s;
}

// libimagequant is built with OpenMP on Debian. Its parallel loops gain
// nothing on a palette search of this size, spin every core while a picture
// is reduced (ten times slower on a busy machine) and sum in an order that
// depends on the number of threads. The calling thread's OpenMP team is set
// to one thread for the quantiser's calls and restored afterwards; the
// runtime is looked up in the process, so nothing changes where the library
// was built without it.
class OneQuantiserThread {
public:
    OneQuantiserThread()
    {
#if __has_include(<dlfcn.h>)
        get_ = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
        set_ = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
        if (!get_ || !set_) return;
        saved_ = get_();
        set_(1);
#endif
    }
    ~OneQuantiserThread()
    {
        if (set_ && saved_ > 0) set_(saved_);
    }
    OneQuantiserThread(const OneQuantiserThread&) = delete;
    OneQuantiserThread& operator=(const OneQuantiserThread&) = delete;

private:
    int (*get_)() = nullptr;
    void (*set_)(int) = nullptr;
    int saved_ = 0;
};

struct AttrFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct ImageFree {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct HistogramFree {
    void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
};
struct ResultFree {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
using Attr = std::unique_ptr<liq_attr, AttrFree>;
using Image = std::unique_ptr<liq_image, ImageFree>;
using Histogram = std::unique_ptr<liq_histogram, HistogramFree>;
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

Attr makeAttr(int speed)
{
    Attr attr(liq_attr_create());
    if (!attr) throw std::bad_alloc();
    if (liq_set_speed(attr.get(), speed) != LIQ_OK) throw ReduceError("bad quantiser speed");
    return attr;
}

// The histogram is made at the quantiser's fastest setting: its lowest bit
// of each component left out, no contrast maps (they would measure the
// sample's spacing, not the picture's edges). The palette is searched at
// speed 5, the fastest that still tries several palettes and refines the
// best: the measured choice (bench/README.md).
constexpr int kHistogramSpeed = 10;
constexpr int kPaletteSpeed = 5;

Attr paletteAttr(const ReduceOptions& o)
{
    Attr attr = makeAttr(kPaletteSpeed);
    check(liq_set_max_colors(attr.get(), static_cast<int>(o.colours)), o);
    check(liq_set_quality(attr.get(), o.qualityMin, o.qualityMax), o);
    if (o.paletteBits < 8) check(liq_set_min_posterization(attr.get(), static_cast<int>(std::min(8u - o.paletteBits, 4u))), o);
    return attr;
}

std::vector<uint32_t> quantisedPalette(const Pixels& px, const ReduceOptions& o)
{
    Sample sample = sampleOf(px);
    OneQuantiserThread oneThread;
    Attr histogramAttr = makeAttr(kHistogramSpeed), attr = paletteAttr(o);
    Image img(liq_image_create_rgba(histogramAttr.get(), sample.rgba.data(), static_cast<int>(sample.width),
                                    static_cast<int>(sample.height), 0));
    Histogram histogram(liq_histogram_create(histogramAttr.get()));
    if (!img || !histogram) throw std::bad_alloc();
    check(liq_histogram_add_image(histogram.get(), histogramAttr.get(), img.get()), o);
    liq_result* raw = nullptr;
    check(liq_histogram_quantize(histogram.get(), attr.get(), &raw), o);
    Result res(raw);
    const liq_palette* pal = liq_get_palette(res.get());
    std::vector<uint32_t> palette;
    for (unsigned i = 0; i < pal->count; ++i)
        palette.push_back(packRgb(pal->entries[i].r, pal->entries[i].g, pal->entries[i].b));
    return palette;
}

uint32_t toGrid(uint32_t rgb, unsigned bits)
{
    uint32_t out = 0;
    for (int shift : {16, 8, 0})
        out |= uint32_t(widenComponent(static_cast<BYTE>(BYTE(rgb >> shift) >> (8 - bits)), bits)) << shift;
    return out;
}

// Components on fewer bits: the palette moved onto the grid, duplicates
// dropped, so that the picture is mapped once, to exactly these colours.
std::vector<uint32_t> onGridPalette(const std::vector<uint32_t>& palette, unsigned bits)
{
    std::vector<uint32_t> grid;
    for (uint32_t c : palette) {
        uint32_t g = toGrid(c, bits);
        if (std::find(grid.begin(), grid.end(), g) == grid.end()) grid.push_back(g);
    }
    return grid;
}

int component(uint32_t rgb, int k) { return int(rgb >> (16 - 8 * k)) & 0xFF; }

int distance2(uint32_t a, const int* rgb)
{
    int d = 0;
    for (int k = 0; k < 3; ++k) d += (component(a, k) - rgb[k]) * (component(a, k) - rgb[k]);
    return d;
}

// The nearest palette colour (squared distance in red, green, blue; the
// lowest index among equals). The colour cube is cut into cells of 8 x 8 x 8;
// the first time a colour falls into a cell, the cell keeps the palette
// entries that can be nearest to any point in it: those no farther from
// the cell than the farthest corner of the entry whose farthest corner is
// nearest. A lookup then compares a handful of entries instead of all.
class NearestColour {
public:
    explicit NearestColour(const std::vector<uint32_t>& palette) : palette_(palette), first_(kCells * kCells * kCells, -1) {}
    BYTE operator()(const int* rgb)
    {
        size_t cell = (size_t(rgb[0] >> kShift) * kCells + size_t(rgb[1] >> kShift)) * kCells + size_t(rgb[2] >> kShift);
        if (first_[cell] < 0) fill(cell, rgb);
        const BYTE* candidate = candidates_.data() + first_[cell];
        BYTE best = candidate[1];
        int bestDistance = distance2(palette_[best], rgb);
        for (unsigned i = 2; i <= candidate[0]; ++i) {
            int d = distance2(palette_[candidate[i]], rgb);
            if (d < bestDistance) bestDistance = d, best = candidate[i];
        }
        return best;
    }
    uint32_t colour(BYTE index) const { return palette_[index]; }

private:
    static constexpr int kShift = 3, kCells = 256 >> kShift;
    void fill(size_t cell, const int* rgb)
    {
        int lo[3], hi[3];
        for (int k = 0; k < 3; ++k) lo[k] = rgb[k] >> kShift << kShift, hi[k] = lo[k] + (1 << kShift) - 1;
        std::vector<int> nearest(palette_.size());
        int bound = INT_MAX;
        for (size_t i = 0; i < palette_.size(); ++i) {
            int near = 0, far = 0;
            for (int k = 0; k < 3; ++k) {
                int c = component(palette_[i], k);
                int gap = c < lo[k] ? lo[k] - c : c > hi[k] ? c - hi[k] : 0;
                int reach = std::max(c - lo[k], hi[k] - c);
                near += gap * gap, far += reach * reach;
            }
            nearest[i] = near, bound = std::min(bound, far);
        }
        first_[cell] = static_cast<int32_t>(candidates_.size());
        candidates_.push_back(0);
        for (size_t i = 0; i < palette_.size(); ++i)
            if (nearest[i] <= bound) candidates_.push_back(static_cast<BYTE>(i)), ++candidates_[first_[cell]];
    }
    const std::vector<uint32_t>& palette_;
    std::vector<int32_t> first_;  // per cell: where its count and entries start, -1 until first used
    std::vector<BYTE> candidates_;
};

void remapPlain(const Pixels& px, NearestColour& nearest, std::vector<BYTE>& indices)
{
    BYTE* out = indices.data();
    eachPixel(px, [&](uint32_t rgb) {
        int c[3] = {component(rgb, 0), component(rgb, 1), component(rgb, 2)};
        *out++ = nearest(c);
        return true;
    });
}

// How much error a pixel may carry: two fifths of the typical distance
// between a palette colour and its nearest neighbour. Error diffusion places
// a colour between two neighbouring palette colours; a larger error comes
// from an edge or a texture the palette cannot follow, and carrying it on
// only adds noise (and lets a bright error cross into a dark area). Less than
// that leaves flat patches in smooth gradients of few colours.
int errorLimit(const std::vector<uint32_t>& palette)
{
    if (palette.size() < 2) return 255;
    std::vector<int> gaps;
    for (size_t i = 0; i < palette.size(); ++i) {
        int c[3] = {component(palette[i], 0), component(palette[i], 1), component(palette[i], 2)}, gap = INT_MAX;
        for (size_t j = 0; j < palette.size(); ++j)
            if (j != i) gap = std::min(gap, distance2(palette[j], c));
        gaps.push_back(gap);
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return std::max(1, int(std::lround(std::sqrt(double(gaps[gaps.size() / 2])) * 2 / 5)));
}

// Floyd-Steinberg error diffusion, rows alternately left to right and right
// to left, errors kept exactly in sixteenths of a level.
class Diffusion {
public:
    Diffusion(unsigned width, int limit) : width_(width), limit_(limit), here_((size_t(width) + 2) * 3), below_(here_.size()) {}
    void remapRow(const BYTE* rgb, bool leftToRight, NearestColour& nearest, BYTE* out)
    {
        std::fill(below_.begin(), below_.end(), 0);
        for (unsigned i = 0; i < width_; ++i) {
            unsigned x = leftToRight ? i : width_ - 1 - i;
            int c[3];
            for (int k = 0; k < 3; ++k) {
                int carried = std::clamp((here_[(x + 1) * 3 + k] + 8) >> 4, -limit_, limit_);
                c[k] = std::clamp(rgb[x * 3 + k] + carried, 0, 255);
            }
            out[x] = nearest(c);
            spread(x, leftToRight, c, nearest.colour(out[x]));
        }
        here_.swap(below_);
    }

private:
    void spread(unsigned x, bool leftToRight, const int* wanted, uint32_t got)
    {
        size_t ahead = leftToRight ? x + 2 : x, behind = leftToRight ? x : x + 2;
        for (int k = 0; k < 3; ++k) {
            int e = wanted[k] - component(got, k);
            here_[ahead * 3 + k] += e * 7;
            below_[behind * 3 + k] += e * 3;
            below_[(x + 1) * 3 + k] += e * 5;
            below_[ahead * 3 + k] += e;
        }
    }
    unsigned width_;
    int limit_;
    std::vector<int32_t> here_, below_; // this row's and the next row's errors, one pixel of margin each side
};

void remapDithered(const Pixels& px, NearestColour& nearest, int limit, std::vector<BYTE>& indices)
{
    Diffusion diffusion(px.width(), limit);
    std::vector<BYTE> row(size_t(px.width()) * 3);
    for (unsigned y = 0; y < px.height(); ++y) {
        px.row(y, row.data());
        diffusion.remapRow(row.data(), y % 2 == 0, nearest, indices.data() + size_t(y) * px.width());
    }
}

std::vector<uint32_t> quantise(const Pixels& px, const ReduceOptions& o, std::vector<BYTE>& indices)
{
    std::vector<uint32_t> palette = quantisedPalette(px, o);
    if (palette.empty()) throw ReduceError("colour reduction failed (no palette)");
    if (o.paletteBits < 8) palette = onGridPalette(palette, o.paletteBits);
    indices.resize(size_t(px.width()) * px.height());
    NearestColour nearest(palette);
    if (o.dither == Dither::FloydSteinberg)
        remapDithered(px, nearest, errorLimit(palette), indices);
    else
        remapPlain(px, nearest, indices);
    return palette;
}

// The indices on their palette as an Indexed picture of 4 bits for 16
// colours or fewer, else 8.
zarvel::Picture palettePicture(const zarvel::Picture& in, std::vector<BYTE> indices, const std::vector<uint32_t>& palette)
{
    zarvel::Picture out;
    out.info.format = in.info.format;
    out.info.width = in.info.width;
    out.info.height = in.info.height;
    out.info.bitCount = palette.size() <= 16 ? 4 : 8;
    out.info.colours = static_cast<unsigned>(palette.size());
    for (uint32_t c : palette) out.info.palette.push_back({BYTE(c >> 16), BYTE(c >> 8), BYTE(c)});
    out.info.texts = in.info.texts;
    out.layout = zarvel::Layout::Indexed;
    out.pixels.assign(indices.begin(), indices.end());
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

unsigned countColours(const zarvel::Picture& in, unsigned limit)
{
    ColourTable table(limit + 1);
    eachPixel(Pixels(in), [&](uint32_t rgb) { return table.indexOf(rgb) >= 0; });
    return static_cast<unsigned>(table.colours().size());
}

bool reducesExactly(const zarvel::Picture& in, const ReduceOptions& options)
{
    std::vector<BYTE> indices;
    std::vector<uint32_t> palette;
    return exactIndices(Pixels(in), options.colours, options.paletteBits, indices, palette);
}

zarvel::Picture reduceColours(const zarvel::Picture& in, const ReduceOptions& options)
{
    if (options.colours < 2 || options.colours > 256) throw ReduceError("colours must be from 2 to 256");
    if (options.paletteBits < 1 || options.paletteBits > 8) throw ReduceError("palette bits must be from 1 to 8");
    Pixels px(in);
    std::vector<BYTE> indices;
    std::vector<uint32_t> palette;
    if (!exactIndices(px, options.colours, options.paletteBits, indices, palette))
        palette = quantise(px, options, indices);
    return palettePicture(in, std::move(indices), palette);
}

} // namespace zvtools
