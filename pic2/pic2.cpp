// ZVPIC2 message hooks: identification, reading, the write set-up, header
// acceptance with the "PIC2" settings, and the file writer run by CLOSE.
#include "pic2lib.h"
#include "zv_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zvpic2 {

namespace {

// "(作者不明)" in Shift-JIS: the author when the settings cannot be opened.
const char kFallbackAuthor[] = "\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29";
const char kSaver[] = "zarvel for MMOS/2";

IOProcContext* pic2Context(zv::FrameContext* ctx) { return static_cast<IOProcContext*>(ctx); }

void init(zv::FrameContext* ctx) { pic2_init_info(pic2Context(ctx)); }

bool identify(zv::FrameContext* base)
{
    IOProcContext* ctx = pic2Context(base);
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    return ctx->stream && pic2_find_signature(ctx);
}

void addNumber(IOProcContext* ctx, const char* key, long long value, const char* format)
{
    char text[40];
    int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) zv::frameAddTextOrUnwind(ctx, key, text, static_cast<size_t>(n), ZVTEXT_CP_ASCII);
}

// The time of writing as a UTC date; 0 means none was stored.
void addTime(IOProcContext* ctx, ULONG seconds)
{
    if (seconds == 0) return;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32];
    if (!gmtime_r(&t, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc)) return;
    zv::frameAddTextOrUnwind(ctx, "Time", text, std::strlen(text), ZVTEXT_CP_ASCII);
}

// The header's texts and numbers as read; the comment up to the writer's
// terminating 0 byte.
void addTexts(IOProcContext* ctx)
{
    const PIC2Header* h = ctx->fileHeader;
    zv::frameAddFieldOrUnwind(ctx, "Author", h->author, sizeof h->author, ZVTEXT_CP_SJIS);
    zv::frameAddFieldOrUnwind(ctx, "Name", h->name, sizeof h->name, ZVTEXT_CP_SJIS);
    zv::frameAddFieldOrUnwind(ctx, "Title", h->title, sizeof h->title, ZVTEXT_CP_SJIS);
    zv::frameAddFieldOrUnwind(ctx, "Saver", h->saver, sizeof h->saver, ZVTEXT_CP_SJIS);
    if (ctx->comment) zv::frameAddTextOrUnwind(ctx, "Comment", ctx->comment, std::strlen(ctx->comment), ZVTEXT_CP_SJIS);
    if (h->sequenceNumber) addNumber(ctx, "SequenceNumber", h->sequenceNumber, "%lld");
    addTime(ctx, h->time);
    char aspect[16];
    std::snprintf(aspect, sizeof aspect, "%d:%d", h->aspectX, h->aspectY);
    zv::frameAddTextOrUnwind(ctx, "Aspect", aspect, std::strlen(aspect), ZVTEXT_CP_ASCII);
}

// The picture limit is the frame's, where the bitmap is allocated.
void readHead(IOProcContext* ctx, bool peeking = false)
{
    pic2_read_head(ctx, UINT64_MAX, peeking);
    addTexts(ctx);
}

void peek(zv::FrameContext* ctx) { readHead(pic2Context(ctx), true); }

void decode(zv::FrameContext* ctx)
{
    readHead(pic2Context(ctx));
    pic2_read_pixels(pic2Context(ctx));
}

void writeSetup(zv::FrameContext* base, const char* name)
{
    IOProcContext* ctx = pic2Context(base);
    if (name) ctx->fileName = zv::strdupOrUnwind(ctx, name);
    ctx->stream = bmmioAttach(ctx->file, BMMIO_WRITE);
    if (!ctx->stream) pic2_fail(ctx);
}

const char* textSetting(IOProcContext* ctx, ProfileKey* key)
{
    const char* text = reinterpret_cast<const char*>(zv::frameOptionValue(ctx, ctx->profile, key));
    return text ? text : "";
}

// The metadata of the file from the settings with this file's options over
// them, or the built-in defaults when there are neither. Profile strings
// live in one shared buffer, so each is used before the next query.
void loadSettings(IOProcContext* ctx, PIC2Header* h)
{
    ctx->profile = ZarvelOpenProfile(PIC2ApplicationKey, PIC2KeyList, PIC2NKeys);
    if (!ctx->profile && !zv::frameHasOptions(ctx)) {
        pic2_text_field(h->author, sizeof h->author, kFallbackAuthor);
        pic2_text_field(h->title, sizeof h->title, "");
        h->sequenceNumber = 0;
        ctx->compression = kP2SS;
        return;
    }
    pic2_text_field(h->author, sizeof h->author, textSetting(ctx, &PIC2AuthorKey));
    pic2_text_field(h->title, sizeof h->title, textSetting(ctx, &PIC2TitleKey));
    ctx->comment = zv::strdupOrUnwind(ctx, textSetting(ctx, &PIC2CommentKey));
    h->sequenceNumber = static_cast<USHORT>(zv::frameOptionValue(ctx, ctx->profile, &PIC2SequenceNumberKey));
    intptr_t kind = zv::frameOptionValue(ctx, ctx->profile, &PIC2CompressionFormatKey);
    ctx->compression = kind >= 0 && kind < kBlockKinds ? static_cast<LONG>(kind) : kP2SS;
}

