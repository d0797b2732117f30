// The test format's coder and hooks, built on the frame like a real library.
#include "testformat.h"

#include "frame.h"

#include <cstring>

namespace testformat {

namespace {

// Four bytes without a closing zero, so they are compared and copied with an explicit length of 4.
constexpr BYTE kMagic[4] = {'Z', 'V', 'T', 'F'};
constexpr ULONG kBitCounts = zv::bitCountMask(1) | zv::bitCountMask(4) | zv::bitCountMask(8) | zv::bitCountMask(24);

// makeOps gives this type's size as contextSize, which is what lets the hooks cast the frame's
// pointer down to it.
struct IOProcContext : zv::FrameContext {
    char* name; // copy of the name given to OPEN for writing
};

// A short read is treated like an error. Callers use dst unchecked, relying on zv::unwind not
// coming back.
void readExactly(zv::FrameContext* ctx, void* dst, LONG n)
{
    if (mmioRead(ctx->file, dst, n) != n) zv::unwind(ctx);
}

void writeExactly(zv::FrameContext* ctx, const void* src, LONG n)
{
    if (mmioWrite(ctx->file, src, n) != n) zv::unwind(ctx);
}

// Starts at the highest byte and shifts left: 80 02 00 00 with n = 4 gives 0x02, then 0x0280,
// which is 640.
ULONG le(const BYTE* p, int n)
{
    ULONG v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void putLe(BYTE* p, ULONG v, int n)
{
    for (int i = 0; i < n; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

void init(zv::FrameContext*) { ++control().liveInstances; }

// Undoes init and writeSetup. The name goes to std::free, so it must be null or a heap block.
void release(zv::FrameContext* frame)
{
    auto* ctx = static_cast<IOProcContext*>(frame);
    std::free(ctx->name);
    ctx->name = nullptr;
    --control().liveInstances;
}

// Serves as the identify hook and as decode's first step. It moves the file position past the
// magic, which is why decode reads its fields from byte 4 on.
bool hasMagic(zv::FrameContext* ctx)
{
    BYTE magic[4];
    return mmioRead(ctx->file, magic, 4) == 4 && std::memcmp(magic, kMagic, 4) == 0;
}

// Needs ctx->imageSize, so it runs after allocImageOrUnwind. The colour table is not written, as
// the file format has none.
void fillHeader(zv::FrameContext* ctx, ULONG cx, ULONG cy, USHORT bitCount)
{
    MMIMAGEHEADER& h = ctx->header;
    h.ulHeaderLength = sizeof(MMIMAGEHEADER);
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = ctx->imageSize;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = cx;
    b.cy = cy;
    b.cPlanes = 1;
    b.cBitCount = bitCount;
    b.cbImage = ctx->imageSize;
}

void decode(zv::FrameContext* ctx)
{
    if (control().failDecode) zv::unwind(ctx);
    if (!hasMagic(ctx)) zv::unwind(ctx);
    BYTE rest[kFileHeaderSize - 4];
    readExactly(ctx, rest, sizeof rest);
    ULONG cx = le(rest, 4), cy = le(rest + 4, 4);
    auto bitCount = static_cast<USHORT>(le(rest + 8, 2));
    // Counts above 24 are refused before bitCountMask sees them; 16 passes that test but is
    // missing from the mask, so it unwinds too.
    if (bitCount > 24 || !(kBitCounts & zv::bitCountMask(bitCount))) zv::unwind(ctx);
    zv::allocImageOrUnwind(ctx, cx, cy, bitCount);
    readExactly(ctx, ctx->image, static_cast<LONG>(ctx->imageSize));
    fillHeader(ctx, cx, cy, bitCount);
}

void writeSetup(zv::FrameContext* frame, const char* name)
{
    auto* ctx = static_cast<IOProcContext*>(frame);
    if (control().failWriteSetup) zv::unwind(ctx);
    ctx->name = zv::strdupOrUnwind(ctx, name ? name : "");
    // A std::string copy, so tests can still read the name after release has freed ctx->name.
    control().writeSetupName = ctx->name;
}

void acceptHeader(zv::FrameContext* ctx, const MMIMAGEHEADER* hdr)
{
    const BITMAPINFOHEADER2& b = hdr->mmXDIBHeader.BMPInfoHeader2;
    // Not cleared, as the real writers do; the stale bytes of a reused block
    // are imitated so that only the frame can make the unwritten bytes 0.
    zv::allocImageOrUnwind(ctx, b.cx, b.cy, b.cBitCount, false);
    std::memset(ctx->image, 0xA5, ctx->imageSize);
}

void encode(zv::FrameContext* ctx)
{
    if (control().failEncode) zv::unwind(ctx);
    // acceptHeader does not store the header, so the context must already hold it when encoding
    // starts.
    const BITMAPINFOHEADER2& b = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    // Zeroed first, because nothing below writes bytes 14 and 15, the layout's closing 0.
    BYTE head[kFileHeaderSize] = {};
    std::memcpy(head, kMagic, 4);
    putLe(head + 4, b.cx, 4);
    putLe(head + 8, b.cy, 4);
    putLe(head + 12, b.cBitCount, 2);
    writeExactly(ctx, head, sizeof head);
    writeExactly(ctx, ctx->image, static_cast<LONG>(ctx->imageSize));
}

// Both formats share the hooks and differ in fourcc and in the two flags set from lenient. Reading
// goes through identify and decode, writing through writeSetup, acceptHeader and encode.
zv::FormatOps makeOps(FOURCC fcc, bool lenient)
{
    return zv::FormatOps{
        .fourcc = fcc,
        .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
        .extension = "TST",
        .contextSize = sizeof(IOProcContext),
        .writeBitCounts = kBitCounts,
        .getHeaderWhileWriting = lenient,
        .closeWithoutHeaderOk = lenient,
        .init = init,
        .identify = hasMagic,
        .decode = decode,
        .writeSetup = writeSetup,
        .acceptHeader = acceptHeader,
        .encode = encode,
        .release = release,
        .peek = nullptr,
        .peekFlags = 0,
        .storedSize = nullptr,
        .recover = nullptr,
        .rules = 0,
        .describe = nullptr,
    };
}

const zv::FormatOps strictOps = makeOps(kStrict, false);
const zv::FormatOps lenientOps = makeOps(kLenient, true);

MMRESULT lenientEntry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    return zv::frameEntry(lenientOps, info, msg, l1, l2);
}

} // namespace

Control& control()
{
    static Control c;
    return c;
}

MMRESULT strictEntry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    return zv::frameEntry(strictOps, info, msg, l1, l2);
}

// Call it with no instance open: the reset sets liveInstances to 0, so a later release would take
// it to -1.
void installAndReset()
{
    control() = Control{};
    storage() = Storage{};
    mmioInstallIOProc(kStrict, strictEntry, MMIO_INSTALLPROC);
    mmioInstallIOProc(kLenient, lenientEntry, MMIO_INSTALLPROC);
    mmioInstallIOProc(kFaultStorage, faultStorageEntry, MMIO_INSTALLPROC);
}

// The size of bits is not checked against cx, cy and bitCount, so truncated files can be built
// too.
Bytes makeFile(ULONG cx, ULONG cy, USHORT bitCount, const Bytes& bits)
{
    Bytes file(kFileHeaderSize + bits.size(), 0);
    std::memcpy(file.data(), kMagic, 4);
    putLe(file.data() + 4, cx, 4);
    putLe(file.data() + 8, cy, 4);
    putLe(file.data() + 12, bitCount, 2);
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
    if (!bits.empty()) std::memcpy(file.data() + kFileHeaderSize, bits.data(), bits.size());
    return file;
}

} // namespace testformat
