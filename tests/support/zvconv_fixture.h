// zvconv end to end: the fixture that runs the built binary on a temporary
// folder, and the small helpers its tests share.
#ifndef ZV_TESTS_ZVCONV_FIXTURE_H
#define ZV_TESTS_ZVCONV_FIXTURE_H

#include "mmio_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zvtest::Bytes;

struct Outcome {
    int status = -1;
    std::string out, err;
    long peakKilobytes = 0; // the program's peak resident size
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// program started next sees the bytes.
inline void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// stat follows links, so a link to a missing target counts as not existing; isLink looks at the
// link itself.
inline bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Sorted because readdir promises no order. A folder that cannot be opened gives an empty list.
inline std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A raw MMIO image: header, then the bitmap.
inline std::string rawImage(const MMIMAGEHEADER& h, const Bytes& bits)
{
    std::string s(reinterpret_cast<const char*>(&h), sizeof(h));
    return s + std::string(bits.begin(), bits.end());
}

// 24-bit picture of w x h pixels; pixel(x, row) gives blue, green, red of
// bitmap row `row` (bottom-up).
template <class F>
inline std::string rgbImage(ULONG w, ULONG h, F pixel)
{
    MMIMAGEHEADER hdr = zvtest::makeHeader(w, h, 24);
    ULONG stride = zvtest::strideOf(w, 24);
    // Zeroed so that padding after the last pixel of a row has a fixed value.
    Bytes bits(stride * h, 0);
    for (ULONG y = 0; y < h; ++y)
        for (ULONG x = 0; x < w; ++x) {
            auto [b, g, r] = pixel(x, y);
            bits[y * stride + x * 3] = b;
            bits[y * stride + x * 3 + 1] = g;
            bits[y * stride + x * 3 + 2] = r;
        }
    return rawImage(hdr, bits);
}

// Pixels of a raw MMIO image as red, green, blue triples, top row first.
inline std::vector<std::tuple<BYTE, BYTE, BYTE>> rgbPixels(const std::string& raw)
{
    const auto& h = *reinterpret_cast<const MMIMAGEHEADER*>(raw.data());
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    ULONG stride = zvtest::strideOf(b.cx, b.cBitCount);
    std::vector<std::tuple<BYTE, BYTE, BYTE>> pixels;
    // Counts from cy - 1 down to 0, turning bottom-up rows into top-down ones; with unsigned y, a
    // height of 0 runs no pass.
    for (ULONG y = b.cy; y-- > 0;) {
        const BYTE* row = reinterpret_cast<const BYTE*>(raw.data()) + 1116 + y * stride;
        for (ULONG x = 0; x < b.cx; ++x) {
            if (b.cBitCount == 24) {
                pixels.emplace_back(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
                continue;
            }
            ULONG bit = x * b.cBitCount;
            // Leftmost pixel is in the high bits. At 4 bits, x = 3 gives bit 12: byte 1, shift 8 -
            // 4 - 4 = 0, mask 15, so the low nibble.
            BYTE index = (row[bit / 8] >> (8 - b.cBitCount - bit % 8)) & ((1 << b.cBitCount) - 1);
            const RGB2& c = h.bmiColors[index];
            pixels.emplace_back(c.bRed, c.bGreen, c.bBlue);
        }
    }
    return pixels;
}

// The reference points into raw, which must outlive it and be at least a header long.
inline const MMIMAGEHEADER& headerOf(const std::string& raw) { return *reinterpret_cast<const MMIMAGEHEADER*>(raw.data()); }

inline bool isLink(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The result includes the file type bits, so mask it before comparing permissions. 0 means stat
// failed.
inline mode_t modeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// rfind with position 0 can match at the start alone, so this is a prefix test.
inline bool isPng(const std::string& bytes) { return bytes.rfind(kPngSignature, 0) == 0; }

// Each test gets its own folder, and run starts programs with the environment SetUp has set. Set
// stdinPath or childSetup before calling run or zvconv; they stay in force for later runs of the
// same test.
class Zvconv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zvconv-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sample = dir + "/card.mki";
        spit(sample, slurp(ZV_SAMPLES_DIR "/testcard.mki"));
        // Stops here when the sample is missing, because slurp would pass that on as an empty
        // file.
        ASSERT_FALSE(slurp(sample).empty());
        // The user's settings live here; --set must never change them.
        ::mkdir((dir + "/home").c_str(), 0700);
        ::mkdir((dir + "/tmp").c_str(), 0700);
        ::setenv("MMBASE", (dir + "/home").c_str(), 1);
        ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    Outcome zvconv(const std::vector<std::string>& args) { return run(ZVCONV_PATH, args); }

    Outcome run(const char* program, const std::vector<std::string>& args)
    {
        Outcome r;
        // Output goes to files, so the parent can simply wait; with unread pipes a talkative child
        // would block once they filled.
        std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (!stdinPath.empty()) ::dup2(::open(stdinPath.c_str(), O_RDONLY), 0);
            // Runs after the redirections and in the child, so limits set here do not touch the
            // test process.
            if (childSetup) childSetup();
            std::vector<char*> argv{const_cast<char*>(program)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program, argv.data());
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        r.peakKilobytes = usage.ru_maxrss;
        // An exit code is kept as it is, 127 when execv fails; a signal becomes 128 plus its
        // number, so SIGSEGV (11) gives 139.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(outPath);
        r.err = slurp(errPath);
        ::unlink(outPath.c_str());
        ::unlink(errPath.c_str());
        return r;
    }

    bool installed(const char* name)
    {
        Outcome r = zvconv({"formats"});
        // The newline and the space pin a whole first word: MAG does not match a line starting
        // with MAG2. The very first line of output cannot match.
        return r.out.find("\n" + std::string(name) + " ") != std::string::npos;
    }

    // The picture a file holds, as a raw MMIO image made by zvconv.
    std::string decoded(const std::string& path)
    {
        std::string raw = path + ".decoded.mmim";
        Outcome r = zvconv({path, raw});
        // Not fatal: after a failed conversion the caller still gets whatever the raw file held,
        // empty when there is none.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string bytes = slurp(raw);
        ::unlink(raw.c_str());
        return bytes;
    }

    // No temporary folder left beside the outputs.
    void expectNoTemporaries(const std::string& folder)
    {
        for (const std::string& name : listDir(folder)) EXPECT_NE(name.rfind(".zvconv-", 0), 0u) << name;
    }

    std::string dir, sample;
    std::string stdinPath; // standard input of the programs run, when set
    std::function<void()> childSetup; // run in the child before the program starts
};

} // namespace

#endif
