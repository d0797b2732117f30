// Message dispatch for the format libraries built on FormatOps hooks.
#include "frame.h"

#include <cstring>
#include <new>

namespace zv {

namespace {

// Turns each message sent to a format library into calls of that format's FormatOps hooks.
// frameEntry passes the message to dispatch, whose handlers find the open picture's FrameContext
// in info->pExtraInfoStruct. A read instance decodes during OPEN and closes its file there, so
// later READs need no file. A write instance expects OPEN, SETHEADER, WRITE, CLOSE in that order,
// and encodes only at CLOSE. Coder hooks go through runHook, which turns exceptions and jumps out
// of a library into a plain false.
constexpr ULONG kTranslateBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;

// A zero mask marks a read-only format; dispatch then forwards the write messages instead of
// handling them.
bool writing(const FormatOps& ops) { return ops.writeBitCounts != 0; }
bool translatesBoth(PMMIOINFO info) { return (info->ulTranslate & kTranslateBoth) == kTranslateBoth; }
// A null info and an info with no open instance look the same to callers: both give null.
FrameContext* instanceOf(PMMIOINFO info) { return info ? static_cast<FrameContext*>(info->pExtraInfoStruct) : nullptr; }

// Whether the last hook run on this thread unwound for want of memory.
thread_local bool t_hookOutOfMemory = false;

// Runs a step under the library's recovery point, if it has one; the
// step is a lambda of trivially destructible captures.
template <typename Step>
bool recoverable(FrameContext* ctx, Step& step)
{
    if (!ctx->ops || !ctx->ops->recover) return step();
    // The recover hook takes a plain function and a void pointer, so a captureless lambda casts
    // the pointer back to Step. Captures must be trivially destructible because a jump back skips
    // destructors.
    return ctx->ops->recover(ctx, [](void* data) { return (*static_cast<Step*>(data))(); }, &step);
}

// Runs one coder hook; false when it unwound or its library jumped back
// (or it failed in any other way). A library without the hook fails the step.
template <typename Hook, typename... Args>
bool runHook(Hook hook, FrameContext* ctx, Args... args)
{
    // Cleared on each run, so the flag describes only the latest hook and must be read before
    // another one runs.
    t_hookOutOfMemory = false;
    if (!hook) return false;
    try {
        // Hooks return nothing, so the step supplies true itself; false can then only come from
        // the recovery point.
        auto step = [hook, ctx, args...] {
            hook(ctx, args...);
            return true;
        };
        return recoverable(ctx, step);
    } catch (const OutOfMemory&) {
        t_hookOutOfMemory = true;
    } catch (const std::bad_alloc&) {
        t_hookOutOfMemory = true;
    } catch (...) {
    }
    return false;
}

MMRESULT failInstance(PMMIOINFO info, FrameContext* ctx, MMRESULT result)
{
    // Clearing the pointer after the release makes a later CLOSE find no instance instead of a
    // released one.
    releaseInstance(ctx);
    info->pExtraInfoStruct = nullptr;
    return result;
}

MMRESULT openForRead(const FormatOps& ops, PMMIOINFO info, HMMIO inner)
{
    FrameContext* ctx = newInstance(ops);
    if (!ctx) {
        // The inner handle belongs to this function until ctx->file holds it, so without a context
        // it has to be closed here.
        mmioClose(inner, 0);
        return MMIO_ERROR;
    }
    ctx->file = inner;
    ctx->openFlags = info->ulFlags;
    info->pExtraInfoStruct = ctx;
    if (!runHook(ops.decode, ctx)) {
        // Only want of memory gets an error code here; other decode failures leave ulErrorRet as
        // it was.
        if (t_hookOutOfMemory) info->ulErrorRet = MMIOERR_OUTOFMEMORY;
        return failInstance(info, ctx, MMIO_ERROR);
    }
    // Decoding may have moved the position; the first READ must start at the beginning of the
    // bitmap.
    ctx->position = 0;
    ctx->headerSet = 0;
    mmioClose(ctx->file, 0);
    // With the handle cleared, the release at CLOSE cannot meet a closed file, and forwardMessage
    // can tell that there is none to forward to.
    ctx->file = 0;
    return MMIO_SUCCESS;
}

MMRESULT openForWrite(const FormatOps& ops, PMMIOINFO info, HMMIO inner, const char* name)
{
    FrameContext* ctx = newInstance(ops);
    if (!ctx) {
        mmioClose(inner, 0);
        return MMIO_ERROR;
    }
    ctx->file = inner;
    ctx->openFlags = info->ulFlags;
    ctx->position = 0;
    ctx->headerSet = 0;
    // writeSetup is optional, and runHook fails on a missing hook, hence the test first. The
    // instance is attached to info only afterwards, so a failure here has no pointer to clear.
    if (ops.writeSetup && !runHook(ops.writeSetup, ctx, name)) {
        releaseInstance(ctx);
        return MMIO_ERROR;
    }
    info->pExtraInfoStruct = ctx;
    return MMIO_SUCCESS;
}

MMRESULT openMessage(const FormatOps& ops, PMMIOINFO info, const char* name)
{
    if (!info) return MMIO_ERROR;
    bool read = info->ulFlags & MMIO_READ;
    // A read-only format refuses before touching the file unless the caller reads with both
    // translations. A writing format needs only one of the READ and WRITE flags at this point;
    // with both set, reading wins below.
    if (!writing(ops) && !(read && translatesBoth(info))) return MMIO_ERROR;
    if (writing(ops) && !read && !(info->ulFlags & MMIO_WRITE)) return MMIO_ERROR;

    MMRESULT result;
    HMMIO inner = frameInnerOpen(info, name, &result);
    if (!inner) return result;
    // Tested after the inner open, so for a writing format a file that cannot be opened is
    // reported with that open's own result first.
    if (!translatesBoth(info)) {
        mmioClose(inner, 0);
        return MMIO_ERROR;
    }
    return read ? openForRead(ops, info, inner) : openForWrite(ops, info, inner, name);
}

} // namespace

MMRESULT frameCompleteBitmap(FrameContext* ctx)
{
    // Fills what the application did not write with zeros and reports it as 2. With imageSize 1000
    // and written 600, the 400 bytes from offset 600 are cleared; with 1000 written, nothing
    // changes and the result is success.
    if (ctx->written >= ctx->imageSize) return MMIO_SUCCESS;
    if (ctx->image) std::memset(ctx->image + ctx->written, 0, ctx->imageSize - ctx->written);
    return 2;
}

namespace {

MMRESULT releaseForClose(PMMIOINFO info, FrameContext* ctx, MMPARAM keepOpen)
{
    // Under MMIO_FHOPEN the file stays open for the caller, so the handle is taken out of the
    // context before the release.
    if (keepOpen & MMIO_FHOPEN) ctx->file = 0;
    // Narrowing to USHORT turns a result of -1 into 65535, so callers must cast to SHORT to see
    // the sign again, as closeWriteInstance does.
    USHORT released = releaseInstance(ctx);
    info->pExtraInfoStruct = nullptr;
    return released;
}

MMRESULT closeWriteInstance(const FormatOps& ops, PMMIOINFO info, FrameContext* ctx, MMPARAM keepOpen)
{
    // Without an accepted header there is nothing to encode. The instance is released in either
    // case; closeWithoutHeaderOk only decides whether that counts as success.
    if (!ctx->headerSet) {
        MMRESULT released = releaseForClose(info, ctx, keepOpen);
        if (!ops.closeWithoutHeaderOk) return MMIO_ERROR;
        return released ? MMIO_ERROR : MMIO_SUCCESS;
    }
    // Must precede the encoder, which would otherwise read bytes never written. A result of 2 does
    // not stop the encoding; it is returned once everything else has succeeded.
    MMRESULT result = frameCompleteBitmap(ctx);
    if (!runHook(ops.encode, ctx)) {
        releaseForClose(info, ctx, keepOpen);
        return MMIO_ERROR;
    }
    MMRESULT released = releaseForClose(info, ctx, keepOpen);
    // A failed release outranks the missing-data result of 2.
    if (!released) return result;
    return (ops.rules & kRuleCloseResultAsItIs) ? static_cast<SHORT>(released) : MMIO_ERROR;
}

MMRESULT closeMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM keepOpen)
{
    FrameContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR;
    if (isWriteInstance(ctx)) return closeWriteInstance(ops, info, ctx, keepOpen);
    return releaseForClose(info, ctx, keepOpen);
}

bool acceptsFormat(const FormatOps& ops, const MMIMAGEHEADER* hdr)
{
    const BITMAPINFOHEADER2& bmp = hdr->mmXDIBHeader.BMPInfoHeader2;
    // The bit count is limited to below 32 before bitCountMask sees it.
    return bmp.ulCompression == 0 && bmp.cPlanes == 1 && bmp.cBitCount < 32 &&
           (ops.writeBitCounts & bitCountMask(bmp.cBitCount));
}

MMRESULT setHeaderMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM headerPtr, MMPARAM length)
{
    FrameContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR;
    // The first accepted header stays: a second SETHEADER returns 0 and changes nothing.
    if (!isWriteInstance(ctx) || !ctx->file || ctx->headerSet) return 0;
    const auto* hdr = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!hdr) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (!(info->ulTranslate & MMIO_TRANSLATEHEADER)) return 0;
    if (!acceptsFormat(ops, hdr)) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (static_cast<LONG>(length) != static_cast<LONG>(sizeof(MMIMAGEHEADER))) {
        info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        return 0;
    }
    // A refused header ends the whole instance, so later messages on this handle find none.
    if (!runHook(ops.acceptHeader, ctx, hdr)) return failInstance(info, ctx, 0);
    // CLOSE encodes only when this is set, so it follows the hook's success.
    ctx->headerSet = 1;
    std::memcpy(&ctx->header, hdr, sizeof(MMIMAGEHEADER));
    ctx->position = 0;
    ctx->written = 0;
    return sizeof(MMIMAGEHEADER);
}