void setHeader(zv::FrameContext* base, const MMIMAGEHEADER* hdr)
{
    IOProcContext* ctx = pic2Context(base);
    const BITMAPINFOHEADER2& bmp = hdr->mmXDIBHeader.BMPInfoHeader2;
    PIC2Header* h = ctx->fileHeader;
    std::memset(h, 0, sizeof *h);
    loadSettings(ctx, h);
    std::memcpy(h->magic, "P2DT", 4);
    pic2_name_field(h->name, ctx->fileName);
    pic2_text_field(h->saver, sizeof h->saver, kSaver);
    std::memcpy(h->crlf1, "\r\n", 2);
    std::memcpy(h->crlf2, "\r\n", 2);
    std::memcpy(h->crlf3, "\r\n", 2);
    h->endOfText = 0x1A;
    h->depth = 24;
    h->aspectX = 1;
    h->aspectY = 1;
    h->width = static_cast<SHORT>(bmp.cx);
    h->height = static_cast<SHORT>(bmp.cy);
    ctx->writing = 1;
    // Not cleared: WRITE and CLOSE define every byte.
    ctx->stride = static_cast<LONG>(zv::allocImageOrUnwind(ctx, bmp.cx, bmp.cy, bmp.cBitCount, false));
}

// Texts given with SETTEXTS replace the settings' values composed at
// SETHEADER; the header is written last, so they can still change it here.
// A given text in Shift-JIS, owned by the caller (free); null when not given.
char* givenText(IOProcContext* ctx, const char* key)
{
    const zv::FrameText* t = zv::frameFindText(ctx, key);
    if (!t) return nullptr;
    size_t length = 0;
    char* text = zv::frameTextToSjis(*t, &length);
    if (!text) zv::unwind(ctx);
    return text;
}

void applyGivenField(IOProcContext* ctx, const char* key, char* field, size_t width)
{
    char* text = givenText(ctx, key);
    if (!text) return;
    pic2_text_field(field, width, text);
    std::free(text);
}

void applyGivenTexts(IOProcContext* ctx)
{
    PIC2Header* h = ctx->fileHeader;
    applyGivenField(ctx, "Author", h->author, sizeof h->author);
    applyGivenField(ctx, "Title", h->title, sizeof h->title);
    if (const zv::FrameText* number = zv::frameFindText(ctx, "SequenceNumber"))
        h->sequenceNumber = static_cast<USHORT>(std::strtol(reinterpret_cast<const char*>(number->value), nullptr, 10));
    if (char* name = givenText(ctx, "FileName")) { // the file's name in Shift-JIS, for a name that is not ASCII
        pic2_base_name_field(h->name, name);
        std::free(name);
    }
    if (char* comment = givenText(ctx, "Comment")) {
        std::free(ctx->comment);
        ctx->comment = comment;
    }
}

void encode(zv::FrameContext* ctx)
{
    applyGivenTexts(pic2Context(ctx));
    pic2_write_picture(pic2Context(ctx));
}
void release(zv::FrameContext* ctx) { pic2_release(pic2Context(ctx)); }
void storedSize(const zv::FrameContext* frame, ULONG* cx, ULONG* cy)
{
    const auto* ctx = static_cast<const IOProcContext*>(frame);
    *cx = static_cast<ULONG>(ctx->width);
    *cy = static_cast<ULONG>(ctx->height);
}

const zv::FormatOps pic2Ops = {
    .fourcc = ZV_FORMAT_FOURCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = zv::bitCountMask(24) | zv::bitCountMask(8) | zv::bitCountMask(4) | zv::bitCountMask(1),
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = init,
    .identify = identify,
    .decode = decode,
    .writeSetup = writeSetup,
    .acceptHeader = setHeader,
    .encode = encode,
    .release = release,
    .peek = peek,
    .peekFlags = 0,
    .storedSize = storedSize,
    .recover = nullptr,
    .rules = 0,
    .describe = nullptr,
};

// A SETHEADER the frame would accept for a size the signed 16-bit header
// fields cannot hold: refused like a bit count the library does not write,
// so no corrupt file is reported as written.
static_assert(ZV_FORMAT_MAX_WIDTH == kMaxSide && ZV_FORMAT_MAX_HEIGHT == kMaxSide);
bool refusesGeometry(PVOID pmmioinfo, MMPARAM headerPtr, MMPARAM length)
{
    auto* info = static_cast<PMMIOINFO>(pmmioinfo);
    if (!info || !(info->ulTranslate & MMIO_TRANSLATEHEADER)) return false;
    auto* ctx = static_cast<zv::FrameContext*>(info->pExtraInfoStruct);
    if (!ctx || !zv::isWriteInstance(ctx) || !ctx->file || ctx->headerSet) return false;
    const auto* hdr = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!hdr || static_cast<LONG>(length) != static_cast<LONG>(sizeof(MMIMAGEHEADER))) return false;
    const BITMAPINFOHEADER2& bmp = hdr->mmXDIBHeader.BMPInfoHeader2;
    if (bmp.cx != 0 && bmp.cx <= ZV_FORMAT_MAX_WIDTH && bmp.cy != 0 && bmp.cy <= ZV_FORMAT_MAX_HEIGHT) return false;
    info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
    return true;
}

} // namespace

} // namespace zvpic2

ZV_EXPORT MMRESULT ZV_MODULE_SYMBOL(IOProc_Entry)(PVOID pmmioinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    if (msg == MMIOM_SETHEADER && zvpic2::refusesGeometry(pmmioinfo, l1, l2)) return 0;
    return zv::frameEntry(zvpic2::pic2Ops, pmmioinfo, msg, l1, l2);
}

ZV_EXPORT ULONG ZV_MODULE_SYMBOL(ZarvelInitTerm)(HMODULE hmod, ULONG flag) { return zv::frameInitTerm(hmod, flag); }
