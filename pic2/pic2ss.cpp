// "P2SS" blocks: a binary arithmetic code over 128 contexts. Per pixel a
// new-colour flag (context: new colours among the eight neighbours decoded
// before it); per new colour a hit in a 32-entry bucket chosen by the pixel
// above, or three components coded around predictions; per coloured pixel
// a chain code telling where its colour continues in the row below.
//
// This file writes them (24-bit pictures only, B = 8); pic2ssread.cpp reads
// them.
#include "pic2ss.h"
#include "pic2cache.h"

#include <cstring>

namespace zvpic2 {

namespace {

using namespace ss;

// Adds weight to *sum when the condition holds, without a branch on it.
PIC2_HOT void addIf(ULONG& sum, bool condition, ULONG weight)
{
    ULONG add = 0;
#if defined(__x86_64__)
    asm("testb %[c], %[c]\n\t"
        "cmovnel %[w], %[add]"
        : [add] "+r"(add)
        : [c] "q"(condition), [w] "r"(weight)
        : "cc");
#else
    add = condition ? weight : 0;
#endif
    sum += add;
}

// The coder's step for a known bit: a 1 takes the upper part of the range
// (v plus q, a less q), a 0 the lower (a = q). Conditional moves, as the
// bits are data and a branch on them is mispredicted about as often as not.
PIC2_HOT void advance(uint32_t& v, uint32_t& a, uint32_t q, bool bit)
{
#if defined(__x86_64__) || defined(__i386__)
    uint32_t upperV = v + q, upperA = a - q, newA = q;
    asm("testb %[bit], %[bit]\n\t"
        "cmovnel %[upperV], %[v]\n\t"
        "cmovnel %[upperA], %[newA]"
        : [v] "+r"(v), [newA] "+r"(newA)
        : [bit] "q"(bit), [upperV] "r"(upperV), [upperA] "r"(upperA)
        : "cc");
    a = newA;
#else
    uint32_t one = 0u - uint32_t(bit);
    v += q & one;
    a = ((a - q) & one) | (q & ~one);
#endif
}

// ---- writing ----

// Code bits pass through a held 0 and a count of 1s behind it, so that a
// carry can still turn them into 1 and 0s. Out of the coder's way: its
// address may escape into calls, the coder's registers must not.
struct CodeTail {
    BitWriter bw;
    LONG pendingOnes;
    bool heldZero;

    explicit CodeTail(IOProcContext* c) : bw(c), pendingOnes(c->pendingOnes), heldZero(c->heldZero != 0) {}
    void save(IOProcContext* ctx) const
    {
        bw.save();
        ctx->pendingOnes = pendingOnes;
        ctx->heldZero = heldZero;
    }

    // The s code bits in chunk (s <= 31), most significant first: a run of
    // 1s waits; a 0 releases what waited and is held itself. Usually one
    // write: the held 0, the waiting 1s and the chunk above its last 0.
    [[gnu::noinline]] void emit(uint32_t chunk, int s)
    {
        if (chunk == (uint32_t(1) << s) - 1) {
            pendingOnes += s;
            return;
        }
        int trailingOnes = std::countr_one(chunk);
        int above = s - trailingOnes - 1;
        if (heldZero && 1 + pendingOnes + above <= 32) {
            uint64_t ones = (uint64_t(1) << pendingOnes) - 1;
            bw.put(static_cast<uint32_t>((ones << above) | (chunk >> (trailingOnes + 1))),
                   1 + static_cast<int>(pendingOnes) + above);
        } else {
            if (heldZero) bw.put(0, 1);
            bw.repeat(1, pendingOnes);
            bw.put(chunk >> (trailingOnes + 1), above);
        }
        heldZero = true;
        pendingOnes = trailingOnes;
    }
    [[gnu::noinline]] void carry()
    {
        bw.put(1, 1);
        if (pendingOnes == 0) {
            heldZero = false;
            return;
        }
        bw.repeat(0, pendingOnes - 1);
        pendingOnes = 0;
        heldZero = true;
    }
    void finish(uint32_t v)
    {
        emit(v & 0xFFFF, 16);
        if (heldZero) bw.put(0, 1);
        bw.repeat(1, pendingOnes);
        pendingOnes = 0;
        heldZero = false;
        bw.flush();
    }
};

// The coder itself. The bits of each renormalisation first collect in
// fresh (newest at the bottom) and reach the tail 16 or more at a time, so
// that a symbol without renormalisation costs no branch; a carry into
// fresh stays there unless all of fresh is 1s.
template <bool Coding>
struct SsEncoder {
    using C = Components<8>;
    IOProcContext* ctx;
    CodeTail* tail;
    const USHORT* table;
    ULONG* totals;
    ULONG* zeros;
    uint32_t a; // range
    uint32_t v; // low end of the code interval, 16 bits
    uint32_t fresh = 0;
    int freshCount = 0;
    int hitContext;

