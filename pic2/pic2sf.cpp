// "P2SF" blocks: run lengths of plain pixels, colours through a 256-bucket
// cache keyed by the previous colour, and chain codes that carry a colour
// into the row below.
#include "pic2bits.h"
#include "pic2cache.h"

#include <bit>
#include <cstring>

namespace zvpic2 {

namespace {

// With 256 keys this fills the 16384-entry cache exactly. It must stay a power of two that fits
// the 6-bit index, because slots wrap with kBucket - 1.
constexpr int kBucket = 64;
constexpr int kMaxRunClass = 30; // 2^31 - 2 is the largest run length a LONG holds

// Swapped order for component width B: the two upper components trade places.
template <int B>
inline ULONG swapped(ULONG v)
{
    constexpr ULONG m = (ULONG(1) << B) - 1;
    // The swap is its own inverse, so reader and writer share it: with B = 8, 0x123456 becomes
    // 0x341256 and back. Bits above the three components pass through.
    return (v & ~((ULONG(1) << (3 * B)) - 1)) | (((v >> B) & m) << (2 * B)) | (((v >> (2 * B)) & m) << B) | (v & m);
}

// Bucket of the colour cache: the top 8 bits of the swapped value.
template <int B>
inline ULONG cacheKey(ULONG colour)
{
    constexpr int depth = 3 * B;
    ULONG s = swapped<B>(colour);
    // After the swap the middle component is on top, so at depth 24 it alone is the key: 0x123456
    // gives 0x34. Depths 3 and 6 have fewer than 8 bits and are shifted up instead.
    if constexpr (depth >= 8)
        return (s >> (depth - 8)) & 0xFF;
    else
        return (s << (8 - depth)) & 0xFF;
}

// Chain codes by choice: none, column i, i - 1, i + 1, i - 2, i + 2.
constexpr int kChainDx[6] = {0, 0, -1, 1, -2, 2};
// A prefix code: 0, 11, or 10 and two more bits. The reader's tables in chain() spell out the same
// codes and must change together with this one.
constexpr struct {
    uint32_t bits;
    int length;
} kChainCodes[6] = {{0x0, 1}, {0x3, 2}, {0xB, 4}, {0x9, 4}, {0xA, 4}, {0x8, 4}};

// ---- reading ----

template <int B>
struct SfDecoder {
    IOProcContext* ctx;
    BitReader br;
    ULONG* cache;
    USHORT* heads;

    explicit SfDecoder(IOProcContext* c) : ctx(c), br(c), cache(c->cache), heads(c->cacheHead) {}

    // A run n is stored as k 1s, a 0 and k more bits, with k the bit width of n + 1, less one. The
    // bits 11010 give k = 2 and then 2, so the run is 3 + 2 = 5.
    PIC2_HOT LONG runLength()
    {
        if (!br.bit()) return 0; // the usual run between two colours
        return runLengthBitwise();
    }
    // The rest of a run length after its first 1 bit.
    LONG runLengthBitwise()
    {
        int k = 1;
        while (br.bit())
            if (++k > kMaxRunClass) pic2_fail(ctx);
        return (LONG(1) << k) - 1 + static_cast<LONG>(br.get(k));
    }
    // A new run; 1023 opens a long run, longer runs are stored one higher.
    PIC2_HOT void newRun(LONG& run, LONG& longRun)
    {
        // A stored 1022 is a run of 1022, a stored 1023 starts a long run, and a stored 1024 is a
        // run of 1023.
        run = runLength();
        if (run == kLongRun)
            longRun = kLongRun;
        else if (run > kLongRun)
            --run;
    }
    PIC2_HOT ULONG colour(ULONG previous)
    {
        ULONG key = cacheKey<B>(previous);
        ULONG* bucket = cache + kBucket * key;
        // A hit stores the distance from the head, wrapping at the end: head 62 and distance 3
        // give slot 1. Hits leave the order alone; a miss moves the head down one slot, so
        // distance 0 is the latest colour added.
        if (br.bit()) return bucket[(heads[key] + br.get(6)) & (kBucket - 1)];
        heads[key] = static_cast<USHORT>((heads[key] - 1) & (kBucket - 1));
        ULONG c = swapped<B>(br.get(3 * B));
        bucket[heads[key]] = c;
        return c;
    }
    // 0: none; 11: column i; 1000..1011: i + 2, i + 1, i - 2, i - 1. The
    // top four bits pick the code while four are held.
    PIC2_HOT void chain(LONG i, ULONG col, ULONG* nextRow, SHORT* nextMarks)
    {
        static constexpr signed char kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 2, 2, 2, 2};
        static constexpr signed char kDx[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, -2, -1, 0, 0, 0, 0};
        if (br.w.n >= 4) {
            unsigned top = static_cast<unsigned>(br.w.acc >> 60);
            br.w.acc <<= kLength[top];
            br.w.n -= kLength[top];
            if (top < 8) return;
            // The target can lie two columns outside the row at either end, so both buffers need
            // that margin.
            nextRow[i + kDx[top]] = col;
            nextMarks[i + kDx[top]] = -1;
            return;
        }
        if (!br.bit()) return;
        static constexpr int kAfterTen[4] = {2, 1, -2, -1}; // 1000, 1001, 1010, 1011
        int dx = br.bit() ? 0 : kAfterTen[br.get(2)];
        nextRow[i + dx] = col;
        nextMarks[i + dx] = -1;
    }
};

template <int B>
LONG sfReadRow(IOProcContext* ctx, ULONG** row)
{
    const PIC2BlockHeader* blk = ctx->blockHeader;
    if (ctx->rowIndex > blk->height - 1) return -2;
    const LONG width = blk->width;
    SfDecoder<B> d(ctx);
    LONG run = ctx->runLength, longRun = ctx->longRun;
    ULONG col = 0;
    if (ctx->rowIndex == 0) {
        // The first run precedes all pixels; later ones follow a new colour or the end of a long
        // run. Both counters live in the context because runs continue across row ends.
        longRun = 0;
        d.newRun(run, longRun);
    } else {
        // The row starts with the last colour of the row before, which the writer mirrors through
        // nextRow[-1].
        col = ctx->prevRow[width - 1];
    }
    ULONG* cur = ctx->curRow;
    ULONG* next = ctx->nextRow;
    const SHORT* marks = ctx->marks;
    SHORT* nextMarks = ctx->nextMarks;
    std::memset(nextMarks, 0, sizeof(SHORT) * size_t(width));
    for (LONG i = 0; i < width; ++i) {
        bool chained = marks[i] < 0;
        if (chained) {
            col = cur[i];
            d.chain(i, col, next, nextMarks);
            // A long run counts chained pixels, not plain ones: the next run length comes after
            // the 1023rd chain code.
            if (longRun > 0 && --longRun == 0) d.newRun(run, longRun);
        } else if (longRun > 0 || --run >= 0) {
            cur[i] = col;
        } else {
            col = d.colour(col);
            cur[i] = col;
            d.chain(i, col, next, nextMarks);
            d.newRun(run, longRun);
        }
    }
    d.br.save();
    ctx->runLength = run;
    ctx->longRun = longRun;
    *row = cur;
    ++ctx->rowIndex;
    pic2_rotate(ctx);
    return ctx->rowIndex - 1;
}

// ---- writing ----

// The writer's depth is 24.
struct SfEncoder {
    IOProcContext* ctx;
    BitWriter bw;
    BYTE* codes; // buffered chain codes

