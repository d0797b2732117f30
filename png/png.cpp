// ZVPNG: the IOProc for PNG files ("PNG "). Message handling over the frame's
// building blocks; the coding itself is libpng's (pngread.cpp, pngwrite.cpp).
// The library has no format resources: its name and format information are
// constants.
#include "zvpng.h"
#include "zv_format.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zvpng {

namespace {

constexpr FOURCC kFourCC = ZV_FORMAT_FOURCC;
// The largest picture the descriptor states is the one libpng is allowed.
static_assert(ZV_FORMAT_MAX_WIDTH == kMaxDimension && ZV_FORMAT_MAX_HEIGHT == kMaxDimension);

const zv::FormatOps kOps = {
    .fourcc = kFourCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = zv::bitCountMask(1) | zv::bitCountMask(4) | zv::bitCountMask(8) | zv::bitCountMask(24),
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = nullptr,
    .decode = nullptr,
    .writeSetup = nullptr,
    .acceptHeader = nullptr,
    .encode = nullptr,
    .release = releasePng,
    .peek = nullptr,
    .peekFlags = ZVPEEK_TEXTS_PARTIAL,
    .storedSize = nullptr,
    .recover = nullptr,
};

IOProcContext* instanceOf(PMMIOINFO info)
{
    return info ? static_cast<IOProcContext*>(info->pExtraInfoStruct) : nullptr;
}

IOProcContext* newContext(PMMIOINFO info, HMMIO inner)
{
    auto* ctx = static_cast<IOProcContext*>(zv::newInstance(kOps));
    if (!ctx) return nullptr;
    ctx->file = inner;
    ctx->openFlags = info->ulFlags;
    return ctx;
}

MMRESULT openForRead(PMMIOINFO info, HMMIO inner)
{
    IOProcContext* ctx = newContext(info, inner);
    if (!ctx) {
        mmioClose(inner, 0);
        return MMIO_ERROR;
    }
    if (!createReader(ctx)) {
        zv::releaseInstance(ctx);
        return MMIO_ERROR;
    }
    info->pExtraInfoStruct = ctx;
    if (!decodePicture(ctx)) {
        zv::releaseInstance(ctx);
        info->pExtraInfoStruct = nullptr;
        return MMIO_ERROR;
    }
    png_destroy_read_struct(&ctx->png_ptr, &ctx->info_ptr, nullptr);
    mmioClose(ctx->file, 0);
    ctx->file = 0;
    ctx->position = 0;
    ctx->headerSet = 0;
    return MMIO_SUCCESS;
}

// The handle belongs to the caller: detached before the instance goes.
bool peekTest(HMMIO handle, PZVPEEKINFO record, const void*)
{
    IOProcContext* ctx = static_cast<IOProcContext*>(zv::newInstance(kOps));
    if (!ctx) return false;
    ctx->file = handle;
    ctx->openFlags = MMIO_READ;
    bool answered = createReader(ctx) && peekPicture(ctx) && zv::frameAnswerPeek(ctx, record, kOps.peekFlags);
    ctx->file = 0;
    zv::releaseInstance(ctx);
    return answered;
}

MMRESULT openForWrite(PMMIOINFO info, HMMIO inner)
{
    IOProcContext* ctx = newContext(info, inner);
    if (!ctx) {
        mmioClose(inner, 0);
        return MMIO_ERROR;
    }
    if (!createWriter(ctx)) {
        zv::releaseInstance(ctx);
        return MMIO_ERROR;
    }
    info->pExtraInfoStruct = ctx;
    return MMIO_SUCCESS;
}

USHORT releaseForClose(PMMIOINFO info, IOProcContext* ctx, MMPARAM flags)
{
    if (flags & MMIO_FHOPEN) ctx->file = 0;
    USHORT closed = zv::releaseInstance(ctx);
    info->pExtraInfoStruct = nullptr;
    return closed;
}

MMRESULT closeWriteInstance(PMMIOINFO info, IOProcContext* ctx, MMPARAM flags)
{
    if (!ctx->headerSet) {
        releaseForClose(info, ctx, flags);
        return MMIO_ERROR;
    }
    MMRESULT result = zv::frameCompleteBitmap(ctx);
    bool encoded = encodePicture(ctx);
    USHORT closed = releaseForClose(info, ctx, flags);
    if (!encoded) return MMIO_ERROR;
    if (closed) return static_cast<SHORT>(closed);
    return result;
}

MMRESULT closeMessage(PMMIOINFO info, MMPARAM flags)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR;
    if (zv::isWriteInstance(ctx)) return closeWriteInstance(info, ctx, flags);
    return releaseForClose(info, ctx, flags);
}