    SsEncoder(IOProcContext* c, CodeTail* t)
        : ctx(c), tail(t), table(static_cast<const USHORT*>(c->model)), totals(static_cast<ULONG*>(c->model)),
          zeros(static_cast<ULONG*>(c->model) + kZerosAt), a(static_cast<uint32_t>(c->runLength)),
          v(static_cast<uint32_t>(c->chainCount)), hitContext(c->hitContext)
    {
    }
    void passFresh()
    {
        tail->emit(fresh, freshCount);
        fresh = 0;
        freshCount = 0;
    }
    void save()
    {
        if (freshCount) passFresh();
        tail->save(ctx);
        ctx->runLength = static_cast<LONG>(a);
        ctx->chainCount = static_cast<LONG>(v);
        ctx->hitContext = static_cast<BYTE>(hitContext);
    }
    PIC2_HOT void carry()
    {
        if (((fresh + 1) >> freshCount) == 0) {
            ++fresh;
            return;
        }
        fresh = 0; // all 1s: they turn to 0s and the carry moves on
        tail->carry();
    }
    PIC2_HOT void symbol(int bit, int x, ULONG weight = 1)
    {
        if constexpr (!Coding) {
            totals[x] += weight;
            addIf(zeros[x], bit == 0, weight);
        } else {
            uint32_t q = probabilityOf(a, x, table);
            advance(v, a, q, bit != 0);
            if (v > 0xFFFF) [[unlikely]] {
                carry();
                v &= 0xFFFF;
            }
            renormalise();
        }
    }
    // The pixels like their left neighbours from i on, a 0 each in its
    // context; the end of the run is returned. Over flat areas the runs are
    // long, so the range, or in the statistics pass the count of 0s in one
    // context, stays in a register; and a 0 is the likely symbol, so that
    // the range seldom needs renormalising and the branch is rarely
    // mispredicted.
    PIC2_HOT LONG zeroRun(LONG i, LONG width, const SHORT* marks, const SHORT* counts)
    {
        if constexpr (!Coding) {
            int context = counts[i];
            ULONG length = 0;
            for (; i < width && marks[i] == 0; ++i) {
                if (counts[i] != context) {
                    countZeros(context, length);
                    context = counts[i];
                    length = 0;
                }
                ++length;
            }
            countZeros(context, length);
        } else {
            uint32_t range = a;
            for (; i < width && marks[i] == 0; ++i) {
                range = probabilityOf(range, counts[i], table);
                if (range < kHalf) {
                    a = range;
                    renormalise();
                    range = a;
                }
            }
            a = range;
        }
        return i;
    }
    void countZeros(int x, ULONG n)
    {
        totals[x] += n;
        zeros[x] += n;
    }
    // A symbol that mostly repeats, as chain codes do: branches on the bit
    // are then rarely mispredicted and shorter than the conditional moves.
    PIC2_HOT void predictableSymbol(int bit, int x, ULONG weight = 1)
    {
        if constexpr (!Coding) {
            symbol(bit, x, weight);
        } else {
            uint32_t q = probabilityOf(a, x, table);
            if (bit) {
                v += q;
                if (v > 0xFFFF) [[unlikely]] {
                    carry();
                    v &= 0xFFFF;
                }
                a -= q;
            } else {
                a = q;
            }
            if (a < kHalf) renormalise();
        }
    }
    PIC2_HOT void renormalise()
    {
        int s = shiftOf(a);
        fresh = (fresh << s) | (v >> (16 - s));
        freshCount += s;
        v = (v << s) & 0xFFFF;
        a <<= s;
        if (freshCount >= 16) [[unlikely]] passFresh();
    }
    void finish()
    {
        if (freshCount) passFresh();
        tail->finish(v);
        v = 0;
    }
    // Bases 17, 32, 48, 64: histograms 0..3.
    static ULONG* histogram(ULONG* statistics, int base) { return statistics + kHistogramsAt + 256 * ((base >> 4) - 1); }
    // k = bit width of n + 1, less one: k 0s and a 1 in contexts base..,
    // then the k low bits of n + 1 in contexts base + 8..; 255 and more
    // are eight 0s. One loop with one symbol in it: the coding symbol is
    // large, and every copy of it made the file slow to compile.
    PIC2_HOT void magnitudeSymbols(int n, int base, ULONG weight = 1)
    {
        n = std::clamp(n, 0, 255);
        const int k = std::bit_width(static_cast<unsigned>(n) + 1) - 1;
        const int unary = k < 8 ? k + 1 : 8;
        const int extraBits = k < 8 ? k : 0;
        const int extra = n - ((1 << k) - 1);
        for (int j = 0; j < unary + extraBits; ++j) {
            const bool inUnary = j < unary;
            const int bit = inUnary ? j == k : (extra >> (j - unary)) & 1;
            symbol(bit, inUnary ? base + j : base + 8 + (j - unary), weight);
        }
    }
    // The statistics pass only counts the value; its symbols are counted
    // once per value at the end of the pass.
    PIC2_HOT void magnitude(int n, int base)
    {
        if constexpr (!Coding)
            ++histogram(totals, base)[std::clamp(n, 0, 255)];
        else
            magnitudeSymbols(n, base);
    }
    // The symbols of the counted magnitudes and chain codes, into the
    // statistics at the end of the pass.
    void expandCounts()
    {
        for (int base : {kCacheIndexBase, kMiddleBase, kTopBase, kLowBase}) {
            const ULONG* counts = histogram(totals, base);
            for (int n = 0; n < 256; ++n)
                if (counts[n]) magnitudeSymbols(n, base, counts[n]);
        }
        for (int kind = 0; kind < 6; ++kind)
            for (int code = 0; code < 6; ++code)
                if (ULONG n = totals[kChainCountsAt + 6 * kind + code]) chainSymbols(code, kind, n);
    }
    PIC2_HOT void chainSymbols(int code, int kind, ULONG weight = 1)
    {
        const int x = kChainBase + 6 * kind;
        const int symbols = code < 5 ? code + 1 : 5;
        for (int j = 0; j < symbols; ++j) predictableSymbol(j == code, x + j, weight);
    }
    PIC2_HOT void chain(int code, int kind)
    {
        if constexpr (!Coding)
            ++totals[kChainCountsAt + 6 * kind + code];
        else
            chainSymbols(code, kind);
    }
    // A new colour: its place in the bucket's most-recent-first list, or
    // its components around the predictions.
    PIC2_HOT void colour(ULONG col, ULONG above, ULONG left)
    {
        ULONG* bucket = ctx->cache + kBucket * C::bucket(above);
        uint64_t found = pic2_match_mask(bucket, kBucket, col) & 0x7FFFFFFF;
        if (found) {
            int j = std::countr_zero(found);
            bucket[j] = bucket[j / 2];
            bucket[j / 2] = bucket[0];
            bucket[0] = col;
            symbol(0, hitContext);
            hitContext = kHitAfterHit;
            magnitude(j, kCacheIndexBase);
            return;
        }
        std::memmove(bucket + 1, bucket, sizeof(ULONG) * (kBucket - 2));
        bucket[0] = col;
        symbol(1, hitContext);
        hitContext = kHitAfterLiteral;
        int g = C::middle(col);
        int pg = (C::middle(above) + C::middle(left)) >> 1;
        magnitude(pic2_index_of(g, pg, C::m), kMiddleBase);
        int pt = C::clamp(((C::top(above) + C::top(left)) >> 1) + g - pg);
        magnitude(pic2_index_of(C::top(col), pt, C::m), kTopBase);
        int pb = C::clamp(((C::low(above) + C::low(left)) >> 1) + g - pg);
        magnitude(pic2_index_of(C::low(col), pb, C::m), kLowBase);
    }
};

// Where the colour of pixel i continues in the row below (0: nowhere);
// the target is claimed with the negative code, its chain kind.
PIC2_HOT int chooseChain(IOProcContext* ctx, LONG i, ULONG col)
{
    const ULONG* next = ctx->nextRow;
    const ULONG* cur = ctx->curRow;
    const SHORT* marks = ctx->marks;
    SHORT* nm = ctx->nextMarks;
    int code = 0;
    if (nm[i] == 1 && next[i] == col) {
        code = 1;
    } else if (nm[i - 1] == 1 && next[i - 1] == col) {
        code = 2;
    } else if (nm[i + 1] == 1 && next[i + 1] == col) {
        code = 3;
    } else if (nm[i - 2] == 1 && next[i - 2] == col) {
        code = 4;
    } else if (nm[i + 2] == 1 && next[i + 2] == col) {
        bool blocked = false;
        for (LONG j = i + 1; j <= i + 3; ++j) blocked |= marks[j] != 0 && cur[j] == col;
        if (!blocked) code = 5;
    }
    if (code) nm[i + kChainDx[code]] = static_cast<SHORT>(-code);
    return code;
}

template <bool Coding>
PIC2_HOT void ssEncodeRow(IOProcContext* ctx)
{
    const LONG width = ctx->blockHeader->width;
    const bool chains = ctx->rowIndex - 1 < ctx->blockHeader->height - 1;
    ULONG* cur = ctx->curRow;
    const ULONG* prev = ctx->prevRow;
    ctx->nextRow[-1] = cur[width - 1];
    pic2_compute_next_marks(ctx, width);
    const SHORT* marks = ctx->marks;
    SHORT* counts = ctx->counts;
    SHORT* nextCounts = ctx->nextCounts;
    SHORT* afterCounts = ctx->afterCounts;
    CodeTail tail(ctx);
    SsEncoder<Coding> e(ctx, &tail);
    for (LONG i = 0; i < width;) {
        if (marks[i] == 0) {
            i = e.zeroRun(i, width, marks, counts);
            continue;
        }
        ULONG col = cur[i];
        if (marks[i] == 1) {
            ++counts[i + 1], ++counts[i + 2];
            ++nextCounts[i - 1], ++nextCounts[i], ++nextCounts[i + 1];
            ++afterCounts[i - 1], ++afterCounts[i], ++afterCounts[i + 1];
            e.symbol(1, counts[i]);
            e.colour(col, prev[i], cur[i - 1]);
            if (chains) e.chain(chooseChain(ctx, i, col), 0);
        } else if (chains) {
            e.chain(chooseChain(ctx, i, col), -marks[i]);
        }
        ++i;
    }
    e.save();
}

// One row of the pass under way: each pass's row loop is a function of its
// own for each processor variant, so that it is compiled once (inlined at
// every call of the per-row driver, the loops made this file take over a
// minute to compile instrumented, with no gain in speed).
struct EncodeRowProcs {
    void (*model)(IOProcContext* ctx);
    void (*code)(IOProcContext* ctx);
};

[[gnu::noinline]] void ssModelRowPortable(IOProcContext* ctx) { ssEncodeRow<false>(ctx); }
[[gnu::noinline]] void ssCodeRowPortable(IOProcContext* ctx) { ssEncodeRow<true>(ctx); }
constexpr EncodeRowProcs kEncodeRowsPortable = {ssModelRowPortable, ssCodeRowPortable};

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("lzcnt"), gnu::noinline]] void ssModelRowLzcnt(IOProcContext* ctx) { ssEncodeRow<false>(ctx); }
[[gnu::target("lzcnt"), gnu::noinline]] void ssCodeRowLzcnt(IOProcContext* ctx) { ssEncodeRow<true>(ctx); }
constexpr EncodeRowProcs kEncodeRowsLzcnt = {ssModelRowLzcnt, ssCodeRowLzcnt};
// The coding pass shifts by the renormalisation count at every symbol.
[[gnu::target("lzcnt,bmi2"), gnu::noinline]] void ssCodeRowBmi2(IOProcContext* ctx) { ssEncodeRow<true>(ctx); }
constexpr EncodeRowProcs kEncodeRowsBmi2 = {ssModelRowLzcnt, ssCodeRowBmi2};
#endif

