// The picture library's layouts: a 4096 x 4096 bitmap of each palette bit
// count (and 24-bit) turned into the top-down RGBA a toolkit or the page
// takes, per pixel.
#include <zarvel/picture.h>
#include <zarvel/zvrt.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

zarvel::Picture bitmapOf(unsigned bits, uint32_t side)
{
    zarvel::Picture pic;
    pic.layout = zarvel::Layout::Mmio;
    uint64_t size = ZarvelRowBytes(side, bits) * side;
    ZarvelImageHeader(&pic.header, side, side, static_cast<USHORT>(bits), bits <= 8 ? 1u << bits : 0,
                      static_cast<ULONG>(size));
    for (unsigned i = 0; i < 256; ++i) pic.header.bmiColors[i] = {BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
    pic.info = zarvel::headerInfo(pic.header, 0);
    pic.pixels.resize(size);
    uint32_t state = 1;
    for (BYTE& b : pic.pixels) b = static_cast<BYTE>((state = state * 1103515245u + 12345u) >> 24);
    return pic;
}

void BM_ToRgba(benchmark::State& state)
{
    const uint32_t side = 4096;
    zarvel::Picture pic = bitmapOf(unsigned(state.range(0)), side);
    std::vector<uint8_t> rgba(size_t(side) * side * 4);
    for (auto _ : state) {
        zarvel::convertInto(pic, zarvel::Layout::Rgba, rgba.data(), size_t(side) * 4);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

} // namespace

BENCHMARK(BM_ToRgba)->Arg(1)->Arg(4)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
