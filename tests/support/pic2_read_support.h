// Helpers of the PIC2 reading tests: decoding through MMIO, pixel access,
// and files made of blocks.
#ifndef ZARVEL_TEST_PIC2_READ_SUPPORT_H
#define ZARVEL_TEST_PIC2_READ_SUPPORT_H

#include "mmio_helpers.h"
#include "pic2_fixtures.h"

#include <vector>

namespace pic2read {

using pic2test::Bytes;
using pic2test::kPic2;

// Colours are 0xRRGGBB, the order pixelAt returns, so they compare directly with the results of
// at() and row().
inline constexpr ULONG RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, WHITE = 0xFFFFFF;

struct Decoded {
    bool ok = false;
    zvtest::Picture pic;
    ULONG width() const { return pic.header.mmXDIBHeader.BMPInfoHeader2.cx; }
    ULONG height() const { return pic.header.mmXDIBHeader.BMPInfoHeader2.cy; }
    // Counts y from the top although the decoded rows lie bottom-up; pixelAt does the flip using
    // the size in the decoded header.
    ULONG at(ULONG x, ULONG y) const { return pic2test::pixelAt(pic.bits, width(), height(), x, y); }
    std::vector<ULONG> row(ULONG y) const
    {
        std::vector<ULONG> out;
        for (ULONG x = 0; x < width(); ++x) out.push_back(at(x, y));
        return out;
    }
};

inline Decoded decode(const Bytes& file)
{
    Decoded d;
    d.ok = zvtest::readPicture(file, kPic2, d.pic);
    return d;
}

// Tests only whether the file is accepted at open, without reading pixels. The handle is closed
// before the return, which then looks at the pointer value alone.
inline bool opens(const Bytes& file)
{
    HMMIO h = zvtest::openMemRead(file, kPic2);
    if (h) mmioClose(h, 0);
    return h != nullptr;
}

inline pic2test::File picture(SHORT width, SHORT height, std::vector<pic2test::Block> blocks, SHORT depth = 24)
{
    pic2test::File f;
    f.width = width;
    f.height = height;
    f.depth = depth;
    f.blocks = std::move(blocks);
    return f;
}

inline pic2test::Block at(pic2test::Block b, SHORT x, SHORT y)
{
    b.x = x;
    b.y = y;
    return b;
}

// With pictureHeader off, the two data bytes follow the tag and size directly. The cast to USHORT
// keeps a negative dpi to 16 bits before it widens to put16's uint32_t.
inline pic2test::Block dpiBlock(SHORT dpi)
{
    pic2test::Block b;
    b.tag = "PDPI";
    b.pictureHeader = false;
    pic2test::put16(b.data, static_cast<USHORT>(dpi));
    return b;
}

inline pic2test::Block codedBlock(const char* tag, SHORT width, SHORT height, Bytes data)
{
    pic2test::Block b;
    b.tag = tag;
    b.width = width;
    b.height = height;
    b.data = std::move(data);
    return b;
}

// A P2SF literal: the flag 0 and the colour as green, red, blue.
inline void literal(pic2test::BitSink& s, ULONG rgb) { s.put(0, 1), s.put(((rgb & 0xFF00) << 8) | ((rgb >> 8) & 0xFF00) | (rgb & 0xFF), 24); }

// Distinct probabilities per context, so a wrong context decodes garbage.
inline pic2test::SymbolCoder skewedCoder()
{
    pic2test::SymbolCoder c;
    // The values rise by 0x01C3 per context from 0x0800 to 0xE7BD at context 127, so no two are
    // equal and all fit a USHORT.
    for (int x = 0; x < 128; ++x) c.p[x] = static_cast<USHORT>(0x0800 + x * 0x01C3);
    return c;
}

} // namespace pic2read

#endif
