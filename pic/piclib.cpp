// PIC decoder, the head: magic, comment, header and palette, the "/MM/"
// aspect and the output size. The picture data goes through picdecode.cpp
// and picrender.cpp. Every failure unwinds.
#include "piclib.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zvpic {

namespace {

// Reads a picture's head into the IOProcContext: magic, comment, header, palette and the resulting
// output size. The first two steps take whole bytes from the stream, then the header moves to the
// bit register in ctx->bits, so the steps must run in stream order; pic_decode carries on from the
// bits left there. The machine type picks the colour layout and pixel aspect, which the "/MM/"
// comment may then change, and only after that can the output size and image header be computed.
// Failures leave through fail() and do not return to the caller.
constexpr LONG kMagicWindow = 256;
constexpr LONG kCommentEnd = 0x1A;
constexpr size_t kCommentStart = 64;
constexpr LONG kMaxFactor = 0x7FFFFFFF;

// Takes bytes one at a time until n bits are held; past the end of the
// stream the bytes read as 0x00.
void fillBits(IOProcContext* ctx, ULONG n)
{
    PicBitReader& b = ctx->bits;
    // Callers ask for at most 32 bits, so a byte is added only while 31 or fewer are held and the
    // shift stays at 25 or more. New bytes can be ORed in because the bits below avail are zero.
    while (b.avail < n) {
        LONG c = b.eof ? -1 : bmmioGetc(ctx->stream);
        if (c < 0) {
            // The end is remembered, so the stream is not asked again.
            b.eof = 1;
            c = 0;
        }
        b.reg |= static_cast<uint64_t>(c) << (56 - b.avail);
        b.avail += 8;
    }
}

// A component of any width; only its low 8 bits are kept.
ULONG readComponent(IOProcContext* ctx, ULONG width)
{
    // Unwanted leading bits go in pieces of at most 32, the most one read returns. A width of 45
    // drops 32, then 5, and leaves the 8 that count.
    while (width > 8) {
        ULONG skip = std::min<ULONG>(width - 8, 32);
        pic_read_bits(ctx, skip);
        width -= skip;
    }
    // A width of 0 reads nothing; pic_read_bits would shift by 64, which is undefined.
    return width ? pic_read_bits(ctx, width) : 0;
}

// A colour field whose components are 8 bits or fewer (every layout but a
// type-15 palette of wider components), read whole: the components from the
// top in reading order, then the extra bit, each widened to 8 bits.
struct NarrowField {
    ULONG total;                           // bits of the field
    ULONG extraBits;                       // 0 or 1
    ULONG firstShift, secondShift, blueShift;
    ULONG firstMask, secondMask, blueMask;
    // Null for widths of 8 bits and more, which need no widening.
    const BYTE *firstExpand, *secondExpand, *blueExpand;
    bool rgbOrder;

    explicit NarrowField(const IOProcContext* ctx)
    {
        const ULONG firstBits = ctx->rgbOrder ? ctx->redBits : ctx->greenBits;
        const ULONG secondBits = ctx->rgbOrder ? ctx->greenBits : ctx->redBits;
        extraBits = ctx->extraBits ? 1 : 0;
        // Shifts are built from the bottom up: extra bit, blue, second, first. For 5, 5, 5 and an
        // extra bit they are 1, 6 and 11, and the total is 16.
        blueShift = extraBits, secondShift = blueShift + ctx->blueBits, firstShift = secondShift + secondBits;
        total = firstShift + firstBits;
        firstMask = (1u << firstBits) - 1, secondMask = (1u << secondBits) - 1, blueMask = (1u << ctx->blueBits) - 1;
        // The tables are chosen by the width with the extra bit appended, because colour() appends
        // it before widening.
        firstExpand = expansion(firstBits + extraBits), secondExpand = expansion(secondBits + extraBits);
        blueExpand = expansion(ctx->blueBits + extraBits);
        rgbOrder = ctx->rgbOrder != 0;
    }
    // Must hold before a NarrowField is built. It limits the field to 3 x 8 + 1 = 25 bits, which a
    // single pic_read_bits call can deliver.
    static bool fits(const IOProcContext* ctx) { return ctx->redBits <= 8 && ctx->greenBits <= 8 && ctx->blueBits <= 8; }
    // Widening by table; 8 bits and more keep their low 8 bits.
    static const BYTE* expansion(ULONG bits) { return bits < 8 ? kExpand[bits].data() : nullptr; }

