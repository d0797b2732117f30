// JPEG decoding and encoding of photo-like pictures (1024 x 1024 and
// 4096 x 4096), through ZVJPEG over a "MEM " file as an application does
// it, against libjpeg called directly for the same result in the same
// process. Each path is a benchmark of its own, so each runs with the heap
// it would really have: an application that uses libjpeg alone never trims
// its heap, the IOProc trims it at every release (keeping its reserve of
// large blocks). Like a viewer, both keep one application bitmap buffer for
// all pictures; the IOProc's own bitmap is its business. Compare the
// medians of the two (run with --benchmark_enable_random_interleaving).
#include "mmio_helpers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <malloc.h>
#include <sys/mman.h>

namespace {

using zvtest::Bytes;
using Clock = std::chrono::steady_clock;

const FOURCC kJpeg = mmioFOURCC('J', 'P', 'E', 'G');

// Bottom-up blue-green-red rows: soft gradients and waves with a few bits
// of noise, so that it compresses like a photograph rather than a blank.
Bytes photoBitmap(ULONG side)
{
    ULONG stride = zvtest::strideOf(side, 24);
    Bytes bits(static_cast<size_t>(stride) * side);
    unsigned seed = 12345;
    for (ULONG y = 0; y < side; ++y) {
        BYTE* row = bits.data() + static_cast<size_t>(stride) * y;
        for (ULONG x = 0; x < side; ++x) {
            double wave = 40 * std::sin(x / 97.0) * std::cos(y / 71.0);
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245u + 12345u;
                double v = (x * (c + 1) + y * (3 - c)) * 255.0 / (4.0 * side) + wave + 64 + (seed >> 29);
                row[3 * x + c] = static_cast<BYTE>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return bits;
}

struct Fixture {
    explicit Fixture(ULONG side) : header(zvtest::makeHeader(side, side, 24)), bits(photoBitmap(side)) {}
    MMIMAGEHEADER header;
    Bytes bits;
    Bytes jpeg; // the bitmap as ZVJPEG writes it with default options
};

// An application's bitmap buffer: malloc'd, not cleared, kept while the
// pictures keep their size.
struct AppBitmap {
    struct Free {
        void operator()(BYTE* p) const { std::free(p); }
    };
    std::unique_ptr<BYTE, Free> data;
    size_t size = 0;

    BYTE* allocate(size_t n)
    {
        if (data && size == n) return data.get();
        data.reset(static_cast<BYTE*>(std::malloc(n)));
        size = data ? n : 0;
        return data.get();
    }
    bool equals(const AppBitmap& other) const
    {
        return size == other.size && std::memcmp(data.get(), other.data.get(), size) == 0;
    }
};

Fixture& fixture(ULONG side)
{
    static Fixture small(1024), large(4096);
    return side == 1024 ? small : large;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- libjpeg alone, the same work ----

void directDecode(const Bytes& jpeg, AppBitmap& bits)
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
    BYTE* out = bits.allocate(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out + stride * (d.output_height - 1 - d.output_scanline);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

Bytes directEncode(const Bytes& bits, ULONG side)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = side;
    c.image_height = side;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    size_t stride = zvtest::strideOf(side, 24);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<BYTE*>(bits.data()) + stride * (side - 1 - c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// ---- through MMIO ----

bool zvDecode(const Bytes& jpeg, AppBitmap& bits)
{
    MMIOINFO info = zvtest::memReadInfo(jpeg, kJpeg);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (!h) return false;
    MMIMAGEHEADER header{};
    bool ok = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header) == 1116;
    ULONG size = header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize;
    BYTE* out = ok ? bits.allocate(size) : nullptr;
    ok = out && mmioRead(h, out, static_cast<LONG>(size)) == static_cast<LONG>(size);
    return mmioClose(h, 0) == 0 && ok;
}

Bytes zvEncode(const MMIMAGEHEADER& header, const Bytes& bits)
{
    LONG closed = -1;
    Bytes file = zvtest::writePicture(kJpeg, header, bits, &closed);
    return closed == 0 ? file : Bytes{};
}

ULONG sideOf(const benchmark::State& state) { return static_cast<ULONG>(state.range(0)); }

void report(benchmark::State& state)
{
    const double side = double(sideOf(state));
    state.counters["Mpixel/s"] = benchmark::Counter(side * side / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegDecodeDirect(benchmark::State& state)
{
    Fixture& f = fixture(sideOf(state));
    AppBitmap application;
    for (auto _ : state) {
        directDecode(f.jpeg, application);
        benchmark::DoNotOptimize(application.data.get());
    }
    report(state);
}

void BM_JpegDecodeZvjpeg(benchmark::State& state)
{
    Fixture& f = fixture(sideOf(state));
    AppBitmap application;
    for (auto _ : state) {
        if (!zvDecode(f.jpeg, application)) {
            state.SkipWithError("ZVJPEG decoding failed");
            break;
        }
        benchmark::DoNotOptimize(application.data.get());
    }
    report(state);
}

void BM_JpegEncodeDirect(benchmark::State& state)
{
    Fixture& f = fixture(sideOf(state));
    for (auto _ : state) {
        Bytes direct = directEncode(f.bits, sideOf(state));
        benchmark::DoNotOptimize(direct.data());
    }
    report(state);
}

void BM_JpegEncodeZvjpeg(benchmark::State& state)
{
    Fixture& f = fixture(sideOf(state));
    for (auto _ : state) {
        Bytes zv = zvEncode(f.header, f.bits);
        if (zv.empty()) {
            state.SkipWithError("ZVJPEG encoding failed");
            break;
        }
        benchmark::DoNotOptimize(zv.data());
    }
    report(state);
}

BENCHMARK(BM_JpegDecodeDirect)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegDecodeZvjpeg)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegEncodeDirect)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegEncodeZvjpeg)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the message model adds to libjpeg's own work whatever the IOProc
// does, on a bitmap of the same size: the IOProc's own bitmap (fresh memory
// at every OPEN or SETHEADER, offered to huge pages, given back at CLOSE with
// the heap trim) and the copy READ or WRITE makes between it and the
// application's buffer. "fresh_ms": allocate, first touch of every page,
// free and trim; "copy_ms": one copy of the bitmap between two buffers
// already in use.
void BM_ModelCost(benchmark::State& state)
{
    const size_t n = fixture(4096).bits.size();
    Bytes from(n, 1), to(n, 2);
    double fresh = 0, copy = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        auto* p = static_cast<volatile BYTE*>(std::malloc(n));
        if (!p) {
            state.SkipWithError("out of memory");
            break;
        }
#ifdef MADV_HUGEPAGE
        constexpr uintptr_t kHuge = 2u << 20;
        uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
        for (size_t i = 0; i < n; i += 4096) p[i] = 0;
        std::free(const_cast<BYTE*>(p));
        malloc_trim(0);
        double f = secondsSince(start);
        start = Clock::now();
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        double c = secondsSince(start);
        fresh += f;
        copy += c;
        state.SetIterationTime(f + c);
    }
    state.counters["fresh_ms"] = benchmark::Counter(fresh * 1000 / state.iterations());
    state.counters["copy_ms"] = benchmark::Counter(copy * 1000 / state.iterations());
}
BENCHMARK(BM_ModelCost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// Both paths must do the same work: the same file from the same bitmap, and
// the same bitmap from the same file.
bool checkPaths(ULONG side)
{
    Fixture& f = fixture(side);
    f.jpeg = zvEncode(f.header, f.bits);
    if (f.jpeg.empty() || f.jpeg != directEncode(f.bits, side)) return false;
    AppBitmap direct, application;
    directDecode(f.jpeg, direct);
    return zvDecode(f.jpeg, application) && application.equals(direct);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!checkPaths(1024) || !checkPaths(4096)) {
        std::fprintf(stderr, "bench_jpeg: ZVJPEG and libjpeg disagree on the picture\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
