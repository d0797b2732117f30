// Colour reduction of photo-like pictures (bench/photo.h) to 256 colours
// with Floyd-Steinberg dithering, as zvconv does before writing a 24-bit
// picture as MAG, each with the PSNR of its result; beside it libimagequant
// alone (its own palette search on the whole picture and its own remapping)
// at several speeds, the table the reduction's settings were chosen from;
// and the MAG encode of the reduced picture.
#include "mmio_helpers.h"
#include "photo.h"
#include "reduce.h"

#include <benchmark/benchmark.h>
#include <libimagequant.h>

#include <cmath>
#include <cstdint>

namespace {

zarvel::Picture photo(ULONG width, ULONG height)
{
    zarvel::Picture p;
    p.layout = zarvel::Layout::Mmio;
    p.header = zvtest::makeHeader(width, height, 24);
    p.info = zarvel::headerInfo(p.header, 0);
    std::vector<uint8_t> bits = zvbench::photoBits(width, height);
    p.pixels.assign(bits.begin(), bits.end());
    return p;
}

double psnr(const zarvel::Picture& original, const zarvel::Picture& reduced)
{
    zarvel::Picture a = zarvel::convert(original, zarvel::Layout::Rgb), b = zarvel::convert(reduced, zarvel::Layout::Rgb);
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) sum += double(a.pixels[i] - b.pixels[i]) * (a.pixels[i] - b.pixels[i]);
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.pixels.size())));
}

void BM_ReduceTo256(benchmark::State& state)
{
    zarvel::Picture in = photo(ULONG(state.range(0)), ULONG(state.range(1)));
    zvtools::ReduceOptions o;
    zarvel::Picture out;
    for (auto _ : state) {
        out = zvtools::reduceColours(in, o);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.counters["psnr"] = psnr(in, out);
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// libimagequant on its own at speed range(2): the whole picture as RGBA,
// quantised, remapped with full dithering; only the PSNR of the indices.
void BM_LibimagequantAlone(benchmark::State& state)
{
    int width = int(state.range(0)), height = int(state.range(1));
    zarvel::Picture in = photo(ULONG(width), ULONG(height));
    std::vector<BYTE> rgba(size_t(width) * height * 4), indices(size_t(width) * height);
    zarvel::Picture out;
    out.info = in.info;
    for (auto _ : state) {
        zarvel::convertInto(in, zarvel::Layout::Rgba, rgba.data(), size_t(width) * 4);
        liq_attr* attr = liq_attr_create();
        liq_set_speed(attr, int(state.range(2)));
        liq_image* img = liq_image_create_rgba(attr, rgba.data(), width, height, 0);
        liq_result* res = nullptr;
        if (liq_image_quantize(img, attr, &res) != LIQ_OK) state.SkipWithError("quantise failed");
        liq_set_dithering_level(res, 1.0f);
        liq_write_remapped_image(res, img, indices.data(), indices.size());
        const liq_palette* pal = liq_get_palette(res);
        out.info.palette.clear();
        for (unsigned i = 0; i < pal->count; ++i)
            out.info.palette.push_back({pal->entries[i].r, pal->entries[i].g, pal->entries[i].b});
        liq_result_destroy(res), liq_image_destroy(img), liq_attr_destroy(attr);
    }
    out.info.bitCount = 8;
    out.info.colours = static_cast<unsigned>(out.info.palette.size());
    out.layout = zarvel::Layout::Indexed;
    out.pixels.assign(indices.begin(), indices.end());
    state.counters["psnr"] = psnr(in, out);
    state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_MagEncodeReduced(benchmark::State& state)
{
    zarvel::Picture reduced = zarvel::convert(
        zvtools::reduceColours(photo(ULONG(state.range(0)), ULONG(state.range(1))), {}), zarvel::Layout::Mmio);
    zvtest::Bytes bits(reduced.pixels.begin(), reduced.pixels.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(zvtest::writePicture(zvtest::fourcc("MAG "), reduced.header, bits).size());
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

} // namespace

BENCHMARK(BM_ReduceTo256)->Args({1024, 768})->Args({4096, 4096})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibimagequantAlone)
    ->ArgsProduct({{1024}, {768}, {1, 3, 4, 5, 6, 7, 8, 10}})
    ->Args({4096, 4096, 4})
    ->Args({4096, 4096, 7})
    ->Args({4096, 4096, 8})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MagEncodeReduced)->Args({1024, 768})->Args({4096, 4096})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
