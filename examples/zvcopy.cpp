// zvcopy: the smallest application of the zarvel API. It opens any picture
// the installed format IOProcs recognise, reads its header and bitmap, and
// writes it with the IOProc named by the destination's FourCC.
//
//   c++ -std=c++17 zvcopy.cpp $(pkg-config --cflags --libs zarvel) -o zvcopy
//   ./zvcopy in.mag "PNG " out.png
#include <zarvel/mmio.h>

#include <cstdio>
#include <cstring>
#include <vector>

static bool readPicture(const char* path, MMIMAGEHEADER& header, std::vector<BYTE>& bits)
{
    MMIOINFO info{};
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(path, &info, MMIO_READ); // no FourCC: identification
    if (!h) {
        std::fprintf(stderr, "zvcopy: %s: cannot open (error %u)\n", path, info.ulErrorRet);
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
        std::fprintf(stderr, "zvcopy: %s: cannot create (error %u)\n", path, info.ulErrorRet);
        return false;
    }
    LONG put = 0;
    bool ok = mmioSetHeader(h, &header, sizeof header, &put, 0, 0) == 0 && put == (LONG)sizeof header &&
              mmioWrite(h, bits.data(), (LONG)bits.size()) == (LONG)bits.size();
    // CLOSE encodes the picture: 0 is success, 2 means data were missing.
    ok = (SHORT)mmioClose(h, 0) == 0 && ok;
    if (!ok) std::fprintf(stderr, "zvcopy: %s: cannot write the picture\n", path);
    return ok;
}

int main(int argc, char** argv)
{
    if (argc != 4 || std::strlen(argv[2]) != 4) {
        std::fprintf(stderr, "usage: zvcopy SOURCE FOURCC DESTINATION   (FOURCC e.g. \"PNG \", \"MAG \", PIC2, JPEG)\n");
        return 2;
    }
    MMIMAGEHEADER header;
    std::vector<BYTE> bits;
    if (!readPicture(argv[1], header, bits)) return 1;
    const char* f = argv[2];
    FOURCC fcc = mmioFOURCC(f[0], f[1], f[2], f[3]);
    if (!writePicture(argv[3], fcc, header, bits)) return 1;
    std::printf("%s: %ux%u, %u bits -> %s\n", argv[1], header.mmXDIBHeader.BMPInfoHeader2.cx,
                header.mmXDIBHeader.BMPInfoHeader2.cy, header.mmXDIBHeader.BMPInfoHeader2.cBitCount, argv[3]);
    return 0;
}
