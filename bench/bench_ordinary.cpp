// Ordinary pictures one after another, as a viewer or a batch reads them:
// 640 x 400 MAKI, MAG (16 and 256 colours), PIC (15-bit) and PIC2 (P2SF)
// through MMIO over "MEM " (OPEN, GETHEADER, READ of the whole bitmap,
// CLOSE), one application buffer for all; and the sparse 512 x 512 PIC
// stretched 13:9. Run it once as it is and once with the heap trim made a
// no-op (a preloaded malloc_trim that does nothing, for the measurement
// only) to see what the trim still costs.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <zarvel/profile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using zvtest::Bytes;

constexpr ULONG kWidth = 640, kHeight = 400;

Bytes makiFile()
{
    constexpr ULONG kFlagB = 16000, kPixels = 128000;
    const std::string signature = "MAKI01A ";
    Bytes out(signature.size() + 24, 0); // signature, then 24 bytes of zeros
    std::copy(signature.begin(), signature.end(), out.begin());
    for (ULONG v : {kFlagB, kPixels / 2, kPixels / 2}) out.push_back(BYTE(v >> 8)), out.push_back(BYTE(v));
    out.resize(out.size() + 10 + 48, 0x40);
    out.resize(out.size() + 1000, 0xFF);
    out.resize(out.size() + kFlagB, 0xFF);
    std::mt19937 rng(7);
    for (ULONG i = 0; i < kPixels; ++i) out.push_back(BYTE(rng()));
    return out;
}

// Gradients with a little noise, the palette a ramp.
Bytes photoBitmap(USHORT bits)
{
    const ULONG stride = zvtest::strideOf(kWidth, bits);
    Bytes b(size_t{stride} * kHeight, 0);
    std::mt19937 rng(11);
    for (ULONG y = 0; y < kHeight; ++y)
        for (ULONG x = 0; x < kWidth; ++x) {
            unsigned v = (x * 3 + y * 2) / 16 + rng() % 3 + unsigned(20 * std::sin(x / 37.0));
            BYTE* row = b.data() + size_t{y} * stride;
            if (bits == 8) row[x] = BYTE(v);
            if (bits == 4) row[x / 2] |= BYTE((v / 16 % 16) << (x % 2 ? 0 : 4));
            if (bits == 24) row[3 * x] = BYTE(v), row[3 * x + 1] = BYTE(v * 3 / 2), row[3 * x + 2] = BYTE(255 - v);
        }
    return b;
}

MMIMAGEHEADER headerFor(USHORT bits)
{
    MMIMAGEHEADER h = zvtest::makeHeader(kWidth, kHeight, bits);
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
    return h;
}

Bytes magFile(USHORT bits) { return zvtest::writePicture(zvtest::fourcc("MAG "), headerFor(bits), photoBitmap(bits)); }

Bytes pic2File()
{
    char tmpl[] = "/tmp/zvbench-ordinary-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir) setenv("MMBASE", dir, 1);
    static ProfileKey key = {"CompressionFormat", PROFILE_KEY_INTEGER, 4, 0};
    static ProfileKey* list[1] = {&key};
    if (ProfileHandle* h = ZarvelOpenProfile("PIC2", list, 1)) {
        ZarvelProfPutValue(h, &key, 1); // P2SF
        ZarvelCloseProfile(h);
    }
    return zvtest::writePicture(zvtest::fourcc("PIC2"), headerFor(24), photoBitmap(24), nullptr, "bench.p2");
}

// Runs of 1 to 8 pixels, a new colour or one of a few recent ones, often
// repeating the row above (chains): 15-bit type 2.
Bytes picFile15()
{
    zvtest::PicHead h;
    h.type = 2, h.mode = 5, h.depth = 15, h.width = kWidth, h.height = kHeight;
    std::mt19937 rng(5);
    std::vector<uint32_t> f(size_t{kWidth} * kHeight);
    uint32_t c = 0, run = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (run == 0) run = 1 + rng() % 8, c = i >= kWidth && rng() % 2 ? f[i - kWidth] : rng() & 0x7FFF;
        f[i] = c, --run;
    }
    zvtest::PicWriter w(h);
    zvtest::picEncodeRaster(w, kWidth, kHeight, f, 15, true, true);
    return w.bytes();
}

// 512 x 512 8-bit type 0 (13:9, so 739 x 512 out) with few change points:
// large areas of a colour.
Bytes picFileSparse()
{
    zvtest::PicHead h;
    h.type = 0, h.depth = 8, h.width = 512, h.height = 512;
    zvtest::PicWriter w(h);
    std::mt19937 rng(9);
    for (int i = 0; i < 256; ++i) w.color(rng() & 0xFFFF, 16);
    std::vector<uint32_t> f(512 * 512);
    for (size_t i = 0; i < f.size(); ++i) f[i] = ((i % 512) / 64 + (i / 512) / 48 * 3) % 256;
    zvtest::picEncodeRaster(w, 512, 512, f, 8, false, true);
    return w.bytes();
}

void decodeLoop(benchmark::State& state, const Bytes& file, const char* fcc)
{
    const FOURCC f = zvtest::fourcc(fcc);
    zvtest::Picture pic;
    for (auto _ : state) {
        if (!zvtest::readPicture(file, f, pic)) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(pic.bits.data());
    }
    const auto& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    state.counters["Mpixel/s"] = benchmark::Counter(double(b.cx) * b.cy / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Maki(benchmark::State& s) { decodeLoop(s, makiFile(), "MAKI"); }
void BM_Mag16(benchmark::State& s) { decodeLoop(s, magFile(4), "MAG "); }
void BM_Mag256(benchmark::State& s) { decodeLoop(s, magFile(8), "MAG "); }
void BM_Pic15(benchmark::State& s) { decodeLoop(s, picFile15(), "PICJ"); }
void BM_Pic2Sf(benchmark::State& s) { decodeLoop(s, pic2File(), "PIC2"); }
void BM_PicSparseStretched(benchmark::State& s) { decodeLoop(s, picFileSparse(), "PICJ"); }

BENCHMARK(BM_Maki)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mag16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mag256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pic15)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pic2Sf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PicSparseStretched)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
