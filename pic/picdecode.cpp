// PIC decoder, the picture data: the change points (a length, a colour
// raw or from the cache) and their chains down the rows, into the change map.
#include "piclib.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zvpic {

namespace {

// A length of at least 2^32 - 1 passes the end of every picture.
constexpr ULONG kLengthPastEverything = 31;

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

} // namespace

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

} // namespace zvpic
