// The PIC coder's parts shared by its three files: the head (piclib.cpp:
// magic, comment, header, palette, aspect), the decoder of change points and
// chains into the change map (picdecode.cpp) and the renderer of the change
// map into the bitmap (picrender.cpp).
#ifndef ZARVEL_PIC_PICLIB_H
#define ZARVEL_PIC_PICLIB_H

#include "pic.h"

#include <array>
#include <cstdint>

namespace zvpic {

[[noreturn]] inline void fail(IOProcContext* ctx) { zv::unwind(ctx); }

// Expansion of an n-bit component to 8 bits, n = 0..8, for every 8-bit value.
inline constexpr std::array<std::array<BYTE, 256>, 9> kExpand = [] {
    std::array<std::array<BYTE, 256>, 9> t{};
    for (ULONG n = 0; n <= 8; ++n)
        for (ULONG v = 0; v < 256; ++v) {
            ULONG r = v;
            switch (n) {
            case 1: r = v == 1 ? 255 : 0; break;
            case 2: r = v * 0x55; break;
            case 3: r = (v << 5) | (v << 2) | (v >> 1); break;
            case 4: r = v * 0x11; break;
            case 5: r = (v << 3) | (v >> 2); break;
            case 6: r = (v << 2) | (v >> 4); break;
            case 7: r = (v << 1) | (v >> 6); break;
            default: break;
            }
            t[n][v] = static_cast<BYTE>(r);
        }
    return t;
}();

inline ULONG packRgb(ULONG red, ULONG green, ULONG blue) { return red << 16 | green << 8 | blue; }

inline uint64_t changeMapBytes(const IOProcContext* ctx)
{
    return uint64_t{ctx->mapEntryBytes} * ctx->width * ctx->height;
}

// The bitmap, at least as large as the picture unstretched, must fit the
// 32-bit sizes of the image header; the picture limit is the frame's.
void checkPictureSize(IOProcContext* ctx);

// Where the components of a direct colour field sit and how they widen
// (every direct layout has components of at most 8 bits, extra bit included).
struct FieldLayout {
    ULONG bits;
    ULONG shift1, shift2, shift3;
    ULONG mask1, mask2, mask3;
    ULONG extra;
    ULONG out1, out2; // where the first two components go in 0x00RRGGBB
    const BYTE* expand1;
    const BYTE* expand2;
    const BYTE* expand3;

    inline ULONG toRgb(ULONG f) const
    {
        ULONG x = f & extra;
        ULONG c1 = ((f >> shift1) & mask1) << extra | x;
        ULONG c2 = ((f >> shift2) & mask2) << extra | x;
        ULONG c3 = ((f >> shift3) & mask3) << extra | x;
        return ULONG{expand1[c1]} << out1 | ULONG{expand2[c2]} << out2 | expand3[c3];
    }
};

inline FieldLayout fieldLayout(const IOProcContext* ctx)
{
    FieldLayout l{};
    ULONG w1 = ctx->rgbOrder ? ctx->redBits : ctx->greenBits;
    ULONG w2 = ctx->rgbOrder ? ctx->greenBits : ctx->redBits;
    ULONG w3 = ctx->blueBits;
    l.extra = ctx->extraBits;
    l.bits = w1 + w2 + w3 + l.extra;
    l.shift3 = l.extra;
    l.shift2 = l.shift3 + w3;
    l.shift1 = l.shift2 + w2;
    l.mask1 = (1u << w1) - 1;
    l.mask2 = (1u << w2) - 1;
    l.mask3 = (1u << w3) - 1;
    l.out1 = ctx->rgbOrder ? 16 : 8;
    l.out2 = ctx->rgbOrder ? 8 : 16;
    l.expand1 = kExpand[w1 + l.extra].data();
    l.expand2 = kExpand[w2 + l.extra].data();
    l.expand3 = kExpand[w3 + l.extra].data();
    return l;
}

// Bits of what a change-map entry holds: the palette index, or the colour field.
inline ULONG entryFieldBits(const IOProcContext* ctx)
{
    if (ctx->paletteImage) return ctx->depth;
    return ctx->greenBits + ctx->redBits + ctx->blueBits + ctx->extraBits;
}

} // namespace zvpic

#endif
