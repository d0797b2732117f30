// ZVMAG message hooks: identification, reading, header acceptance and the
// encoder run by CLOSE with the author and comment from the settings.
#include "maglib.h"
#include "zv_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zvmag {

namespace {

// ">謎<" in Shift-JIS: the author when the settings cannot be opened.
const char kFallbackAuthor[] = "\x3E\x93\xE4\x3C";
// The largest picture written is the descriptor's, which the reader's
// coordinates 0..4095 read back.
static_assert(ZV_FORMAT_MAX_WIDTH == kMaxCoordinate + 1 && ZV_FORMAT_MAX_HEIGHT == kMaxCoordinate + 1);

IOProcContext* magContext(zv::FrameContext* ctx) { return static_cast<IOProcContext*>(ctx); }

bool identify(zv::FrameContext* ctx) { return MAGHasMagic(magContext(ctx)); }

// The identification block's free text as the writer lays it out: machine
// name (4 bytes), a space, the user name (18 bytes, space-padded), then a
// space and the comment.
constexpr size_t kMachineNameSize = 4;
constexpr size_t kUserNameStart = 5;
constexpr size_t kUserNameSize = 18;
constexpr size_t kCommentStart = kUserNameStart + kUserNameSize;

void addIdentificationTexts(IOProcContext* ctx)
{
    const BYTE* text = ctx->idText;
    const size_t n = ctx->idTextLength;
    if (n > kUserNameStart)
        zv::frameAddFieldOrUnwind(ctx, "Author", text + kUserNameStart, std::min(n - kUserNameStart, kUserNameSize),
                                  ZVTEXT_CP_SJIS);
    if (n > kCommentStart) {
        size_t start = kCommentStart + (text[kCommentStart] == ' ' ? 1 : 0);
        zv::frameAddTextOrUnwind(ctx, "Comment", text + start, n - start, ZVTEXT_CP_SJIS);
    }
}

// Machine name of the identification block, then the header's machine code
// and flags.
void addMachineText(IOProcContext* ctx)
{
    std::string name(reinterpret_cast<const char*>(ctx->idText), std::min<size_t>(ctx->idTextLength, kMachineNameSize));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "machine code 0x%02X, flags 0x%02X", ctx->magHeader.machineCode,
                  ctx->magHeader.machineFlags);
    std::string machine = name.empty() ? numbers : name + ", " + numbers;
    zv::frameAddTextOrUnwind(ctx, "Machine", machine.data(), machine.size(), ZVTEXT_CP_SJIS);
}

// Picture rows of stored lines from first on: a 200-line picture shows
// each stored line twice.
void noteLinesFrom(IOProcContext* ctx, const char* what, LONG first)
{
    const LONG scale = ctx->line200 ? 2 : 1;
    zv::frameNoteMissingRows(ctx, what, static_cast<ULONG>(first * scale),
                             static_cast<ULONG>(ctx->height * scale - 1));
}

// One note for a file that ends early, wherever it ends, and one for flags
// that refer above the top.
void addDamageNotes(IOProcContext* ctx)
{
    if (!zv::salvageRequested(ctx)) {
        if (ctx->pixelsShort)
            zv::frameAddNote(ctx, "the pixel data ends early; the missing pixels were filled with the last colour");
        return;
    }
    if (ctx->missingFrom < ctx->height)
        noteLinesFrom(ctx, ctx->flagLines < ctx->height ? "the flag data ends early" : "the pixel data ends early",
                      ctx->missingFrom);
    if (ctx->refersAbove)
        noteLinesFrom(ctx, "a flag refers to pixels above the top of the picture (taken as colour 0)",
                      ctx->aboveFromLine);
}

// Everything before the flags: header and the identification block's texts.
void readHead(IOProcContext* ctx)
{
    MAGReadHead(ctx);
    addIdentificationTexts(ctx);
    addMachineText(ctx);
}

void peek(zv::FrameContext* base) { readHead(magContext(base)); }

void decode(zv::FrameContext* base)
{
    IOProcContext* ctx = magContext(base);
    readHead(ctx);
    MAGReadPixels(ctx);
    // The stream answers -1 both at the end of the file, where the pixel data
    // reads as zeros, and on a failed read; the inner file keeps the reason,
    // and a failed read must not pass for a picture, unless it is salvaged
    // (its notes name the rows).
    if (mmioGetLastError(ctx->file) == MMIOERR_READ_FAILED && !zv::salvageRequested(ctx)) zv::unwind(ctx);
    addDamageNotes(ctx);
}

LONG roundUp(LONG n, LONG unit) { return (n + unit - 1) / unit * unit; }

void acceptHeader(zv::FrameContext* base, const MMIMAGEHEADER* hdr)
{
    IOProcContext* ctx = magContext(base);
    const BITMAPINFOHEADER2& bmp = hdr->mmXDIBHeader.BMPInfoHeader2;
    ctx->colours = bmp.cBitCount == 8 ? 256 : 16;
    ctx->width = static_cast<LONG>(bmp.cx);
    ctx->alignedWidth = roundUp(ctx->width, lineUnit(ctx->colours));
    ctx->height = static_cast<LONG>(bmp.cy);
    // Not cleared: WRITE and CLOSE define every byte.
    ctx->stride = static_cast<LONG>(zv::allocImageOrUnwind(ctx, bmp.cx, bmp.cy, bmp.cBitCount, false));
}

