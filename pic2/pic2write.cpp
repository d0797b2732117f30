// PIC2 file writer: comment, one picture block over the whole bitmap, the
// end marker, and the header composed at SETHEADER, written last at offset 0.
#include "pic2lib.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace zvpic2 {

// Writes the bitmap in ctx->image as a PIC2 file. pic2_write_picture leaves room for the header,
// writes the comment, has writeBlock feed the rows as 0xRRGGBB values to the coder
// pic2_start_block sets up, adds the end marker and returns to offset 0 for the header. The stages
// share ctx->nextBlock, the offset where the next block goes. The text functions pad fixed header
// fields with spaces.
void pic2_text_field(char* field, size_t width, const char* text)
{
    size_t n = 0;
    // The count may reach width + 1, so a text too long for the field still counts as longer than
    // it. A line break ends the text.
    if (text)
        while (n <= width && text[n] && text[n] != '\r' && text[n] != '\n') ++n;
    n = zv::sjisFitLength(text, n, width); // a cut text never ends in half a character
    // With a null text there is nothing to copy, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (n) std::memcpy(field, text, n);
    std::memset(field + n, ' ', width - n);
}

// The base name without a ".p2" or ".P2" extension.
void pic2_name_field(char field[8], const char* fileName)
{
    // If the path ends in a separator, the name is empty and the field becomes eight spaces.
    const char* name = fileName ? fileName : "NONAME";
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    pic2_base_name_field(field, name);
}

void pic2_base_name_field(char field[8], const char* name)
{
    size_t length = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    // Only the last dot counts: "a.b.P2" gives "a.b", while "a.bmp" keeps its extension.
    if (dot && (std::strcmp(dot + 1, "p2") == 0 || std::strcmp(dot + 1, "P2") == 0)) length = size_t(dot - name);
    size_t n = 0;
    while (n <= 8 && n < length && name[n] != '\r' && name[n] != '\n') ++n;
    n = zv::sjisFitLength(name, n, 8); // a cut name never ends in half a character
    std::memcpy(field, name, n);
    std::memset(field + n, ' ', 8 - n);
}

namespace {

// ---- uncompressed blocks, depth 24 ----

LONG rawWriteRow(IOProcContext* ctx, ULONG** row)
{
    const LONG width = ctx->blockHeader->width;
    const ULONG* values = ctx->curRow;
    // prevRow serves as the byte buffer for the packed row, so curRow keeps its pixel values.
    BYTE* out = reinterpret_cast<BYTE*>(ctx->prevRow);
    for (LONG i = 0; i < width; ++i, out += 3) out[0] = BYTE(values[i] >> 16), out[1] = BYTE(values[i] >> 8), out[2] = BYTE(values[i]);
    pic2_write_bytes(ctx, ctx->prevRow, static_cast<ULONG>(3 * width));
    *row = ctx->curRow;
    ++ctx->rowIndex;
    // Gives the index of the next row wanted, or -2 after the last: with height 2 the calls return
    // 1, then -2.
    return ctx->rowIndex > ctx->blockHeader->height - 1 ? -2 : ctx->rowIndex;
}

// ---- bitmap rows to pixel values ----

struct RowSource {
    // Borrowed from the context, so it must outlive this object.
    const BYTE* image;
    ULONG stride;
    LONG width;
    LONG height;
    USHORT bitCount;
    ULONG colours[256]; // bmiColors as 0xRRGGBB

    void fill(ULONG* out, LONG d) const
    {
        // Bitmap rows are stored bottom-up: with height 100, row 0 of the picture is stored row
        // 99.
        const BYTE* p = image + size_t(stride) * size_t(height - 1 - d);
        switch (bitCount) {
        case 24:
            for (LONG i = 0; i < width; ++i, p += 3) out[i] = (ULONG(p[2]) << 16) | (ULONG(p[1]) << 8) | p[0];
            break;
        case 8:
            for (LONG i = 0; i < width; ++i) out[i] = colours[p[i]];
            break;
        case 4:
            // The left pixel of each pair sits in the high four bits.
            for (LONG i = 0; i < width; ++i) out[i] = colours[(p[i / 2] >> (i & 1 ? 0 : 4)) & 0xF];
            break;
        default: // set bits are black on white, whatever the palette says
            for (LONG i = 0; i < width; ++i) out[i] = (p[i / 8] >> (7 - (i & 7))) & 1 ? 0 : 0xFFFFFF;
            break;
        }
    }
};

void initRowSource(RowSource& src, const IOProcContext* ctx)
{
    const BITMAPINFOHEADER2& bmp = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    src.image = ctx->image;
    src.stride = static_cast<ULONG>(ctx->stride);
    src.width = static_cast<LONG>(bmp.cx);
    src.height = static_cast<LONG>(bmp.cy);
    src.bitCount = bmp.cBitCount;
    // All 256 entries are converted whatever the bit count; only the 4 and 8 bit cases look them
    // up.
    for (int k = 0; k < 256; ++k) {
        const RGB2& c = ctx->header.bmiColors[k];
        src.colours[k] = (ULONG(c.bRed) << 16) | (ULONG(c.bGreen) << 8) | c.bBlue;
    }
}

// ---- file parts ----

// Each LF becomes CR LF, CRs are dropped, a 0 byte ends the text.
void writeComment(IOProcContext* ctx, const char* text)
{
    BmmioStream* s = ctx->stream;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') continue;
        // Since CRs were skipped above, text that already has CR LF comes out with one CR, not
        // two.
        if (*p == '\n' && bmmioPutc('\r', s) < 0) pic2_fail(ctx);
        // The cast keeps bytes from 0x80 up from being passed as negative values where char is
        // signed.
        if (bmmioPutc(static_cast<BYTE>(*p), s) < 0) pic2_fail(ctx);
    }
    if (bmmioPutc(0, s) < 0) pic2_fail(ctx);
}

