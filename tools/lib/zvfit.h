// Pictures fitted to a writer before zvpicture writes them: a format that
// cannot store the picture's bit count (MAG takes palette bitmaps only) gets
// it reduced by zvtools::reduceColours. Kept apart from zvpicture because it
// links zvreduce, and with it libimagequant (GPL-3.0-or-later): a program or
// module linking this library is distributed under the GPL.
#ifndef ZARVEL_TOOLS_ZVFIT_H
#define ZARVEL_TOOLS_ZVFIT_H

#include "reduce.h"
#include "zvpicture.h"

namespace zvpicture {

// The picture itself when the writer of fcc takes its bit count, else a
// palette picture of at most options.colours colours (exact when the
// picture has that few), its texts kept. Throws Error when the reduction
// fails or the writer takes the reduced bitmap neither. A format without a
// writer leaves the picture as it is, for write() to refuse.
Picture fitForWriting(FOURCC fcc, const Picture& pic, const zvtools::ReduceOptions& options = {});

} // namespace zvpicture

#endif