// SETHEADER under kRuleHeaderReplaced.
MMRESULT replaceHeaderMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM headerPtr, MMPARAM length)
{
    FrameContext* ctx = instanceOf(info);
    if (!ctx || !isWriteInstance(ctx)) return 0;
    if (!(info->ulTranslate & MMIO_TRANSLATEDATA) || !(info->ulFlags & MMIO_WRITE)) return 0;
    const auto* hdr = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!hdr) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (static_cast<LONG>(length) != static_cast<LONG>(sizeof(MMIMAGEHEADER))) {
        info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        return 0;
    }
    if (!acceptsFormat(ops, hdr)) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    // Cleared before the hook runs, so that after a failure CLOSE takes the path without a header
    // and does not encode. Unlike setHeaderMessage, the instance survives and another header can
    // be tried.
    ctx->headerSet = 0;
    if (!runHook(ops.acceptHeader, ctx, hdr)) {
        info->ulErrorRet = MMIOERR_OUTOFMEMORY;
        return MMIO_ERROR;
    }
    std::memcpy(&ctx->header, hdr, sizeof(MMIMAGEHEADER));
    ctx->headerSet = 1;
    // Data written under the former header no longer counts; the application writes the bitmap
    // again from the start.
    ctx->position = 0;
    ctx->written = 0;
    return sizeof(MMIMAGEHEADER);
}

