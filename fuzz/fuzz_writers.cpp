// Feeds random bitmaps and headers to the MAG and PIC2 writers the way an
// application does (OPEN for writing, SETHEADER, WRITE, CLOSE into a growable
// "MEM " file), then reads the file back: whatever CLOSE accepted must
// decode to the same pixels. The PIC2 encoding is chosen through a settings
// file, so all four block kinds are written.
//
// Input: byte 0 format and write length, byte 1 bit count, byte 2 PIC2
// encoding, bytes 3-6 width and height, byte 7 header damage, then palette
// and bitmap bytes.
#include <zarvel/mmio.h>
#include <zarvel/zvrt.h>

#include "scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr FOURCC kMag = mmioFOURCC('M', 'A', 'G', ' ');
constexpr FOURCC kPic2 = mmioFOURCC('P', 'I', 'C', '2');
constexpr size_t kFixed = 8;

// One settings directory per PIC2 encoding, made once.
std::string settingsDir(unsigned encoding)
{
    static std::string dirs[4];
    if (dirs[encoding].empty()) {
        dirs[encoding] = zvfuzz::scratchDir("zvfuzz-settings");
        std::string path = dirs[encoding] + "/zarvel.ini";
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) std::abort();
        std::fprintf(f, "[PIC2]\nCompressionFormat=%u\n", encoding);
        std::fclose(f);
    }
    return dirs[encoding];
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

ULONG strideOf(ULONG cx, unsigned bits) { return static_cast<ULONG>(ZarvelRowBytes(cx, bits)); }

MMIMAGEHEADER makeHeader(Input& in, ULONG cx, ULONG cy, USHORT bits, uint8_t damage)
{
    MMIMAGEHEADER h{};
    ULONG size = strideOf(cx, bits) * cy;
    h.ulHeaderLength = sizeof h;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = size;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bits <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof b;
    b.cx = cx;
    b.cy = cy;
    b.cPlanes = 1;
    b.cBitCount = bits;
    b.cbImage = size;
    // Fields a writer should not trust: counts, sizes and resolution.
    if (damage & 1) b.cclrUsed = in.next();
    if (damage & 2) b.cbImage = in.next() * 977u;
    if (damage & 4) h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = in.next() * 131u;
    if (damage & 8) b.cxResolution = in.next() * 100u, b.cyResolution = in.next() * 100u;
    if (damage & 16) b.cclrImportant = in.next();
    if (bits <= 8)
        for (unsigned i = 0; i < (1u << bits); ++i) {
            RGB2& c = h.bmiColors[i];
            c.bRed = in.next(), c.bGreen = in.next(), c.bBlue = in.next();
        }
    return h;
}

// CLOSE's result and the file.
LONG writeFile(FOURCC fcc, const MMIMAGEHEADER& header, const std::vector<BYTE>& bits, size_t writeBytes,
               std::vector<BYTE>& file)
{
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(const_cast<char*>("fuzz.out"), &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) std::abort(); // opening a memory file for writing cannot fail
    MMIMAGEHEADER copy = header;
    MMRESULT set = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof copy);
    if (set == sizeof copy && writeBytes) mmioWrite(h, bits.data(), static_cast<LONG>(writeBytes));
    LONG closed = static_cast<SHORT>(mmioClose(h, 0));
    file.assign(mem.data, mem.data + mem.size);
    std::free(mem.data);
    return set == sizeof copy ? closed : -100;
}

struct Decoded {
    MMIMAGEHEADER header{};
    std::vector<BYTE> bits;
};

bool readFile(FOURCC fcc, const std::vector<BYTE>& file, Decoded& out)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.pchBuffer = reinterpret_cast<CHAR*>(const_cast<BYTE*>(file.data()));
    info.cchBuffer = static_cast<LONG>(file.size());
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (!h) return false;
    MMRESULT got = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&out.header), sizeof out.header);
    out.bits.assign(got == sizeof out.header ? out.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize : 0, 0);
    LONG n = out.bits.empty() ? 0 : mmioRead(h, out.bits.data(), static_cast<LONG>(out.bits.size()));
    mmioClose(h, 0);
    return got == sizeof out.header && n == static_cast<LONG>(out.bits.size());
}

