// PIC message hooks: identification runs the first half of the reader
// (magic, comment, header); OPEN decodes the whole picture. Read-only: the
// frame forwards WRITE and SETHEADER like any message it does not handle.
#include "pic.h"
#include "zv_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using zvpic::IOProcContext;

IOProcContext* picContext(zv::FrameContext* frame) { return static_cast<IOProcContext*>(frame); }

void picReadHead(IOProcContext* ctx)
{
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream) zv::unwind(ctx);
    zvpic::pic_find_magic(ctx);
    zvpic::pic_read_comment(ctx);
    zvpic::pic_read_header(ctx);
}

// The header is read too: "PIC" alone is a weak mark, found in other files.
bool picIdentify(zv::FrameContext* frame)
{
    IOProcContext* ctx = picContext(frame);
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream || !zvpic::pic_has_magic(ctx)) return false;
    zvpic::pic_read_comment(ctx);
    zvpic::pic_read_header(ctx);
    return true;
}

void addText(IOProcContext* ctx, const char* key, const char* text, ULONG codePage)
{
    zv::frameAddTextOrUnwind(ctx, key, text, std::strlen(text), codePage);
}

// Comment and machine as read; a type-1 picture whose size gives no vertical
// factor has no known aspect and is shown unstretched.
void addHeaderTexts(IOProcContext* ctx)
{
    zv::frameAddTextOrUnwind(ctx, "Comment", ctx->comment, ctx->commentLength, ZVTEXT_CP_SJIS);
    char text[64];
    std::snprintf(text, sizeof text, "machine type %u, mode %u", unsigned(ctx->machineType), unsigned(ctx->mode));
    addText(ctx, "Machine", text, ZVTEXT_CP_ASCII);
    if (ctx->machineType == 1 && ctx->aspectV == 0)
        zv::frameAddRemark(ctx, "the pixel aspect of this picture size is unknown; the picture is not stretched");
}

// The aspect in force after the "/MM/" comment, when one is known.
void addAspectText(IOProcContext* ctx)
{
    if (ctx->aspectH == 0 || ctx->aspectV == 0) return;
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%ld", long(ctx->aspectH), long(ctx->aspectV));
    addText(ctx, "Aspect", text, ZVTEXT_CP_ASCII);
}

// All that comes before the picture data: header, texts, the stretched size
// and the image header.
void picReadPictureHeader(IOProcContext* ctx)
{
    picReadHead(ctx);
    addHeaderTexts(ctx);
    zvpic::pic_apply_mm_comment(ctx);
    addAspectText(ctx);
    zvpic::pic_output_size(ctx);
    zvpic::pic_set_image_header(ctx);
}

void picPeek(zv::FrameContext* frame) { picReadPictureHeader(picContext(frame)); }

void picOpen(zv::FrameContext* frame)
{
    IOProcContext* ctx = picContext(frame);
    picReadPictureHeader(ctx);
    zvpic::pic_decode(ctx);
    // Missing bits read as 0 only where the file ends: the stream answers -1
    // for a failed read too, and the inner file keeps which it was.
    if (mmioGetLastError(ctx->file) == MMIOERR_READ_FAILED) zv::unwind(ctx);
    if (ctx->filledAtEnd)
        zv::frameAddNote(ctx, "the picture data ends early; the rest of the picture was filled with colour 0");
    zvpic::pic_create_mmimage(ctx, ctx->rowPadding);
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

void picRelease(zv::FrameContext* frame) { zvpic::pic_release(picContext(frame)); }

void picStoredSize(const zv::FrameContext* frame, ULONG* cx, ULONG* cy)
{
    const auto* ctx = static_cast<const IOProcContext*>(frame);
    *cx = ctx->width;
    *cy = ctx->height;
}

const zv::FormatOps picOps = {
    .fourcc = ZV_FORMAT_FOURCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = 0,
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = picIdentify,
    .decode = picOpen,
    .writeSetup = nullptr,
    .acceptHeader = nullptr,
    .encode = nullptr,
    .release = picRelease,
    .peek = picPeek,
    .peekFlags = 0,
    .storedSize = picStoredSize,
    .recover = nullptr,
    .rules = 0,
    .describe = nullptr,
};

} // namespace

ZV_IOPROC_MODULE(picOps)
