// JPEG decoding and encoding of a 4096 x 4096 photo-like picture, through
// ZVJPEG over a "MEM " file as an application does it, against libjpeg called
// directly for the same result in the same process. Each iteration runs both,
// one after the other, so that a busy machine slows both alike; the reported
// time is ZVJPEG's, with libjpeg's time and the ratio as counters.
#include "mmio_helpers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

using zvtest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr ULONG kSide = 4096;
const FOURCC kJpeg = mmioFOURCC('J', 'P', 'E', 'G');

// Bottom-up blue-green-red rows: soft gradients and waves with a few bits
// of noise, so that it compresses like a photograph rather than a blank.
Bytes photoBitmap()
{
    ULONG stride = zvtest::strideOf(kSide, 24);
    Bytes bits(static_cast<size_t>(stride) * kSide);
    unsigned seed = 12345;
    for (ULONG y = 0; y < kSide; ++y) {
        BYTE* row = bits.data() + static_cast<size_t>(stride) * y;
        for (ULONG x = 0; x < kSide; ++x) {
            double wave = 40 * std::sin(x / 97.0) * std::cos(y / 71.0);
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245u + 12345u;
                double v = (x * (c + 1) + y * (3 - c)) * 255.0 / (4.0 * kSide) + wave + 64 + (seed >> 29);
                row[3 * x + c] = static_cast<BYTE>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return bits;
}

struct Fixture {
    MMIMAGEHEADER header = zvtest::makeHeader(kSide, kSide, 24);
    Bytes bits = photoBitmap();
    Bytes jpeg;        // the bitmap as ZVJPEG writes it with default options
    Bytes application; // the application's bitmap buffer, reused by every decode
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- libjpeg alone, the same work ----

void directDecode(const Bytes& jpeg, Bytes& bits)
{
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    size_t stride = zvtest::strideOf(d.output_width, 24);
    bits.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = bits.data() + stride * (d.output_height - 1 - d.output_scanline);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

Bytes directEncode(const Bytes& bits)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kSide;
    c.image_height = kSide;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    size_t stride = zvtest::strideOf(kSide, 24);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<BYTE*>(bits.data()) + stride * (kSide - 1 - c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// ---- through MMIO ----

bool zvDecode(const Bytes& jpeg, Bytes& bits)
{
    MMIOINFO info = zvtest::memReadInfo(jpeg, kJpeg);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (!h) return false;
    MMIMAGEHEADER header{};
    bool ok = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header) == 1116;
    ULONG size = header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize;
    bits.resize(size);
    ok = ok && mmioRead(h, bits.data(), static_cast<LONG>(size)) == static_cast<LONG>(size);
    return mmioClose(h, 0) == 0 && ok;
}

Bytes zvEncode(const MMIMAGEHEADER& header, const Bytes& bits)
{
    LONG closed = -1;
    Bytes file = zvtest::writePicture(kJpeg, header, bits, &closed);
    return closed == 0 ? file : Bytes{};
}

void report(benchmark::State& state, double zv, double direct)
{
    state.counters["libjpeg_ms"] = benchmark::Counter(direct * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(direct > 0 ? zv / direct : 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture().bits.size()));
}

void BM_JpegDecode(benchmark::State& state)
{
    Fixture& f = fixture();
    Bytes direct;
    double zvTotal = 0, directTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        directDecode(f.jpeg, direct);
        directTotal += secondsSince(start);
        start = Clock::now();
        if (!zvDecode(f.jpeg, f.application)) {
            state.SkipWithError("ZVJPEG decoding failed");
            break;
        }
        double zv = secondsSince(start);
        zvTotal += zv;
        state.SetIterationTime(zv);
        benchmark::DoNotOptimize(f.application.data());
    }
    report(state, zvTotal, directTotal);
}
BENCHMARK(BM_JpegDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_JpegEncode(benchmark::State& state)
{
    Fixture& f = fixture();
    double zvTotal = 0, directTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Bytes direct = directEncode(f.bits);
        directTotal += secondsSince(start);
        start = Clock::now();
        Bytes zv = zvEncode(f.header, f.bits);
        double seconds = secondsSince(start);
        if (zv.empty()) {
            state.SkipWithError("ZVJPEG encoding failed");
            break;
        }
        zvTotal += seconds;
        state.SetIterationTime(seconds);
        benchmark::DoNotOptimize(zv.data());
        benchmark::DoNotOptimize(direct.data());
    }
    report(state, zvTotal, directTotal);
}
BENCHMARK(BM_JpegEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Both paths must do the same work: the same file from the same bitmap, and
// the same bitmap from the same file.
bool checkPaths()
{
    Fixture& f = fixture();
    f.jpeg = zvEncode(f.header, f.bits);
    if (f.jpeg.empty() || f.jpeg != directEncode(f.bits)) return false;
    Bytes direct;
    directDecode(f.jpeg, direct);
    return zvDecode(f.jpeg, f.application) && f.application == direct;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!checkPaths()) {
        std::fprintf(stderr, "bench_jpeg: ZVJPEG and libjpeg disagree on the picture\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
