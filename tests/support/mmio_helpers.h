// Test helpers: open pictures the way an application does, through mmioOpen
// and the messages, over "MEM " memory files.
#ifndef ZARVEL_TEST_MMIO_HELPERS_H
#define ZARVEL_TEST_MMIO_HELPERS_H

#include <zarvel/mmio.h>
#include <zarvel/zvrt.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zvtest {

using Bytes = std::vector<BYTE>;

struct Picture {
    MMIMAGEHEADER header{};
    Bytes bits;
};

inline FOURCC fourcc(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

// Memory file over bytes (read), info kept by the caller for the handle's life.
inline MMIOINFO memReadInfo(const Bytes& bytes, FOURCC fcc, ULONG translate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.pchBuffer = reinterpret_cast<CHAR*>(const_cast<BYTE*>(bytes.data()));
    info.cchBuffer = static_cast<LONG>(bytes.size());
    info.ulTranslate = translate;
    return info;
}

// Opens bytes for reading with format fcc (0: identification). Returns 0 on failure.
inline HMMIO openMemRead(const Bytes& bytes, FOURCC fcc, MMIOINFO* infoOut = nullptr,
                         ULONG translate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER)
{
    MMIOINFO info = memReadInfo(bytes, fcc, translate);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (infoOut) *infoOut = info;
    return h;
}

// Decodes bytes with format fcc into pic; false when OPEN fails.
inline bool readPicture(const Bytes& bytes, FOURCC fcc, Picture& pic)
{
    HMMIO h = openMemRead(bytes, fcc);
    if (!h) return false;
    MMRESULT got = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&pic.header), sizeof(MMIMAGEHEADER));
    if (got != sizeof(MMIMAGEHEADER)) {
        mmioClose(h, 0);
        return false;
    }
    pic.bits.assign(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0);
    LONG n = pic.bits.empty() ? 0 : mmioRead(h, pic.bits.data(), static_cast<LONG>(pic.bits.size()));
    mmioClose(h, 0);
    return n == static_cast<LONG>(pic.bits.size());
}

// The "Note" values of an open picture's texts (GETTEXTS).
inline std::vector<std::string> notesOf(HMMIO h)
{
    std::vector<std::string> notes;
    MMRESULT needed = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, 0, 0);
    if (needed <= 0) return notes;
    Bytes list(static_cast<size_t>(needed));
    if (mmioSendMessage(h, MMIOM_ZV_GETTEXTS, reinterpret_cast<MMPARAM>(list.data()), needed) != needed) return notes;
    for (size_t at = 0; at + ZVTEXT_END_LENGTH <= list.size();) {
        ZVTEXTRECORD r;
        std::memcpy(&r, list.data() + at, sizeof r);
        size_t length = ZVTEXT_RECORD_LENGTH(r.cbKey, r.cbValue);
        if (r.cbKey == 0 || at + length > list.size()) break;
        const char* key = reinterpret_cast<const char*>(list.data() + at + sizeof r);
        if (std::string(key, r.cbKey) == "Note") notes.emplace_back(key + r.cbKey + 1, r.cbValue);
        at += length;
    }
    return notes;
}

// The bitmap of an open picture into bits, whose storage is reused from
// call to call (benchmarks decode in a loop), then closes it; false when
// READ gave less than the header's size.
inline bool readBitmapAndClose(HMMIO h, Bytes& bits)
{
    MMIMAGEHEADER hdr{};
    mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&hdr), sizeof hdr);
    LONG size = static_cast<LONG>(hdr.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
    bits.resize(static_cast<size_t>(size));
    LONG got = mmioRead(h, bits.data(), size);
    mmioClose(h, 0);
    return got == size;
}

// Reads a whole open picture into pic (and its notes), then closes it.
inline bool readOpenPicture(HMMIO h, Picture& pic, std::vector<std::string>* notes = nullptr)
{
    MMRESULT got = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&pic.header), sizeof(MMIMAGEHEADER));
    pic.bits.assign(got == sizeof(MMIMAGEHEADER) ? pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize : 0, 0);
    LONG n = pic.bits.empty() ? 0 : mmioRead(h, pic.bits.data(), static_cast<LONG>(pic.bits.size()));
    if (notes) *notes = notesOf(h);
    mmioClose(h, 0);
    return got == sizeof(MMIMAGEHEADER) && n == static_cast<LONG>(pic.bits.size());
}

// readPicture with extra OPEN flags (MMIO_ZV_SALVAGE) and the notes.
inline bool readPictureWith(const Bytes& bytes, FOURCC fcc, ULONG openFlags, Picture& pic,
                            std::vector<std::string>* notes = nullptr)
{
    MMIOINFO info = memReadInfo(bytes, fcc);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | openFlags);
    return h && readOpenPicture(h, pic, notes);
}

// A zeroed header of a bottom-up bitmap.
inline MMIMAGEHEADER makeHeader(ULONG cx, ULONG cy, USHORT bitCount)
{
    MMIMAGEHEADER h{};
    ZarvelImageHeader(&h, cx, cy, bitCount, 0, static_cast<ULONG>(ZarvelRowBytes(cx, bitCount) * cy));
    return h;
}

inline ULONG strideOf(ULONG cx, USHORT bitCount) { return static_cast<ULONG>(ZarvelRowBytes(cx, bitCount)); }

// Writes a picture with format fcc into memory; *closeResult gets CLOSE's
// result. Options ("KEY=VALUE\0...\0", MMIOM_ZV_SETOPTIONS) go right after
// OPEN when there are any. Returns the file bytes (empty when OPEN,
// SETOPTIONS or SETHEADER failed).
inline Bytes writePicture(FOURCC fcc, const MMIMAGEHEADER& header, const Bytes& bits, LONG* closeResult = nullptr,
                          const char* name = nullptr, const std::string& options = {})
{
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(const_cast<char*>(name), &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return {};
    if (!options.empty() && mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(options.data()),
                                            static_cast<MMPARAM>(options.size())) != MMIO_SUCCESS) {
        mmioClose(h, 0);
        std::free(mem.data);
        return {};
    }
    MMIMAGEHEADER copy = header;
    MMRESULT set = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof(copy));
    if (set == sizeof(copy) && !bits.empty())
        mmioWrite(h, bits.data(), static_cast<LONG>(bits.size()));
    LONG r = static_cast<SHORT>(mmioClose(h, 0));
    if (closeResult) *closeResult = r;
    Bytes out(mem.data, mem.data + mem.size);
    std::free(mem.data);
    if (set != sizeof(copy)) return {};
    return out;
}

} // namespace zvtest

#endif