MMRESULT writeMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if ((ops.rules & kRuleWriteNeedsWriteFlag) && info && !(info->ulFlags & MMIO_WRITE)) return MMIO_ERROR;
    return frameWrite(instanceOf(info), info, buffer, count);
}

MMRESULT forwardMessage(const FormatOps& ops, PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    FrameContext* ctx = instanceOf(info);
    if (!(ops.rules & kRuleForwardAsItComes)) return frameForward(ctx, info, msg, l1, l2, true);
    if (!info) return MMIO_ERROR;
    if (!ctx || !ctx->file) {
        info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE);
        return MMIO_ERROR;
    }
    return frameForward(ctx, info, msg, l1, l2, false);
}

MMRESULT getHeaderMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM buffer, MMPARAM length)
{
    FrameContext* ctx = instanceOf(info);
    // Without an instance the answer is 0, or an error if the format has kRuleInstanceRequired; a
    // null info gives 0 either way.
    if (!ctx) return info && (ops.rules & kRuleInstanceRequired) ? MMIO_ERROR : 0;
    if (isWriteInstance(ctx) && !ops.getHeaderWhileWriting) return 0;
    return frameGetHeader(ctx, info, buffer, length);
}

// Carries the format's hooks through the untyped data pointer of frameIdentify.
struct IdentifyRequest {
    const FormatOps* ops;
};

bool identifyWithHooks(HMMIO handle, void* data)
{
    const FormatOps& ops = *static_cast<IdentifyRequest*>(data)->ops;
    FrameContext* ctx = newInstance(ops);
    if (!ctx) return false;
    ctx->file = handle;
    bool recognised = false;
    try {
        // Does not use runHook because identify has an answer of its own. A missing hook, an
        // exception or a jump back all count as not recognised.
        auto step = [&ops, ctx] { return ops.identify && ops.identify(ctx); };
        recognised = recoverable(ctx, step);
    } catch (...) {
        recognised = false;
    }
    // The handle is only borrowed from the caller, so it is removed before the release.
    ctx->file = 0;
    releaseInstance(ctx);
    return recognised;
}

bool peekWithHooks(HMMIO handle, PZVPEEKINFO record, const void* data)
{
    const FormatOps& ops = *static_cast<const FormatOps*>(data);
    FrameContext* ctx = newInstance(ops);
    if (!ctx) return false;
    ctx->file = handle;
    ctx->openFlags = MMIO_READ;
    // The record is filled only after the peek hook has succeeded.
    bool answered = runHook(ops.peek, ctx) && frameAnswerPeek(ctx, record, ops.peekFlags);
    ctx->file = 0;
    releaseInstance(ctx);
    return answered;
}

