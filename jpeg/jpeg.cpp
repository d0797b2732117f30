// ZVJPEG: the IOProc for JPEG files ("JPEG"), on the frame's message
// dispatch. Coding is libjpeg's (jpegsrc.cpp, jpegread.cpp, jpegwrite.cpp),
// reached through an error manager that longjmps back to the instance's
// recovery point, which the frame sets around every hook (frameRecoverAtContext).
#include "zvjpeg.h"
#include "zv_format.h"

#include <zarvel/zvrt.h>

#include <cstdlib>

namespace zvjpeg {

namespace {

// The largest picture the descriptor states is libjpeg's.
static_assert(ZV_FORMAT_MAX_WIDTH == JPEG_MAX_DIMENSION && ZV_FORMAT_MAX_HEIGHT == JPEG_MAX_DIMENSION);

IOProcContext* jpegContext(zv::FrameContext* ctx) { return static_cast<IOProcContext*>(ctx); }

// A zero-filled libjpeg object of size bytes with the instance's error
// manager; unwinds when memory is short.
j_common_ptr newObject(IOProcContext* ctx, size_t size)
{
    void* cinfo = std::calloc(1, size);
    if (!cinfo) throw zv::OutOfMemory{};
    ctx->cinfo = static_cast<j_common_ptr>(cinfo);
    initErrorManager(&ctx->err, ctx, ctx->cinfo);
    return ctx->cinfo;
}

// Not yet created: readPictureHeader creates it (jpeg_create_decompress).
j_decompress_ptr newDecompressor(IOProcContext* ctx)
{
    return reinterpret_cast<j_decompress_ptr>(newObject(ctx, sizeof(jpeg_decompress_struct)));
}

j_compress_ptr compressorOf(IOProcContext* ctx) { return reinterpret_cast<j_compress_ptr>(ctx->cinfo); }

// Whether the bytes where jpg_find_header looks hold a start-of-image
// marker, read without a libjpeg object: most files asked are no JPEG, and
// making one costs more than the rest of a small picture's identification.
// The read position is put back.
bool mayHoldStartOfImage(HMMIO handle)
{
    BYTE head[kHeaderSearchBytes];
    LONG at = mmioSeek(handle, 0, SEEK_CUR);
    LONG got = at < 0 ? -1 : mmioRead(handle, head, static_cast<LONG>(sizeof head));
    if (got < 0 || mmioSeek(handle, at, SEEK_SET) != at) return true; // let libjpeg's path decide
    for (LONG i = 0; i + 1 < got; ++i)
        if (head[i] == 0xFF && head[i + 1] == kSoiByte) return true;
    return false;
}

bool identify(zv::FrameContext* frame)
{
    IOProcContext* ctx = jpegContext(frame);
    if (!mayHoldStartOfImage(ctx->file)) return false;
    j_decompress_ptr cinfo = newDecompressor(ctx);
    jpeg_create_decompress(cinfo);
    installSource(cinfo, ctx->file);
    return jpg_find_header(cinfo);
}

void decode(zv::FrameContext* frame)
{
    IOProcContext* ctx = jpegContext(frame);
    if (!decodePicture(ctx, newDecompressor(ctx))) zv::unwind(ctx);
}

void peek(zv::FrameContext* frame)
{
    IOProcContext* ctx = jpegContext(frame);
    if (!peekPicture(ctx, newDecompressor(ctx))) zv::unwind(ctx);
}

void writeSetup(zv::FrameContext* frame, const char*)
{
    IOProcContext* ctx = jpegContext(frame);
    newObject(ctx, sizeof(jpeg_compress_struct));
    startWriter(ctx, compressorOf(ctx));
}

void accept(zv::FrameContext* frame, const MMIMAGEHEADER* header)
{
    IOProcContext* ctx = jpegContext(frame);
    if (!acceptHeader(ctx, compressorOf(ctx), header)) zv::unwind(ctx);
}

void encode(zv::FrameContext* frame)
{
    IOProcContext* ctx = jpegContext(frame);
    encodePicture(ctx, compressorOf(ctx));
}

void release(zv::FrameContext* frame)
{
    IOProcContext* ctx = jpegContext(frame);
    if (ctx->cinfo) jpg_release(ctx->cinfo);
    ctx->cinfo = nullptr;
}

const zv::FormatOps kOps = {
    .fourcc = ZV_FORMAT_FOURCC,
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
    .release = release,
    .peek = peek,
    .peekFlags = 0,
    .storedSize = nullptr,
    .recover = zv::frameRecoverAtContext,
    .rules = 0,
    .describe = nullptr,
};

} // namespace

void jpg_release(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    IOProcContext* owner = err ? err->owner : nullptr;
    if (owner && owner->profile) {
        ZarvelCloseProfile(owner->profile);
        owner->profile = nullptr;
    }
    jpeg_destroy(cinfo);
    std::free(cinfo);
}

} // namespace zvjpeg

ZV_IOPROC_MODULE(zvjpeg::kOps)
