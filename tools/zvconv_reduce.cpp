// Colour reduction before writing: a destination format that cannot hold
// the picture's bit count (MAG takes palette bitmaps only) gets a palette
// bitmap, exact when the picture has few enough colours.
#include "zvconv.h"

#include <zvpicture.h>

#include <map>
#include <utility>

namespace zvconv {

namespace {

zvtools::Bitmap asBitmap(const Picture& pic) { return {pic.header, {pic.bits.begin(), pic.bits.end()}}; }

} // namespace

bool writerTakes(FOURCC fcc, unsigned bitCount)
{
    if (fcc == kRawImage) return true;
    static std::map<std::pair<FOURCC, unsigned>, bool> known;
    auto [it, fresh] = known.emplace(std::make_pair(fcc, bitCount), false);
    if (fresh) it->second = zvpicture::writerTakes(fcc, bitCount);
    return it->second;
}

Picture fitForWriting(Picture pic, FOURCC to, const ReduceRequest& reduce, const std::string& file)
{
    unsigned bits = pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    bool fits = writerTakes(to, bits);
    if (fits && !reduce.asked) return pic;
    if (!reduce.asked && bits == 1) return pic; // written as black set bits on white, as always
    loadBits(pic);
    try {
        zvtools::Bitmap reduced = zvtools::reduceColours(asBitmap(pic), reduce.options);
        unsigned got = reduced.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
        if (!writerTakes(to, got))
            throw Failure(file, formatLabel(to) + " takes neither " + std::to_string(bits) + "-bit nor " +
                                    std::to_string(got) + "-bit bitmaps");
        Picture out;
        out.header = reduced.header;
        out.bits.assign(reduced.bits.begin(), reduced.bits.end());
        out.format = pic.format;
        return out;
    } catch (const zvtools::ReduceError& e) {
        throw Failure(file, e.what());
    }
}

} // namespace zvconv
