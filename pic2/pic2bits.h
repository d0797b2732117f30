// Bit reader and bit writer of the P2SF and P2SS block data: most
// significant bit first, held in a 64-bit register while a row is coded and
// stored back into the instance between rows.
#ifndef ZARVEL_PIC2BITS_H
#define ZARVEL_PIC2BITS_H

#include "pic2lib.h"

namespace zvpic2 {

#define PIC2_HOT [[gnu::always_inline]] inline

// Unread bits of a reader, passed by value so that the reader's state can
// stay in registers around the out-of-line refill.
struct BitWindow {
    uint64_t acc; // unread bits from bit 63 down; the bits below them are 0
    int n;        // unread bits in acc
};

// Takes whole bytes from the stream until 57 or more bits are held, or the
// file ends.
[[gnu::noinline]] inline BitWindow pic2_fetch_bytes(BitWindow w, BmmioStream* s)
{
    while (w.n <= 56) {
        LONG c = bmmioGetc(s);
        if (c < 0) break;
        w.acc |= static_cast<uint64_t>(c) << (56 - w.n);
        w.n += 8;
    }
    return w;
}

// The same, eight bytes at a time while the stream's buffer holds them.
inline BitWindow pic2_fetch_bits(BitWindow w, BmmioStream* s)
{
    if (s->pushCount != 0 || s->count < 8) return pic2_fetch_bytes(w, s);
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | s->cursor[i];
    int take = (64 - w.n) / 8;
    int held = w.n + 8 * take;
    uint64_t fresh = word >> w.n;
    if (held < 64) fresh &= ~((uint64_t(1) << (64 - held)) - 1);
    w.acc |= fresh;
    w.n = held;
    s->cursor += take;
    s->count -= take;
    return w;
}
struct BitReader {
    BitWindow w;
    BmmioStream* s;
    IOProcContext* ctx;

    explicit BitReader(IOProcContext* c) : w{c->bitBuffer, c->bitCount}, s(c->stream), ctx(c) {}
    void save() const
    {
        ctx->bitBuffer = w.acc;
        ctx->bitCount = w.n;
    }

    // The end of the file is a failure only when fewer than k bits remain.
    PIC2_HOT void refill(int k)
    {
        w = pic2_fetch_bits(w, s);
        if (w.n < k) pic2_fail(ctx);
    }
    // The next k bits (1..32) as an unsigned number.
    PIC2_HOT uint32_t get(int k)
    {
        if (w.n < k) refill(k);
        uint32_t v = static_cast<uint32_t>(w.acc >> (64 - k));
        w.acc <<= k;
        w.n -= k;
        return v;
    }
    // The next k bits, 0..16, without a branch on k.
    PIC2_HOT uint32_t take(int k)
    {
        if (w.n < 16) refill(k);
        uint32_t v = static_cast<uint32_t>((w.acc >> (63 - k)) >> 1);
        w.acc <<= k;
        w.n -= k;
        return v;
    }
    PIC2_HOT uint32_t bit()
    {
        if (w.n < 1) refill(1);
        uint32_t v = static_cast<uint32_t>(w.acc >> 63);
        w.acc <<= 1;
        --w.n;
        return v;
    }
};

struct BitWriter {
    uint64_t acc; // collected bits at the bottom
    int n;        // collected bits not yet written, below 32 between calls
    BmmioStream* s;
    IOProcContext* ctx;

    explicit BitWriter(IOProcContext* c) : acc(c->bitBuffer), n(c->bitCount), s(c->stream), ctx(c) {}
    void save() const
    {
        ctx->bitBuffer = acc;
        ctx->bitCount = n;
    }

    PIC2_HOT void byte(uint32_t b)
    {
        if (bmmioPutc(static_cast<LONG>(b & 0xFF), s) < 0) pic2_fail(ctx);
    }
    // Four bytes, most significant first; straight into the stream's buffer
    // when it has room.
    PIC2_HOT void word(uint32_t w)
    {
        if (s->count < 4) {
            for (int shift = 24; shift >= 0; shift -= 8) byte(w >> shift);
            return;
        }
        BYTE* p = s->cursor;
        p[0] = BYTE(w >> 24), p[1] = BYTE(w >> 16), p[2] = BYTE(w >> 8), p[3] = BYTE(w);
        s->cursor += 4;
        s->count -= 4;
    }
    // Appends the k low bits of v (k = 0..32).
    PIC2_HOT void put(uint32_t v, int k)
    {
        acc = (acc << k) | (v & ((uint64_t(1) << k) - 1));
        n += k;
        if (n >= 32) {
            n -= 32;
            word(static_cast<uint32_t>(acc >> n));
        }
    }
    void repeat(uint32_t bitValue, LONG count)
    {
        uint32_t all = bitValue ? 0xFFFFFFFFu : 0;
        for (; count >= 32; count -= 32) put(all, 32);
        if (count > 0) put(all, static_cast<int>(count));
    }
    // The collected bits padded with 0 bits to a whole byte; one 0 byte when
    // they end on a byte boundary.
    void flush()
    {
        for (; n >= 8; n -= 8) byte(static_cast<uint32_t>(acc >> (n - 8)));
        byte(static_cast<uint32_t>(acc << (8 - n)));
        acc = 0;
        n = 0;
    }
};

} // namespace zvpic2

#endif
