// zvcopy: the smallest application of the zarvel API. It opens any picture
// the installed format IOProcs recognise, reads its header and bitmap, and
// writes it with the IOProc named by the destination's FourCC.
//
//   c++ -std=c++17 zvcopy.cpp $(pkg-config --cflags --libs zarvel) -o zvcopy
//   ./zvcopy in.mag PNG out.png
#include <zarvel/mmio.h>

#include <cstdio>
#include <cstring>
#include <vector>

// What MMIO's error codes mean, for messages.
static const char* errorText(ULONG code)
{
    switch (code) {
    case MMIOERR_FILE_NOT_FOUND: return "file not found";
    case MMIOERR_ACCESS_DENIED: return "permission denied";
    case MMIOERR_OPEN_FAILED: return "cannot be opened";
    case MMIOERR_READ_FAILED: return "read error";
    case MMIOERR_WRITE_FAILED: return "write error";
    case MMIOERR_OUT_OF_MEMORY:
    case MMIOERR_OUTOFMEMORY: return "out of memory";
    case MMIOERR_NO_IOPROC: return "no such format installed";
    case MMIOERR_UNKNOWN_FORMAT: return "not a picture in any installed format";
    case MMIOERR_INVALID_STRUCTURE: return "the format cannot store this picture";
    case MMIOERR_INVALID_BUFFER_LENGTH: return "bad header length";
    default: return "damaged or unsupported file";
    }
}

// A FourCC as typed: "PNG" or "PNG " (padded with blanks to four).
static bool parseFourCC(const char* text, FOURCC* fcc)
{
    size_t n = std::strlen(text);
    if (n == 0 || n > 4) return false;
    char c[4] = {' ', ' ', ' ', ' '};
    std::memcpy(c, text, n);
    *fcc = mmioFOURCC(c[0], c[1], c[2], c[3]);
    return true;
}

static bool readPicture(const char* path, MMIMAGEHEADER& header, std::vector<BYTE>& bits)
{
    MMIOINFO info{};
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(path, &info, MMIO_READ); // no FourCC: identification
    if (!h) {
        std::fprintf(stderr, "zvcopy: %s: cannot open: %s\n", path, errorText(info.ulErrorRet));
        return false;
    }
    LONG got = 0;
    bool ok = mmioGetHeader(h, &header, sizeof header, &got, 0, 0) == 0 && got == (LONG)sizeof header;
    if (ok) {
        bits.resize(header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
        ok = mmioRead(h, bits.data(), (LONG)bits.size()) == (LONG)bits.size();
    }
    mmioClose(h, 0);
    if (!ok) std::fprintf(stderr, "zvcopy: %s: cannot read the picture\n", path);
    return ok;
}

static bool writePicture(const char* path, FOURCC fcc, MMIMAGEHEADER& header, const std::vector<BYTE>& bits)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(path, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) {
        std::fprintf(stderr, "zvcopy: %s: cannot create: %s\n", path, errorText(info.ulErrorRet));
        return false;
    }
    LONG put = 0;
    if (mmioSetHeader(h, &header, sizeof header, &put, 0, 0) != 0 || put != (LONG)sizeof header) {
        std::fprintf(stderr, "zvcopy: %s: %s\n", path, errorText(mmioGetInfo(h)->ulErrorRet));
        mmioClose(h, 0);
        return false;
    }
    bool ok = mmioWrite(h, bits.data(), (LONG)bits.size()) == (LONG)bits.size();
    // CLOSE encodes the picture: 0 is success, 2 means data were missing.
    ok = (SHORT)mmioClose(h, 0) == 0 && ok;
    if (!ok) std::fprintf(stderr, "zvcopy: %s: cannot write the picture\n", path);
    return ok;
}

int main(int argc, char** argv)
{
    FOURCC fcc = 0;
    if (argc != 4 || !parseFourCC(argv[2], &fcc)) {
        std::fprintf(stderr, "usage: zvcopy SOURCE FOURCC DESTINATION   (FOURCC e.g. PNG, MAG, PIC2, JPEG)\n");
        return 2;
    }
    MMIMAGEHEADER header;
    std::vector<BYTE> bits;
    if (!readPicture(argv[1], header, bits)) return 1;
    if (!writePicture(argv[3], fcc, header, bits)) return 1;
    std::printf("%s: %ux%u, %u bits -> %s\n", argv[1], header.mmXDIBHeader.BMPInfoHeader2.cx,
                header.mmXDIBHeader.BMPInfoHeader2.cy, header.mmXDIBHeader.BMPInfoHeader2.cBitCount, argv[3]);
    return 0;
}
