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
[[gnu::noinline]] inline BitWindow pic2_fetch_bits(BitWindow w, BmmioStream* s)
{
    while (w.n <= 56) {
        LONG c = bmmioGetc(s);
        if (c < 0) break;
        w.acc |= static_cast<uint64_t>(c) << (56 - w.n);
        w.n += 8;
    }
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
    int n;        // collected bits not yet written, below 8 between calls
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
    // Appends the k low bits of v (k = 0..32).
    PIC2_HOT void put(uint32_t v, int k)
    {
        acc = (acc << k) | (v & ((uint64_t(1) << k) - 1));
        n += k;
        while (n >= 8) {
            n -= 8;
            byte(static_cast<uint32_t>(acc >> n));
        }
    }
    void repeat(uint32_t bitValue, LONG count)
    {
        uint32_t word = bitValue ? 0xFFFFFFFFu : 0;
        for (; count >= 32; count -= 32) put(word, 32);
        if (count > 0) put(word, static_cast<int>(count));
    }
    // The collected bits padded with 0 bits to a whole byte; one 0 byte when
    // nothing is collected.
    void flush()
    {
        byte(static_cast<uint32_t>(acc << (8 - n)));
        acc = 0;
        n = 0;
    }
};

} // namespace zvpic2

#endif
