// Colour reduction (libzvreduce): a direct-colour or palette picture becomes
// a palette picture of at most N colours. Exact when the picture has that
// few colours already, otherwise quantised (perceptual palette, optional
// Floyd-Steinberg dithering, posterised palette components).
#ifndef ZARVEL_TOOLS_LIB_REDUCE_H
#define ZARVEL_TOOLS_LIB_REDUCE_H

#include <zarvel/picture.h>

#include <stdexcept>

namespace zvtools {

using zarvel::Dither;
using zarvel::ReduceOptions;

// A reduction that cannot be done (quality not reached, bad picture).
struct ReduceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Distinct colours of the picture, counting stops at limit + 1.
unsigned countColours(const zarvel::Picture& in, unsigned limit);
// Whether reduceColours keeps every pixel's colour: the picture holds at
// most options.colours colours, each on the palette grid.
bool reducesExactly(const zarvel::Picture& in, const ReduceOptions& options);

// The picture in the Indexed layout on a palette of at most
// options.colours colours: the same pixels when it holds no more colours
// than that (and each is on the palette grid), else quantised. Bit count 4
// for 16 colours or fewer, else 8; texts kept.
zarvel::Picture reduceColours(const zarvel::Picture& in, const ReduceOptions& options);

// A component on `bits` bits widened back to 8 by repeating its bits.
BYTE widenComponent(BYTE value, unsigned bits);

} // namespace zvtools

#endif