bool writesFormat(const MMIMAGEHEADER* header)
{
    const BITMAPINFOHEADER2& bmp = header->mmXDIBHeader.BMPInfoHeader2;
    return bmp.ulCompression == 0 && bmp.cPlanes == 1 && bmp.cBitCount < 32 &&
           (kOps.writeBitCounts & zv::bitCountMask(bmp.cBitCount));
}

// Every accepted header replaces the previous one and starts a new bitmap.
MMRESULT setHeaderMessage(PMMIOINFO info, MMPARAM headerPtr, MMPARAM length)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx || !zv::isWriteInstance(ctx)) return 0;
    if (!(info->ulTranslate & MMIO_TRANSLATEDATA) || !(info->ulFlags & MMIO_WRITE)) return 0;
    const auto* header = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!header) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (static_cast<LONG>(length) != static_cast<LONG>(sizeof(MMIMAGEHEADER))) {
        info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        return 0;
    }
    if (!writesFormat(header)) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (!replaceBitmap(ctx, header)) {
        info->ulErrorRet = MMIOERR_OUTOFMEMORY;
        return MMIO_ERROR;
    }
    return sizeof(MMIMAGEHEADER);
}

MMRESULT writeMessage(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx || !zv::isWriteInstance(ctx) || !(info->ulFlags & MMIO_WRITE)) return MMIO_ERROR;
    return zv::frameWrite(ctx, info, buffer, count);
}

MMRESULT getHeaderMessage(PMMIOINFO info, MMPARAM buffer, MMPARAM length)
{
    if (!info) return 0;
    IOProcContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR; // this library needs an instance for GETHEADER
    if (zv::isWriteInstance(ctx)) return 0;
    return zv::frameGetHeader(ctx, info, buffer, length);
}

MMRESULT queryImageCountMessage(PMMIOINFO info, MMPARAM countPtr)
{
    if (!instanceOf(info)) return MMIO_ERROR;
    return zv::frameQueryImageCount(countPtr);
}

// Reads 8 bytes from the handle's current position; leaves it there.
bool hasPngSignature(HMMIO handle, void*)
{
    png_byte signature[8];
    return mmioRead(handle, signature, sizeof signature) == static_cast<LONG>(sizeof signature) &&
           png_sig_cmp(signature, 0, sizeof signature) == 0;
}

// "PNG" and its NUL, as much as the buffer holds.
MMRESULT formatNameMessage(MMPARAM buffer, MMPARAM length)
{
    static const char name[4] = {'P', 'N', 'G', '\0'};
    if (length <= 0) return 0;
    size_t n = std::min<size_t>(sizeof name, static_cast<size_t>(length));
    if (buffer) std::memcpy(reinterpret_cast<void*>(buffer), name, n);
    return static_cast<MMRESULT>(n);
}

MMRESULT formatInfoMessage(MMPARAM formatInfo)
{
    auto* fi = reinterpret_cast<PMMFORMATINFO>(formatInfo);
    if (!fi) return MMIO_ERROR;
    fi->ulStructLen = sizeof(MMFORMATINFO);
    fi->fccIOProc = kFourCC;
    fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    fi->ulMediaType = MMIO_MEDIATYPE_IMAGE;
    fi->ulFlags = kOps.formatFlags;
    std::memcpy(fi->szDefaultFormatExt, kOps.extension, sizeof fi->szDefaultFormatExt);
    fi->ulCodePage = 437;
    fi->ulLanguage = 9;
    fi->lNameLength = 4;
    return MMIO_SUCCESS;
}

// Unknown messages go to the inner file (write instances only) and come back
// as the inner IOProc answered.
MMRESULT forwardMessage(PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    if (!info) return MMIO_ERROR;
    IOProcContext* ctx = instanceOf(info);
    if (!ctx || !ctx->file) {
        info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE);
        return MMIO_ERROR;
    }
    return zv::frameForward(ctx, info, msg, l1, l2, false);
}

