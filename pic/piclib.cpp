// PIC decoder: magic, comment, header and palette, then the change points
// and chains of the bit stream into a change map, rendered with the pixel
// aspect into a bottom-up 8- or 24-bit bitmap. Every failure unwinds.
#include "pic.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zvpic {

namespace {

constexpr LONG kMagicWindow = 256;
constexpr LONG kCommentEnd = 0x1A;
constexpr size_t kCommentStart = 64;
constexpr LONG kMaxFactor = 0x7FFFFFFF;
// A length of at least 2^32 - 1 passes the end of every picture.
constexpr ULONG kLengthPastEverything = 31;

[[noreturn]] void fail(IOProcContext* ctx) { zv::unwind(ctx); }

// Expansion of an n-bit component to 8 bits, n = 0..8, for every 8-bit value.
constexpr std::array<std::array<BYTE, 256>, 9> kExpand = [] {
    std::array<std::array<BYTE, 256>, 9> t{};
    for (ULONG n = 0; n <= 8; ++n)
        for (ULONG v = 0; v < 256; ++v) {
            ULONG r = v;
            switch (n) {
            case 1: r = v == 1 ? 255 : 0; break;
            case 2: r = v * 0x55; break;
            case 3: r = (v << 5) | (v << 2) | (v >> 1); break;
            case 4: r = v * 0x11; break;
            case 5: r = (v << 3) | (v >> 2); break;
            case 6: r = (v << 2) | (v >> 4); break;
            case 7: r = (v << 1) | (v >> 6); break;
            default: break;
            }
            t[n][v] = static_cast<BYTE>(r);
        }
    return t;
}();

ULONG packRgb(ULONG red, ULONG green, ULONG blue) { return red << 16 | green << 8 | blue; }

// Takes bytes one at a time until n bits are held; past the end of the
// stream the bytes read as 0x00.
void fillBits(IOProcContext* ctx, ULONG n)
{
    PicBitReader& b = ctx->bits;
    while (b.avail < n) {
        LONG c = b.eof ? -1 : bmmioGetc(ctx->stream);
        if (c < 0) {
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
    while (width > 8) {
        ULONG skip = std::min<ULONG>(width - 8, 32);
        pic_read_bits(ctx, skip);
        width -= skip;
    }
    return width ? pic_read_bits(ctx, width) : 0;
}

// A raw colour field (palette entries, and the header path), packed 0x00RRGGBB.
ULONG readColorField(IOProcContext* ctx)
{
    ULONG firstBits = ctx->rgbOrder ? ctx->redBits : ctx->greenBits;
    ULONG secondBits = ctx->rgbOrder ? ctx->greenBits : ctx->redBits;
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
    ULONG key = width * 1000 + height;
    return std::find(std::begin(sizes), std::end(sizes), key) != std::end(sizes);
}

void headerType1(IOProcContext* ctx)
{
    switch (ctx->depth) {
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
    LONG h = static_cast<LONG>(640 / ctx->width) * ((ctx->mode & 1) ? 2 : 1);
    LONG v = static_cast<LONG>(400 / ctx->height);
    // 320 x 408 gives a vertical factor of 0: the aspect is taken as unknown.
    if (v == 0) h = 0;
    setAspect(ctx, h, v);
}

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
    if (ctx->mode == 1) setAspect(ctx, 4, 3);
    pic_read_bits(ctx, 16);
    pic_read_bits(ctx, 16);
    LONG vertical = static_cast<LONG>(pic_read_bits(ctx, 8));
    LONG horizontal = static_cast<LONG>(pic_read_bits(ctx, 8));
    if (vertical && horizontal)
        setAspect(ctx, horizontal, vertical);
    else if (ctx->mode == 15)
        fail(ctx);
    switch (ctx->depth) {
    case 4:
    case 8: {
        ctx->paletteImage = 1;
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

void readPalette(IOProcContext* ctx)
{
    for (ULONG i = 0; i < ctx->colors; ++i) {
        ULONG c = readColorField(ctx);
        RGB2& entry = ctx->header.bmiColors[i];
        entry.bBlue = static_cast<BYTE>(c);
        entry.bGreen = static_cast<BYTE>(c >> 8);
        entry.bRed = static_cast<BYTE>(c >> 16);
        entry.fcOptions = 0;
    }
}

uint64_t changeMapBytes(const IOProcContext* ctx)
{
    return uint64_t{ctx->mapEntryBytes} * ctx->width * ctx->height;
}

// The bitmap, at least as large as the picture unstretched, must fit the
// 32-bit sizes of the image header; the picture limit is the frame's.
void checkPictureSize(IOProcContext* ctx)
{
    uint64_t stride = ZarvelRowBytes(ctx->width, ctx->paletteImage ? 8 : 24);
    if (stride * ctx->height > 0x7FFFFFFF) fail(ctx);
    uint64_t bytes = changeMapBytes(ctx);
    if (bytes > SIZE_MAX - ctx->mapEntryBytes) fail(ctx);
}

// Allocated after the bitmap: a bitmap too large for the heap's reserve to
// keep beside the map then still gets the block it kept last time, and the
// map a fresh mapping, which reads as zeros without a clearing pass.
void allocChangeMap(IOProcContext* ctx)
{
    checkPictureSize(ctx);
    // Zero-filled: every entry starts as no change. One spare entry after
    // the map takes the decoder's stores that fall outside the picture.
    ctx->changeMap = zv::allocLargeZeroedOrUnwind(ctx, static_cast<size_t>(changeMapBytes(ctx)) + ctx->mapEntryBytes);
}

// "/MM/" multipliers saturate here; any non-zero factor times this leaves LONG.
constexpr uint64_t kMultiplierCap = uint64_t{1} << 32;

void multiply(uint64_t& m, uint64_t by) { m = std::min(m * by, kMultiplierCap); }

LONG scaledFactor(IOProcContext* ctx, LONG factor, uint64_t m)
{
    if (factor == 0) return 0;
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
    if (second == 'S' && third == 'S') setAspect(ctx, 1, 1);
    if (second == 'F' && third == 'L') multiply(mh, 4), multiply(mv, 5);
    return true;
}

// The renderer carries the last entry that held a colour (its top bit is
// set; 0 is no change) and shows its colour: two-byte entries hold a colour
// field, looked up in the field colour table; four-byte entries hold the
// colour itself (the flag bit is never written out). The carry starts as
// colour 0, which field 0 shows too.
template <typename Entry>
struct EntryColour {
    static constexpr Entry kStart = sizeof(Entry) == 2 ? 0x8000u : 0x80000000u;
    const ULONG* fieldColours;
    bool flat; // most runs of eight pixels hold no change

    // A mask rather than a branch: changes come at random, a branch would
    // be mispredicted at every other one.
    static inline Entry carry(Entry e, Entry last)
    {
        const Entry keep = static_cast<Entry>((e >> (8 * sizeof(Entry) - 1)) - 1); // all ones when e is 0
        return static_cast<Entry>(e | (last & keep));
    }
    inline ULONG colour(Entry last) const
    {
        if constexpr (sizeof(Entry) == 2)
            return fieldColours[last & 0x7FFF];
        else
            return last;
    }
};

// Writes one pixel; a 24-bit pixel that is not the last of its row is
// stored as 4 bytes, the fourth overwritten by the next pixel.
template <int Bpp>
inline BYTE* putPixel(BYTE* dst, ULONG colour, bool last)
{
    if constexpr (Bpp == 1) {
        *dst = static_cast<BYTE>(colour);
    } else if (!last) {
        std::memcpy(dst, &colour, 4); // little-endian: blue, green, red
    } else {
        dst[0] = static_cast<BYTE>(colour);
        dst[1] = static_cast<BYTE>(colour >> 8);
        dst[2] = static_cast<BYTE>(colour >> 16);
    }
    return dst + Bpp;
}

#ifdef __SSE2__
// Eight two-byte entries at once: every entry that holds no change takes the
// nearest one before it that does (doubling steps within the eight), or
// else the carry.
inline __m128i carryForward(__m128i v, __m128i carry)
{
    const __m128i zero = _mm_setzero_si128();
    v = _mm_or_si128(v, _mm_and_si128(_mm_slli_si128(v, 2), _mm_cmpeq_epi16(v, zero)));
    v = _mm_or_si128(v, _mm_and_si128(_mm_slli_si128(v, 4), _mm_cmpeq_epi16(v, zero)));
    v = _mm_or_si128(v, _mm_and_si128(_mm_slli_si128(v, 8), _mm_cmpeq_epi16(v, zero)));
    return _mm_or_si128(v, _mm_and_si128(carry, _mm_cmpeq_epi16(v, zero)));
}

// The pixels of a row but its last, eight at a time while eight remain;
// returns how many were written and leaves the carry in last.
template <int Bpp>
ULONG renderFieldsBy8(const uint16_t* src, ULONG width, BYTE*& dst, const ULONG* colours, bool flat, uint16_t& last)
{
    const __m128i fieldMask = _mm_set1_epi16(0x7FFF);
    __m128i carry = _mm_set1_epi16(static_cast<short>(last));
    alignas(16) uint16_t fields[8];
    ULONG x = 0;
    for (; x + 8 < width; x += 8) {
        const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        if constexpr (Bpp != 1) {
            // Eight pixels without a change, as most are in flat pictures:
            // the carried colour eight times, with one look-up. Elsewhere
            // the test would only cost mispredictions.
            if (flat && _mm_movemask_epi8(_mm_cmpeq_epi16(entries, _mm_setzero_si128())) == 0xFFFF) {
                const ULONG colour = colours[_mm_cvtsi128_si32(carry) & 0x7FFF];
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) dst = putPixel<Bpp>(dst, colour, false);
                continue;
            }
        }
        __m128i v = carryForward(entries, carry);
        const __m128i f = _mm_and_si128(v, fieldMask);
        _mm_store_si128(reinterpret_cast<__m128i*>(fields), f);
        if constexpr (Bpp == 1) {
            // One-byte pixels are palette pictures, whose entries hold the
            // index (below 256) itself: eight at once.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(f, f));
            dst += 8;
        } else {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) dst = putPixel<Bpp>(dst, colours[fields[i]], false);
        }
        __m128i top = _mm_shufflehi_epi16(v, 0xFF);
        carry = _mm_unpackhi_epi64(top, top);
    }
    // Every lane of the carry holds the last entry, its change bit set.
    if (x) last = static_cast<uint16_t>(_mm_cvtsi128_si32(carry));
    return x;
}
#endif

template <typename Entry, int Bpp>
void renderRow(const Entry* src, ULONG width, BYTE* dst, const EntryColour<Entry>& ec, Entry& last)
{
    ULONG x = 0;
#ifdef __SSE2__
    if constexpr (sizeof(Entry) == 2) x = renderFieldsBy8<Bpp>(src, width, dst, ec.fieldColours, ec.flat, last);
#endif
    Entry c = last;
    for (; x + 1 < width; ++x) {
        c = ec.carry(src[x], c);
        dst = putPixel<Bpp>(dst, ec.colour(c), false);
    }
    c = ec.carry(src[width - 1], c);
    putPixel<Bpp>(dst, ec.colour(c), true);
    last = c;
}

// Stretched wider: output pixel i shows the source pixel at column i * v / h.
// The source row is rendered whole into scratch (so every entry takes
// effect in order, and a change in a column no output pixel shows still
// carries into the next row), then spread by the column table.
template <int Bpp>
void spreadRow(const BYTE* src, const ULONG* columns, ULONG outWidth, BYTE* dst)
{
    if constexpr (Bpp == 1) {
        ULONG i = 0;
        for (; i + 4 <= outWidth; i += 4) {
            const uint32_t four = uint32_t{src[columns[i]]} | uint32_t{src[columns[i + 1]]} << 8 |
                                  uint32_t{src[columns[i + 2]]} << 16 | uint32_t{src[columns[i + 3]]} << 24;
            std::memcpy(dst + i, &four, 4); // little-endian: pixel i first
        }
        for (; i < outWidth; ++i) dst[i] = src[columns[i]];
    } else {
        // Four bytes a pixel but the last; scratch has a byte of slack.
        for (ULONG i = 0; i + 1 < outWidth; ++i) std::memcpy(dst + 3 * i, src + 3 * columns[i], 4);
        std::memcpy(dst + 3 * (outWidth - 1), src + 3 * columns[outWidth - 1], 3);
    }
}

// Copies a rendered row into the bitmap past the caches: a bitmap larger
// than they are would otherwise be read in from memory line by line only to
// be overwritten.
void streamRow(BYTE* dst, const BYTE* src, size_t n)
{
#ifdef __SSE2__
    size_t i = std::min<size_t>((0 - reinterpret_cast<uintptr_t>(dst)) & 15, n);
    std::memcpy(dst, src, i);
    for (; i + 16 <= n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    std::memcpy(dst + i, src + i, n - i);
#else
    std::memcpy(dst, src, n);
#endif
}

void endStreaming()
{
#ifdef __SSE2__
    _mm_sfence();
#endif
}

// Under half a bit of the file a pixel: changes are rare.
bool flatPicture(IOProcContext* ctx)
{
    const LONG consumed = bmmioTell(ctx->stream);
    return consumed >= 0 && uint64_t(consumed) * 16 < uint64_t{ctx->width} * ctx->height;
}

template <typename Entry, int Bpp>
void renderImage(IOProcContext* ctx)
{
    const ULONG w = ctx->width, outW = ctx->outWidth, outH = ctx->outHeight;
    const uint64_t h = static_cast<uint64_t>(ctx->aspectH), v = static_cast<uint64_t>(ctx->aspectV);
    const bool stretched = h && v && h != v;
    const Entry* map = static_cast<const Entry*>(ctx->changeMap);
    const EntryColour<Entry> ec{ctx->colourTable, flatPicture(ctx)};
    auto rowAt = [&](ULONG j) { return ctx->image + static_cast<size_t>(outH - 1 - j) * ctx->stride; };
    Entry cur = EntryColour<Entry>::kStart;
    if (stretched && h > v) {
        for (ULONG j = 0; j < outH; ++j) {
            renderRow<Entry, Bpp>(map + static_cast<size_t>(j) * w, w, ctx->wideRow, ec, cur);
            spreadRow<Bpp>(ctx->wideRow, ctx->wideColumns, outW, rowAt(j));
        }
        return;
    }
    // Through the row buffer when there is one, straight into the bitmap otherwise.
    BYTE* const buffer = ctx->rowBuffer;
    const size_t rowBytes = size_t{Bpp} * outW;
    int64_t rendered = -1;
    for (ULONG j = 0; j < outH; ++j) {
        int64_t source = stretched ? static_cast<int64_t>(j * h / v) : j;
        if (source != rendered) {
            ++rendered;
            renderRow<Entry, Bpp>(map + static_cast<size_t>(rendered) * w, w, buffer ? buffer : rowAt(j), ec, cur);
        } else if (!buffer) {
            std::memcpy(rowAt(j), rowAt(j - 1), ctx->stride);
        }
        if (buffer) streamRow(rowAt(j), buffer, rowBytes);
    }
    if (buffer) endStreaming();
}

// Where the components of a direct colour field sit and how they widen
// (every direct layout has components of at most 8 bits, extra bit included).
struct FieldLayout {
    ULONG bits;
    ULONG shift1, shift2, shift3;
    ULONG mask1, mask2, mask3;
    ULONG extra;
    ULONG out1, out2; // where the first two components go in 0x00RRGGBB
    const BYTE* expand1;
    const BYTE* expand2;
    const BYTE* expand3;

    inline ULONG toRgb(ULONG f) const
    {
        ULONG x = f & extra;
        ULONG c1 = ((f >> shift1) & mask1) << extra | x;
        ULONG c2 = ((f >> shift2) & mask2) << extra | x;
        ULONG c3 = ((f >> shift3) & mask3) << extra | x;
        return ULONG{expand1[c1]} << out1 | ULONG{expand2[c2]} << out2 | expand3[c3];
    }
};

FieldLayout fieldLayout(const IOProcContext* ctx)
{
    FieldLayout l{};
    ULONG w1 = ctx->rgbOrder ? ctx->redBits : ctx->greenBits;
    ULONG w2 = ctx->rgbOrder ? ctx->greenBits : ctx->redBits;
    ULONG w3 = ctx->blueBits;
    l.extra = ctx->extraBits;
    l.bits = w1 + w2 + w3 + l.extra;
    l.shift3 = l.extra;
    l.shift2 = l.shift3 + w3;
    l.shift1 = l.shift2 + w2;
    l.mask1 = (1u << w1) - 1;
    l.mask2 = (1u << w2) - 1;
    l.mask3 = (1u << w3) - 1;
    l.out1 = ctx->rgbOrder ? 16 : 8;
    l.out2 = ctx->rgbOrder ? 8 : 16;
    l.expand1 = kExpand[w1 + l.extra].data();
    l.expand2 = kExpand[w2 + l.extra].data();
    l.expand3 = kExpand[w3 + l.extra].data();
    return l;
}

// Bits of what a change-map entry holds: the palette index, or the colour field.
ULONG entryFieldBits(const IOProcContext* ctx)
{
    if (ctx->paletteImage) return ctx->depth;
    return ctx->greenBits + ctx->redBits + ctx->blueBits + ctx->extraBits;
}

// Chain step codes by their next four bits: 01 x - 1, 10 x, 11 x + 1,
// 0010 x - 2, 0011 x + 2, each one row down; 000 ends the chain.
struct ChainCode {
    BYTE bits;
    bool end;
    signed char dx;
};
constexpr ChainCode kChainCodes[16] = {
    {3, true, 0},  {3, true, 0},  {4, false, -2}, {4, false, 2}, {2, false, -1}, {2, false, -1},
    {2, false, -1}, {2, false, -1}, {2, false, 0},  {2, false, 0}, {2, false, 0},  {2, false, 0},
    {2, false, 1},  {2, false, 1},  {2, false, 1},  {2, false, 1},
};

// Several chain steps at once, by the next kChainWindow bits: the steps
// whose codes lie whole in the window, where each lands relative to the
// chain's start column (their sum of dx so far), and whether the end code
// follows them in the window. Entries with the flag bit clear are a point
// without a chain.
constexpr ULONG kChainWindow = 11; // the chain flag and ten bits of codes
constexpr ULONG kChainMaxSteps = 5;
struct ChainRun {
    BYTE bits; // the flag bit (first lookup only) and the codes taken
    BYTE steps;
    bool end;
    signed char dx[kChainMaxSteps];
};
constexpr std::array<ChainRun, 1u << kChainWindow> kChainRuns = [] {
    std::array<ChainRun, 1u << kChainWindow> t{};
    constexpr ULONG codeBits = kChainWindow - 1;
    for (ULONG i = 0; i < t.size(); ++i) {
        ChainRun& r = t[i];
        r.bits = 1;
        if (!(i >> codeBits)) {
            r.end = true; // no chain
            continue;
        }
        ULONG used = 0;
        int dx = 0;
        while (used + 4 <= codeBits + 4) {
            // The next four bits, zero past the window: a code only counts
            // when it lies whole inside.
            ULONG next = ((i << used) >> (codeBits - 4)) & 15;
            const ChainCode& c = kChainCodes[next];
            if (used + c.bits > codeBits) break;
            used += c.bits;
            if (c.end) {
                r.end = true;
                break;
            }
            dx += c.dx;
            r.dx[r.steps++] = static_cast<signed char>(dx);
        }
        r.bits = static_cast<BYTE>(1 + used);
    }
    return t;
}();

// The decoding loop works on its own copy of the bit reader and the cache
// so that they stay in registers; bytes come through the inline bmmioGetc,
// or eight at a time straight from the stream buffer. Two-byte maps (and
// the cache) hold colour fields, four-byte maps packed colours.
template <typename Entry, bool Palette, bool Cache>
struct Decoder {
    static constexpr bool kFields = sizeof(Entry) == 2;
    static constexpr Entry kFlag = kFields ? 0x8000u : 0x80000000u;

    uint64_t reg;
    ULONG avail;
    ULONG eof;
    bool filled; // pixels were filled because the data ran out
    BmmioStream* stream;
    Entry* map;
    uint64_t count; // width x height
    int64_t spare;  // the entry after the map, which takes stores to drop
    int64_t width;
    ULONG depth;
    FieldLayout layout;
    ULONG current;
    ULONG value[kPicCacheSlots];
    BYTE next[kPicCacheSlots];
    BYTE prev[kPicCacheSlots];

    void slowRefill()
    {
        while (avail < 56) {
            LONG c = eof ? -1 : bmmioGetc(stream);
            if (c < 0) {
                eof = 1;
                c = 0;
            }
            reg |= static_cast<uint64_t>(c) << (56 - avail);
            avail += 8;
        }
    }

    // At least 56 bits held afterwards.
    inline void refill()
    {
        BmmioStream* s = stream;
        if (s->pushCount != 0 || s->count < 8) return slowRefill();
        uint64_t chunk;
        std::memcpy(&chunk, s->cursor, sizeof chunk);
        if constexpr (std::endian::native == std::endian::little) chunk = __builtin_bswap64(chunk);
        ULONG bytes = (63 - avail) >> 3;
        ULONG filled = avail + 8 * bytes;
        reg |= (chunk >> avail) & (~uint64_t{0} << (64 - filled));
        s->cursor += bytes;
        s->count -= static_cast<LONG>(bytes);
        avail = filled;
    }

    inline void need(ULONG n)
    {
        if (avail < n) refill();
    }

    inline void skip(ULONG n)
    {
        reg <<= n;
        avail -= n;
    }

    // n = 1..32, held already
    inline ULONG take(ULONG n)
    {
        ULONG v = static_cast<ULONG>(reg >> (64 - n));
        skip(n);
        return v;
    }

    // n = 1..32
    inline ULONG get(ULONG n)
    {
        need(n);
        return take(n);
    }

    // What a change point takes after its length at most: the cache flag,
    // the widest colour field (three 8-bit components and the extra bit)
    // and the chain flag; one refill check covers them all.
    static constexpr ULONG kPointBits = 1 + 25 + 1;

    // False when the length passes the end of every picture.
    inline bool readLength(uint64_t& length)
    {
        need(32);
        // The bits below avail are zero and avail < 64, so ~reg is never 0.
        ULONG ones = static_cast<ULONG>(std::countl_zero(~reg));
        if (ones >= kLengthPastEverything) return false;
        skip(ones + 1);
        length = get(ones + 1) + (uint64_t{1} << (ones + 1)) - 1;
        return true;
    }

    inline ULONG rawColor()
    {
        if constexpr (Palette) return take(depth);
        ULONG f = take(layout.bits);
        if constexpr (kFields)
            return f;
        else
            return layout.toRgb(f);
    }

    inline ULONG cachedColor()
    {
        if constexpr (!Cache) return rawColor();
        if (take(1)) {
            ULONG s = take(7);
            if (s != current) {
                next[prev[s]] = next[s];
                prev[next[s]] = prev[s];
                BYTE after = next[current];
                next[s] = after;
                prev[s] = static_cast<BYTE>(current);
                next[current] = static_cast<BYTE>(s);
                prev[after] = static_cast<BYTE>(s);
                current = s;
            }
            return value[s];
        }
        ULONG k = rawColor();
        current = next[current];
        value[current] = k;
        return k;
    }

    // The steps of one window, stored whole: those past its last step or
    // outside the picture go to the spare entry after the map, so there is no
    // branch on each step. Leaves index at the last step; true at the end.
    inline bool putSteps(int64_t& index, Entry k, const ChainRun& r)
    {
#pragma GCC unroll 5
        for (ULONG i = 0; i < kChainMaxSteps; ++i) {
            const int64_t at = index + (int64_t{i} + 1) * width + r.dx[i];
            // All ones past the last step: then the index fails the bound too.
            const uint64_t past = 0 - static_cast<uint64_t>(i >= r.steps);
            map[(static_cast<uint64_t>(at) | past) < count ? at : spare] = k;
        }
        if (r.end) return true;
        index += int64_t{r.steps} * width + r.dx[r.steps - 1];
        return false;
    }

    // The change point at index, then its chain down the following rows;
    // marks outside the picture are dropped.
    inline void putPoint(int64_t index, Entry k)
    {
        map[index] = k;
        // A branch on the flag: most points of a photograph have no chain,
        // and they need neither the table nor its stores.
        if (!take(1)) return;
        const ChainRun* r;
        do {
            // The flag bit is taken already: the window is the codes alone.
            need(kChainWindow - 1);
            r = &kChainRuns[(reg >> (65 - kChainWindow)) | (1u << (kChainWindow - 1))];
            skip(r->bits - 1u);
        } while (!putSteps(index, k, *r));
    }

    void run()
    {
        map[0] = kFlag;
        const int64_t n = static_cast<int64_t>(count);
        int64_t p = -1;
        for (;;) {
            if (eof && reg == 0) {
                // Only zero bits are left: every remaining pixel is a point of colour 0.
                if (p + 1 < n) filled = true;
                std::fill(map + (p + 1), map + n, kFlag);
                return;
            }
            uint64_t length;
            if (!readLength(length) || length >= static_cast<uint64_t>(n - p)) return;
            p += static_cast<int64_t>(length);
            need(kPointBits);
            putPoint(p, static_cast<Entry>(cachedColor() | kFlag));
        }
    }

    void load(IOProcContext* ctx)
    {
        reg = ctx->bits.reg;
        avail = ctx->bits.avail;
        eof = ctx->bits.eof;
        stream = ctx->stream;
        map = static_cast<Entry*>(ctx->changeMap);
        count = uint64_t{ctx->width} * ctx->height;
        spare = static_cast<int64_t>(count);
        width = ctx->width;
        depth = ctx->depth;
        if (!Palette) layout = fieldLayout(ctx);
        current = ctx->cacheCurrent;
        for (int i = 0; i < kPicCacheSlots; ++i) {
            value[i] = ctx->cache[i].value;
            next[i] = ctx->cache[i].next;
            prev[i] = ctx->cache[i].prev;
        }
    }

    void store(IOProcContext* ctx) const
    {
        ctx->bits.reg = reg;
        ctx->bits.avail = avail;
        ctx->bits.eof = eof;
        ctx->filledAtEnd = filled;
        ctx->cacheCurrent = current;
        for (int i = 0; i < kPicCacheSlots; ++i) ctx->cache[i] = {value[i], next[i], prev[i]};
    }
};

template <typename Entry, bool Palette, bool Cache>
void decodeWith(IOProcContext* ctx)
{
    Decoder<Entry, Palette, Cache> d{};
    d.load(ctx);
    d.run();
    d.store(ctx);
}

// The colour of every field value of a direct-colour layout, made once per
// process for each layout met: a small picture would otherwise pay for
// colouring all 32768 values. Null when the layouts met are too many to keep.
const ULONG* sharedFieldColours(IOProcContext* ctx)
{
    struct Table {
        std::array<ULONG, 5> layout;
        std::unique_ptr<ULONG[]> colours;
    };
    constexpr size_t kMaxTables = 16;
    static std::mutex lock;
    static std::vector<Table> tables;
    const std::array<ULONG, 5> layout{ctx->greenBits, ctx->redBits, ctx->blueBits, ctx->extraBits, ctx->rgbOrder};
    std::lock_guard<std::mutex> guard(lock);
    for (const Table& t : tables)
        if (t.layout == layout) return t.colours.get();
    if (tables.size() == kMaxTables) return nullptr;
    const ULONG n = 1u << entryFieldBits(ctx);
    std::unique_ptr<ULONG[]> colours(new (std::nothrow) ULONG[n]);
    if (!colours) return nullptr;
    const FieldLayout l = fieldLayout(ctx);
    for (ULONG f = 0; f < n; ++f) colours[f] = l.toRgb(f);
    tables.reserve(kMaxTables);
    tables.push_back({layout, std::move(colours)});
    return tables.back().colours.get();
}

// The colour of every value a two-byte map entry holds: a palette index is
// its own colour, a direct colour field is looked up in its layout's table.
void buildFieldColours(IOProcContext* ctx)
{
    if (!ctx->paletteImage && (ctx->colourTable = sharedFieldColours(ctx))) return;
    ULONG n = 1u << entryFieldBits(ctx);
    ctx->fieldColours = static_cast<ULONG*>(zv::allocLargeOrUnwind(ctx, sizeof(ULONG) * n));
    ctx->colourTable = ctx->fieldColours;
    if (ctx->paletteImage) {
        for (ULONG i = 0; i < n; ++i) ctx->fieldColours[i] = i;
        return;
    }
    FieldLayout l = fieldLayout(ctx);
    for (ULONG f = 0; f < n; ++f) ctx->fieldColours[f] = l.toRgb(f);
}

} // namespace

BYTE pic_expand_bits(ULONG value, ULONG bits)
{
    if (bits >= 8) return static_cast<BYTE>(value);
    return kExpand[bits][value & 0xFF];
}

ULONG pic_read_bits(IOProcContext* ctx, ULONG n)
{
    fillBits(ctx, n);
    PicBitReader& b = ctx->bits;
    ULONG v = static_cast<ULONG>(b.reg >> (64 - n));
    b.reg <<= n;
    b.avail -= n;
    return v;
}

bool pic_has_magic(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    if (bmmioFill(s) != 0) return false;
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
        if (length + 1 == capacity) {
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
    do {
        c = bmmioGetc(ctx->stream);
        if (c < 0) fail(ctx);
    } while (c != 0);
    if (bmmioGetc(ctx->stream) != 0) fail(ctx);
}

void pic_cache_init(IOProcContext* ctx)
{
    for (int i = 0; i < kPicCacheSlots; ++i) {
        ctx->cache[i].value = 0;
        ctx->cache[i].next = static_cast<BYTE>((i + 1) % kPicCacheSlots);
        ctx->cache[i].prev = static_cast<BYTE>((i + kPicCacheSlots - 1) % kPicCacheSlots);
    }
    ctx->cacheCurrent = 0;
}

void pic_read_header(IOProcContext* ctx)
{
    ctx->mode = pic_read_bits(ctx, 4);
    ctx->machineType = pic_read_bits(ctx, 4);
    ctx->depth = pic_read_bits(ctx, 16);
    ctx->width = pic_read_bits(ctx, 16);
    ctx->height = pic_read_bits(ctx, 16);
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
    if (ctx->paletteImage) readPalette(ctx);
    if (ctx->useCache) pic_cache_init(ctx);
    ctx->mapEntryBytes = entryFieldBits(ctx) <= 15 ? 2 : 4;
    checkPictureSize(ctx);
}

void pic_apply_mm_comment(IOProcContext* ctx)
{
    if (!ctx->comment || std::strncmp(ctx->comment, "/MM/", 4) != 0) return;
    uint64_t mh = 1, mv = 1;
    const char* c = ctx->comment + 4;
    while (*c && *c != ':') {
        if (!mmToken(ctx, c, mh, mv)) break;
        while (*c && *c != '/') ++c;
        if (!*c) break;
        ++c;
    }
    LONG h = scaledFactor(ctx, ctx->aspectH, mh);
    LONG v = scaledFactor(ctx, ctx->aspectV, mv);
    setAspect(ctx, h, v);
}

void pic_output_size(IOProcContext* ctx)
{
    uint64_t h = static_cast<uint64_t>(ctx->aspectH), v = static_cast<uint64_t>(ctx->aspectV);
    uint64_t outW = ctx->width, outH = ctx->height;
    if (h && v && h > v) outW = h * ctx->width / v;
    if (h && v && h < v) outH = v * ctx->height / h;
    ctx->bytesPerPixel = ctx->paletteImage ? 1 : 3;
    uint64_t rowBytes = ctx->bytesPerPixel * outW;
    uint64_t stride = ZarvelRowBytes(outW, 8 * ctx->bytesPerPixel);
    const uint64_t maxImage = 0x7FFFFFFF;
    if (stride > maxImage || outH > maxImage / stride) fail(ctx);
    ctx->outWidth = static_cast<ULONG>(outW);
    ctx->outHeight = static_cast<ULONG>(outH);
    ctx->stride = static_cast<ULONG>(stride);
    ctx->rowPadding = static_cast<ULONG>(stride - rowBytes);
}

void pic_set_image_header(IOProcContext* ctx)
{
    ZarvelImageHeader(&ctx->header, ctx->outWidth, ctx->outHeight, static_cast<USHORT>(8 * ctx->bytesPerPixel),
                      ctx->colors, ctx->stride * ctx->outHeight);
}

void pic_decode(IOProcContext* ctx)
{
    ULONG stride = zv::allocImageOrUnwind(ctx, ctx->outWidth, ctx->outHeight, 8 * ctx->bytesPerPixel, false);
    if (stride != ctx->stride || stride - ctx->rowPadding != ctx->bytesPerPixel * ctx->outWidth) fail(ctx);
    allocChangeMap(ctx);
    // Palette pictures never use the cache, and their indices always fit two bytes.
    const bool wide = ctx->mapEntryBytes == 4;
    if (ctx->paletteImage)
        decodeWith<uint16_t, true, false>(ctx);
    else if (ctx->useCache)
        wide ? decodeWith<ULONG, false, true>(ctx) : decodeWith<uint16_t, false, true>(ctx);
    else
        wide ? decodeWith<ULONG, false, false>(ctx) : decodeWith<uint16_t, false, false>(ctx);
}

namespace {
// The renderer writes every pixel but no padding byte: the padding is cleared
// here, the rest of the bitmap is not.
void clearRowPadding(IOProcContext* ctx, ULONG rowPadding)
{
    if (!rowPadding) return;
    BYTE* pad = ctx->image + (ctx->stride - rowPadding);
    for (ULONG j = 0; j < ctx->outHeight; ++j, pad += ctx->stride) std::memset(pad, 0, rowPadding);
}
} // namespace

namespace {
// For pictures stretched wider: a source row's worth of rendered pixels and
// the source column of every output pixel (i * v / h, counted exactly).
void allocWideRow(IOProcContext* ctx)
{
    const uint64_t h = static_cast<uint64_t>(ctx->aspectH), v = static_cast<uint64_t>(ctx->aspectV);
    if (!h || !v || h <= v) return;
    const size_t rowBytes = size_t{ctx->bytesPerPixel} * ctx->width + 1;
    const size_t columnsAt = (rowBytes + 3) / 4 * 4;
    BYTE* block = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, columnsAt + sizeof(ULONG) * ctx->outWidth));
    ctx->wideRow = block;
    block[rowBytes - 1] = 0; // the slack byte spreadRow copies along
    ctx->wideColumns = reinterpret_cast<ULONG*>(block + columnsAt);
    uint64_t column = 0, rest = 0;
    for (ULONG i = 0; i < ctx->outWidth; ++i) {
        ctx->wideColumns[i] = static_cast<ULONG>(column);
        rest += v;
        if (rest >= h) rest -= h, ++column;
    }
}

void freeWideRow(IOProcContext* ctx)
{
    zv::freeLarge(ctx->wideRow);
    ctx->wideColumns = nullptr;
}

// Bitmaps from this size on are written through a row buffer, past the caches.
constexpr uint64_t kStreamedBitmapBytes = uint64_t{16} << 20;

// A row's pixels and the byte of slack renderRow writes beyond them; only
// for bitmaps rendered a source row at a time, not for those stretched wider.
void allocRowBuffer(IOProcContext* ctx)
{
    const uint64_t h = static_cast<uint64_t>(ctx->aspectH), v = static_cast<uint64_t>(ctx->aspectV);
    if (h && v && h > v) return;
    if (uint64_t{ctx->stride} * ctx->outHeight < kStreamedBitmapBytes) return;
    ctx->rowBuffer = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, size_t{ctx->bytesPerPixel} * ctx->outWidth + 1));
}
} // namespace

void pic_create_mmimage(IOProcContext* ctx, ULONG rowPadding)
{
    clearRowPadding(ctx, rowPadding);
    allocWideRow(ctx);
    allocRowBuffer(ctx);
    if (ctx->mapEntryBytes == 2) {
        buildFieldColours(ctx);
        if (ctx->bytesPerPixel == 1)
            renderImage<uint16_t, 1>(ctx);
        else
            renderImage<uint16_t, 3>(ctx);
    } else {
        if (ctx->bytesPerPixel == 1)
            renderImage<ULONG, 1>(ctx);
        else
            renderImage<ULONG, 3>(ctx);
    }
    zv::freeLarge(ctx->changeMap);
    zv::freeLarge(ctx->fieldColours);
    ctx->colourTable = nullptr;
    freeWideRow(ctx);
    zv::freeLarge(ctx->rowBuffer);
}

void pic_release(IOProcContext* ctx)
{
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
    zv::freeLarge(ctx->changeMap);
    zv::freeLarge(ctx->fieldColours);
    ctx->colourTable = nullptr;
    freeWideRow(ctx);
    zv::freeLarge(ctx->rowBuffer);
    std::free(ctx->comment);
    ctx->comment = nullptr;
}

} // namespace zvpic
