// The runtime's large blocks and the bounded reserve of freed ones: reuse,
// clearing, and the process's resident memory after the last picture is
// closed. The reserve comes from ZARVEL_HEAP_RESERVE, read once per
// process; CTest runs this program with the default and with 0.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <zarvel/zvrt.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactBlocks = true; // the sanitizer build keeps no block
#else
constexpr bool kExactBlocks = false;
#endif

const FOURCC kPic = zvtest::fourcc("PICJ");
constexpr size_t kMiB = size_t{1} << 20;

size_t residentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, resident = 0;
    int got = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * 4096 : 0;
}

long minorFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// A 15-bit type-2 picture of runs and chains; its change map and bitmap
// take 5 bytes a pixel while decoding.
zvtest::Bytes picPicture(unsigned side, unsigned seed)
{
    zvtest::PicHead h;
    h.type = 2, h.mode = 5, h.depth = 15, h.width = side, h.height = side;
    std::mt19937 rng(seed);
    std::vector<uint32_t> fields(size_t{side} * side);
    uint32_t c = 0;
    for (uint32_t& f : fields) {
        if (rng() % 16 == 0) c = rng() & 0x7FFF;
        f = c;
    }
    zvtest::PicWriter w(h);
    zvtest::picEncodeRaster(w, side, side, fields, 15, true, true);
    return w.bytes();
}

// A 24-bit JPEG or PNG of busy rows: libjpeg's and libpng's working memory
// comes from the heap, not from large blocks.
zvtest::Bytes libraryPicture(FOURCC fcc, ULONG side)
{
    zvtest::Bytes bits(size_t{zvtest::strideOf(side, 24)} * side);
    std::mt19937 rng(side);
    for (BYTE& b : bits) b = static_cast<BYTE>(rng() & 0x3F);
    return zvtest::writePicture(fcc, zvtest::makeHeader(side, side, 24), bits);
}

bool decodeInto(const zvtest::Bytes& file, std::vector<BYTE>& buffer, FOURCC fcc = kPic)
{
    HMMIO h = zvtest::openMemRead(file, fcc);
    if (!h) return false;
    MMIMAGEHEADER header{};
    mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    LONG n = mmioRead(h, reinterpret_cast<CHAR*>(buffer.data()), static_cast<LONG>(buffer.size()));
    mmioClose(h, 0);
    return n > 0;
}

TEST(LargeBlocks, FreedBlockIsReusedAndClearedOnRequest)
{
    if (kExactBlocks || ZarvelHeapReserve() < 4 * kMiB) GTEST_SKIP() << "no reserve in this configuration";
    const size_t n = 3 * kMiB + 123;
    auto* a = static_cast<BYTE*>(ZarvelLargeAlloc(n, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    std::memset(a, 0xEE, n);
    ZarvelLargeFree(a);

    auto* b = static_cast<BYTE*>(ZarvelLargeAlloc(n - 4096, 1));
    ASSERT_EQ(b, a) << "a block of nearly the same size comes from the reserve";
    for (size_t i = 0; i < n - 4096; i += 4093) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[n - 4097], 0);
    ZarvelLargeFree(b);

    // Much smaller requests do not take a large kept block.
    auto* c = static_cast<BYTE*>(ZarvelLargeAlloc(n / 4, 0));
    EXPECT_NE(c, a);
    ZarvelLargeFree(c);
}

TEST(LargeBlocks, SmallAndEmptyBlocksWork)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{65535}, size_t{65536}, size_t{70000}}) {
        auto* p = static_cast<BYTE*>(ZarvelLargeAlloc(n, 1));
        ASSERT_NE(p, nullptr) << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << n;
        std::memset(p, 1, n);
        ZarvelLargeFree(p);
    }
    ZarvelLargeFree(nullptr);
}

