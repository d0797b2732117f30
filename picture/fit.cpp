// Pictures fitted to a writer: a format that cannot store the picture's bit
// count (MAG takes palette bitmaps only) gets a palette bitmap through the
// colour reduction the host linked (libzvreduce), exact when the picture has
// few enough colours; without one, the picture's own colours when they fit.
#include "internal.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace zarvel {

namespace {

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
    unsigned bits = bmp.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    if (!options.always && (writerTakes(fcc, bits) || bits == 1)) return bmp; // 1-bit: black set bits on white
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
