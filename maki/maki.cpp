// MAKI message hooks: identification by signature, OPEN decodes the whole
// picture; the frame serves everything else. Read-only.
#include "maki.h"
#include "zv_format.h"

namespace {

IOProcContext* makiContext(zv::FrameContext* frame) { return static_cast<IOProcContext*>(frame); }

bool makiIdentify(zv::FrameContext* frame) { return MAKIHasSignature(makiContext(frame)); }

// Signature, header and palette: all that comes before the flags.
void makiReadHead(IOProcContext* ctx)
{
    MAKICheckSignature(ctx);
    MAKIReadHeader(ctx);
    MAKISetHeaderValues(ctx);
}

void makiPeek(zv::FrameContext* frame) { makiReadHead(makiContext(frame)); }

void makiOpen(zv::FrameContext* frame)
{
    IOProcContext* ctx = makiContext(frame);
    makiReadHead(ctx);
    MAKIReadData(ctx);
    MAKIDecode(ctx);
}

void makiRelease(zv::FrameContext* frame) { MAKIRelease(makiContext(frame)); }

const zv::FormatOps makiOps = {
    .fourcc = ZV_FORMAT_FOURCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = 0,
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = makiIdentify,
    .decode = makiOpen,
    .writeSetup = nullptr,
    .acceptHeader = nullptr,
    .encode = nullptr,
    .release = makiRelease,
    .peek = makiPeek,
    .peekFlags = 0,
    .storedSize = nullptr,
    .recover = nullptr,
    .rules = 0,
    .describe = nullptr,
};

} // namespace

ZV_IOPROC_MODULE(makiOps)
