// Bit reader and bit writer of the P2SF and P2SS block data: most
// significant bit first, held in a 64-bit register while a row is coded and
// stored back into the instance between rows.
#ifndef ZARVEL_PIC2BITS_H
#define ZARVEL_PIC2BITS_H

#include "pic2lib.h"

namespace zvpic2 {

struct BitReader {
    uint64_t acc; // unread bits from bit 63 down; the bits below them are 0
    int n;        // unread bits in acc
    BmmioStream* s;
    IOProcContext* ctx;

    explicit BitReader(IOProcContext* c) : acc(c->bitBuffer), n(c->bitCount), s(c->stream), ctx(c) {}
    void save() const
    {
        ctx->bitBuffer = acc;
        ctx->bitCount = n;
    }

    // Takes whole bytes from the stream until 57 or more bits are held; the
    // end of the file is a failure only when fewer than k bits remain.
    [[gnu::noinline]] void refill(int k)
    {
        while (n <= 56) {
            LONG c = bmmioGetc(s);
            if (c < 0) break;
            acc |= static_cast<uint64_t>(c) << (56 - n);
            n += 8;
        }
        if (n < k) pic2_fail(ctx);
    }
    // The next k bits (1..32) as an unsigned number.
    uint32_t get(int k)
    {
        if (n < k) refill(k);
        uint32_t v = static_cast<uint32_t>(acc >> (64 - k));
        acc <<= k;
        n -= k;
        return v;
    }
    uint32_t bit()
    {
        if (n < 1) refill(1);
        uint32_t v = static_cast<uint32_t>(acc >> 63);
        acc <<= 1;
        --n;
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

    void byte(uint32_t b)
    {
        if (bmmioPutc(static_cast<LONG>(b & 0xFF), s) < 0) pic2_fail(ctx);
    }
    // Appends the k low bits of v (k = 0..32).
    void put(uint32_t v, int k)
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
