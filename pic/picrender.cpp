// PIC decoder, rendering: the change map into the bottom-up 8- or 24-bit
// bitmap, with the pixel aspect; and the release of what decoding holds.
#include "piclib.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace zvpic {

namespace {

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
#ifdef __SSE2__
// Whole periods of 16 output pixels or fewer, one shuffle each: the period's
// pixels come from the next source bytes in the same pattern every time.
// Stores 16 bytes a period while 16 fit in the row; returns the pixels done.
[[gnu::target("ssse3")]] ULONG spreadPeriods(const BYTE* src, ULONG outWidth, BYTE* dst, const IOProcContext* ctx)
{
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->wideShuffle));
    ULONG i = 0;
    for (; i + 16 <= outWidth; i += ctx->widePeriod, src += ctx->wideAdvance) {
        const __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(from, shuffle));
    }
    return i;
}

bool hasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

template <int Bpp>
void spreadRow(const BYTE* src, const IOProcContext* ctx, ULONG outWidth, BYTE* dst)
{
    const ULONG* columns = ctx->wideColumns;
    if constexpr (Bpp == 1) {
        ULONG i = 0;
#ifdef __SSE2__
        if (ctx->widePeriod && hasSsse3()) i = spreadPeriods(src, outWidth, dst, ctx);
#endif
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
            spreadRow<Bpp>(ctx->wideRow, ctx, outW, rowAt(j));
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
    // Slack after the pixels: the byte spreadRow copies along, and the rest
    // of the 16 bytes a period's shuffle reads.
    constexpr size_t kSlack = 16;
    const size_t pixelBytes = size_t{ctx->bytesPerPixel} * ctx->width;
    const size_t columnsAt = (pixelBytes + kSlack + 3) / 4 * 4;
    BYTE* block = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, columnsAt + sizeof(ULONG) * ctx->outWidth));
    ctx->wideRow = block;
    std::memset(block + pixelBytes, 0, kSlack);
    ctx->wideColumns = reinterpret_cast<ULONG*>(block + columnsAt);
    uint64_t column = 0, rest = 0;
    for (ULONG i = 0; i < ctx->outWidth; ++i) {
        ctx->wideColumns[i] = static_cast<ULONG>(column);
        rest += v;
        if (rest >= h) rest -= h, ++column;
    }
    // Output column i + h / g shows source column i's plus v / g.
    const uint64_t g = std::gcd(h, v), period = h / g;
    ctx->widePeriod = ctx->bytesPerPixel == 1 && period <= 16 ? static_cast<ULONG>(period) : 0;
    ctx->wideAdvance = static_cast<ULONG>(v / g);
    std::memset(ctx->wideShuffle, 0, sizeof ctx->wideShuffle);
    for (ULONG k = 0; k < ctx->widePeriod && k < ctx->outWidth; ++k) ctx->wideShuffle[k] = static_cast<BYTE>(ctx->wideColumns[k]);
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
