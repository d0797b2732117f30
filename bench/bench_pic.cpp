// PIC decode of large 15-bit pictures through MMIO ("MEM " files) as an
// application sees it: OPEN (which decodes the whole picture), GETHEADER,
// READ of the whole bitmap into the application's buffer, CLOSE. The
// application keeps one buffer for all pictures.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

const FOURCC kPic = mmioFOURCC('P', 'I', 'C', 'J');

// Runs of 1 to 8 pixels; a run repeats the row above (chains) or takes a
// colour from a small recent set (cache hits) or a new one (misses).
// denseNoise: every pixel a new random colour.
std::vector<uint32_t> raster(unsigned width, unsigned height, bool denseNoise)
{
    std::mt19937 rng(7);
    std::vector<uint32_t> px(size_t{width} * height);
    if (denseNoise) {
        for (auto& p : px) p = rng() & 0x7FFF;
        return px;
    }
    std::vector<uint32_t> recent(24);
    for (auto& c : recent) c = rng() & 0x7FFF;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width;) {
            unsigned run = 1 + rng() % 8;
            unsigned pick = rng() % 10;
            for (unsigned i = 0; i < run && x < width; ++i, ++x) {
                size_t at = size_t{y} * width + x;
                if (pick < 5 && y > 0) {
                    px[at] = px[at - width];
                } else {
                    if (i == 0 && pick >= 8) recent[rng() % recent.size()] = rng() & 0x7FFF;
                    px[at] = recent[(x / 8 + y) % recent.size()];
                }
            }
        }
    }
    return px;
}

zvtest::Bytes picture(unsigned width, unsigned height, bool denseNoise)
{
    zvtest::PicHead h;
    h.type = 2, h.mode = 5, h.depth = 15, h.width = width, h.height = height;
    h.comment = "bench";
    zvtest::PicWriter w(h);
    zvtest::picEncodeRaster(w, width, height, raster(width, height, denseNoise), 15, true, true);
    return w.bytes();
}

void decode(benchmark::State& state, bool denseNoise)
{
    const unsigned side = static_cast<unsigned>(state.range(0));
    const zvtest::Bytes file = picture(side, side, denseNoise);
    zvtest::Bytes application;
    for (auto _ : state) {
        HMMIO h = zvtest::openMemRead(file, kPic);
        if (!h) {
            state.SkipWithError("OPEN failed");
            return;
        }
        if (!zvtest::readBitmapAndClose(h, application)) {
            state.SkipWithError("READ failed");
            return;
        }
        benchmark::DoNotOptimize(application.data());
    }
    const double pixels = double(side) * side;
    state.counters["MP/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_bits_per_pixel"] = double(file.size()) * 8 / pixels;
}

void BM_PicDecode15(benchmark::State& state) { decode(state, false); }
void BM_PicDecode15Noise(benchmark::State& state) { decode(state, true); }

BENCHMARK(BM_PicDecode15)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PicDecode15Noise)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
