// Pictures fitted to a writer: a format that cannot store the picture's bit
// count (MAG takes palette bitmaps only) gets a palette bitmap through the
// colour reduction the host linked (libzvreduce), exact when the picture has
// few enough colours.
#include "internal.h"

namespace zarvel {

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
