// Writes a picture as a PIC file of machine type 15, 24 bits per pixel,
// with the colour cache and chains, through the test fixture writer. Used to
// make samples/testcard-pic.pic from the MAKI test card:
//   mkpicsample samples/testcard.mki samples/testcard-pic.pic
#include "mmio_helpers.h"
#include "picwriter.h"

#include <cstdio>
#include <fstream>

namespace {

// The open names no format, so mmioOpen has to identify the file itself; the translate flags ask
// for header and pixels in the common bitmap form that fieldsOf reads.
bool readAny(const char* path, zvtest::Picture& pic)
{
    MMIOINFO info{};
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(path, &info, MMIO_READ);
    if (!h) return false;
    LONG got = 0;
    bool ok = mmioGetHeader(h, &pic.header, sizeof pic.header, &got, 0, 0) == 0;
    if (ok) {
        pic.bits.resize(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
        // A short read counts as failure, so fieldsOf is not handed a partly filled buffer.
        ok = mmioRead(h, pic.bits.data(), static_cast<LONG>(pic.bits.size())) == static_cast<LONG>(pic.bits.size());
    }
    mmioClose(h, 0);
    return ok;
}

// Colour fields G8 R8 B8, top row first.
std::vector<uint32_t> fieldsOf(const zvtest::Picture& pic)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    ULONG stride = zvtest::strideOf(b.cx, b.cBitCount);
    std::vector<uint32_t> fields;
    for (ULONG y = 0; y < b.cy; ++y) {
        // Bitmap rows are stored bottom first, so with cy = 4 output row 0 comes from stored row
        // 3.
        const BYTE* row = pic.bits.data() + size_t{b.cy - 1 - y} * stride;
        for (ULONG x = 0; x < b.cx; ++x) {
            BYTE blue, green, red;
            if (b.cBitCount == 24) {
                blue = row[3 * x], green = row[3 * x + 1], red = row[3 * x + 2];
            } else {
                unsigned perByte = 8 / b.cBitCount;
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 falls in byte 1
                // with shift 0, its low half.
                unsigned shift = (perByte - 1 - x % perByte) * b.cBitCount;
                const RGB2& c = pic.header.bmiColors[(row[x / perByte] >> shift) & ((1u << b.cBitCount) - 1)];
                blue = c.bBlue, green = c.bGreen, red = c.bRed;
            }
            // Green goes on top: green 0x12, red 0x34 and blue 0x56 give 0x123456.
            fields.push_back((uint32_t{green} << 16) | (uint32_t{red} << 8) | blue);
        }
    }
    return fields;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkpicsample IN OUT.pic\n");
        return 2;
    }
    zvtest::Picture pic;
    // Other depths must stop here: at 16 bits fieldsOf would get 8 / 16 = 0 pixels per byte and
    // then divide by it.
    if (!readAny(argv[1], pic) || (pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount != 24 &&
                                   pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount > 8)) {
        std::fprintf(stderr, "mkpicsample: %s: cannot read a 1-8 or 24-bit picture\n", argv[1]);
        return 1;
    }
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    zvtest::PicHead head;
    head.comment = "zarvel test card";
    head.type = 15;
    // Has to agree with the 24 passed to picEncodeRaster and with the three 8-bit fields packed by
    // fieldsOf.
    head.depth = 24;
    head.width = b.cx;
    head.height = b.cy;
    zvtest::PicWriter w(head);
    w.type15(0, 0);
    zvtest::picEncodeRaster(w, b.cx, b.cy, fieldsOf(pic), 24, true, true);
    zvtest::Bytes out = w.bytes();
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return 0;
}
