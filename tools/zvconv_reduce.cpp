// Colour reduction before writing: a destination format that cannot hold
// the picture's bit count (MAG takes palette bitmaps only) gets a palette
// bitmap, exact when the picture has few enough colours.
#include "zvconv.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace zvconv {

namespace {

bool askWriter(FOURCC fcc, unsigned bitCount)
{
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return false;
    MMIMAGEHEADER header{};
    header.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    header.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = b.cy = 1;
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(bitCount);
    header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    bool takes = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) ==
                 MMIMAGEHEADER_LENGTH;
    mmioClose(h, 0);
    std::free(mem.data);
    return takes;
}

zvtools::Bitmap asBitmap(const Picture& pic) { return {pic.header, pic.bits}; }

} // namespace

bool writerTakes(FOURCC fcc, unsigned bitCount)
{
    if (fcc == kRawImage) return true;
    static std::map<std::pair<FOURCC, unsigned>, bool> known;
    auto [it, fresh] = known.emplace(std::make_pair(fcc, bitCount), false);
    if (fresh) it->second = askWriter(fcc, bitCount);
    return it->second;
}

Picture fitForWriting(const Picture& pic, FOURCC to, const ReduceRequest& reduce, const std::string& file)
{
    unsigned bits = pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    bool fits = writerTakes(to, bits);
    if (fits && !reduce.asked) return pic;
    if (!reduce.asked && bits == 1) return pic; // written as black set bits on white, as always
    try {
        zvtools::Bitmap reduced = zvtools::reduceColours(asBitmap(pic), reduce.options);
        unsigned got = reduced.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
        if (!writerTakes(to, got))
            throw Failure(file, formatLabel(to) + " takes neither " + std::to_string(bits) + "-bit nor " +
                                    std::to_string(got) + "-bit bitmaps");
        Picture out;
        out.header = reduced.header;
        out.bits = std::move(reduced.bits);
        out.format = pic.format;
        return out;
    } catch (const zvtools::ReduceError& e) {
        throw Failure(file, e.what());
    }
}

} // namespace zvconv