    ULONG colour(ULONG field) const
    {
        const ULONG extra = field & extraBits;
        // The extra bit becomes the lowest bit of each component: 10110 with extra 1 gives 101101,
        // looked up in the 6-bit table. Without an extra bit both the shift and the OR change
        // nothing.
        const ULONG first = widen(firstExpand, (field >> firstShift & firstMask) << extraBits | extra);
        const ULONG second = widen(secondExpand, (field >> secondShift & secondMask) << extraBits | extra);
        const ULONG blue = widen(blueExpand, (field >> blueShift & blueMask) << extraBits | extra);
        return rgbOrder ? packRgb(first, second, blue) : packRgb(second, first, blue);
    }
    static ULONG widen(const BYTE* table, ULONG v) { return table ? table[v] : v & 0xFF; }
};

// A raw colour field (palette entries, and the header path), packed 0x00RRGGBB.
ULONG readColorField(IOProcContext* ctx)
{
    if (NarrowField::fits(ctx)) {
        const NarrowField f(ctx);
        // A type-15 palette may state components of 0 bits; the field is then empty and nothing is
        // read.
        return f.colour(f.total ? pic_read_bits(ctx, f.total) : 0);
    }
    ULONG firstBits = ctx->rgbOrder ? ctx->redBits : ctx->greenBits;
    ULONG secondBits = ctx->rgbOrder ? ctx->greenBits : ctx->redBits;
    // The read order is fixed by the stream; rgbOrder only decides whether the first component is
    // red or green.
    ULONG first = readComponent(ctx, firstBits);
    ULONG second = readComponent(ctx, secondBits);
    ULONG blue = readComponent(ctx, ctx->blueBits);
    ULONG green = ctx->rgbOrder ? second : first;
    ULONG red = ctx->rgbOrder ? first : second;
    ULONG greenBits = ctx->greenBits, redBits = ctx->redBits, blueBits = ctx->blueBits;
    if (ctx->extraBits) {
        ULONG extra = pic_read_bits(ctx, 1);
        green = green << 1 | extra;
        red = red << 1 | extra;
        blue = blue << 1 | extra;
        ++greenBits, ++redBits, ++blueBits;
    }
    return packRgb(pic_expand_bits(red, redBits), pic_expand_bits(green, greenBits), pic_expand_bits(blue, blueBits));
}

// Widths are given in the usual stream order, green before red. For palette pictures they describe
// the palette entries, not the pixels, whose width is depth.
void setLayout(IOProcContext* ctx, ULONG green, ULONG red, ULONG blue, ULONG extra, bool cache)
{
    ctx->greenBits = green;
    ctx->redBits = red;
    ctx->blueBits = blue;
    ctx->extraBits = extra;
    ctx->useCache = cache;
}

void setAspect(IOProcContext* ctx, LONG h, LONG v)
{
    ctx->aspectH = h;
    ctx->aspectV = v;
}

void headerType0(IOProcContext* ctx)
{
    if (ctx->mode != 0) fail(ctx);
    switch (ctx->depth) {
    // Depths 4 and 8 store palette indices, with 16-bit palette entries (5 + 5 + 5 + 1); depths 15
    // and 16 store the colour in the pixel data itself.
    case 4: setLayout(ctx, 5, 5, 5, 1, false), setAspect(ctx, 1, 1), ctx->paletteImage = 1; break;
    case 8: setLayout(ctx, 5, 5, 5, 1, false), setAspect(ctx, 13, 9), ctx->paletteImage = 1; break;
    case 15: setLayout(ctx, 5, 5, 5, 0, true), setAspect(ctx, 13, 9); break;
    case 16: setLayout(ctx, 5, 5, 5, 1, true), setAspect(ctx, 13, 9); break;
    default: fail(ctx);
    }
}

bool isType1Size(ULONG width, ULONG height)
{
    static const ULONG sizes[] = {320200, 320400, 320408, 640200, 640204, 640400};
    // 320 x 200 becomes 320200. The key is unambiguous only for small heights: 319 x 1200 gives
    // 320200 too, which is why headerType1 checks the height first.
    ULONG key = width * 1000 + height;
    return std::find(std::begin(sizes), std::end(sizes), key) != std::end(sizes);
}

void headerType1(IOProcContext* ctx)
{
    switch (ctx->depth) {
    // Eight bits here are a direct 3-3-2 colour, not an index, so paletteImage stays 0 and the
    // output has 24 bits.
    case 8: setLayout(ctx, 3, 3, 2, 0, false); break;
    case 12: setLayout(ctx, 4, 4, 4, 0, true); break;
    case 16: setLayout(ctx, 6, 5, 5, 0, true); break;
    default: fail(ctx);
    }
    if (ctx->height > 1000 || !isType1Size(ctx->width, ctx->height)) fail(ctx);
    if (ctx->mode & 2) {
        if (ctx->depth != 16) fail(ctx);
        ctx->wideStride = 1;
    }
    // The size check leaves only widths 320 and 640, so the division is exact. 640 x 200 gives
    // 1:2, and 320 x 400 gives 2:1, or 4:1 with mode bit 0 set.
    LONG h = static_cast<LONG>(640 / ctx->width) * ((ctx->mode & 1) ? 2 : 1);
    LONG v = static_cast<LONG>(400 / ctx->height);
    // 320 x 408 gives a vertical factor of 0: the aspect is taken as unknown.
    if (v == 0) h = 0;
    setAspect(ctx, h, v);
}

// Sets no aspect: both factors stay 0, which pic_output_size takes as no stretching.
void headerType2(IOProcContext* ctx)
{
    if ((ctx->mode != 5 && ctx->mode != 12) || ctx->depth != 15) fail(ctx);
    setLayout(ctx, 5, 5, 5, 0, true);
}

void headerType3(IOProcContext* ctx)
{
    if (ctx->depth != 15) fail(ctx);
    setLayout(ctx, 5, 5, 5, 0, false);
    ctx->rgbOrder = 1;
}

void headerType15(IOProcContext* ctx)
{
    if (ctx->mode != 0 && ctx->mode != 1 && ctx->mode != 15) fail(ctx);
    // Set before the stored pair is read, so that a pair without zeros replaces it and 4:3 remains
    // otherwise.
    if (ctx->mode == 1) setAspect(ctx, 4, 3);
    // These 32 bits are not used but must be consumed, or every later field would be read from the
    // wrong position.
    pic_read_bits(ctx, 16);
    pic_read_bits(ctx, 16);
    LONG vertical = static_cast<LONG>(pic_read_bits(ctx, 8));
    LONG horizontal = static_cast<LONG>(pic_read_bits(ctx, 8));
    // Either factor being 0 makes the pair unusable. Mode 15 depends on the pair and fails; mode 0
    // goes on with no aspect.
    if (vertical && horizontal)
        setAspect(ctx, horizontal, vertical);
    else if (ctx->mode == 15)
        fail(ctx);
    switch (ctx->depth) {
    case 4:
    case 8: {
        ctx->paletteImage = 1;
        // One width from 0 to 255 serves all three components, so readColorField needs its path
        // for more than 8 bits.
        ULONG d = pic_read_bits(ctx, 8);
        setLayout(ctx, d, d, d, 0, false);
        break;
    }
    case 12: setLayout(ctx, 4, 4, 4, 0, true); break;
    case 15: setLayout(ctx, 5, 5, 5, 0, true); break;
    case 16: setLayout(ctx, 5, 5, 5, 1, true); break;
    case 24: setLayout(ctx, 8, 8, 8, 0, true); break;
    default: fail(ctx);
    }
}

// The palette's fields straight from the stream's buffer when it holds them
// all, as fillBits would take them a byte at a time; false (nothing read)
// otherwise.
bool readNarrowPalette(IOProcContext* ctx, ULONG* colours)
{
    const NarrowField f(ctx);
    BmmioStream* s = ctx->stream;
    PicBitReader& b = ctx->bits;
    // An upper bound that ignores the bits already held: 256 entries of 24 bits need 768 bytes,
    // plus one. With that many buffered, the loop below needs no end check.
    const uint64_t bytes = (uint64_t{ctx->colors} * f.total + 7) / 8 + 1;
    // Tested before anything is taken, so after false readColorField can start at the same
    // position. An empty field is refused because it would mean a shift by 64.
    if (!f.total || b.eof || s->pushCount > 0 || s->count < 0 || uint64_t(s->count) < bytes) return false;
    BYTE* p = s->cursor;
    uint64_t reg = b.reg;
    ULONG avail = b.avail;
    for (ULONG i = 0; i < ctx->colors; ++i) {
        while (avail < f.total) {
            reg |= uint64_t{*p++} << (56 - avail);
            avail += 8;
        }
        colours[i] = f.colour(static_cast<ULONG>(reg >> (64 - f.total)));
        reg <<= f.total;
        avail -= f.total;
    }
    // Bytes are fetched only when an entry needs them, so the stream and register end up exactly
    // where the bytewise path would leave them, and the pixel data follows from there.
    s->count -= static_cast<LONG>(p - s->cursor);
    s->cursor = p;
    b.reg = reg;
    b.avail = avail;
    return true;
}

void readPalette(IOProcContext* ctx)
{
    ULONG colours[256];
    // The order of the tests matters: the size protects the local array, and the widths must fit
    // before readNarrowPalette builds its NarrowField. When this is false, colours is not filled.
    const bool fast = ctx->colors <= 256 && NarrowField::fits(ctx) && readNarrowPalette(ctx, colours);
    for (ULONG i = 0; i < ctx->colors; ++i) {
        ULONG c = fast ? colours[i] : readColorField(ctx);
        RGB2& entry = ctx->header.bmiColors[i];
        entry.bBlue = static_cast<BYTE>(c);
        entry.bGreen = static_cast<BYTE>(c >> 8);
        entry.bRed = static_cast<BYTE>(c >> 16);
        entry.fcOptions = 0;
    }
}

// "/MM/" multipliers saturate here; any non-zero factor times this leaves LONG.
constexpr uint64_t kMultiplierCap = uint64_t{1} << 32;

// m never exceeds 2^32 and by is at most 5, so the product cannot overflow however many tokens the
// comment repeats.
void multiply(uint64_t& m, uint64_t by) { m = std::min(m * by, kMultiplierCap); }

LONG scaledFactor(IOProcContext* ctx, LONG factor, uint64_t m)
{
    // An unknown factor stays unknown; returning here also keeps 0 out of the division below.
    if (factor == 0) return 0;
    // Dividing the limit tests the product without forming it: a factor of 13 allows multipliers
    // up to 165191049.
    if (m > static_cast<uint64_t>(kMaxFactor / factor)) fail(ctx);
    return static_cast<LONG>(factor * m);
}

// One "/MM/" token at c (not NUL, not ':'); false when the text ended while
// a keyword was being matched.
bool mmToken(IOProcContext* ctx, const char*& c, uint64_t& mh, uint64_t& mv)
{
    char first = *c++;
    if (first != 'M' && first != 'X') return true;
    if (!*c) return false;
    char second = *c++;
    if (first == 'M') {
        if (second == 'Y') multiply(mv, 2);
        return true;
    }
    if (second != 'S' && second != 'F') return true;
    if (!*c) return false;
    char third = *c++;
    // Replaces the header's aspect at once, while the multipliers gathered before or after it
    // still apply at the end.
    if (second == 'S' && third == 'S') setAspect(ctx, 1, 1);
    if (second == 'F' && third == 'L') multiply(mh, 4), multiply(mv, 5);
    return true;
}

} // namespace