    explicit SfEncoder(IOProcContext* c) : ctx(c), bw(c), codes(static_cast<BYTE*>(c->model)) {}

    PIC2_HOT void runLength(LONG run)
    {
        if (run == 0) {
            bw.put(0, 1);
            return;
        }
        // For run 5, run + 1 is 6 and k is 2: the first put writes 110, the second 6 - 4 = 2 as
        // 10.
        int k = std::bit_width(static_cast<uint32_t>(run) + 1) - 1;
        bw.put((uint32_t(1) << (k + 1)) - 2, k + 1);
        bw.put(static_cast<uint32_t>(run) + 1 - (uint32_t(1) << k), k);
    }
    PIC2_HOT void storedRun(LONG run) { runLength(run >= kLongRun ? run + 1 : run); }
    void bufferedCodes()
    {
        for (LONG j = 0; j < ctx->chainCount; ++j) bw.put(kChainCodes[codes[j]].bits, kChainCodes[codes[j]].length);
        ctx->chainCount = 0;
    }
    PIC2_HOT void colour(ULONG col, ULONG left)
    {
        ULONG key = cacheKey<8>(left);
        ULONG* bucket = ctx->cache + kBucket * key;
        USHORT& head = ctx->cacheHead[key];
        uint64_t found = pic2_match_mask(bucket, kBucket, col);
        if (found) {
            // Rotating by the head makes the lowest set bit the distance the reader adds back to
            // its own head. 0x40 is the hit flag above the six index bits.
            bw.put(0x40 | static_cast<uint32_t>(std::countr_zero(std::rotr(found, head))), 7);
            return;
        }
        head = static_cast<USHORT>((head - 1) & (kBucket - 1));
        bucket[head] = col;
        // The 25th bit is the 0 flag of a miss, ahead of the 24 colour bits.
        bw.put(swapped<8>(col), 25);
    }
};

// Where the colour of pixel i continues in the row below; claims the target.
// Every candidate is tested without a branch; the first that holds wins.
PIC2_HOT int chooseChain(IOProcContext* ctx, LONG i, ULONG col)
{
    const ULONG* next = ctx->nextRow;
    SHORT* nm = ctx->nextMarks;
    // Only a mark of 1 is open: 0 repeats its left neighbour and needs no code, and -1 is already
    // claimed. Marks beyond the row ends are tested too and must not be 1, or a chain would leave
    // the row.
    auto open = [&](LONG j) { return static_cast<unsigned>((nm[j] == 1) & (next[j] == col)); };
    // If pixel i + 2 is itself coloured with this colour, the target below it is left for that
    // pixel's own chain.
    unsigned blocked = (ctx->marks[i + 2] != 0) & (ctx->curRow[i + 2] == col);
    unsigned candidates = open(i) | open(i - 1) << 1 | open(i + 1) << 2 | open(i - 2) << 3 | (open(i + 2) & ~blocked) << 4;
    if (!candidates) return 0;
    int choice = std::countr_zero(candidates) + 1;
    nm[i + kChainDx[choice]] = -1;
    return choice;
}

// Encodes curRow, which is row rowIndex - 1, with nextRow as look-ahead. Chained pixels are coded
// before the length of the current run is known, so their codes wait in the buffer until the run
// has been written, the order in which the reader needs them.
void sfEncodeRow(IOProcContext* ctx)
{
    const LONG width = ctx->blockHeader->width;
    const bool last = ctx->rowIndex - 1 == ctx->blockHeader->height - 1;
    ULONG* cur = ctx->curRow;
    // Column 0 of the next row is compared with the end of this one. After the rotation the same
    // entry serves as cur[i - 1] for the cache key.
    ctx->nextRow[-1] = cur[width - 1];
    pic2_compute_next_marks(ctx, width);
    SfEncoder e(ctx);
    const SHORT* marks = ctx->marks;
    for (LONG i = 0; i < width; ++i) {
        ULONG col = cur[i];
        if (marks[i] == 1) {
            e.storedRun(ctx->runLength);
            e.bufferedCodes();
            ctx->runLength = 0;
            e.colour(col, cur[i - 1]);
            // The last row has nothing below it but still writes a 0 for each coloured pixel,
            // since the reader expects a chain code there.
            int choice = last ? 0 : chooseChain(ctx, i, col);
            e.bw.put(kChainCodes[choice].bits, kChainCodes[choice].length);
        } else if (marks[i] == 0) {
            ++ctx->runLength;
        } else {
            e.codes[ctx->chainCount++] = static_cast<BYTE>(last ? 0 : chooseChain(ctx, i, col));
            if (ctx->chainCount == kLongRun) {
                // Written without the storedRun shift, so the reader sees the escape. The plain
                // pixels counted so far are dropped: the reader fills them from the current colour
                // until 1023 chain codes have passed.
                e.runLength(kLongRun);
                e.bufferedCodes();
                ctx->runLength = 0;
            }
        }
    }
    e.bw.save();
}

// The reader fetches a run after the last colour even when no other colour follows, so the open
// run and its waiting chain codes must be written before the flush.
void sfFinish(IOProcContext* ctx)
{
    SfEncoder e(ctx);
    e.storedRun(ctx->runLength);
    e.bufferedCodes();
    e.bw.flush();
    e.bw.save();
}

// Encoding lags one row behind the caller. With height 3, the first call only computes marks, the
// second encodes row 0, and the third encodes rows 1 and 2 and finishes.
LONG sfWriteRow(IOProcContext* ctx, ULONG** row)
{
    const LONG height = ctx->blockHeader->height;
    if (ctx->rowIndex == 0) {
        ctx->nextRow[-1] = 0;
        pic2_compute_next_marks(ctx, ctx->blockHeader->width);
        ctx->chainCount = 0;
        ctx->runLength = 0;
    } else {
        sfEncodeRow(ctx);
    }
    if (ctx->rowIndex == height - 1) {
        ++ctx->rowIndex;
        pic2_rotate(ctx);
        sfEncodeRow(ctx);
    }
    *row = ctx->prevRow;
    // prevRow is handed out just before the rotation that makes it nextRow, where the following
    // call looks for the filled row.
    ++ctx->rowIndex;
    pic2_rotate(ctx);
    if (ctx->rowIndex - 1 < height - 1) return ctx->rowIndex;
    sfFinish(ctx);
    return -2;
}

constexpr RowProc kReadRows[9] = {nullptr,       sfReadRow<1>, sfReadRow<2>, sfReadRow<3>, sfReadRow<4>,
                                  sfReadRow<5>, sfReadRow<6>, sfReadRow<7>, sfReadRow<8>};

} // namespace

void pic2_setup_p2sf_read(IOProcContext* ctx)
{
    LONG depth = ctx->fileHeader->depth;
    // This keeps the component width in 1..8, so the null entry of kReadRows is never chosen.
    if (depth % 3 != 0 || depth < 3 || depth > 24) pic2_fail(ctx);
    ctx->rowIndex = 0;
    ctx->rowProc = kReadRows[componentBits(depth)];
    ctx->runLength = 0;
    ctx->longRun = 0;
    pic2_seek(ctx, ctx->blockStart + kBlockHeaderSize);
    ctx->bitBuffer = 0;
    ctx->bitCount = 0;
}

void pic2_setup_p2sf_write(IOProcContext* ctx, ULONG** row)
{
    if (ctx->fileHeader->depth != 24) pic2_fail(ctx);
    ctx->rowIndex = 0;
    ctx->rowProc = sfWriteRow;
    *row = ctx->nextRow;
    // Leaves room for the block header, which is written when the block is finished.
    pic2_seek(ctx, ctx->nextBlock + kBlockHeaderSize);
    ctx->bitBuffer = 0;
    ctx->bitCount = 0;
}

} // namespace zvpic2
