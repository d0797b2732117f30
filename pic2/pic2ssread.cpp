// "P2SS" blocks, reading: the arithmetic decoder, one row at a time (the
// coding itself is described in pic2ss.cpp).
//
// The decoder is generic in the component width B (1..8) at compile time, so
// the per-pixel work has no indirect calls and constant shifts.
#include "pic2ss.h"

#include <cstring>

namespace zvpic2 {

namespace {

using namespace ss;
// The range and the code value are held 16 bits up (A = a << 16, V = v << 16,
// V in 64 bits as v may grow past 16 bits in damaged data), so that the
// share of a context needs no shift after the multiply and the
// renormalisation shift is the leading-zero count itself: each takes one
// step off the chain from one symbol to the next.
constexpr uint64_t kCodeMask = 0xFFFFFFFFull << 16; // v is 32 bits

// The share of a 0 for context x: P * (a >> 8) >> 8 as q << 16.
PIC2_HOT uint32_t shareOf(uint32_t range, int x, const ULONG* factors)
{
    return (factors[x] * (range >> 24)) & 0xFFFF0000u;
}

// The factor of each context for shareOf: buildTable's, 8 bits up.
void buildFactors(ULONG* factors, const ULONG* p)
{
    USHORT table[kContexts];
    buildTable(table, p);
    for (int x = 0; x < kContexts; ++x) factors[x] = ULONG(table[x]) << 8;
}

// The decoder's decision on the chain from one symbol to the next: with
// v >= q, v -= q and a -= q, else a = q. Two conditional moves on the flags
// of one compare; GCC compiles the portable form to masks (set, negate,
// and, or), which lengthens that chain by three or four cycles a symbol.
PIC2_HOT void decide(uint64_t& v, uint32_t& a, uint32_t q)
{
#if defined(__x86_64__)
    uint64_t wideQ = q, lowerV = v - wideQ;
    uint32_t upperA = a - q;
    asm("cmpq %[q], %[v]\n\t"
        "cmovaeq %[lowerV], %[v]\n\t"
        "cmovbl %k[q], %[upperA]"
        : [v] "+r"(v), [upperA] "+r"(upperA)
        : [q] "r"(wideQ), [lowerV] "r"(lowerV)
        : "cc");
    a = upperA;
#else
    uint64_t keep = uint64_t(v >= q) - 1; // all ones for a 0
    v -= q & ~keep;
    a = ((a - q) & ~uint32_t(keep)) | (q & uint32_t(keep));
#endif
}

template <int B>
struct SsDecoder {
    using C = Components<B>;
    IOProcContext* ctx;
    BitReader br;
    const ULONG* factors;
    uint32_t a; // range, 16 bits up
    uint64_t v; // code value, 16 bits up
    int hitContext;
    ULONG* cache;
    USHORT* heads;

    explicit SsDecoder(IOProcContext* c)
        : ctx(c), br(c), factors(static_cast<const ULONG*>(c->model)),
          a(static_cast<uint32_t>(c->runLength) << 16), v(uint64_t(static_cast<uint32_t>(c->longRun)) << 16),
          hitContext(c->hitContext), cache(c->cache), heads(c->cacheHead)
    {
    }
    void save()
    {
        br.save();
        ctx->runLength = static_cast<LONG>(a >> 16);
        ctx->longRun = static_cast<LONG>(static_cast<uint32_t>(v >> 16));
        ctx->hitContext = static_cast<BYTE>(hitContext);
    }

