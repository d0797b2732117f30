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

zvtools::Bitmap photo(ULONG width, ULONG height)
{
    zvtools::Bitmap b;
    b.header = zvtest::makeHeader(width, height, 24);
    b.bits = zvbench::photoBits(width, height);
    return b;
}

// Red, green, blue of pixel x of bottom-up row y.
void colourAt(const zvtools::Bitmap& b, ULONG x, ULONG y, int* rgb)
{
    const BITMAPINFOHEADER2& h = b.header.mmXDIBHeader.BMPInfoHeader2;
    const BYTE* row = b.bits.data() + uint64_t(zvtest::strideOf(h.cx, h.cBitCount)) * y;
    if (h.cBitCount == 24) {
        rgb[0] = row[x * 3 + 2], rgb[1] = row[x * 3 + 1], rgb[2] = row[x * 3];
        return;
    }
    BYTE index = h.cBitCount == 8 ? row[x] : BYTE(row[x / 2] >> (x % 2 ? 0 : 4) & 15);
    const RGB2& c = b.header.bmiColors[index];
    rgb[0] = c.bRed, rgb[1] = c.bGreen, rgb[2] = c.bBlue;
}

double psnr(const zvtools::Bitmap& original, const zvtools::Bitmap& reduced)
{
    const BITMAPINFOHEADER2& h = original.header.mmXDIBHeader.BMPInfoHeader2;
    double sum = 0;
    for (ULONG y = 0; y < h.cy; ++y)
        for (ULONG x = 0; x < h.cx; ++x) {
            int a[3], b[3];
            colourAt(original, x, y, a), colourAt(reduced, x, y, b);
            for (int k = 0; k < 3; ++k) sum += double(a[k] - b[k]) * (a[k] - b[k]);
        }
    return 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * h.cx * h.cy)));
}

void BM_ReduceTo256(benchmark::State& state)
{
    zvtools::Bitmap in = photo(ULONG(state.range(0)), ULONG(state.range(1)));
    zvtools::ReduceOptions o;
    zvtools::Bitmap out;
    for (auto _ : state) {
        out = zvtools::reduceColours(in, o);
        benchmark::DoNotOptimize(out.bits.data());
    }
    state.counters["psnr"] = psnr(in, out);
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// libimagequant on its own at speed range(2): the whole picture as RGBA,
// quantised, remapped with full dithering; only the PSNR of the indices.
void BM_LibimagequantAlone(benchmark::State& state)
{
    int width = int(state.range(0)), height = int(state.range(1));
    zvtools::Bitmap in = photo(ULONG(width), ULONG(height));
    std::vector<BYTE> rgba(size_t(width) * height * 4), indices(size_t(width) * height);
    zvtools::Bitmap out = in;
    for (auto _ : state) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                BYTE* p = &rgba[(size_t(y) * width + x) * 4];
                int c[3];
                colourAt(in, ULONG(x), ULONG(height - 1 - y), c);
                p[0] = BYTE(c[0]), p[1] = BYTE(c[1]), p[2] = BYTE(c[2]), p[3] = 255;
            }
        liq_attr* attr = liq_attr_create();
        liq_set_speed(attr, int(state.range(2)));
        liq_image* img = liq_image_create_rgba(attr, rgba.data(), width, height, 0);
        liq_result* res = nullptr;
        if (liq_image_quantize(img, attr, &res) != LIQ_OK) state.SkipWithError("quantise failed");
        liq_set_dithering_level(res, 1.0f);
        liq_write_remapped_image(res, img, indices.data(), indices.size());
        const liq_palette* pal = liq_get_palette(res);
        for (unsigned i = 0; i < pal->count; ++i)
            out.header.bmiColors[i] = RGB2{pal->entries[i].b, pal->entries[i].g, pal->entries[i].r, 0};
        liq_result_destroy(res), liq_image_destroy(img), liq_attr_destroy(attr);
    }
    out.header.mmXDIBHeader.BMPInfoHeader2.cBitCount = 8;
    out.bits.assign(size_t(zvtest::strideOf(ULONG(width), 8)) * height, 0);
    for (int y = 0; y < height; ++y)
        std::copy_n(&indices[size_t(y) * width], width, &out.bits[size_t(zvtest::strideOf(ULONG(width), 8)) * (height - 1 - y)]);
    state.counters["psnr"] = psnr(in, out);
    state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_MagEncodeReduced(benchmark::State& state)
{
    zvtools::Bitmap reduced = zvtools::reduceColours(photo(ULONG(state.range(0)), ULONG(state.range(1))), {});
    for (auto _ : state)
        benchmark::DoNotOptimize(zvtest::writePicture(zvtest::fourcc("MAG "), reduced.header, reduced.bits).size());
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
