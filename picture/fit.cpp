// Pictures fitted to a writer: a format that cannot store the picture's bit
// count (MAG takes palette bitmaps only) gets a palette bitmap through the
// colour reduction the host linked (libzvreduce), exact when the picture has
// few enough colours; without one, the picture's own colours when they fit.
#include "internal.h"

#include <algorithm>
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
    Picture probe;
    probe.info.format = fcc;
    probe.info.width = 8;
    probe.info.height = 2;
    probe.info.bitCount = 1;
    probe.info.colours = 2;
    probe.palette = {red, blue};
    probe.pixels = {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0};
    Bitmap bmp = toBitmap(probe); // 4-bit; packed below into 1-bit rows
    MMIMAGEHEADER header = bmp.header;
    header.mmXDIBHeader.BMPInfoHeader2.cBitCount = 1;
    header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = header.mmXDIBHeader.BMPInfoHeader2.cbImage = 8;
    Bitmap one;
    one.header = header;
    one.bits.assign({0xAA, 0, 0, 0, 0x55, 0, 0, 0}); // bottom row first
    try {
        std::vector<BYTE> file = encodeBitmap({}, fcc, sourceOf(one), {});
        std::vector<uint8_t> rgb = toRgb(read(Bytes{file.data(), file.size()}, fcc));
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

bool isBlackOnWhite(const MMIMAGEHEADER& h)
{
    const RGB2* c = h.bmiColors;
    return c[0].bRed == 255 && c[0].bGreen == 255 && c[0].bBlue == 255 && c[1].bRed == 0 && c[1].bGreen == 0 &&
           c[1].bBlue == 0;
}

// A coloured 1-bit bitmap for a writer that would make it black and white:
// 4 bits with its two colours.
Bitmap keepingTwoColours(FOURCC fcc, Bitmap bmp)
{
    if (isBlackOnWhite(bmp.header) || keepsTwoColours(fcc) || !writerTakes(fcc, 4)) return bmp;
    Picture pic = fromBitmap(describe(bmp.header, bmp.format), bmp.header, bmp.bits.data());
    Bitmap out = toBitmap(pic);
    out.format = bmp.format;
    out.texts = std::move(bmp.texts);
    return out;
}

Colour colourAt(const Picture& pic, size_t i)
{
    if (pic.indexed()) return pic.palette[std::min<size_t>(pic.pixels[i], pic.palette.size() - 1)];
    return {pic.pixels[3 * i], pic.pixels[3 * i + 1], pic.pixels[3 * i + 2]};
}

// The picture on a palette of its own colours in order of first use, top
// row first; nothing when it has more than `limit` of them.
std::optional<Picture> exactPalette(const Picture& pic, unsigned limit)
{
    Picture out;
    out.info = pic.info;
    out.texts = pic.texts;
    size_t count = size_t(pic.info.width) * pic.info.height;
    out.pixels.resize(count);
    std::unordered_map<uint32_t, uint8_t> index;
    for (size_t i = 0; i < count; ++i) {
        Colour c = colourAt(pic, i);
        uint32_t key = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
        auto [it, added] = index.try_emplace(key, static_cast<uint8_t>(index.size()));
        if (added && index.size() > limit) return std::nullopt;
        if (added) out.palette.push_back(c);
        out.pixels[i] = it->second;
    }
    out.info.colours = static_cast<unsigned>(out.palette.size());
    return out;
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
    out->info.bitCount = out->palette.size() <= 16 && writerTakes(fcc, 4) ? 4 : 8;
    if (!writerTakes(fcc, out->info.bitCount))
        throw Error(labelOf(fcc) + " takes neither " + std::to_string(pic.info.bitCount) + "-bit nor " +
                    std::to_string(out->info.bitCount) + "-bit bitmaps");
    return *out;
}

} // namespace

Bitmap reduceBitmap(Bitmap bmp, const FitOptions& options)
{
    if (!options.reducer)
        throw Error("cannot store " + std::to_string(bmp.header.mmXDIBHeader.BMPInfoHeader2.cBitCount) +
                    "-bit bitmaps: this program was built without colour reduction");
    zvtools::Bitmap r;
    try {
        r = options.reducer({bmp.header, {bmp.bits.begin(), bmp.bits.end()}}, options.reduce);
    } catch (const zvtools::ReduceError& e) {
        throw Error(e.what());
    }
    Bitmap out;
    out.header = r.header;
    out.bits.assign(r.bits.begin(), r.bits.end());
    out.format = bmp.format;
    out.texts = std::move(bmp.texts);
    return out;
}

Bitmap fitBitmap(FOURCC fcc, Bitmap bmp, const FitOptions& options)
{
    checkWriterSettings(fcc); // before the writer is asked what it takes
    unsigned bits = bmp.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    if (!options.always && bits == 1) return keepingTwoColours(fcc, std::move(bmp));
    if (!options.always && writerTakes(fcc, bits)) return bmp;
    Bitmap out = reduceBitmap(std::move(bmp), options);
    unsigned got = out.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    if (!writerTakes(fcc, got))
        throw Error(labelOf(fcc) + " takes neither " + std::to_string(bits) + "-bit nor " + std::to_string(got) +
                    "-bit bitmaps");
    return out;
}

Picture fitForWriting(FOURCC fcc, const Picture& pic, const FitOptions& options)
{
    bool writable = false;
    for (const Format& f : formats()) writable = writable || (f.fcc == fcc && f.canWrite);
    if (!writable) return pic; // for write() to refuse with its own reason
    checkWriterSettings(fcc);
    Bitmap bmp = toBitmap(pic);
    unsigned bits = bmp.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    if (!options.always && writerTakes(fcc, bits)) return pic;
    if (!options.reducer) return fitExactly(fcc, pic, options.reduce.colours);
    Bitmap fitted;
    try {
        fitted = fitBitmap(fcc, std::move(bmp), options);
    } catch (const Error& e) {
        throw Error(std::string("colour reduction failed: ") + e.what());
    }
    Picture out = fromBitmap(describe(fitted.header, pic.info.format), fitted.header, fitted.bits.data());
    out.texts = pic.texts;
    return out;
}

} // namespace zarvel