void checkPictureSize(IOProcContext* ctx)
{
    // Bounds the source size at the output's pixel width; pic_output_size bounds the stretched
    // size separately.
    uint64_t stride = ZarvelRowBytes(ctx->width, ctx->paletteImage ? 8 : 24);
    if (stride * ctx->height > 0x7FFFFFFF) fail(ctx);
    uint64_t bytes = changeMapBytes(ctx);
    // Leaves room for the spare entry that allocChangeMap adds to the map.
    if (bytes > SIZE_MAX - ctx->mapEntryBytes) fail(ctx);
}

BYTE pic_expand_bits(ULONG value, ULONG bits)
{
    if (bits >= 8) return static_cast<BYTE>(value);
    return kExpand[bits][value & 0xFF];
}

// n must be 1 to 32: 0 would shift by 64, and more would not fit the result. Bits come out most
// significant first.
ULONG pic_read_bits(IOProcContext* ctx, ULONG n)
{
    fillBits(ctx, n);
    PicBitReader& b = ctx->bits;
    ULONG v = static_cast<ULONG>(b.reg >> (64 - n));
    // The left shift brings zeros in from below, which fillBits relies on when it ORs in the next
    // byte.
    b.reg <<= n;
    b.avail -= n;
    return v;
}

bool pic_has_magic(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    if (bmmioFill(s) != 0) return false;
    // Only bytes already buffered are searched, and at most 256 of them, so the mark can start no
    // later than offset 253. The stream moves only on a match: a mark at offset 128 leaves it at
    // 131.
    LONG n = std::min(kMagicWindow, s->count);
    const BYTE* b = s->cursor;
    for (LONG i = 0; i + 2 < n; ++i)
        if (b[i] == 'P' && b[i + 1] == 'I' && b[i + 2] == 'C') return bmmioAdjust(s, i + 3) != -1;
    return false;
}

