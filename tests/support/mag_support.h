// Helpers of the MAG tests: hand-made files from their parts, pixel access,
// and the fixture that starts every test without settings.
#ifndef ZARVEL_TEST_MAG_SUPPORT_H
#define ZARVEL_TEST_MAG_SUPPORT_H

#include "mmio_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace magtest {

using zvtest::Bytes;
using zvtest::Picture;

inline const FOURCC kMag = zvtest::fourcc("MAG ");
inline const char kIdText[] = "MAKI02  PC98 tester\x1A"; // identification block of the hand-made files
inline constexpr size_t kIdLength = sizeof(kIdText) - 1;

inline void putLE16(Bytes& b, int v)
{
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
}
inline void putLE32(Bytes& b, ULONG v)
{
    putLE16(b, static_cast<int>(v & 0xFFFF));
    putLE16(b, static_cast<int>(v >> 16));
}
inline void setLE32(Bytes& b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}
inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
inline Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Offsets in a hand-made file.
inline constexpr size_t kHeaderAt = kIdLength;
inline constexpr size_t kFlagAOffsetAt = kHeaderAt + 12;
inline constexpr size_t kFlagBOffsetAt = kHeaderAt + 16;
inline constexpr size_t kPixelOffsetAt = kHeaderAt + 24;

struct MagParts {
    BYTE screenMode = 0;
    int startX = 0, startY = 0, endX = 7, endY = 0;
    Bytes flagA, flagB, pixels;
};

inline int coloursOf(BYTE screenMode) { return (screenMode & 0x80) ? 256 : 16; }

// Stored palette entry i: green, red, blue.
inline BYTE paletteByte(int i, int c) { return static_cast<BYTE>(c == 0 ? i : c == 1 ? 255 - i : i * 3 + 1); }

inline Bytes buildMag(const MagParts& p)
{
    const int colours = coloursOf(p.screenMode);
    Bytes f = text(kIdText);
    Bytes header{0, 0, 0, p.screenMode};
    putLE16(header, p.startX);
    putLE16(header, p.startY);
    putLE16(header, p.endX);
    putLE16(header, p.endY);
    const ULONG flagAOffset = 32 + 3 * colours;
    const ULONG flagBOffset = flagAOffset + static_cast<ULONG>(p.flagA.size());
    putLE32(header, flagAOffset);
    putLE32(header, flagBOffset);
    putLE32(header, static_cast<ULONG>(p.flagB.size()));
    putLE32(header, flagBOffset + static_cast<ULONG>(p.flagB.size()));
    putLE32(header, static_cast<ULONG>(p.pixels.size()));
    append(f, header);
    for (int i = 0; i < colours; ++i)
        for (int c = 0; c < 3; ++c) f.push_back(paletteByte(i, c));
    append(f, p.flagA);
    append(f, p.flagB);
    append(f, p.pixels);
    return f;
}

// A file whose units are all literal: flag A all zero, flag B empty, and the
// stored pixels (W per line) as pixel data.
inline Bytes literalMag(MagParts p, int W, const Bytes& stored)
{
    const bool wide = coloursOf(p.screenMode) == 256;
    const int lines = p.endY - p.startY + 1;
    const size_t flagBits = static_cast<size_t>(W / (wide ? 4 : 8)) * lines;
    size_t flagABytes = (flagBits + 7) / 8;
    p.flagA.assign(flagABytes + (flagABytes & 1), 0);
    p.pixels.clear();
    if (wide) {
        p.pixels = stored;
    } else {
        for (size_t i = 0; i + 1 < stored.size(); i += 2) p.pixels.push_back(static_cast<BYTE>((stored[i] << 4) | stored[i + 1]));
    }
    return buildMag(p);
}

inline Bytes storedPattern(int W, int lines, int colours)
{
    Bytes s(static_cast<size_t>(W) * lines);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<BYTE>((i * 7 + i / W * 3 + 1) % colours);
    return s;
}

inline int pixelAt(const Picture& pic, ULONG row, ULONG x)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    const BYTE* r = pic.bits.data() + row * zvtest::strideOf(b.cx, b.cBitCount);
    switch (b.cBitCount) {
    case 8: return r[x];
    case 4: return (r[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
    default: return (r[x / 8] >> (7 - x % 8)) & 1;
    }
}

inline const BITMAPINFOHEADER2& bmpOf(const Picture& pic) { return pic.header.mmXDIBHeader.BMPInfoHeader2; }

// A 16 x 2 picture of colour 5, as the writer codes it: the first unit
// literal, the rest copies of the left neighbour, line 1 starting with a copy
// of the unit above; flag A bits run on across the line end.
inline Bytes sixteenByTwoBody()
{
    return {0xE0, 0x00, 0x01, 0x11, 0x40, 0x00, 0x55, 0x55};
}

class MagTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("MMBASE"); }
};

} // namespace magtest

#endif
