// Instance record, unwind helpers and the message building blocks shared by
// every format library.
#include "frame.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace zv {

namespace {

// READ, SEEK and WRITE report positions as 32-bit signed values.
constexpr int64_t kMaxPosition = INT32_MAX;

void setError(PMMIOINFO info, LONG code) { info->ulErrorRet = static_cast<ULONG>(code); }

// Bytes of image the position arithmetic may use.
int64_t usableSize(const FrameContext* ctx)
{
    // Without a bitmap the usable size is 0, so READ and WRITE find nothing left and return 0
    // before they touch the image pointer.
    if (!ctx->image) return 0;
    return std::min<int64_t>(ctx->imageSize, kMaxPosition);
}

// Bytes from position to the end of the image, at most the count asked for.
ULONG clampedCount(const FrameContext* ctx, MMPARAM count)
{
    // The signed 64-bit difference goes negative instead of wrapping when the position lies past
    // the usable end. The count is taken as unsigned, so a huge or negative request is cut to what
    // is left: with 100 bytes and position 90, a count of 50 or of -1 both give 10.
    int64_t left = usableSize(ctx) - ctx->position;
    if (left <= 0) return 0;
    return static_cast<ULONG>(std::min<int64_t>(left, static_cast<ULONG>(count)));
}

// A storage system the caller already set wins. Otherwise the one found is stored in info, so a
// later call with the same info skips the detection.
FOURCC storageSystemOf(PMMIOINFO info, const char* name)
{
    if (info->fccChildIOProc) return info->fccChildIOProc;
    FOURCC fcc = 0;
    if (info->ulFlags & MMIO_CREATE) {
        // A file about to be created may have nothing to examine yet, so failed detection falls
        // back to FOURCC_DOS. For an existing file the same failure gives 0, which makes
        // frameInnerOpen fail.
        if (mmioDetermineSSIOProc(name, info, &fcc, nullptr) != 0) fcc = FOURCC_DOS;
    } else if (mmioIdentifyStorageSystem(name, info, &fcc) != 0) {
        return 0;
    }
    info->fccChildIOProc = fcc;
    return fcc;
}

} // namespace

void unwind(FrameContext*) { throw Unwind{}; }

// Buffers from this size on are bitmaps or whole-picture work buffers: fresh
// memory after every heap trim, touched from end to end.
constexpr size_t kHugePageAdviceMin = 2u << 20;

void* allocOrUnwind(FrameContext*, size_t n)
{
    // calloc may answer null for zero bytes, so an empty request asks for one byte and null can
    // only mean that memory is short.
    void* p = std::calloc(1, n ? n : 1);
    if (!p) throw OutOfMemory{};
    if (n >= kHugePageAdviceMin) frameAdviseHugePages(p, n);
    return p;
}

void* allocLargeOrUnwind(FrameContext*, size_t n)
{
    void* p = ZarvelLargeAlloc(n, 0);
    if (!p) throw OutOfMemory{};
    return p;
}

void* allocLargeZeroedOrUnwind(FrameContext*, size_t n)
{
    void* p = ZarvelLargeAlloc(n, 1);
    if (!p) throw OutOfMemory{};
    return p;
}

void freeLargeBlock(void* p) { ZarvelLargeFree(p); }

// The copy comes from calloc through allocOrUnwind, so it is released with free and not with
// freeLarge.
char* strdupOrUnwind(FrameContext* ctx, const char* text)
{
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(allocOrUnwind(ctx, n));
    std::memcpy(copy, text, n);
    return copy;
}

namespace {
bool isSjisLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
} // namespace

// Walks from the start because a second byte can have the same value as a lead byte; only the walk
// tells them apart. For the bytes 41 82 A0 and width 2, the step over 41 gives 1, the pair would
// reach 3, so the result is 1. A lead byte that ends the text counts as a single byte.
size_t sjisFitLength(const char* text, size_t n, size_t width)
{
    size_t at = 0;
    while (at < n) {
        size_t step = isSjisLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < n ? 2 : 1;
        if (at + step > width) break;
        at += step;
    }
    return at;
}

