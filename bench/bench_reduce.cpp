// Colour reduction of a 4096 x 4096 photo-like picture to 256 colours with
// Floyd-Steinberg dithering (what zvconv does before writing a 24-bit
// picture as MAG), beside the MAG encode of the reduced picture.
#include "mmio_helpers.h"
#include "reduce.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// Times two steps of one conversion separately: reducing a synthetic 24-bit picture to a palette,
// and encoding the reduced result as MAG. Both benchmarks build their input with photo before the
// timed loop, take the side length from Arg and report pixels as items.
zvtools::Bitmap photo(ULONG side)
{
    zvtools::Bitmap b;
    b.header = zvtest::makeHeader(side, side, 24);
    ULONG stride = zvtest::strideOf(side, 24);
    b.bits.assign(uint64_t(stride) * side, 0);
    // A fixed seed gives the same noise on each run, so timings compare like with like.
    uint32_t seed = 12345;
    for (ULONG y = 0; y < side; ++y)
        for (ULONG x = 0; x < side; ++x) {
            seed = seed * 1103515245 + 12345;
            BYTE* p = b.bits.data() + uint64_t(y) * stride + x * 3;
            p[0] = BYTE(x * 255 / side + (seed >> 28));
            p[1] = BYTE(y * 255 / side + (seed >> 29));
            // For the power-of-two sides used here, x ^ y stays below side, so this channel
            // reaches at most 254.
            p[2] = BYTE((x ^ y) * 255 / side);
        }
    return b;
}

void BM_ReduceTo256(benchmark::State& state)
{
    zvtools::Bitmap in = photo(static_cast<ULONG>(state.range(0)));
    zvtools::ReduceOptions o;
    for (auto _ : state) benchmark::DoNotOptimize(zvtools::reduceColours(in, o).bits.data());
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}

void BM_MagEncodeReduced(benchmark::State& state)
{
    // Reduction happens once, outside the loop, so only writePicture is timed.
    zvtools::Bitmap reduced = zvtools::reduceColours(photo(static_cast<ULONG>(state.range(0))), {});
    for (auto _ : state)
        benchmark::DoNotOptimize(zvtest::writePicture(zvtest::fourcc("MAG "), reduced.header, reduced.bits).size());
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}

} // namespace

BENCHMARK(BM_ReduceTo256)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MagEncodeReduced)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