[[gnu::noinline]] unsigned pixelAt(const std::vector<BYTE>& bits, ULONG stride, unsigned bitCount, ULONG x, ULONG row)
{
    const BYTE* r = bits.data() + size_t{row} * stride;
    if (bitCount == 8) return r[x];
    if (bitCount == 4) return (r[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    if (bitCount == 1) return (r[x / 8] >> (7 - x % 8)) & 1;
    return unsigned{r[3 * x]} | unsigned{r[3 * x + 1]} << 8 | unsigned{r[3 * x + 2]} << 16;
}

// The bitmap's bytes from the input, zeros where it ends.
[[gnu::noinline]] void fillBitmap(std::vector<BYTE>& bitmap, Input& in)
{
    for (BYTE& b : bitmap) b = in.next();
}

unsigned rgbOf(const RGB2& c) { return unsigned{c.bBlue} | unsigned{c.bGreen} << 8 | unsigned{c.bRed} << 16; }

// The colour a writer must keep for pixel value v: palette colour, or for
// monochrome bitmaps black set bits on white.
[[gnu::noinline]] unsigned colourOf(const MMIMAGEHEADER& h, unsigned bitCount, unsigned v)
{
    if (bitCount == 24) return v;
    if (bitCount == 1) return v ? 0x000000 : 0xFFFFFF;
    return rgbOf(h.bmiColors[v]);
}

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "writer round trip: %s\n", what);
    std::abort();
}

[[gnu::noinline]] void comparePictures(const MMIMAGEHEADER& in, const std::vector<BYTE>& bits, const Decoded& out, bool paletteKept)
{
    const BITMAPINFOHEADER2& a = in.mmXDIBHeader.BMPInfoHeader2;
    const BITMAPINFOHEADER2& b = out.header.mmXDIBHeader.BMPInfoHeader2;
    check(a.cx == b.cx && a.cy == b.cy, "size");
    ULONG inStride = strideOf(a.cx, a.cBitCount), outStride = strideOf(b.cx, b.cBitCount);
    check(out.bits.size() >= size_t{outStride} * b.cy, "bitmap size");
    for (ULONG y = 0; y < a.cy; ++y)
        for (ULONG x = 0; x < a.cx; ++x) {
            unsigned v = pixelAt(bits, inStride, a.cBitCount, x, y);
            unsigned w = pixelAt(out.bits, outStride, b.cBitCount, x, y);
            if (paletteKept && a.cBitCount == b.cBitCount && a.cBitCount > 1) {
                check(v == w, "palette index");
                continue;
            }
            unsigned want = colourOf(in, a.cBitCount, v);
            unsigned got = b.cBitCount == 24 ? w : rgbOf(out.header.bmiColors[w]);
            check(want == got, "colour");
        }
    if (paletteKept && a.cBitCount == b.cBitCount && a.cBitCount > 1 && a.cBitCount <= 8)
        for (unsigned i = 0; i < (1u << a.cBitCount); ++i)
            check(rgbOf(in.bmiColors[i]) == rgbOf(out.header.bmiColors[i]), "palette entry");
}

} // namespace

// Loads the format modules first, so that their coverage counters count from
// the first input on.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    mmioQueryFormatCount();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kFixed) return 0;
    Input in{data, size};
    uint8_t mode = in.next();
    FOURCC fcc = mode & 1 ? kPic2 : kMag;
    static const USHORT magBits[] = {1, 4, 8}, pic2Bits[] = {1, 4, 8, 24};
    uint8_t pick = in.next();
    USHORT bits = fcc == kMag ? magBits[pick % 3] : pic2Bits[pick % 4];
    unsigned encoding = in.next() % 4;
    // Inputs are at most a few kB, so a larger picture would be mostly the
    // zeros after the input's end: the same paths, many times the pixels.
    ULONG cx = 1 + (in.next() | in.next() << 8) % 256;
    ULONG cy = 1 + (in.next() | in.next() << 8) % 64;
    uint8_t damage = in.next();
    MMIMAGEHEADER header = makeHeader(in, cx, cy, bits, damage);

    std::vector<BYTE> bitmap(size_t{strideOf(cx, bits)} * cy);
    fillBitmap(bitmap, in);
    // Now and then a short bitmap: the writer fills the rest with zeros.
    size_t writeBytes = mode & 2 ? bitmap.size() / (2 + (mode >> 4)) : bitmap.size();
    if (writeBytes < bitmap.size()) std::memset(bitmap.data() + writeBytes, 0, bitmap.size() - writeBytes);

    setenv("MMBASE", settingsDir(encoding).c_str(), 1);
    std::vector<BYTE> file;
    LONG closed = writeFile(fcc, header, bitmap, writeBytes, file);
    if (closed == -100) return 0; // header refused
    check(closed == 0 || closed == 2, "CLOSE of a memory file failed");
    check(closed == (writeBytes < bitmap.size() ? 2 : 0), "CLOSE result for the bitmap written");
    Decoded out;
    check(readFile(fcc, file, out), "written file does not read back");
    comparePictures(header, bitmap, out, fcc == kMag);
    return 0;
}
