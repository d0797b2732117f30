// Colour reduction: a 24-bit or palette bitmap becomes a palette bitmap of
// at most N colours. Exact when the picture has that few colours already,
// otherwise quantised (perceptual palette, optional Floyd-Steinberg
// dithering, posterised palette components).
#ifndef ZARVEL_TOOLS_LIB_REDUCE_H
#define ZARVEL_TOOLS_LIB_REDUCE_H

#include <zarvel/mmio.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zvtools {

struct Bitmap {
    MMIMAGEHEADER header{};
    std::vector<BYTE> bits; // bottom-up rows, each padded to 4 bytes
};

enum class Dither { None, FloydSteinberg };

struct ReduceOptions {
    unsigned colours = 256;   // 2..256; up to 16 gives a 4-bit bitmap
    Dither dither = Dither::FloydSteinberg;
    int qualityMin = 0;       // passed to the quantiser, 0..100
    int qualityMax = 100;
    unsigned paletteBits = 8; // bits per palette component, 1..8
};

// A reduction that cannot be done (quality not reached, bad bitmap).
struct ReduceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Distinct colours of the bitmap, counting stops at limit + 1.
unsigned countColours(const Bitmap& in, unsigned limit);
// Whether reduceColours keeps every pixel's colour: the bitmap holds at most
// options.colours colours, each on the palette grid.
bool reducesExactly(const Bitmap& in, const ReduceOptions& options);

// The bitmap as a palette bitmap of at most options.colours colours: the
// same pixels when it holds no more colours than that (and each is on the
// palette grid), else quantised. 4 bits for 16 colours or fewer, else 8.
Bitmap reduceColours(const Bitmap& in, const ReduceOptions& options);

// A component on `bits` bits widened back to 8 by repeating its bits.
BYTE widenComponent(BYTE value, unsigned bits);

} // namespace zvtools

#endif
