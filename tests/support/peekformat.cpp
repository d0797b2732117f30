// A test format library that answers MMIOM_ZV_PEEKHEADER; see peekformat.h.
#include "peekformat.h"

#include <zarvel/texts.h>
#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstring>

namespace peekformat {

// The one instance that peekMessage, openMessage and entry update. No code here resets it, so
// totals run on across files until a test assigns fresh values.
Counts counts;

namespace {
#ifdef ZV_PEEK_ONLY
constexpr bool onlyPeeks = true;
#else
constexpr bool onlyPeeks = false;
#endif
} // namespace

namespace {

// Little-endian read: it starts at the highest byte and shifts down, so bytes 2C 01 give 0x012C =
// 300. A ULONG holds n up to 4.
ULONG le(const BYTE* p, int n)
{
    ULONG v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

} // namespace

Bytes makeFile(ULONG cx, ULONG cy, USHORT bits, size_t bitmapBytes)
{
    // The fill value becomes the bitmap, and the 14 head bytes are then all overwritten.
    // bitmapBytes is not derived from the dimensions, so a file may hold fewer or more pixels than
    // its header declares.
    Bytes f(kHead + bitmapBytes, 0x11);
    std::memcpy(f.data(), "TPEK", 4);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<BYTE>(cx >> (8 * i)), f[8 + i] = static_cast<BYTE>(cy >> (8 * i));
    f[12] = static_cast<BYTE>(bits);
    f[13] = static_cast<BYTE>(bits >> 8);
    return f;
}

namespace {

// Does not check the magic itself; both callers run readHead first.
void headerFrom(const BYTE* head, MMIMAGEHEADER& h)
{
    h = MMIMAGEHEADER{};
    h.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = le(head + 4, 4);
    b.cy = le(head + 8, 4);
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(le(head + 12, 2));
    uint64_t size = ZarvelRowBytes(b.cx, b.cBitCount) * b.cy;
    // A size beyond 32 bits is stored as the maximum, because plain narrowing would keep just the
    // low bits and make a huge picture look small.
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = static_cast<ULONG>(std::min<uint64_t>(size, 0xFFFFFFFF));
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = b.cBitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    // The file format has no palette, so a grey ramp stands in: entry 128 is (128, 128, 128).
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
}

// Rewinds first, so the caller's position does not matter. On success the position is 14, the
// first bitmap byte, which openMessage relies on. A null handle gives false before any I/O.
bool readHead(HMMIO h, BYTE* head)
{
    return h && mmioSeek(h, 0, SEEK_SET) == 0 && mmioRead(h, head, kHead) == LONG(kHead) && !std::memcmp(head, "TPEK", 4);
}

// One text before the pixels: Comment "peeked".
MMRESULT peekMessage(ZVPEEKINFO* p)
{
    // Counted before the refusal below, so refused peeks count too.
    ++counts.peeks;
    if (!counts.answersPeek) return MMIOERR_UNSUPPORTED_MESSAGE;
    BYTE head[kHead];
    HMMIO byName = 0;
    // A handle from the caller wins over the name, and it stays open; only the handle opened here
    // is closed, before the result is checked, so failure does not leak it.
    if (!p->hmmio && p->pszFileName) {
        MMIOINFO dos{};
        dos.fccIOProc = FOURCC_DOS;
        byName = mmioOpen(p->pszFileName, &dos, MMIO_READ | MMIO_NOIDENTIFY);
    }
    bool read = readHead(p->hmmio ? p->hmmio : byName, head);
    if (byName) mmioClose(byName, 0);
    if (!read) return MMIO_ERROR;
    headerFrom(head, p->mmImageHeader);
    std::vector<BYTE> list = zarvel::buildTextList({{"Comment", "peeked", ZVTEXT_CP_ASCII}});
    // The needed size is reported even when the buffer is absent or too small, so a caller can ask
    // once for the size and again with room. A list that does not fit is not copied in part.
    p->cbTextsNeeded = static_cast<ULONG>(list.size());
    if (p->pTexts && p->cbTexts >= list.size()) std::memcpy(p->pTexts, list.data(), list.size());
    return 0;
}

struct Instance {
    HMMIO file = 0;
    MMIMAGEHEADER header{};
};

// Opens the caller's buffer as an inner memory file and hangs an Instance on info. The Instance
// owns that inner handle until MMIOM_CLOSE releases both; a failed open attaches nothing.
MMRESULT openMessage(MMIOINFO* info)
{
    ++counts.opens;
    counts.openFlags = info->ulFlags;
    MMIOINFO inner{};
    inner.fccIOProc = FOURCC_MEM;
    inner.pchBuffer = info->pchBuffer;
    inner.cchBuffer = info->cchBuffer;
    HMMIO file = mmioOpen(nullptr, &inner, MMIO_READ | MMIO_NOIDENTIFY);
    BYTE head[kHead];
    if (!readHead(file, head)) {
        if (file) mmioClose(file, 0);
        return MMIO_ERROR;
    }
    auto* inst = new Instance{file, {}};
    headerFrom(head, inst->header);
    info->pExtraInfoStruct = inst;
    return 0;
}

} // namespace

MMRESULT entry(PVOID pinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    auto* info = static_cast<MMIOINFO*>(pinfo);
    auto* inst = info ? static_cast<Instance*>(info->pExtraInfoStruct) : nullptr;
    switch (msg) {
    case MMIOM_GETFORMATINFO: {
        auto* fi = reinterpret_cast<MMFORMATINFO*>(l1);
        fi->fccIOProc = kPeek;
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        fi->ulMediaType = MMIO_MEDIATYPE_IMAGE;
        fi->ulFlags = MMIO_CANREADTRANSLATED;
        std::memcpy(fi->szDefaultFormatExt, "TPK", 4);
        return 0;
    }
    case MMIOM_IDENTIFYFILE: {
        BYTE head[kHead];
        return readHead(reinterpret_cast<HMMIO>(l2), head) ? 0 : MMIO_ERROR;
    }
    case MMIOM_ZV_PEEKHEADER: return peekMessage(reinterpret_cast<ZVPEEKINFO*>(l1));
    case MMIOM_OPEN:
        // The loadable variant proves that its callers never decode.
        return onlyPeeks ? MMIO_ERROR : openMessage(info);
    case MMIOM_GETHEADER:
        // The result is the number of header bytes copied, hence 0 when no instance is open.
        if (!inst) return 0;
        std::memcpy(reinterpret_cast<void*>(l1), &inst->header, sizeof(MMIMAGEHEADER));
        return sizeof(MMIMAGEHEADER);
    case MMIOM_READ:
        ++counts.reads;
        return inst ? mmioRead(inst->file, reinterpret_cast<void*>(l1), static_cast<LONG>(l2)) : MMIO_ERROR;
    case MMIOM_CLOSE:
        if (inst) mmioClose(inst->file, 0);
        delete inst;
        info->pExtraInfoStruct = nullptr;
        return 0;
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

} // namespace peekformat

#ifdef ZV_PEEK_ONLY
// C linkage and default visibility keep the plain symbol name findable in the loaded module.
extern "C" __attribute__((visibility("default"))) MMRESULT IOProc_Entry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    return peekformat::entry(info, msg, l1, l2);
}
#endif
