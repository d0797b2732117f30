// The fixed cost of a picture: small PIC files decoded the way an
// application opens them, by name (identification by content, OPEN,
// GETHEADER, READ, CLOSE) and from memory ("MEM ", identification too).
#include "mmio_helpers.h"
#include "picwriter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// Blocks of block x block pixels in one colour of a few; 0 gives noise.
zvtest::Bytes picture(unsigned width, unsigned height, unsigned block)
{
    std::mt19937 rng(11);
    std::vector<uint32_t> colours(6);
    for (auto& c : colours) c = rng() & 0x7FFF;
    std::vector<uint32_t> px(size_t{width} * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            px[size_t{y} * width + x] = block ? colours[(x / block * 7 + y / block * 3) % colours.size()] : rng() & 0x7FFF;
    zvtest::PicHead h;
    h.type = 2, h.mode = 5, h.depth = 15, h.width = width, h.height = height;
    h.comment = "bench";
    zvtest::PicWriter w(h);
    zvtest::picEncodeRaster(w, width, height, px, 15, true, true);
    return w.bytes();
}

// A palette picture of the X68000 kind (type 0; 8 bits are shown 13:9, 4
// bits unstretched): its palette, then horizontal bands of a few colours
// with a block of noise, as small drawings and icons have.
zvtest::Bytes palettePicture(unsigned width, unsigned height, unsigned depth)
{
    std::mt19937 rng(5);
    zvtest::PicHead h;
    h.type = 0, h.mode = 0, h.depth = depth, h.width = width, h.height = height;
    zvtest::PicWriter w(h);
    for (unsigned i = 0; i < (1u << depth); ++i) w.color(rng() & 0xFFFF, 16);
    std::vector<uint32_t> px(size_t{width} * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            bool noise = x > width / 3 && x < width / 2 && y > height / 4 && y < height / 2;
            px[size_t{y} * width + x] = noise ? rng() % (1u << depth) : (y / 7 * 5 + x / 40) % (1u << depth);
        }
    zvtest::picEncodeRaster(w, width, height, px, depth, false, true);
    return w.bytes();
}

// 0: 64 x 64 in 3 x 3 blocks (1.2 kB); 1: 498 x 512 in 32 x 32 blocks (2.7 kB);
// 2: 9 x 9, 16 colours; 3: 400 x 63 and 4: 93 x 52, 256 colours shown 13:9.
zvtest::Bytes fixture(int which)
{
    switch (which) {
    case 0: return picture(64, 64, 3);
    case 1: return picture(498, 512, 32);
    case 2: return palettePicture(9, 9, 4);
    case 3: return palettePicture(400, 63, 8);
    default: return palettePicture(93, 52, 8);
    }
}

bool decodeOnce(const char* name, MMIOINFO info, zvtest::Bytes& application)
{
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(name, &info, MMIO_READ);
    return h && zvtest::readBitmapAndClose(h, application);
}

void report(benchmark::State& state, const zvtest::Bytes& file)
{
    state.counters["file_bytes"] = double(file.size());
}

void BM_SmallPicFromFile(benchmark::State& state)
{
    const zvtest::Bytes file = fixture(static_cast<int>(state.range(0)));
    std::string path = "/tmp/zv-bench-small-" + std::to_string(getpid()) + ".pic";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size()) state.SkipWithError("cannot write the file");
    if (f) std::fclose(f);
    zvtest::Bytes application;
    for (auto _ : state)
        if (!decodeOnce(path.c_str(), MMIOINFO{}, application)) state.SkipWithError("decode failed");
    std::remove(path.c_str());
    report(state, file);
}

void BM_SmallPicFromMemory(benchmark::State& state)
{
    const zvtest::Bytes file = fixture(static_cast<int>(state.range(0)));
    zvtest::Bytes application;
    for (auto _ : state)
        if (!decodeOnce(nullptr, zvtest::memReadInfo(file, 0), application)) state.SkipWithError("decode failed");
    report(state, file);
}

} // namespace

// Arguments: the fixtures above.
BENCHMARK(BM_SmallPicFromFile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallPicFromMemory)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