MMRESULT peekMessage(const FormatOps& ops, MMPARAM l1)
{
    if (!ops.peek) return MMIOERR_UNSUPPORTED_MESSAGE;
    return framePeek(l1, peekWithHooks, &ops);
}

MMRESULT storedSizeMessage(const FormatOps& ops, PMMIOINFO info, MMPARAM l1)
{
    const FrameContext* ctx = instanceOf(info);
    auto* size = reinterpret_cast<ULONG*>(l1);
    if (!ctx || !size || isWriteInstance(ctx)) return MMIO_ERROR;
    const BITMAPINFOHEADER2& bmp = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    // The bitmap's size is the default answer; a format that stores another size overwrites it
    // through storedSize.
    size[0] = bmp.cx;
    size[1] = bmp.cy;
    if (ops.storedSize) ops.storedSize(ctx, &size[0], &size[1]);
    return 0;
}

MMRESULT dispatch(const FormatOps& ops, PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    switch (msg) {
    case MMIOM_OPEN: return openMessage(ops, info, reinterpret_cast<const char*>(l1));
    case MMIOM_CLOSE: return closeMessage(ops, info, l1);
    case MMIOM_READ: return frameRead(instanceOf(info), info, l1, l2);
    case MMIOM_SEEK: return frameSeek(instanceOf(info), info, l1, l2);
    case MMIOM_GETHEADER: return getHeaderMessage(ops, info, l1, l2);
    case MMIOM_QUERYHEADERLENGTH: return frameQueryHeaderLength(info);
    case MMIOM_QUERYIMAGECOUNT:
        if ((ops.rules & kRuleInstanceRequired) && !instanceOf(info)) return MMIO_ERROR;
        return frameQueryImageCount(l1);
    case MMIOM_GETFORMATNAME:
        return ops.describe ? ops.describe(msg, l1, l2) : frameGetFormatName(ops.fourcc, l1, l2);
    case MMIOM_GETFORMATINFO: return ops.describe ? ops.describe(msg, l1, l2) : frameGetFormatInfo(ops, l1);
    case MMIOM_IDENTIFYFILE: {
        IdentifyRequest request{&ops};
        return frameIdentify(l1, l2, identifyWithHooks, &request);
    }
    case MMIOM_ZV_GETTEXTS: return frameGetTexts(instanceOf(info), info, l1, l2);
    case MMIOM_ZV_QUERYDAMAGE: {
        const FrameContext* ctx = instanceOf(info);
        return ctx ? static_cast<MMRESULT>(ctx->damageNotes) : MMIO_ERROR;
    }
    case MMIOM_ZV_PEEKHEADER: return peekMessage(ops, l1);
    case MMIOM_ZV_QUERYSTOREDSIZE: return storedSizeMessage(ops, info, l1);
    case MMIOM_ZV_SETTEXTS:
        // For a read-only format this and the similar cases below break out of the switch and
        // reach forwardMessage.
        if (writing(ops)) return frameSetTexts(instanceOf(info), info, l1, l2);
        break;
    case MMIOM_ZV_SETOPTIONS:
        if (writing(ops)) return frameSetOptions(instanceOf(info), info, l1, l2);
        break;
    case MMIOM_WRITE:
        if (writing(ops)) return writeMessage(ops, info, l1, l2);
        break;
    case MMIOM_SETHEADER:
        if (ops.rules & kRuleHeaderReplaced) return replaceHeaderMessage(ops, info, l1, l2);
        if (writing(ops)) return info ? setHeaderMessage(ops, info, l1, l2) : MMIO_ERROR;
        break;
    default: break;
    }
    return forwardMessage(ops, info, msg, l1, l2);
}

} // namespace

bool frameRecoverAtContext(FrameContext* ctx, bool (*step)(void* data), void* data)
{
    // setjmp returns 0 at first and nonzero when a library jumps back. The jump is valid only
    // while step is still running, since it needs this function's frame.
    if (setjmp(ctx->recovery)) return false;
    return step(data);
}

MMRESULT frameEntry(const FormatOps& ops, PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    // No exception may leave through the entry point, so whatever the handlers let through becomes
    // MMIO_ERROR.
    try {
        return dispatch(ops, static_cast<PMMIOINFO>(pmmioinfo), msg, lParam1, lParam2);
    } catch (...) {
        return MMIO_ERROR;
    }
}

} // namespace zv
