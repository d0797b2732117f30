// The image header and row size every bitmap shares.
#include <zarvel/zvrt.h>

extern "C" {

// Rounds the bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
// words, 16 bytes. The 64-bit product keeps a 32-bit width from wrapping.
unsigned long long ZarvelRowBytes(unsigned long long cx, unsigned bitCount) { return (cx * bitCount + 31) / 32 * 4; }

void ZarvelImageHeader(MMIMAGEHEADER* header, ULONG cx, ULONG cy, USHORT bitCount, ULONG colours, ULONG bytes)
{
    header->ulHeaderLength = MMIMAGEHEADER_LENGTH;
    header->ulContentType = 0;
    header->ulMediaType = MMIO_MEDIATYPE_IMAGE;
    header->mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = bytes;
    header->mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    // A reference, so the assignments below write into the caller's header.
    BITMAPINFOHEADER2& b = header->mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = cx;
    b.cy = cy;
    b.cPlanes = 1;
    b.cBitCount = bitCount;
    b.ulCompression = 0;
    // Taken as passed, not derived from cx, cy and bitCount; the caller must keep them consistent.
    b.cbImage = bytes;
    b.cclrUsed = colours;
}

} // extern "C"