void ssEncodeRow(IOProcContext* ctx, const EncodeRowProcs& rows)
{
    if (ctx->longRun)
        rows.code(ctx);
    else
        rows.model(ctx);
}

// P[x]: the share of zeros seen in context x, scaled to 65536.
void probabilities(const ULONG* totals, const ULONG* zeros, ULONG* p)
{
    for (int x = 0; x < kContexts; ++x) {
        uint64_t z = zeros[x], t = totals[x];
        while (z > 0x7FFF) z >>= 1, t >>= 1;
        p[x] = z == t ? 0xFFFF : static_cast<ULONG>(z * 65536 / t);
    }
}

void ssStartPass(IOProcContext* ctx)
{
    const LONG width = ctx->blockHeader->width;
    if (ctx->longRun) {
        CodeTail tail(ctx);
        SsEncoder<false>(ctx, &tail).expandCounts();
        ULONG p[kContexts];
        probabilities(static_cast<ULONG*>(ctx->model), static_cast<ULONG*>(ctx->model) + kZerosAt, p);
        buildTable(static_cast<USHORT*>(ctx->model), p);
        BYTE raw[2 * kContexts];
        for (int x = 0; x < kContexts; ++x) raw[2 * x] = BYTE(p[x] >> 8), raw[2 * x + 1] = BYTE(p[x]);
        pic2_write_bytes(ctx, raw, sizeof raw);
        std::memset(ctx->curRow, 0, sizeof(ULONG) * size_t(width));
    } else {
        std::memset(ctx->model, 0, kStatisticsWords * sizeof(ULONG));
    }
    std::memset(ctx->cache, 0, 16384 * sizeof(ULONG));
    std::memset(ctx->cacheHead, 0, 512 * sizeof(USHORT));
    std::memset(ctx->nextCounts - 4, 0, sizeof(SHORT) * size_t(width + 8));
    std::memset(ctx->afterCounts - 2, 0, sizeof(SHORT) * size_t(width + 6));
    ctx->nextRow[-1] = 0;
    pic2_compute_next_marks(ctx, width);
    ctx->runLength = 0xFFFF;
    ctx->hitContext = kHitAfterLiteral;
}