void writeHeader(IOProcContext* ctx)
{
    const PIC2Header* h = ctx->fileHeader;
    // The fields go out one by one, free of struct padding and host byte order. Their order must
    // match parseHeader, which reads them back.
    BYTE raw[kHeaderSize];
    BYTE* p = raw;
    auto bytes = [&p](const void* src, size_t n) {
        std::memcpy(p, src, n);
        p += n;
    };
    // High byte first: 0x1234 is stored as 12 34.
    auto u16 = [&p](USHORT v) { *p++ = BYTE(v >> 8), *p++ = BYTE(v); };
    auto u32 = [&p](ULONG v) {
        for (int i = 0; i < 4; ++i) *p++ = BYTE(v >> (24 - 8 * i));
    };
    bytes(h->magic, 4);
    bytes(h->author, sizeof h->author);
    bytes(h->name, sizeof h->name);
    bytes(h->crlf1, 2);
    bytes(h->title, sizeof h->title);
    bytes(h->crlf2, 2);
    bytes(h->saver, sizeof h->saver);
    bytes(h->crlf3, 2);
    *p++ = h->endOfText;
    *p++ = h->zero;
    u16(h->flags);
    u16(h->sequenceNumber);
    u32(h->time);
    u32(h->dataOffset);
    for (SHORT v : {h->depth, h->aspectX, h->aspectY, h->width, h->height}) u16(static_cast<USHORT>(v));
    u32(h->reserved);
    pic2_seek(ctx, 0);
    pic2_write_bytes(ctx, raw, sizeof raw);
}

void writeBlock(IOProcContext* ctx)
{
    RowSource src;
    initRowSource(src, ctx);
    ULONG* row = nullptr;
    if (pic2_start_block(ctx, &row, 0, 0, src.width, src.height, kBlockTags[ctx->compression], nullptr) != 0)
        pic2_fail(ctx);
    // Row d must be filled before pic2_get_row takes it, and the index that returns picks the next
    // one. A height of 3 runs through 0, 1, 2 and ends on -2.
    for (LONG d = 0;;) {
        src.fill(row, d);
        d = pic2_get_row(ctx, &row);
        if (d == -2) break;
        // An index outside the bitmap would make fill read beyond the image.
        if (d < 0 || d >= src.height) pic2_fail(ctx);
    }
}

} // namespace

LONG pic2_start_block(IOProcContext* ctx, ULONG** row, LONG x, LONG y, LONG width, LONG height, const char* tag,
                      const ULONG* transparent)
{
    int kind = pic2_block_kind(tag);
    // An unknown tag returns 2 before the context is changed.
    if (kind < 0) return 2;
    PIC2BlockHeader* b = ctx->blockHeader;
    std::memset(b, 0, sizeof *b);
    std::memcpy(b->tag, kBlockTags[kind], 4);
    b->width = static_cast<SHORT>(width);
    b->height = static_cast<SHORT>(height);
    b->x = static_cast<SHORT>(x);
    b->y = static_cast<SHORT>(y);
    b->flags = transparent ? kBlockTransparent : 0;
    b->transparentValue = transparent ? *transparent : 0;
    // The extents only grow, to the farthest right and bottom edges so far: x 10 with width 30
    // gives at least 40. A negative origin counts as 0.
    ctx->extentX = std::max(ctx->extentX, std::max<LONG>(x, 0) + width);
    ctx->extentY = std::max(ctx->extentY, std::max<LONG>(y, 0) + height);
    // Has to come before the set-up calls, which hand the row buffer to the caller.
    pic2_alloc_buffer(ctx, width);
    switch (kind) {
    case kP2SS: pic2_setup_p2ss_write(ctx, row); break;
    case kP2SF: pic2_setup_p2sf_write(ctx, row); break;
    default: pic2_setup_raw_write(ctx, row); break;
    }
    return 0;
}

void pic2_setup_raw_write(IOProcContext* ctx, ULONG** row)
{
    ctx->rowIndex = 0;
    ctx->rowProc = rawWriteRow;
    *row = ctx->curRow;
    // Pixel data starts behind the space kept for the block header.
    pic2_seek(ctx, ctx->nextBlock + kBlockHeaderSize);
}

// Any failed write or seek unwinds, the final flush included, so CLOSE
// reports a file that did not reach the disk whole.
void pic2_write_picture(IOProcContext* ctx)
{
    ctx->base = 0;
    pic2_seek(ctx, kHeaderSize);
    // Without a comment not even the 0 byte is written, and the block starts right at kHeaderSize.
    if (ctx->comment) writeComment(ctx, ctx->comment);
    ctx->nextBlock = pic2_tell(ctx);
    ctx->fileHeader->dataOffset = static_cast<ULONG>(ctx->nextBlock);
    writeBlock(ctx);
    // By now nextBlock must point past the finished block, or the end marker would overwrite it.
    pic2_seek(ctx, ctx->nextBlock);
    static const BYTE kEndMarker[8] = {};
    pic2_write_bytes(ctx, kEndMarker, sizeof kEndMarker);
    PIC2Header* h = ctx->fileHeader;
    // A size already in the header is kept if larger, and raised where the block reaches farther.
    h->width = static_cast<SHORT>(std::max<LONG>(h->width, ctx->extentX));
    h->height = static_cast<SHORT>(std::max<LONG>(h->height, ctx->extentY));
    h->time = static_cast<ULONG>(std::time(nullptr));
    // Comes last because dataOffset, the size and the time are settled only during the steps
    // above.
    writeHeader(ctx);
    if (bmmioFlush(ctx->stream) != 0) pic2_fail(ctx);
}

} // namespace zvpic2
