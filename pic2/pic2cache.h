// Search of a colour-cache bucket: one bit per entry that holds the colour.
#ifndef ZARVEL_PIC2CACHE_H
#define ZARVEL_PIC2CACHE_H

#include "pic2lib.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zvpic2 {

// Bit p is set where entries[p] == colour; n is 32 or 64.
inline uint64_t pic2_match_mask(const ULONG* entries, int n, ULONG colour)
{
    uint64_t mask = 0;
#ifdef __SSE2__
    const __m128i key = _mm_set1_epi32(static_cast<int>(colour));
    const __m128i* all = reinterpret_cast<const __m128i*>(entries);
    __m128i any = _mm_setzero_si128();
    for (int q = 0; q < n / 4; ++q) any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_loadu_si128(all + q), key));
    if (_mm_movemask_epi8(any) == 0) return 0; // the usual case for a new colour
    for (int p = 0; p < n; p += 16) {
        const __m128i* e = reinterpret_cast<const __m128i*>(entries + p);
        __m128i c0 = _mm_cmpeq_epi32(_mm_loadu_si128(e), key);
        __m128i c1 = _mm_cmpeq_epi32(_mm_loadu_si128(e + 1), key);
        __m128i c2 = _mm_cmpeq_epi32(_mm_loadu_si128(e + 2), key);
        __m128i c3 = _mm_cmpeq_epi32(_mm_loadu_si128(e + 3), key);
        __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
        mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bytes))) << p;
    }
#else
    for (int p = 0; p < n; ++p) mask |= static_cast<uint64_t>(entries[p] == colour) << p;
#endif
    return mask;
}

// One byte per cache entry, a hash of its colour, so that a bucket is
// searched by comparing bytes; 0 for the colour 0 the cache starts with.
inline BYTE pic2_tag(ULONG colour) { return static_cast<BYTE>((colour * 0x9E3779B1u) >> 24); }

// Bit p is set where tags[p] == tag, for 64 tags.
inline uint64_t pic2_tag_mask64(const BYTE* tags, BYTE tag)
{
#ifdef __SSE2__
    const __m128i key = _mm_set1_epi8(static_cast<char>(tag));
    const __m128i* all = reinterpret_cast<const __m128i*>(tags);
    uint64_t mask = 0;
    for (int q = 0; q < 4; ++q) {
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(all + q), key)));
        mask |= static_cast<uint64_t>(bits) << (16 * q);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int p = 0; p < 64; ++p) mask |= static_cast<uint64_t>(tags[p] == tag) << p;
    return mask;
#endif
}

} // namespace zvpic2

#endif