void ssFinish(IOProcContext* ctx)
{
    CodeTail tail(ctx);
    SsEncoder<true> e(ctx, &tail);
    e.finish();
    e.save();
}

// Every row passes twice: a statistics pass, then the coding pass.
LONG ssWriteRow(IOProcContext* ctx, ULONG** row, const EncodeRowProcs& rows)
{
    const LONG width = ctx->blockHeader->width;
    const LONG height = ctx->blockHeader->height;
    std::memset(ctx->afterCounts - 2, 0, sizeof(SHORT) * size_t(width + 6));
    if (ctx->rowIndex == 0)
        ssStartPass(ctx);
    else
        ssEncodeRow(ctx, rows);
    if (ctx->rowIndex == height - 1) {
        ++ctx->rowIndex;
        pic2_rotate(ctx);
        ssEncodeRow(ctx, rows);
    }
    *row = ctx->prevRow;
    ++ctx->rowIndex;
    pic2_rotate(ctx);
    if (ctx->rowIndex - 1 < height - 1) return ctx->rowIndex;
    if (!ctx->longRun) {
        ctx->longRun = 1;
        ctx->rowIndex = 0;
        return 0;
    }
    ssFinish(ctx);
    return -2;
}

LONG ssWriteRowPortable(IOProcContext* ctx, ULONG** row) { return ssWriteRow(ctx, row, kEncodeRowsPortable); }

