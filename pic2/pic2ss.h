// P2SS coding shared by the decoder (pic2ssread.cpp) and the encoder
// (pic2ss.cpp): the contexts, the probability of a 0 for a range, the
// renormalisation shift and the component layout of a colour.
#ifndef ZARVEL_PIC2SS_H
#define ZARVEL_PIC2SS_H

#include "pic2bits.h"
#include "pic2model.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zvpic2::ss {

#if defined(__x86_64__) || defined(__i386__)
// The lzcnt instruction (CPUID 0x80000001, ECX bit 5), asked once.
inline bool hasLzcnt()
{
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 5));
    }();
    return has;
}

// Shifts by a register count without the count register and the flags
// (BMI2: CPUID 7, EBX bit 8), asked once.
inline bool hasBmi2()
{
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8));
    }();
    return has;
}
#endif

inline constexpr int kContexts = 128;
inline constexpr int kBucket = 32;
inline constexpr int kHitAfterHit = 15;
inline constexpr int kHitAfterLiteral = 16;
inline constexpr int kCacheIndexBase = 17;
inline constexpr int kMiddleBase = 32;
inline constexpr int kTopBase = 48;
inline constexpr int kLowBase = 64;
inline constexpr int kChainBase = 80;
inline constexpr uint32_t kHalf = 0x8000;
// Encoder statistics in the model area: totals and zeros per context, and
// per magnitude base the count of each magnitude value.
inline constexpr int kZerosAt = 129;
inline constexpr int kHistogramsAt = 512;
inline constexpr int kChainCountsAt = kHistogramsAt + 4 * 256; // per chain kind and code
inline constexpr int kStatisticsWords = kChainCountsAt + 6 * 6;
// Chain codes 1..5: the column offset of the continuation; the mark is -code.
inline constexpr int kChainDx[6] = {0, 0, -1, 1, -2, 2};

// The probability of a 0 in context x for the range A, P[x] * (A >> 8) / 256
// but at least 1, is a multiply by the context's factor: P[x] itself, or 2
// where P[x] < 2 (which gives 1 for every A >= 0x8000).
inline void buildTable(USHORT* table, const ULONG* p)
{
    for (int x = 0; x < kContexts; ++x) table[x] = static_cast<USHORT>(std::max<ULONG>(2, p[x]));
}

inline uint32_t probabilityOf(uint32_t a, int x, const USHORT* table) { return (table[x] * (a >> 8)) >> 8; }

// Renormalisation shift: A doubles until it reaches 0x8000 again.
inline int shiftOf(uint32_t a) { return std::countl_zero(a) - 16; }

template <int B>
struct Components {
    static constexpr int m = (1 << B) - 1;
    static int top(ULONG v) { return static_cast<int>((v >> (2 * B)) & m); }
    static int middle(ULONG v) { return static_cast<int>((v >> B) & m); }
    static int low(ULONG v) { return static_cast<int>(v & m); }
    static ULONG compose(int t, int g, int l) { return (ULONG(t & m) << (2 * B)) | (ULONG(g & m) << B) | ULONG(l & m); }
    static int clamp(int v) { return v < 0 ? 0 : v > m ? m : v; }
    static ULONG bucket(ULONG a) { return pic2_bucket<B>(a); }
};

} // namespace zvpic2::ss

#endif
