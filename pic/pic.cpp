// PIC message hooks: identification runs the first half of the reader
// (magic, comment, header); OPEN decodes the whole picture. Read-only: the
// frame forwards WRITE and SETHEADER like any message it does not handle.
#include "pic.h"

namespace {

using zvpic::IOProcContext;

IOProcContext* picContext(zv::FrameContext* frame) { return static_cast<IOProcContext*>(frame); }

void picReadHead(IOProcContext* ctx)
{
    ctx->maxPictureBytes = zv::framePictureByteLimit();
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream) zv::unwind(ctx);
    zvpic::pic_find_magic(ctx);
    zvpic::pic_read_comment(ctx);
    zvpic::pic_read_header(ctx);
}

void picIdentify(zv::FrameContext* frame) { picReadHead(picContext(frame)); }

void picOpen(zv::FrameContext* frame)
{
    IOProcContext* ctx = picContext(frame);
    picReadHead(ctx);
    zvpic::pic_apply_mm_comment(ctx);
    zvpic::pic_output_size(ctx);
    zvpic::pic_set_image_header(ctx);
    zvpic::pic_decode(ctx);
    // Missing bits read as 0 only where the file ends: the stream answers -1
    // for a failed read too, and the inner file keeps which it was.
    if (mmioGetLastError(ctx->file) == MMIOERR_READ_FAILED) zv::unwind(ctx);
    zvpic::pic_create_mmimage(ctx, ctx->rowPadding);
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

void picRelease(zv::FrameContext* frame) { zvpic::pic_release(picContext(frame)); }

const zv::FormatOps picOps = {
    .fourcc = mmioFOURCC('P', 'I', 'C', 'J'),
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = "PIC",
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
};

} // namespace

ZV_IOPROC_MODULE(picOps)
