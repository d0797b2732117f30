// Pictures fitted to a writer: a format that cannot store the picture's bit
// count (MAG takes palette bitmaps only) gets a palette bitmap through the
// colour reduction the host linked (libzvreduce), exact when the picture has
// few enough colours; without one, the picture's own colours when they fit.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace zarvel {

namespace {

bool near(const uint8_t* rgb, Colour c)
{
    return std::abs(rgb[0] - c.r) < 64 && std::abs(rgb[1] - c.g) < 64 && std::abs(rgb[2] - c.b) < 64;
}

// Whether the writer of fcc keeps the two colours of a 1-bit bitmap, asked
// of the writer with a red and blue picture read back: some store 1-bit
// bitmaps as black set bits on white, whatever their palette.
bool askKeepsTwoColours(FOURCC fcc)
{
    const Colour red{255, 0, 0}, blue{0, 0, 255};
    Picture one;
    one.info.format = fcc;
    one.info.width = 8;
    one.info.height = 2;
    one.info.bitCount = 1;
    one.info.colours = 2;
    one.info.palette = {red, blue};
    one.layout = Layout::Mmio;
    one.header = imageHeader(one.info, 1);
    one.pixels.assign({0xAA, 0, 0, 0, 0x55, 0, 0, 0}); // bottom row first
    try {
        std::vector<BYTE> file = write(fcc, one);
        ReadOptions options;
        options.format = fcc;
        options.layout = Layout::Rgb;
        Picture back = read(Bytes{file.data(), file.size()}, options);
        const BitmapBytes& rgb = back.pixels;
        return rgb.size() == 48 && near(&rgb[0], red) && near(&rgb[3], blue) && near(&rgb[24], blue);
    } catch (const Error&) {
        return true; // nothing better to offer: the bitmap goes as it is
    }
}

bool keepsTwoColours(FOURCC fcc)
{
    static std::mutex lock;
    static std::map<FOURCC, bool> known;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = known.find(fcc);
        if (it != known.end()) return it->second;
    }
    bool keeps = askKeepsTwoColours(fcc);
    std::lock_guard<std::mutex> hold(lock);
    known[fcc] = keeps;
    return keeps;
}

bool isBlackOnWhite(const std::vector<Colour>& palette)
{
    return palette.size() >= 2 && palette[0] == Colour{255, 255, 255} && palette[1] == Colour{0, 0, 0};
}

// A coloured 1-bit bitmap for a writer that would make it black and white:
// 4 bits with its two colours.
Picture keepingTwoColours(FOURCC fcc, Picture pic)
{
    if (isBlackOnWhite(pic.info.palette) || keepsTwoColours(fcc) || !writerTakes(fcc, 4)) return pic;
    return convert(convert(pic, Layout::Indexed), Layout::Mmio);
}

// The picture's pixels as R, G, B rows, for the exact palette.
Colour colourAt(const BitmapBytes& rgb, size_t i) { return {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}; }

// The picture on a palette of its own colours in order of first use, top
// row first; nothing when it has more than `limit` of them.
std::optional<Picture> exactPalette(const Picture& pic, unsigned limit)
{
    Picture rgb = convert(pic, Layout::Rgb);
    Picture out;
    out.info = pic.info;
    out.info.palette.clear();
    size_t count = size_t(pic.info.width) * pic.info.height;
    out.pixels.resize(count);
    std::unordered_map<uint32_t, uint8_t> index;
    for (size_t i = 0; i < count; ++i) {
        Colour c = colourAt(rgb.pixels, i);
        uint32_t key = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
        auto [it, added] = index.try_emplace(key, static_cast<uint8_t>(index.size()));
        if (added && index.size() > limit) return std::nullopt;
        if (added) out.info.palette.push_back(c);
        out.pixels[i] = it->second;
    }
    out.info.colours = static_cast<unsigned>(out.info.palette.size());
    return out;
}

[[noreturn]] void takesNeither(FOURCC fcc, unsigned given, unsigned got)
{
    throw Error(labelOf(fcc) + " takes neither " + std::to_string(given) + "-bit nor " + std::to_string(got) +
                "-bit bitmaps");
}

// Fitting without a reducer: exact, 4 bits for 16 colours or fewer where the
// writer takes them, else 8.
Picture fitExactly(FOURCC fcc, const Picture& pic, unsigned colours)
{
    std::optional<Picture> out = exactPalette(pic, std::min(colours, 256u));
    if (!out)
        throw Error("colour reduction failed: a palette of at most " + std::to_string(colours) +
                    " colours cannot hold this picture's colours, and this program was built without colour "
                    "reduction");
    out->info.bitCount = out->info.palette.size() <= 16 && writerTakes(fcc, 4) ? 4 : 8;
    if (!writerTakes(fcc, out->info.bitCount)) takesNeither(fcc, writtenBits(pic), out->info.bitCount);
    return *out;
}

// The reducer's Indexed picture in the layout the picture came in: a Mmio
// bitmap keeps the rest of its header.
Picture reduced(const Picture& pic, const FitOptions& options)
{
    if (!options.reducer)
        throw Error("cannot reduce the colours of a picture: this program was built without colour reduction");
    Picture out;
    try {
        out = options.reducer(pic, options.reduce);
    } catch (const std::runtime_error& e) { // zvtools::ReduceError
        throw Error(e.what());
    }
    out.info.texts = pic.info.texts;
    out.damage = pic.damage;
    if (pic.layout != Layout::Mmio) return out;
    Picture bitmap = convert(out, Layout::Mmio);
    MMIMAGEHEADER header = pic.header;
    const MMIMAGEHEADER& made = bitmap.header;
    header.mmXDIBHeader.XDIBHeaderPrefix = made.mmXDIBHeader.XDIBHeaderPrefix;
    BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    b.cBitCount = made.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    b.cbImage = made.mmXDIBHeader.BMPInfoHeader2.cbImage;
    b.cclrUsed = made.mmXDIBHeader.BMPInfoHeader2.cclrUsed;
    b.cclrImportant = 0;
    std::memcpy(header.bmiColors, made.bmiColors, sizeof header.bmiColors);
    bitmap.header = header;
    return bitmap;
}

} // namespace

Picture reduce(const Picture& pic, const FitOptions& options)
{
    checkPixels(pic);
    return reduced(pic, options);
}

Picture fit(FOURCC fcc, Picture pic, const FitOptions& options)
{
    bool writable = false;
    for (const Format& f : formats()) writable = writable || (f.fcc == fcc && f.canWrite);
    if (!writable) return pic; // for write() to refuse with its own reason
    checkWriterSettings(fcc);  // before the writer is asked what it takes
    checkPixels(pic);
    unsigned bits = writtenBits(pic);
    if (!options.always && bits == 1) return keepingTwoColours(fcc, std::move(pic));
    if (!options.always && writerTakes(fcc, bits)) return pic;
    if (!options.reducer) return fitExactly(fcc, pic, options.reduce.colours);
    Picture out = reduced(pic, options);
    unsigned got = writtenBits(out);
    if (!writerTakes(fcc, got)) takesNeither(fcc, bits, got);
    return out;
}

} // namespace zarvel