// Pictures of several sizes, some larger than the reserve, decoded one
// after another: once the last is closed the process holds at most the
// reserve more than before the first OPEN. The margin covers the heap's own
// bookkeeping; keeping every freed block, or none of the trims, would exceed
// it by tens of megabytes.
TEST(HeapReserve, ResidentMemoryAfterTheLastCloseStaysWithinTheReserve)
{
    if (kExactBlocks) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
    std::vector<zvtest::Bytes> files;
    for (unsigned side : {640u, 1024u, 1536u, 2048u, 3000u, 1200u}) files.push_back(picPicture(side, side));
    std::vector<std::pair<FOURCC, zvtest::Bytes>> libraryFiles;
    for (const char* name : {"JPEG", "PNG "})
        for (ULONG side : {1024u, 2500u}) libraryFiles.emplace_back(zvtest::fourcc(name), libraryPicture(zvtest::fourcc(name), side));
    std::vector<BYTE> buffer(size_t{3000} * 3000 * 3, 1);
    mmioQueryFormatCount(); // loads the format libraries

    const size_t before = residentBytes();
    ASSERT_GT(before, 0u);
    for (int round = 0; round < 2; ++round) {
        for (const zvtest::Bytes& f : files) ASSERT_TRUE(decodeInto(f, buffer));
        for (const auto& [fcc, f] : libraryFiles) ASSERT_TRUE(decodeInto(f, buffer, fcc));
    }
    const size_t after = residentBytes();

    constexpr size_t kMargin = 6 * kMiB;
    EXPECT_LE(after, before + ZarvelHeapReserve() + kMargin)
        << "before " << before / kMiB << " MiB, after " << after / kMiB << " MiB, reserve "
        << ZarvelHeapReserve() / kMiB << " MiB";
}

// Touches and frees a region of the heap beyond the reserve, held below a
// live block (the fence) so that only a trim, not free itself, can return it.
void freeBelowFence(std::vector<void*>& chunks, size_t count, void*& fence)
{
    constexpr size_t kChunk = 96 << 10; // below malloc's own mapping threshold
    for (size_t i = 0; i < count; ++i) {
        chunks.push_back(std::malloc(kChunk));
        ASSERT_TRUE(chunks.back());
        std::memset(chunks.back(), 1, kChunk);
    }
    if (!fence) fence = std::malloc(kChunk); // as large as a chunk: no small hole below takes it
    for (void* p : chunks) std::free(p);
    chunks.clear();
}

// Free heap memory beyond the reserve goes back to the system at the next
// release when the heap grew, and within 16 releases when memory is freed
// inside a heap that did not grow (the free memory is counted only then).
TEST(HeapReserve, FreeHeapBeyondTheReserveIsReturnedAtRelease)
{
    if (kExactBlocks) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
    const zvtest::Bytes file = picPicture(64, 3);
    std::vector<BYTE> buffer(size_t{64} * 64 * 3, 1);
    ASSERT_TRUE(decodeInto(file, buffer));
    const size_t before = residentBytes();
    const size_t count = (ZarvelHeapReserve() + 24 * (size_t{1} << 20)) / (96 << 10);
    constexpr size_t kMargin = 6 * kMiB;
    std::vector<void*> chunks;
    chunks.reserve(count);

    void* fence = nullptr;
    freeBelowFence(chunks, count, fence);
    ASSERT_TRUE(decodeInto(file, buffer));
    const size_t afterGrowth = residentBytes();
    EXPECT_LE(afterGrowth, before + ZarvelHeapReserve() + kMargin)
        << "before " << before / kMiB << " MiB, after " << afterGrowth / kMiB << " MiB, reserve "
        << ZarvelHeapReserve() / kMiB << " MiB";

    // The same region again: the heap's end does not move this time.
    freeBelowFence(chunks, count, fence);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(decodeInto(file, buffer));
    const size_t afterReuse = residentBytes();
    std::free(fence);
    EXPECT_LE(afterReuse, before + ZarvelHeapReserve() + kMargin)
        << "before " << before / kMiB << " MiB, after " << afterReuse / kMiB << " MiB, reserve "
        << ZarvelHeapReserve() / kMiB << " MiB";
}

// The point of the reserve: the next picture of the same size finds its
// buffers mapped and touched already.
TEST(HeapReserve, NextPictureOfTheSameSizeReusesWarmMemory)
{
    if (kExactBlocks || ZarvelHeapReserve() < 8 * kMiB) GTEST_SKIP() << "no reserve in this configuration";
    const zvtest::Bytes file = picPicture(700, 7);
    std::vector<BYTE> buffer(size_t{700} * 700 * 3, 1);
    long start = minorFaults();
    ASSERT_TRUE(decodeInto(file, buffer));
    const long first = minorFaults() - start;
    if (first < 200) GTEST_SKIP() << "fresh memory came in huge pages: " << first << " faults";
    start = minorFaults();
    ASSERT_TRUE(decodeInto(file, buffer));
    const long second = minorFaults() - start;
    EXPECT_LT(second, first / 4) << "first " << first << ", second " << second;
}

} // namespace
