// ZVPNG: the IOProc for PNG files ("PNG "), on the frame's message dispatch
// with the rules where this library's messages differ (zv::FrameRule); the
// coding itself is libpng's (pngread.cpp, pngwrite.cpp), whose functions set
// libpng's recovery point themselves. The library has no format resources:
// its name and format information are constants.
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

IOProcContext* pngContext(zv::FrameContext* ctx) { return static_cast<IOProcContext*>(ctx); }

// Reads 8 bytes from the handle's current position; leaves it there.
bool identify(zv::FrameContext* ctx)
{
    png_byte signature[8];
    return mmioRead(ctx->file, signature, sizeof signature) == static_cast<LONG>(sizeof signature) &&
           png_sig_cmp(signature, 0, sizeof signature) == 0;
}

// The read structures go as soon as the picture is decoded.
void decode(zv::FrameContext* frame)
{
    IOProcContext* ctx = pngContext(frame);
    if (!createReader(ctx) || !decodePicture(ctx)) zv::unwind(ctx);
    png_destroy_read_struct(&ctx->png_ptr, &ctx->info_ptr, nullptr);
}

void peek(zv::FrameContext* frame)
{
    IOProcContext* ctx = pngContext(frame);
    if (!createReader(ctx) || !peekPicture(ctx)) zv::unwind(ctx);
}

void writeSetup(zv::FrameContext* frame, const char*)
{
    if (!createWriter(pngContext(frame))) zv::unwind(frame);
}

void accept(zv::FrameContext* frame, const MMIMAGEHEADER* header)
{
    if (!replaceBitmap(pngContext(frame), header)) zv::unwind(frame);
}

void encode(zv::FrameContext* frame)
{
    if (!encodePicture(pngContext(frame))) zv::unwind(frame);
}

MMRESULT describe(USHORT msg, MMPARAM l1, MMPARAM l2);

const zv::FormatOps kOps = {
    .fourcc = kFourCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = zv::bitCountMask(1) | zv::bitCountMask(4) | zv::bitCountMask(8) | zv::bitCountMask(24),
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = identify,
    .decode = decode,
    .writeSetup = writeSetup,
    .acceptHeader = accept,
    .encode = encode,
    .release = releasePng,
    .peek = peek,
    .peekFlags = ZVPEEK_TEXTS_PARTIAL,
    .storedSize = nullptr,
    .recover = nullptr,
    .rules = zv::kRuleInstanceRequired | zv::kRuleHeaderReplaced | zv::kRuleWriteNeedsWriteFlag |
             zv::kRuleForwardAsItComes | zv::kRuleCloseResultAsItIs,
    .describe = describe,
};

// "PNG" and its NUL, as much as the buffer holds.
MMRESULT formatNameMessage(MMPARAM buffer, MMPARAM length)
{
    static const char name[4] = {'P', 'N', 'G', '\0'};
    if (length <= 0) return 0;
    // A length of 2 copies "PN" with no NUL and returns 2. A null buffer still gets the count.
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
    // Counts the NUL, matching the four bytes formatNameMessage can return.
    fi->lNameLength = 4;
    return MMIO_SUCCESS;
}

MMRESULT describe(USHORT msg, MMPARAM l1, MMPARAM l2)
{
    return msg == MMIOM_GETFORMATNAME ? formatNameMessage(l1, l2) : formatInfoMessage(l1);
}

} // namespace

bool bitmapGeometry(uint64_t cx, uint64_t cy, unsigned bitCount, ULONG* stride, ULONG* size, uint64_t limit)
{
    uint64_t rowBytes = ZarvelRowBytes(cx, bitCount);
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
    // Still set for a writer, or when libpng's longjmp left decodeSteps early.
    std::free(ctx->rows);
    ctx->rows = nullptr;
    std::free(ctx->palette);
    ctx->palette = nullptr;
    zv::freeLarge(ctx->widened);
    // prepareTexts may have stopped midway, leaving the later entries null, which free accepts.
    for (char*& value : ctx->textValues) {
        std::free(value);
        value = nullptr;
    }
}

} // namespace zvpng

ZV_IOPROC_MODULE(zvpng::kOps)