// The profile returns strings in one shared buffer: copy each at once.
char* copyOfValue(IOProcContext* ctx, ProfileKey* key)
{
    const auto* value = reinterpret_cast<const char*>(zv::frameOptionValue(ctx, ctx->profile, key));
    return zv::strdupOrUnwind(ctx, value ? value : "");
}

// The settings with this file's options over them; without either, the
// built-in author alone.
void loadOptions(IOProcContext* ctx)
{
    ctx->profile = ZarvelOpenProfile(MAGApplicationKey, MAGKeyList, MAGNKeys);
    if (!ctx->profile && !zv::frameHasOptions(ctx)) {
        ctx->author = zv::strdupOrUnwind(ctx, kFallbackAuthor);
        return;
    }
    ctx->author = copyOfValue(ctx, &MAGAuthorKey);
    ctx->comment = copyOfValue(ctx, &MAGCommentKey);
}

// A text given with SETTEXTS replaces the settings' value for its key. The
// encoder takes NUL-terminated texts, so a value ends at its first NUL.
void applyGivenText(IOProcContext* ctx, const char* key, char*& slot)
{
    const zv::FrameText* given = zv::frameFindText(ctx, key);
    if (!given) return;
    size_t length = 0;
    char* copy = zv::frameTextToSjis(*given, &length);
    if (!copy) zv::unwind(ctx);
    std::free(slot);
    slot = copy;
}

void encode(zv::FrameContext* base)
{
    IOProcContext* ctx = magContext(base);
    const USHORT bits = ctx->header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    if (bits != 1 && bits != 4 && bits != 8) return;
    loadOptions(ctx);
    applyGivenText(ctx, "Author", ctx->author);
    applyGivenText(ctx, "Comment", ctx->comment);
    if (bits == 8)
        MAGEncode256(ctx, ctx->author, ctx->comment);
    else
        MAGEncode16(ctx, ctx->author, ctx->comment);
}

template <typename T>
void freeOwned(T*& p)
{
    std::free(p);
    p = nullptr;
}

// The stream goes before the frame closes the file: detaching writes out
// what is still buffered.
void release(zv::FrameContext* base)
{
    IOProcContext* ctx = magContext(base);
    zv::freeLarge(ctx->flagA);
    zv::freeLarge(ctx->flagB);
    zv::freeLarge(ctx->flagLine);
    zv::freeLarge(ctx->rawFlags);
    zv::freeLarge(ctx->workPixels);
    freeOwned(ctx->author);
    freeOwned(ctx->comment);
    zv::freeLarge(ctx->idText);
    if (ctx->profile) {
        ZarvelCloseProfile(ctx->profile);
        ctx->profile = nullptr;
    }
    if (ctx->stream) {
        bmmioDetach(ctx->stream);
        ctx->stream = nullptr;
    }
}

void storedSize(const zv::FrameContext* frame, ULONG* cx, ULONG* cy)
{
    const auto* ctx = static_cast<const IOProcContext*>(frame);
    *cx = static_cast<ULONG>(ctx->width);
    *cy = static_cast<ULONG>(ctx->height);
}

const zv::FormatOps magOps = {
    .fourcc = ZV_FORMAT_FOURCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = (1UL << 8) | (1UL << 4) | (1UL << 1),
    .getHeaderWhileWriting = true,
    .closeWithoutHeaderOk = true,
    .init = nullptr,
    .identify = identify,
    .decode = decode,
    .writeSetup = nullptr,
    .acceptHeader = acceptHeader,
    .encode = encode,
    .release = release,
    .peek = peek,
    .peekFlags = 0,
    .storedSize = storedSize,
    .recover = nullptr,
    .rules = 0,
    .describe = nullptr,
};

// SETHEADER that the frame would accept, for a bitmap the reader could not
// read back (a side of 0 or beyond 4096 pixels): refused like a bit count
// the library does not write.
bool refusesGeometry(PVOID pmmioinfo, MMPARAM headerPtr)
{
    auto* info = static_cast<PMMIOINFO>(pmmioinfo);
    if (!info || !(info->ulTranslate & MMIO_TRANSLATEHEADER)) return false;
    auto* ctx = static_cast<zv::FrameContext*>(info->pExtraInfoStruct);
    if (!ctx || !zv::isWriteInstance(ctx) || !ctx->file || ctx->headerSet) return false;
    const auto* hdr = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!hdr) return false;
    const BITMAPINFOHEADER2& bmp = hdr->mmXDIBHeader.BMPInfoHeader2;
    if (bmp.cx != 0 && bmp.cx <= ZV_FORMAT_MAX_WIDTH && bmp.cy != 0 && bmp.cy <= ZV_FORMAT_MAX_HEIGHT) return false;
    info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
    return true;
}

} // namespace

} // namespace zvmag

ZV_EXPORT MMRESULT ZV_MODULE_SYMBOL(IOProc_Entry)(PVOID pmmioinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    if (msg == MMIOM_SETHEADER && zvmag::refusesGeometry(pmmioinfo, l1)) return 0;
    return zv::frameEntry(zvmag::magOps, pmmioinfo, msg, l1, l2);
}

ZV_EXPORT ULONG ZV_MODULE_SYMBOL(ZarvelInitTerm)(HMODULE hmod, ULONG flag) { return zv::frameInitTerm(hmod, flag); }