void pic_find_magic(IOProcContext* ctx)
{
    if (!pic_has_magic(ctx)) fail(ctx);
}

void pic_read_comment(IOProcContext* ctx)
{
    size_t capacity = kCommentStart, length = 0;
    ctx->comment = static_cast<char*>(zv::allocOrUnwind(ctx, capacity));
    for (;;) {
        LONG c = bmmioGetc(ctx->stream);
        if (c < 0) fail(ctx);
        if (c == kCommentEnd) break;
        // One byte is kept for the NUL: 64 bytes hold 63 characters, and the 64th doubles the
        // block before it is stored.
        if (length + 1 == capacity) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and ctx->comment must still refer to it.
            char* grown = static_cast<char*>(std::realloc(ctx->comment, capacity * 2));
            if (!grown) fail(ctx);
            ctx->comment = grown;
            capacity *= 2;
        }
        ctx->comment[length++] = static_cast<char>(c);
    }
    ctx->comment[length] = '\0';
    ctx->commentLength = static_cast<ULONG>(length);
    LONG c;
    // Whatever lies between the end mark and the next zero byte is skipped. One more zero byte
    // must follow, and the bit fields start right after it.
    do {
        c = bmmioGetc(ctx->stream);
        if (c < 0) fail(ctx);
    } while (c != 0);
    if (bmmioGetc(ctx->stream) != 0) fail(ctx);
}

