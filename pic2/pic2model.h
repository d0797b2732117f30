// P2SS modelling arithmetic shared by the decoder and the encoder: the
// numbering of component values around a prediction and the cache bucket
// chosen by the pixel above.
#ifndef ZARVEL_PIC2MODEL_H
#define ZARVEL_PIC2MODEL_H

#include <zarvel/mmio.h>

#include <utility>

namespace zvpic2 {

// Values numbered outward from the prediction p, alternating below and
// above, until one side runs out; the rest of the other side follows.
inline int pic2_map_value(int n, int p, int m)
{
    if (p <= (m >> 1)) {
        if (n > 2 * p) return n;
    } else if (n > 2 * (m - p)) {
        return m - n;
    }
    return (n & 1) ? p + (n + 1) / 2 : p - n / 2;
}

// The inverse of pic2_map_value for a value v in 0..m.
inline int pic2_index_of(int v, int p, int m)
{
    if (p <= (m >> 1)) {
        if (v <= p) return 2 * (p - v);
        if (v > 2 * p) return v;
        return 2 * (v - p) - 1;
    }
    if (v > p) return 2 * (v - p) - 1;
    if (v < 2 * p - m) return m - v;
    return 2 * (p - v);
}

// The top 3 bits of each component of a, top, middle, low in bits 8..6,
// 5..3, 2..0; with B = 5 the upper two groups trade places; 0 below B = 3.
template <int B>
inline ULONG pic2_bucket(ULONG a)
{
    if constexpr (B < 3) {
        return 0;
    } else {
        ULONG t = (a >> (3 * B - 3)) & 7, g = (a >> (2 * B - 3)) & 7, l = (a >> (B - 3)) & 7;
        if constexpr (B == 5) std::swap(t, g);
        return (t << 6) | (g << 3) | l;
    }
}

inline ULONG pic2_bucket(ULONG a, int b)
{
    switch (b) {
    case 3: return pic2_bucket<3>(a);
    case 4: return pic2_bucket<4>(a);
    case 5: return pic2_bucket<5>(a);
    case 6: return pic2_bucket<6>(a);
    case 7: return pic2_bucket<7>(a);
    case 8: return pic2_bucket<8>(a);
    default: return 0;
    }
}

} // namespace zvpic2

#endif
