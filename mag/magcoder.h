// Pieces of the MAG coder that its reader (magread.cpp) and writer
// (magwrite.cpp) share: the reference table, the identification block's end
// and the header record's size, and the work buffers.
#ifndef ZARVEL_MAGCODER_H
#define ZARVEL_MAGCODER_H

#include "maglib.h"

#include <cstdint>

namespace zvmag {

constexpr BYTE kBlockEnd = 0x1A;
constexpr size_t kHeaderRecordSize = 32;

// Reference table: flag k copies the unit kDx[k] units left, kDy[k] lines up.
constexpr int kDx[16] = {0, 1, 2, 4, 0, 1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
constexpr int kDy[16] = {0, 0, 0, 0, 1, 1, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16};

// Large blocks, freed with zv::freeLarge. Zeroed unless the caller writes
// every byte before reading it.
template <typename T>
T* allocArray(IOProcContext* ctx, uint64_t count, bool zeroed = true)
{
    if (count > SIZE_MAX / sizeof(T)) zv::unwind(ctx);
    const size_t bytes = static_cast<size_t>(count * sizeof(T));
    return static_cast<T*>(zeroed ? zv::allocLargeZeroedOrUnwind(ctx, bytes) : zv::allocLargeOrUnwind(ctx, bytes));
}

inline LONG flagsPerLine(const IOProcContext* ctx) { return ctx->alignedWidth / lineUnit(ctx->colours); }

// The decoder writes every unit of the work picture; the encoder's unpacking
// leaves the columns past the width as they are, 0.
inline void allocWorkPixels(IOProcContext* ctx, bool zeroed = true)
{
    const uint64_t bytes = static_cast<uint64_t>(ctx->alignedWidth) * static_cast<uint64_t>(ctx->height);
    ctx->workPixels = allocArray<BYTE>(ctx, bytes, zeroed);
}

} // namespace zvmag

#endif
