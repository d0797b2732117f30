// Pictures fitted to a writer: a format that cannot store the picture's bit
// count (MAG takes palette bitmaps only) gets a palette bitmap through the
// colour reduction the host linked (libzvreduce), exact when the picture has
// few enough colours.
#include "internal.h"

#include <cstdlib>
#include <map>
#include <mutex>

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
