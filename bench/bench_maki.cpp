// MAKI decoding of a full 640 x 400 picture through MMIO: OPEN (the whole
// decode), GETHEADER, READ of the bitmap, CLOSE.
#include "mmio_helpers.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

void putWord(zvtest::Bytes& out, ULONG v)
{
    out.push_back(BYTE(v >> 8));
    out.push_back(BYTE(v));
}

// Every block and every pair flagged: the most work the decoder can get.
zvtest::Bytes denseMakiFile(bool variantB)
{
    constexpr ULONG kFlagB = 16000, kPixels = 128000;
    std::string signature = variantB ? "MAKI01B " : "MAKI01A ";
    zvtest::Bytes out(signature.begin(), signature.end());
    out.resize(out.size() + 24, 0);
    putWord(out, kFlagB);
    putWord(out, kPixels / 2);
    putWord(out, kPixels / 2);
    out.resize(out.size() + 10 + 48, 0x40);
    out.resize(out.size() + 1000, 0xFF);
    out.resize(out.size() + kFlagB, 0xFF);
    std::mt19937 rng(7);
    for (ULONG i = 0; i < kPixels; ++i) out.push_back(BYTE(rng()));
    return out;
}

void BM_MakiDecode(benchmark::State& state)
{
    const zvtest::Bytes file = denseMakiFile(state.range(0) != 0);
    const FOURCC maki = mmioFOURCC('M', 'A', 'K', 'I');
    zvtest::Picture pic;
    for (auto _ : state) {
        if (!zvtest::readPicture(file, maki, pic)) {
            state.SkipWithError("MAKI OPEN failed");
            break;
        }
        benchmark::DoNotOptimize(pic.bits.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_MakiDecode)->Arg(0)->Arg(1)->ArgName("variantB")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
