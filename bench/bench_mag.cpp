// MAG decode and encode of 4096 x 4096 pictures (and 1024 x 1024, to see
// that the cost grows with the pixels) through MMIO over "MEM ": bytes
// processed are bytes of bitmap.
#include "mmio_helpers.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace {

using zvtest::Bytes;

const FOURCC kMag = zvtest::fourcc("MAG ");

enum class Kind { Photo, Flat };

// One step of a linear congruential generator modulo 2^32. The top 8 bits are returned, 0 to 255,
// because the low bits of such a generator repeat with short periods. The caller's seed is
// advanced in place, so the sequence runs on from pixel to pixel.
uint32_t nextRandom(uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
}

// Photo-like: smooth gradients with dither noise, so few units repeat
// exactly. Flat: large areas of one colour with thin lines across them.
unsigned pixelValue(Kind kind, ULONG x, ULONG y, unsigned colours, uint32_t& seed)
{
    if (kind == Kind::Photo) {
        // At x = 100, y = 50 the ramp gives 400 / 48 = 8 and the texture (14 ^ 4) % 5 = 0, so the
        // noise of 0 to 2 makes the pixel 8, 9 or 10. The modulo wraps the ramp, which outgrows 16
        // colours soon and 256 later.
        const unsigned base = (x * 3 + y * 2) / 48 + ((x / 7) ^ (y / 11)) % 5;
        return (base + nextRandom(seed) % 3) % colours;
    }
    // Tiles of 256 x 192: x = 300, y = 200 gives (7 + 3) % 16 = 10. A line pixel takes the next
    // colour, here 11, and so differs from its tile. The seed is left alone for this kind.
    const unsigned block = ((x / 256) * 7 + (y / 192) * 3) % colours;
    return (x % 512 == 0 || y % 384 == 0) ? (block + 1) % colours : block;
}

Bytes makeBitmap(Kind kind, USHORT bits, ULONG side)
{
    const ULONG stride = zvtest::strideOf(side, bits);
    const unsigned colours = 1u << bits;
    // The zero fill matters for 4 bits, where each pixel is ORed into its half of the byte.
    Bytes bitmap(static_cast<size_t>(stride) * side, 0);
    uint32_t seed = 12345;
    for (ULONG row = 0; row < side; ++row) {
        BYTE* r = bitmap.data() + static_cast<size_t>(row) * stride;
        for (ULONG x = 0; x < side; ++x) {
            // Row 0 in memory is the bottom of the picture, hence the flipped y. With the fixed
            // seed, equal arguments give an equal bitmap in every benchmark.
            const unsigned v = pixelValue(kind, x, side - 1 - row, colours, seed);
            if (bits == 8)
                r[x] = static_cast<BYTE>(v);
            else
                r[x / 2] |= static_cast<BYTE>(v << (x % 2 ? 0 : 4));
        }
    }
    return bitmap;
}

MMIMAGEHEADER headerFor(USHORT bits, ULONG side)
{
    MMIMAGEHEADER h = zvtest::makeHeader(side, side, bits);
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
    return h;
}

ULONG sideOf(const benchmark::State& state) { return static_cast<ULONG>(state.range(0)); }

void report(benchmark::State& state, size_t bitmapBytes, size_t fileBytes)
{
    const double side = double(sideOf(state));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bitmapBytes));
    // The library multiplies this by the iterations and divides by the time; fileMB below is a
    // plain value, the size of one file.
    state.counters["Mpixel/s"] = benchmark::Counter(side * side / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["fileMB"] = double(fileBytes) / 1e6;
}

void BM_MagEncode(benchmark::State& state, Kind kind, USHORT bits)
{
    const MMIMAGEHEADER header = headerFor(bits, sideOf(state));
    const Bytes bitmap = makeBitmap(kind, bits, sideOf(state));
    size_t fileBytes = 0;
    for (auto _ : state) {
        // Starting from -1 means that a close result which was never stored also counts as a
        // failure.
        LONG closed = -1;
        Bytes file = zvtest::writePicture(kMag, header, bitmap, &closed);
        if (closed != 0 || file.empty()) {
            state.SkipWithError("encoding failed");
            return;
        }
        fileBytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    report(state, bitmap.size(), fileBytes);
}

void BM_MagDecode(benchmark::State& state, Kind kind, USHORT bits)
{
    const Bytes bitmap = makeBitmap(kind, bits, sideOf(state));
    // The file is made once, before the timed loop, so the decode figures hold no encoding, but a
    // failing encoder ends this benchmark too.
    const Bytes file = zvtest::writePicture(kMag, headerFor(bits, sideOf(state)), bitmap);
    if (file.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    zvtest::Picture pic; // one application buffer for every decode
    for (auto _ : state) {
        if (!zvtest::readPicture(file, kMag, pic)) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(pic.bits.data());
    }
    report(state, bitmap.size(), file.size());
}

BENCHMARK_CAPTURE(BM_MagDecode, photo256, Kind::Photo, 8)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagDecode, flat256, Kind::Flat, 8)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagDecode, photo16, Kind::Photo, 4)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagDecode, flat16, Kind::Flat, 4)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagEncode, photo256, Kind::Photo, 8)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagEncode, flat256, Kind::Flat, 8)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagEncode, photo16, Kind::Photo, 4)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MagEncode, flat16, Kind::Flat, 4)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