FrameContext* newInstance(const FormatOps& ops)
{
    // A large block, zero-filled: records with buffers inside (MAKI's pair
    // map and read buffer) are then warm memory too.
    auto* ctx = static_cast<FrameContext*>(ZarvelLargeAlloc(std::max(ops.contextSize, sizeof(FrameContext)), 1));
    if (!ctx) return nullptr;
    // Recorded before init runs, so that releaseInstance can find the release hook if init throws.
    // That hook must therefore cope with a half-initialised record whose remaining fields are
    // zero.
    ctx->ops = &ops;
    if (!ops.init) return ctx;
    try {
        ops.init(ctx);
        return ctx;
    } catch (...) {
        releaseInstance(ctx);
        return nullptr;
    }
}

USHORT releaseInstance(FrameContext* ctx)
{
    if (!ctx) return 0;
    // The hook runs first, while the image, the texts and the inner file are still there for it.
    // Whatever it throws is swallowed, so the steps below still free the rest.
    if (ctx->ops && ctx->ops->release) {
        try {
            ctx->ops->release(ctx);
        } catch (...) {
        }
    }
    freeLarge(ctx->image);
    frameReleaseTexts(ctx);
    USHORT result = 0;
    if (ctx->file) {
        result = mmioClose(ctx->file, 0);
        ctx->file = 0;
    }
    ZarvelLargeFree(ctx);
    ZarvelHeapMin();
    return result;
}

ULONG allocImageOrUnwind(FrameContext* ctx, ULONG cx, ULONG cy, unsigned bitCount, bool zeroed)
{
    ULONG stride = 0;
    if (frameAllocImage(ctx, cx, cy, bitCount, zeroed, &stride)) return stride;
    // frameAllocImage sets errno on both of its failures, so it must be read before any other call
    // can change it. Only a lack of memory becomes OutOfMemory; a picture over the limit unwinds
    // plainly.
    if (errno == ENOMEM) throw OutOfMemory{};
    unwind(ctx);
}

// An image already held is overwritten, not freed, so a caller that replaces a bitmap must free
// the old one first.
bool frameAllocImage(FrameContext* ctx, ULONG cx, ULONG cy, unsigned bitCount, bool zeroed, ULONG* stride)
{
    uint64_t rowStride = ZarvelRowBytes(cx, bitCount);
    // The picture limit is never above kMaxPosition, so the size fits a ULONG.
    uint64_t limit = framePictureByteLimit();
    // Dividing the limit avoids a product that could overflow, and the test of cy avoids a
    // division by zero. With a limit of 1 GiB, 20000 x 20000 at 24 bits has rows of 60000 bytes;
    // limit / cy is 53687, so it is refused.
    if (rowStride > limit || (cy && rowStride > limit / cy)) {
        errno = EFBIG;
        return false;
    }
    ULONG size = static_cast<ULONG>(rowStride * cy);
    void* image = ZarvelLargeAlloc(size, zeroed ? 1 : 0);
    if (!image) {
        errno = ENOMEM;
        return false;
    }
    ctx->imageSize = size;
    ctx->image = static_cast<BYTE*>(image);
    *stride = static_cast<ULONG>(rowStride);
    return true;
}

unsigned long long framePictureByteLimit()
{
    constexpr unsigned long long kDefaultLimit = 1ULL << 30;
    return ZarvelPictureByteLimit(kDefaultLimit);
}

void frameAdviseHugePages(void* buffer, size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = 2u << 20;
    // The start is rounded up and the end down, so memory shared with neighbouring blocks is left
    // out. A 5 MiB buffer at 0x300000 gives 0x400000 to 0x800000, two huge pages; a 2 MiB buffer
    // there holds no whole one and is skipped. The result of madvise is ignored since it is only a
    // hint.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(kHugePage - 1);
    if (buffer && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)size;
#endif
}

