// PIC2 decode and encode of a 2048 x 2048 photo-like picture and of a flat
// graphic through MMIO over "MEM ", for the P2SS and P2SF block kinds (and
// the uncompressed P2BM for scale). Counters: megapixels per second, the
// PIC2 file size and, for comparison, the size ZVPNG writes for the same
// bitmap.
#include "mmio_helpers.h"

#include <zarvel/profile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

using zvtest::Bytes;

const FOURCC kPic2 = zvtest::fourcc("PIC2");
const FOURCC kPng = zvtest::fourcc("PNG ");
constexpr ULONG kSide = 2048;

enum class Kind { Photo, Flat };

// Photo: soft gradients and waves with a few bits of noise. Flat: large
// areas of one colour crossed by thin lines, as in a drawing.
Bytes makeBitmap(Kind kind)
{
    // A row is 2048 * 3 = 6144 bytes, already a multiple of 4, so the rows have no padding that
    // would need clearing.
    ULONG stride = zvtest::strideOf(kSide, 24);
    Bytes bits(static_cast<size_t>(stride) * kSide);
    unsigned seed = 12345;
    for (ULONG y = 0; y < kSide; ++y) {
        BYTE* row = bits.data() + static_cast<size_t>(stride) * y;
        for (ULONG x = 0; x < kSide; ++x) {
            for (int c = 0; c < 3; ++c) {
                double v;
                if (kind == Kind::Photo) {
                    seed = seed * 1103515245u + 12345u;
                    double wave = 40 * std::sin(x / 97.0) * std::cos(y / 71.0);
                    // The weights of x and y add up to 4 for each component, so the ramp stays
                    // below 255, and each component leans differently: c = 0 mostly on y, c = 2
                    // mostly on x. The wave adds -40 to 40 and the noise 0 to 3, so bright corners
                    // pass 255.
                    v = (x * (c + 1) + y * (3 - c)) * 255.0 / (4.0 * kSide) + wave + 64 + (seed >> 30);
                } else {
                    bool line = x % 256 == 0 || y % 192 == 0;
                    // Lines are 0 in all three components. Elsewhere the tile sets the value: x =
                    // 300, y = 200 gives 37 + 59 = 96 for c = 0, 187 for c = 1 and 278 % 256 = 22
                    // for c = 2.
                    v = line ? 0 : ((x / 256) * 37 + (y / 192) * 59 + c * 91) % 256;
                }
                // The clamp has to come before the cast, since converting a double outside the
                // range of BYTE is undefined behaviour.
                row[3 * x + c] = static_cast<BYTE>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return bits;
}

const Bytes& bitmap(Kind kind)
{
    // Each kind is built at its first use and kept until the process ends. References into a
    // std::map stay valid when other entries are added, so callers may hold on to the result.
    static std::map<Kind, Bytes> cache;
    auto it = cache.find(kind);
    if (it == cache.end()) it = cache.emplace(kind, makeBitmap(kind)).first;
    return it->second;
}

// "CompressionFormat" in a zarvel.ini of a private MMBASE directory.
void chooseBlockKind(int format)
{
    // The initialiser runs once, at the first call, so MMBASE is set before the first profile is
    // opened below and stays the same for all later benchmarks. mkdtemp writes the final name over
    // the X characters, which is why the template is a writable array.
    static std::string dir = [] {
        char tmpl[] = "/tmp/zvpic2-bench-XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("MMBASE", d.c_str(), 1);
        return d;
    }();
    static ProfileKey key = {"CompressionFormat", PROFILE_KEY_INTEGER, 4, 0};
    static ProfileKey* list[1] = {&key};
    ProfileHandle* h = ZarvelOpenProfile("PIC2", list, 1);
    if (!h) return;
    // The setting outlasts this call, so each benchmark has to choose its format before it
    // encodes, or it would work with the one chosen by the benchmark before it.
    ZarvelProfPutValue(h, &key, format);
    ZarvelCloseProfile(h);
}

double pngMegabytes(Kind kind)
{
    // The PNG is written once for each kind and its size remembered. The call comes from report,
    // after the timed loop, so this encoding does not count in the PIC2 times.
    static std::map<Kind, double> sizes;
    auto it = sizes.find(kind);
    if (it != sizes.end()) return it->second;
    Bytes png = zvtest::writePicture(kPng, zvtest::makeHeader(kSide, kSide, 24), bitmap(kind));
    return sizes[kind] = double(png.size()) / 1e6;
}

void report(benchmark::State& state, Kind kind, size_t fileBytes)
{
    // Throughput is counted in bytes of bitmap, not of file, so the block kinds can be compared
    // although their files differ in size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bitmap(kind).size()));
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["fileMB"] = double(fileBytes) / 1e6;
    state.counters["pngMB"] = pngMegabytes(kind);
}

// Shared by both benchmarks, so the decoder is given the same sort of file that the encoder is
// timed on.
Bytes encodeOnce(Kind kind, LONG* closed)
{
    return zvtest::writePicture(kPic2, zvtest::makeHeader(kSide, kSide, 24), bitmap(kind), closed, "bench.p2");
}

void BM_Pic2Encode(benchmark::State& state, Kind kind, int format)
{
    chooseBlockKind(format);
    size_t fileBytes = 0;
    for (auto _ : state) {
        // Reset for each picture, so a success left from the previous iteration cannot hide a
        // failure in this one.
        LONG closed = -1;
        Bytes file = encodeOnce(kind, &closed);
        if (closed != 0 || file.empty()) {
            state.SkipWithError("encoding failed");
            return;
        }
        fileBytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    report(state, kind, fileBytes);
}

void BM_Pic2Decode(benchmark::State& state, Kind kind, int format)
{
    chooseBlockKind(format);
    LONG closed = -1;
    // Encoded once, outside the timed loop; the loop below reads these same bytes again and again.
    const Bytes file = encodeOnce(kind, &closed);
    if (closed != 0 || file.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    zvtest::Picture pic; // one application buffer for every decode
    for (auto _ : state) {
        if (!zvtest::readPicture(file, kPic2, pic)) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(pic.bits.data());
    }
    report(state, kind, file.size());
}

// The last argument is the CompressionFormat value: 0 for P2SS, 1 for P2SF and 2 for P2BM.
BENCHMARK_CAPTURE(BM_Pic2Decode, photoP2SS, Kind::Photo, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Decode, photoP2SF, Kind::Photo, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Decode, photoP2BM, Kind::Photo, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Decode, flatP2SS, Kind::Flat, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Decode, flatP2SF, Kind::Flat, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Encode, photoP2SS, Kind::Photo, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Encode, photoP2SF, Kind::Photo, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Encode, photoP2BM, Kind::Photo, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Encode, flatP2SS, Kind::Flat, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pic2Encode, flatP2SF, Kind::Flat, 1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
