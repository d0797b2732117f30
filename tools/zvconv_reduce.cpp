// Colour reduction before writing: the picture library fits the picture to
// the destination's writer with the reducer this program links.
#include "zvconv.h"

#ifdef ZV_HAVE_REDUCE
#include <zarvel/reduce.h>
#endif

namespace zvconv {

namespace {

// Whether the reduction keeps every colour: asked only where it is told
// (-v, or a reduction that was asked for and may have had no effect).
bool keepsColours(const Picture& pic, const ReduceRequest& reduce)
{
#ifdef ZV_HAVE_REDUCE
    return zvtools::reducesExactly(pic, reduce.options);
#else
    (void)pic, (void)reduce;
    return true; // without a reducer only exact palettes are made
#endif
}

} // namespace

Picture fitToDestination(Picture pic, FOURCC to, const ReduceRequest& reduce, const std::string& file, bool* reduced,
                         bool* exact)
{
    unsigned bits = pic.header.mmXDIBHeader.BMPInfoHeader2.cBitCount;
    bool raw = to == kRawImage; // the raw image takes every bitmap
    if (reduced) *reduced = false;
    if (exact) *exact = false;
    try {
        if (!raw) zarvel::checkWriterSettings(to, runOptions(to));
    } catch (const zarvel::Error& e) {
        throw Failure(file, e.what());
    }
    if (!reduce.asked && (raw || (bits != 1 && zarvel::writerTakes(to, bits)))) return pic;
    if (reduced) *reduced = bits != 1 || reduce.asked; // a 1-bit picture may only be widened
    if (exact && (bits != 1 || reduce.asked)) *exact = keepsColours(pic, reduce);
    zarvel::FitOptions options;
    options.reduce = reduce.options;
    options.always = reduce.asked;
#ifdef ZV_HAVE_REDUCE
    options.reducer = zvtools::reduceColours;
#endif
    try {
        return raw ? zarvel::reduce(pic, options) : zarvel::fit(to, std::move(pic), options);
    } catch (const zarvel::Error& e) {
        throw Failure(file, e.what());
    }
}

} // namespace zvconv