HMMIO frameInnerOpen(PMMIOINFO info, const char* name, MMRESULT* result)
{
    *result = MMIO_ERROR;
    // The error preset above also stays in place when the open succeeds, so *result has a meaning
    // only when the returned handle is 0.
    FOURCC storage = storageSystemOf(info, name);
    if (!storage) return 0;

    // Works on a copy, so the caller's record keeps its own procedure and flags. The cleared
    // procedure pointer and the storage FourCC direct the open to the storage system, and
    // MMIO_NOIDENTIFY keeps it from searching for a format again.
    MMIOINFO inner = *info;
    inner.pIOProc = nullptr;
    inner.fccIOProc = storage;
    inner.ulFlags |= MMIO_NOIDENTIFY;
    HMMIO handle = mmioOpen(name, &inner, inner.ulFlags);

    // The inner open carried the delete flag too, so here a handle only signals success and is
    // closed at once. The caller gets 0 either way and must look at *result.
    if (info->ulFlags & MMIO_DELETE) {
        if (handle) {
            mmioClose(handle, 0);
            *result = MMIO_SUCCESS;
        } else {
            setError(info, MMIOERR_DELETE_FAILED);
        }
        return 0;
    }
    return handle;
}

MMRESULT frameRead(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!info || !ctx || !(info->ulTranslate & MMIO_TRANSLATEDATA)) return MMIO_ERROR;
    ULONG n = clampedCount(ctx, count);
    // Tested before the buffer, so a read at the end answers 0 even with a null buffer.
    if (n == 0) return 0;
    if (!buffer) return MMIO_ERROR;
    // A write instance's bitmap holds data only below the furthest offset
    // written; what lies beyond reads as the zeros it will be encoded as.
    ULONG pos = static_cast<ULONG>(ctx->position);
    // On a write instance with written 30, a read of 50 bytes at 20 copies 10 and zero-fills 40;
    // from position 30 on, all of it is zeros. The written mark does not move.
    ULONG defined = !isWriteInstance(ctx) ? n : ctx->written > pos ? std::min(n, ctx->written - pos) : 0;
    auto* out = reinterpret_cast<BYTE*>(buffer);
    std::memcpy(out, ctx->image + pos, defined);
    std::memset(out + defined, 0, n - defined);
    ctx->position += static_cast<LONG>(n);
    return n;
}

MMRESULT frameSeek(FrameContext* ctx, PMMIOINFO info, MMPARAM offset, MMPARAM origin)
{
    if (!info || !ctx || !(info->ulTranslate & MMIO_TRANSLATEDATA)) return MMIO_ERROR;
    // The offset is signed, and the sum is kept in 64 bits so that adding the position or the size
    // cannot overflow.
    int64_t target = static_cast<LONG>(offset);
    switch (static_cast<SHORT>(origin & 0xFFFF)) {
    case SEEK_SET: break;
    case SEEK_CUR: target += ctx->position; break;
    case SEEK_END: target += std::min<int64_t>(ctx->imageSize, kMaxPosition); break;
    default: return MMIO_ERROR;
    }
    // A target before the start is refused and leaves the position as it was, while one past the
    // end is pulled back to it: with 100 bytes, SEEK_SET 500 gives 100 and SEEK_END -10 gives 90.
    if (target < 0) return MMIO_ERROR;
    ctx->position = static_cast<LONG>(std::min<int64_t>(target, std::min<int64_t>(ctx->imageSize, kMaxPosition)));
    return ctx->position;
}

MMRESULT frameWrite(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!info || !ctx || !ctx->headerSet || !(info->ulTranslate & MMIO_TRANSLATEDATA)) return MMIO_ERROR;
    ULONG n = clampedCount(ctx, count);
    if (n == 0) return 0;
    if (!buffer) return MMIO_ERROR;
    // The bitmap is not cleared in advance: everything below the furthest
    // offset written is defined, so a gap left by a seek past it is cleared
    // here, and the rest at CLOSE.
    ULONG pos = static_cast<ULONG>(ctx->position);
    // With written 10, a seek to 50 and a write of 20 bytes, this clears 10 to 49 and the copy
    // fills 50 to 69, so written becomes 70.
    if (pos > ctx->written) std::memset(ctx->image + ctx->written, 0, pos - ctx->written);
    std::memcpy(ctx->image + pos, reinterpret_cast<const void*>(buffer), n);
    ctx->position += static_cast<LONG>(n);
    // The maximum keeps the mark from dropping when earlier rows are written again; a lower mark
    // would make valid data count as undefined.
    ctx->written = std::max(ctx->written, static_cast<ULONG>(ctx->position));
    return n;
}

