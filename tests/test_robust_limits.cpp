// Tiny files whose headers ask for enormous pictures: every decoder refuses
// them before it allocates. Each open runs in a forked child whose address
// space is capped; the child reports how far its address space ever grew
// (VmPeak), which shows an allocation even when its pages were never touched.
#include "picwriter.h"
#include "robust_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using robust::Bytes;
using zvtest::fourcc;

constexpr long long kMiB = 1024 * 1024;
// More than any decoder needs for the work buffers of a refused file.
constexpr long long kAllowedGrowth = 128 * kMiB;

long long statusField(const char* field) // kB value of /proc/self/status, in bytes
{
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n + 1) * 1024;
    return -1;
}

struct ChildResult {
    bool opened = false;
    long long growth = 0;
    bool exitedCleanly = false;
};

ChildResult openInChild(const Bytes& file, FOURCC fcc)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long long before = statusField("VmSize:");
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(before + 2048 * kMiB);
        setrlimit(RLIMIT_AS, &cap);
        zvtest::Picture pic;
        long long result[2] = {zvtest::readPicture(file, fcc, pic) ? 1 : 0, 0};
        result[1] = statusField("VmPeak:") - before;
        ssize_t w = write(fds[1], result, sizeof result);
        _exit(w == sizeof result ? 0 : 3);
    }
    close(fds[1]);
    long long result[2] = {0, 0};
    ssize_t got = read(fds[0], result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exitedCleanly = got == sizeof result && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.opened = result[0] != 0;
    r.growth = result[1];
    return r;
}

void put16be(Bytes& b, size_t at, unsigned v) { b[at] = BYTE(v >> 8), b[at + 1] = BYTE(v); }
void put32be(Bytes& b, size_t at, uint32_t v) { put16be(b, at, v >> 16), put16be(b, at + 2, v & 0xFFFF); }
void put16le(Bytes& b, size_t at, unsigned v) { b[at] = BYTE(v), b[at + 1] = BYTE(v >> 8); }
void put32le(Bytes& b, size_t at, uint32_t v) { put16le(b, at, v & 0xFFFF), put16le(b, at + 2, v >> 16); }

// 256 colours, lines startY..endY of 4096 pixels, flags sized for them but
// absent from the file.
Bytes magFile(int startY, int endY)
{
    Bytes f(32 + 32 + 768, 0);
    std::memcpy(f.data(), "MAKI02  OS/2                   \x1a", 32);
    size_t h = 32;
    f[h + 3] = 0x80;
    put16le(f, h + 4, 0), put16le(f, h + 6, static_cast<uint16_t>(startY));
    put16le(f, h + 8, 4095), put16le(f, h + 10, static_cast<uint16_t>(endY));
    uint32_t lines = static_cast<uint32_t>(endY - startY + 1);
    uint32_t flagA = (1024 * lines + 7) / 8;
    put32le(f, h + 12, 800), put32le(f, h + 16, 800 + flagA), put32le(f, h + 24, 800 + flagA);
    return f;
}

Bytes picFile(unsigned width, unsigned height)
{
    zvtest::PicHead h;
    h.type = 3, h.depth = 15, h.width = width, h.height = height;
    return zvtest::PicWriter(h).bytes();
}

// Header, one picture block of the whole picture with hardly any data, end marker.
Bytes pic2File(const char* tag, int width, int height, int aspectX, int aspectY)
{
    Bytes f(124, ' ');
    std::memcpy(f.data(), "P2DT", 4);
    f[96] = 0x1A, f[97] = 0;
    put16be(f, 98, 0), put16be(f, 100, 0), put32be(f, 102, 0), put32be(f, 106, 124);
    put16be(f, 110, 24), put16be(f, 112, aspectX), put16be(f, 114, aspectY);
    put16be(f, 116, width), put16be(f, 118, height), put32be(f, 120, 0);
    Bytes block(26 + 16, 0);
    std::memcpy(block.data(), tag, 4);
    put32be(block, 4, static_cast<uint32_t>(block.size()));
    put16be(block, 10, width), put16be(block, 12, height);
    f.insert(f.end(), block.begin(), block.end());
    f.insert(f.end(), 8, 0);
    return f;
}

// A PIC2 file whose comment would run to dataOffset (about 2 GB).
Bytes pic2HugeComment()
{
    Bytes f = pic2File("P2BM", 8, 8, 1, 1);
    put32be(f, 106, 0x7FFFFFF0);
    return f;
}

// A small picture from the project's writer with its size fields patched.
Bytes jpegFile(unsigned width, unsigned height)
{
    robust::Bitmap bmp = robust::makeBitmap(16, 16, 24, 1);
    Bytes f = zvtest::writePicture(fourcc("JPEG"), bmp.header, bmp.bits);
    for (size_t i = 2; i + 9 < f.size(); ++i)
        if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC1 || f[i + 1] == 0xC2)) {
            put16be(f, i + 5, height), put16be(f, i + 7, width);
            return f;
        }
    return {};
}

