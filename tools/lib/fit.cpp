// Colour reduction of zvpicture pictures for writers that need fewer colours.
#include "zvfit.h"
#include "zvpicture_internal.h"

namespace zvpicture {

Picture fitForWriting(FOURCC fcc, const Picture& pic, const zvtools::ReduceOptions& options)
{
    bool writable = false;
    for (const Format& f : formats()) writable = writable || (f.fcc == fcc && f.canWrite);
    if (!writable) return pic; // for write() to refuse with its own reason
    Bitmap bmp = toBitmap(pic);
    if (writerTakes(fcc, bmp.info.bitCount)) return pic;
    zvtools::Bitmap reduced;
    try {
        reduced = zvtools::reduceColours({bmp.header, std::move(bmp.bits)}, options);
    } catch (const zvtools::ReduceError& e) {
        throw Error(std::string("colour reduction failed: ") + e.what());
    }
    Info info = describe(reduced.header, pic.info.format);
    if (!writerTakes(fcc, info.bitCount))
        throw Error(labelOf(fcc) + " takes neither " + std::to_string(bmp.info.bitCount) + "-bit nor " +
                    std::to_string(info.bitCount) + "-bit bitmaps");
    Picture out = fromBitmap(info, reduced.header, reduced.bits);
    out.texts = pic.texts;
    return out;
}

} // namespace zvpicture