void pic_cache_init(IOProcContext* ctx)
{
    // The slots form a ring: slot 0 has 1 after it and 127 before it. The decoder stores a raw
    // colour in the slot after the current one, so the first goes to slot 1.
    for (int i = 0; i < kPicCacheSlots; ++i) {
        ctx->cache[i].value = 0;
        ctx->cache[i].next = static_cast<BYTE>((i + 1) % kPicCacheSlots);
        ctx->cache[i].prev = static_cast<BYTE>((i + kPicCacheSlots - 1) % kPicCacheSlots);
    }
    ctx->cacheCurrent = 0;
}

void pic_read_header(IOProcContext* ctx)
{
    // The first byte holds two fields, mode in its upper half: 0x0F is mode 0, machine type 15.
    ctx->mode = pic_read_bits(ctx, 4);
    ctx->machineType = pic_read_bits(ctx, 4);
    ctx->depth = pic_read_bits(ctx, 16);
    ctx->width = pic_read_bits(ctx, 16);
    ctx->height = pic_read_bits(ctx, 16);
    // Later steps divide by the width and by the row size, and the decoder writes the map's first
    // entry unconditionally.
    if (ctx->width == 0 || ctx->height == 0) fail(ctx);
    switch (ctx->machineType) {
    case 0: headerType0(ctx); break;
    case 1: headerType1(ctx); break;
    case 2: headerType2(ctx); break;
    case 3: headerType3(ctx); break;
    case 15: headerType15(ctx); break;
    default: fail(ctx);
    }
    ctx->colors = ctx->depth < 32 ? 1u << ctx->depth : 0;
    // The palette comes directly after the type's own fields and needs both colors and the layout
    // set above.
    if (ctx->paletteImage) readPalette(ctx);
    if (ctx->useCache) pic_cache_init(ctx);
    // Fields of up to 15 bits leave the top bit of a two-byte entry free as the change flag. 5 + 5
    // + 5 fits; the 6 + 5 + 5 of type 1 needs four bytes.
    ctx->mapEntryBytes = entryFieldBits(ctx) <= 15 ? 2 : 4;
    checkPictureSize(ctx);
}