    // Branch-free: the decision itself is the data. A 1 takes the upper
    // part of the range (v and a less q), a 0 the lower (a = q).
    PIC2_HOT int symbol(int x)
    {
        uint32_t q = shareOf(a, x, factors);
        uint32_t bit = v >= q;
        decide(v, a, q);
        renormalise();
        return static_cast<int>(bit);
    }
    // A symbol whose outcome is branched on at once: the decision may as
    // well be that branch, which spares a 0 the conditional moves and, as
    // over flat areas, mostly the renormalisation.
    PIC2_HOT int branchedSymbol(int x)
    {
        uint32_t q = shareOf(a, x, factors);
        if (v >= q) {
            v -= q;
            a -= q;
            renormalise();
            return 1;
        }
        a = q;
        if (a < (kHalf << 16)) renormalise();
        return 0;
    }
    PIC2_HOT void renormalise()
    {
        int s = std::countl_zero(a);
        a <<= s;
        v = ((v << s) | (uint64_t(br.take(s)) << 16)) & kCodeMask;
    }
    PIC2_HOT int magnitude(int base)
    {
        // The first three 0s peeled off: branches of their own for the
        // predictor, as most magnitudes end there.
        if (symbol(base)) return 0;
        if (symbol(base + 1)) return 1 + symbol(base + 8);
        if (symbol(base + 2)) {
            int low = symbol(base + 8);
            return 3 + low + 2 * symbol(base + 9);
        }
        int k = 3;
        while (k < 8 && !symbol(base + k)) ++k;
        if (k == 8) return 255;
        int extra = 0;
        for (int j = 0; j < k; ++j) extra |= symbol(base + 8 + j) << j;
        return (1 << k) - 1 + extra;
    }
    PIC2_HOT void chain(LONG i, ULONG col, int kind, ULONG* nextRow, SHORT* nextMarks)
    {
        const int x = kChainBase + 6 * kind;
        int code = 0;
        while (code < 5 && !branchedSymbol(x + code)) ++code;
        if (code == 0) return;
        nextRow[i + kChainDx[code]] = col;
        nextMarks[i + kChainDx[code]] = static_cast<SHORT>(-code);
    }
    PIC2_HOT ULONG colour(ULONG above, ULONG left)
    {
        ULONG h = C::bucket(above);
        ULONG* bucket = cache + kBucket * h;
        USHORT& head = heads[h];
        if (!branchedSymbol(hitContext)) {
            hitContext = kHitAfterHit;
            ULONG n = static_cast<ULONG>(magnitude(kCacheIndexBase));
            ULONG e = head, pn = (e + n) & (kBucket - 1), ph = (e + n / 2) & (kBucket - 1);
            ULONG found = bucket[pn];
            bucket[pn] = bucket[ph];
            bucket[ph] = bucket[e];
            bucket[e] = found;
            return found;
        }
        hitContext = kHitAfterLiteral;
        // Middle, top, low: one place decodes all three, so that the
        // decoder is compiled once for them.
        static_assert(kTopBase == kMiddleBase + 16 && kLowBase == kTopBase + 16);
        int n[3];
        for (int c = 0; c < 3; ++c) n[c] = magnitude(kMiddleBase + 16 * c);
        int pg = (C::middle(above) + C::middle(left)) >> 1;
        int g = pic2_map_value(n[0], pg, C::m) & C::m;
        int pt = C::clamp(((C::top(above) + C::top(left)) >> 1) + g - pg);
        int t = pic2_map_value(n[1], pt, C::m);
        int pb = C::clamp(((C::low(above) + C::low(left)) >> 1) + g - pg);
        int l = pic2_map_value(n[2], pb, C::m);
        ULONG col = C::compose(t, g, l);
        head = static_cast<USHORT>((head - 1) & (kBucket - 1));
        bucket[head] = col;
        return col;
    }
};

template <int B>
PIC2_HOT LONG ssReadRow(IOProcContext* ctx, ULONG** row)
{
    const PIC2BlockHeader* blk = ctx->blockHeader;
    if (ctx->rowIndex > blk->height - 1) return -2;
    const LONG width = blk->width;
    const bool chains = ctx->rowIndex < blk->height - 1;
    ULONG* cur = ctx->curRow;
    ULONG* next = ctx->nextRow;
    const ULONG* prev = ctx->prevRow;
    const SHORT* marks = ctx->marks;
    SHORT* nextMarks = ctx->nextMarks;
    SHORT* counts = ctx->counts;
    SHORT* nextCounts = ctx->nextCounts;
    SHORT* afterCounts = ctx->afterCounts;
    ULONG col = ctx->rowIndex == 0 ? 0 : prev[width - 1];
    cur[-1] = col;
    std::memset(nextMarks, 0, sizeof(SHORT) * size_t(width));
    std::memset(afterCounts - 2, 0, sizeof(SHORT) * size_t(width + 6));
    SsDecoder<B> d(ctx);
    for (LONG i = 0; i < width; ++i) {
        if (marks[i] < 0) {
            col = cur[i];
            if (chains) d.chain(i, col, -marks[i], next, nextMarks);
        } else if (d.branchedSymbol(counts[i])) {
            ++counts[i + 1], ++counts[i + 2];
            ++nextCounts[i - 1], ++nextCounts[i], ++nextCounts[i + 1];
            ++afterCounts[i - 1], ++afterCounts[i], ++afterCounts[i + 1];
            col = d.colour(prev[i], cur[i - 1]);
            cur[i] = col;
            if (chains) d.chain(i, col, 0, next, nextMarks);
        } else {
            cur[i] = col;
        }
    }
    d.save();
    *row = cur;
    ++ctx->rowIndex;
    pic2_rotate(ctx);
    return ctx->rowIndex - 1;
}

template <int B>
LONG ssReadRowPortable(IOProcContext* ctx, ULONG** row)
{
    return ssReadRow<B>(ctx, row);
}

constexpr RowProc kReadRows[9] = {nullptr,
                                  ssReadRowPortable<1>,
                                  ssReadRowPortable<2>,
                                  ssReadRowPortable<3>,
                                  ssReadRowPortable<4>,
                                  ssReadRowPortable<5>,
                                  ssReadRowPortable<6>,
                                  ssReadRowPortable<7>,
                                  ssReadRowPortable<8>};

#if defined(__x86_64__) || defined(__i386__)
// Depth 24 again where the processor counts leading zeros in one step:
// every symbol's renormalisation needs that count; and again where it also
// shifts by a count in any register, as every symbol shifts by it.
[[gnu::target("lzcnt")]] LONG ssReadRowLzcnt(IOProcContext* ctx, ULONG** row) { return ssReadRow<8>(ctx, row); }
[[gnu::target("lzcnt,bmi2")]] LONG ssReadRowBmi2(IOProcContext* ctx, ULONG** row) { return ssReadRow<8>(ctx, row); }

RowProc readRowFor(int b)
{
    if (b == 8 && hasLzcnt()) return hasBmi2() ? ssReadRowBmi2 : ssReadRowLzcnt;
    return kReadRows[b];
}
#else
RowProc readRowFor(int b) { return kReadRows[b]; }
#endif

} // namespace

void pic2_setup_p2ss_read(IOProcContext* ctx)
{
    LONG depth = ctx->fileHeader->depth;
    if (depth % 3 != 0 || depth < 3 || depth > 24) pic2_fail(ctx);
    ctx->rowIndex = 0;
    ctx->rowProc = readRowFor(componentBits(depth));
    pic2_seek(ctx, ctx->blockStart + kBlockHeaderSize);
    BYTE raw[2 * kContexts];
    pic2_read_bytes(ctx, raw, sizeof raw);
    ULONG p[kContexts];
    for (int x = 0; x < kContexts; ++x) p[x] = (ULONG(raw[2 * x]) << 8) | raw[2 * x + 1];
    buildFactors(static_cast<ULONG*>(ctx->model), p);
    ctx->bitBuffer = 0;
    ctx->bitCount = 0;
    BitReader br(ctx);
    ctx->longRun = static_cast<LONG>(br.get(16));
    br.save();
    ctx->runLength = 0xFFFF;
    ctx->hitContext = kHitAfterLiteral;
}

} // namespace zvpic2