MMRESULT frameGetHeader(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM length)
{
    if (!info || !ctx) return 0;
    if (!(info->ulTranslate & MMIO_TRANSLATEHEADER)) {
        setError(info, MMIOERR_INVALID_STRUCTURE);
        return 0;
    }
    // Compared as signed values, so a negative length is refused too.
    if (static_cast<LONG>(length) < static_cast<LONG>(sizeof(MMIMAGEHEADER))) {
        setError(info, MMIOERR_INVALID_BUFFER_LENGTH);
        return 0;
    }
    if (!buffer) {
        setError(info, MMIOERR_INVALID_STRUCTURE);
        return 0;
    }
    std::memcpy(reinterpret_cast<void*>(buffer), &ctx->header, sizeof(MMIMAGEHEADER));
    return sizeof(MMIMAGEHEADER);
}

MMRESULT frameQueryHeaderLength(PMMIOINFO info)
{
    if (!info || !(info->ulTranslate & MMIO_TRANSLATEHEADER)) return 0;
    return sizeof(MMIMAGEHEADER);
}

MMRESULT frameQueryImageCount(MMPARAM countPtr)
{
    if (!countPtr) return MMIO_ERROR;
    *reinterpret_cast<LONG*>(countPtr) = 1;
    return MMIO_SUCCESS;
}

MMRESULT frameForward(FrameContext* ctx, PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2, bool consultLastError)
{
    if (!info) return MMIO_ERROR;
    if (!ctx || !ctx->file) {
        setError(info, MMIOERR_UNSUPPORTED_MESSAGE);
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
    MMRESULT result = mmioSendMessage(ctx->file, msg, l1, l2);
    // A 0 may be a valid answer or a failure, so the inner file's last error is fetched to let the
    // caller tell them apart.
    if (result == 0 && consultLastError) info->ulErrorRet = mmioGetLastError(ctx->file);
    return result;
}

MMRESULT frameIdentify(MMPARAM lParam1, MMPARAM lParam2, bool (*test)(HMMIO handle, void* data), void* data)
{
    if ((!lParam1 && !lParam2) || !test) return MMIO_ERROR;
    // A given handle takes precedence over the name, which is opened only when the handle is 0.
    HMMIO handle = reinterpret_cast<HMMIO>(lParam2);
    bool openedHere = false;
    if (!handle) {
        handle = mmioOpen(reinterpret_cast<const char*>(lParam1), nullptr, MMIO_READ | MMIO_DENYWRITE | MMIO_NOIDENTIFY);
        if (!handle) return MMIO_ERROR;
        openedHere = true;
    }
    bool recognised = false;
    try {
        recognised = test(handle, data);
    } catch (...) {
        // An exception counts as not recognised and goes no further, so a file opened here still
        // gets closed below.
        recognised = false;
    }
    if (openedHere) mmioClose(handle, 0);
    return recognised ? MMIO_SUCCESS : MMIO_ERROR;
}

MMRESULT framePeek(MMPARAM lParam1, bool (*peek)(HMMIO handle, PZVPEEKINFO record, const void* data), const void* data)
{
    auto* record = reinterpret_cast<PZVPEEKINFO>(lParam1);
    // A record smaller than ZVPEEKINFO is refused, since filling it would write past the caller's
    // memory.
    if (!record || !peek || record->cbSize < sizeof(ZVPEEKINFO)) return MMIO_ERROR;
    if (!record->pszFileName && !record->hmmio) return MMIO_ERROR;
    HMMIO handle = record->hmmio;
    // Here the name wins over the handle, the reverse of frameIdentify. When both are given, the
    // caller's handle is neither used nor closed.
    if (record->pszFileName) {
        handle = mmioOpen(record->pszFileName, nullptr, MMIO_READ | MMIO_DENYWRITE | MMIO_NOIDENTIFY);
        if (!handle) return MMIO_ERROR;
    }
    bool answered = false;
    try {
        answered = peek(handle, record, data);
    } catch (...) {
        answered = false;
    }
    if (record->pszFileName) mmioClose(handle, 0);
    return answered ? MMIO_SUCCESS : MMIO_ERROR;
}

} // namespace zv