MMRESULT dispatch(PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    switch (msg) {
    case MMIOM_OPEN: return zv::frameOpenReadOrWrite(info, reinterpret_cast<const char*>(l1), openForRead, openForWrite);
    case MMIOM_CLOSE: return closeMessage(info, l1);
    case MMIOM_READ: return zv::frameRead(instanceOf(info), info, l1, l2);
    case MMIOM_SEEK: return zv::frameSeek(instanceOf(info), info, l1, l2);
    case MMIOM_WRITE: return writeMessage(info, l1, l2);
    case MMIOM_SETHEADER: return setHeaderMessage(info, l1, l2);
    case MMIOM_GETHEADER: return getHeaderMessage(info, l1, l2);
    case MMIOM_QUERYHEADERLENGTH: return zv::frameQueryHeaderLength(info);
    case MMIOM_QUERYIMAGECOUNT: return queryImageCountMessage(info, l1);
    case MMIOM_IDENTIFYFILE: return zv::frameIdentify(l1, l2, hasPngSignature, nullptr);
    case MMIOM_GETFORMATNAME: return formatNameMessage(l1, l2);
    case MMIOM_GETFORMATINFO: return formatInfoMessage(l1);
    case MMIOM_ZV_GETTEXTS: return zv::frameGetTexts(instanceOf(info), info, l1, l2);
    case MMIOM_ZV_QUERYDAMAGE: {
        const IOProcContext* ctx = instanceOf(info);
        return ctx ? static_cast<MMRESULT>(ctx->damageNotes) : MMIO_ERROR;
    }
    case MMIOM_ZV_PEEKHEADER: return zv::framePeek(l1, peekTest, nullptr);
    case MMIOM_ZV_SETTEXTS: return zv::frameSetTexts(instanceOf(info), info, l1, l2);
    case MMIOM_ZV_SETOPTIONS: return zv::frameSetOptions(instanceOf(info), info, l1, l2);
    default: return forwardMessage(info, msg, l1, l2);
    }
}

} // namespace

bool bitmapGeometry(uint64_t cx, uint64_t cy, unsigned bitCount, ULONG* stride, ULONG* size, uint64_t limit)
{
    uint64_t rowBytes = (cx * bitCount + 31) / 32 * 4;
    if (rowBytes > limit || (cy && rowBytes > limit / cy)) return false;
    *stride = static_cast<ULONG>(rowBytes);
    *size = static_cast<ULONG>(rowBytes * cy);
    return true;
}

void silentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void noteWarning(png_structp png, png_const_charp message)
{
    auto* ctx = static_cast<IOProcContext*>(png_get_error_ptr(png));
    if (ctx && !zv::isWriteInstance(ctx)) zv::frameAddRemark(ctx, message);
}

BYTE* allocBitmap(size_t size, bool zeroed)
{
    return static_cast<BYTE*>(ZarvelLargeAlloc(size, zeroed));
}

void releasePng(zv::FrameContext* frame)
{
    auto* ctx = static_cast<IOProcContext*>(frame);
    if (ctx->png_ptr && zv::isWriteInstance(ctx))
        png_destroy_write_struct(&ctx->png_ptr, &ctx->info_ptr);
    else if (ctx->png_ptr)
        png_destroy_read_struct(&ctx->png_ptr, &ctx->info_ptr, nullptr);
    std::free(ctx->rows);
    ctx->rows = nullptr;
    std::free(ctx->palette);
    ctx->palette = nullptr;
    zv::freeLarge(ctx->widened);
    for (char*& value : ctx->textValues) {
        std::free(value);
        value = nullptr;
    }
}

} // namespace zvpng

ZV_EXPORT MMRESULT IOProc_Entry(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    try {
        return zvpng::dispatch(static_cast<PMMIOINFO>(pmmioinfo), msg, lParam1, lParam2);
    } catch (...) {
        return MMIO_ERROR;
    }
}

ZV_EXPORT ULONG ZarvelInitTerm(HMODULE hmod, ULONG flag) { return zv::frameInitTerm(hmod, flag); }