uint32_t crc32(const BYTE* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

Bytes pngFile(uint32_t width, uint32_t height)
{
    robust::Bitmap bmp = robust::makeBitmap(16, 16, 24, 1);
    Bytes f = zvtest::writePicture(fourcc("PNG "), bmp.header, bmp.bits);
    if (f.size() < 33 || std::memcmp(f.data() + 12, "IHDR", 4) != 0) return {};
    put32be(f, 16, width), put32be(f, 20, height);
    put32be(f, 29, crc32(f.data() + 12, 17));
    return f;
}

// A small PNG with a chunk after IHDR whose length field claims about 1.9 GB
// (the file ends a few bytes later): the chunk cannot be in the file.
Bytes pngWithHugeChunk(const char* type)
{
    Bytes f = pngFile(16, 16);
    if (f.empty()) return f;
    Bytes chunk(8 + 16, 'x');
    put32be(chunk, 0, 0x747A5458);
    std::memcpy(chunk.data() + 4, type, 4);
    f.insert(f.begin() + 33, chunk.begin(), chunk.end());
    return f;
}

struct LimitCase {
    const char* name;
    const char* format;
    Bytes (*make)();
};

const LimitCase kCases[] = {
    {"MAG 4096 x 65536, flags not in the file", "MAG ", [] { return magFile(-32768, 32767); }},
    {"PIC 65535 x 65535", "PICJ", [] { return picFile(65535, 65535); }},
    {"PIC2 32767 x 32767 P2SF", "PIC2", [] { return pic2File("P2SF", 32767, 32767, 1, 1); }},
    {"PIC2 32767 x 32767 P2SS", "PIC2", [] { return pic2File("P2SS", 32767, 32767, 1, 1); }},
    {"PIC2 stretched to 32767^2 x 32767", "PIC2", [] { return pic2File("P2BM", 32767, 32767, 32767, 1); }},
    {"PIC2 16384 x 16384, block data not in the file", "PIC2", [] { return pic2File("P2BM", 16384, 16384, 1, 1); }},
    {"PIC2 16384 x 16384 P2SS, block data not in the file", "PIC2", [] { return pic2File("P2SS", 16384, 16384, 1, 1); }},
    {"PIC2 comment of 2 GB", "PIC2", pic2HugeComment},
    {"JPEG 65500 x 65500", "JPEG", [] { return jpegFile(65500, 65500); }},
    {"PNG 65535 x 65535", "PNG ", [] { return pngFile(65535, 65535); }},
    {"PNG 2^31-1 x 1", "PNG ", [] { return pngFile(0x7FFFFFFF, 1); }},
    {"PNG 1 x 2^31-1", "PNG ", [] { return pngFile(1, 0x7FFFFFFF); }},
    {"PNG tEXt chunk of 1.9 GB", "PNG ", [] { return pngWithHugeChunk("tEXt"); }},
    {"PNG zTXt chunk of 1.9 GB", "PNG ", [] { return pngWithHugeChunk("zTXt"); }},
    {"PNG iCCP chunk of 1.9 GB", "PNG ", [] { return pngWithHugeChunk("iCCP"); }},
};

TEST(Limits, HugePicturesInTinyFilesFailWithoutAllocating)
{
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    int ran = 0;
    for (const LimitCase& c : kCases) {
        if (!robust::installed(fourcc(c.format))) continue;
        SCOPED_TRACE(c.name);
        Bytes file = c.make();
        ASSERT_FALSE(file.empty()) << "fixture";
        ++ran;
        ChildResult r = openInChild(file, fourcc(c.format));
        ASSERT_TRUE(r.exitedCleanly) << "the decoder crashed";
        EXPECT_FALSE(r.opened);
        EXPECT_LT(r.growth, kAllowedGrowth) << "address space grew by " << r.growth / kMiB << " MiB";
    }
    if (!ran) GTEST_SKIP() << "no format installed";
}

// The limit is one setting for every decoder: each of the sample pictures
// opens by default and fails under a limit below its bitmap's size (a
// decoder may count its work buffers against it too, so the bitmap's own
// size need not pass).
TEST(Limits, EveryDecoderHonoursThePictureByteLimit)
{
    std::vector<robust::Sample> samples = robust::samplePictures();
    ASSERT_FALSE(samples.empty());
    for (const robust::Sample& s : samples) {
        SCOPED_TRACE(s.name);
        zvtest::Picture pic;
        unsetenv("ZARVEL_MAX_PICTURE_BYTES");
        ASSERT_TRUE(zvtest::readPicture(s.file, s.fcc, pic));
        ULONG size = pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize;
        setenv("ZARVEL_MAX_PICTURE_BYTES", std::to_string(size - 1).c_str(), 1);
        EXPECT_FALSE(zvtest::readPicture(s.file, s.fcc, pic)) << "limit " << size - 1;
    }
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

} // namespace