// Scales the factors the header left, so it must run after pic_read_header and just once: a second
// call would multiply again.
void pic_apply_mm_comment(IOProcContext* ctx)
{
    if (!ctx->comment || std::strncmp(ctx->comment, "/MM/", 4) != 0) return;
    uint64_t mh = 1, mv = 1;
    const char* c = ctx->comment + 4;
    while (*c && *c != ':') {
        // A text that breaks off inside a keyword ends the list, but the multipliers found so far
        // are still applied.
        if (!mmToken(ctx, c, mh, mv)) break;
        while (*c && *c != '/') ++c;
        if (!*c) break;
        ++c;
    }
    // "/MM/XFL" turns 13:9 into 52:45. "/MM/MY/XSS" gives 1:2: the aspect is reset to 1:1 and then
    // the doubled vertical factor is applied.
    LONG h = scaledFactor(ctx, ctx->aspectH, mh);
    LONG v = scaledFactor(ctx, ctx->aspectV, mv);
    setAspect(ctx, h, v);
}

void pic_output_size(IOProcContext* ctx)
{
    uint64_t h = static_cast<uint64_t>(ctx->aspectH), v = static_cast<uint64_t>(ctx->aspectV);
    uint64_t outW = ctx->width, outH = ctx->height;
    // Only the side with the larger factor grows, rounded down; the other keeps its source size.
    // At 13:9 a width of 512 becomes 739, and at 1:2 a height of 200 becomes 400.
    if (h && v && h > v) outW = h * ctx->width / v;
    if (h && v && h < v) outH = v * ctx->height / h;
    ctx->bytesPerPixel = ctx->paletteImage ? 1 : 3;
    uint64_t rowBytes = ctx->bytesPerPixel * outW;
    uint64_t stride = ZarvelRowBytes(outW, 8 * ctx->bytesPerPixel);
    const uint64_t maxImage = 0x7FFFFFFF;
    // Dividing avoids forming a product that might overflow. Passing this test also keeps the
    // 32-bit casts below and the image size in pic_set_image_header in range.
    if (stride > maxImage || outH > maxImage / stride) fail(ctx);
    ctx->outWidth = static_cast<ULONG>(outW);
    ctx->outHeight = static_cast<ULONG>(outH);
    ctx->stride = static_cast<ULONG>(stride);
    // pic_decode compares this and the stride with the bitmap it really gets, and fails on a
    // difference.
    ctx->rowPadding = static_cast<ULONG>(stride - rowBytes);
}

void pic_set_image_header(IOProcContext* ctx)
{
    // Describes the stretched picture, so pic_output_size must have run first.
    ZarvelImageHeader(&ctx->header, ctx->outWidth, ctx->outHeight, static_cast<USHORT>(8 * ctx->bytesPerPixel),
                      ctx->colors, ctx->stride * ctx->outHeight);
}

} // namespace zvpic