#if defined(__x86_64__) || defined(__i386__)
LONG ssWriteRowLzcnt(IOProcContext* ctx, ULONG** row) { return ssWriteRow(ctx, row, kEncodeRowsLzcnt); }
LONG ssWriteRowBmi2(IOProcContext* ctx, ULONG** row) { return ssWriteRow(ctx, row, kEncodeRowsBmi2); }

RowProc writeRow()
{
    if (!hasLzcnt()) return ssWriteRowPortable;
    return hasBmi2() ? ssWriteRowBmi2 : ssWriteRowLzcnt;
}
#else
RowProc writeRow() { return ssWriteRowPortable; }
#endif

} // namespace

void pic2_setup_p2ss_write(IOProcContext* ctx, ULONG** row)
{
    if (ctx->fileHeader->depth != 24) pic2_fail(ctx);
    ctx->rowIndex = 0;
    ctx->rowProc = writeRow();
    *row = ctx->nextRow;
    pic2_seek(ctx, ctx->nextBlock + kBlockHeaderSize);
    ctx->bitBuffer = 0;
    ctx->bitCount = 0;
    ctx->heldZero = 0;
    ctx->pendingOnes = 0;
    ctx->longRun = 0;
    ctx->chainCount = 0;
}

} // namespace zvpic2
