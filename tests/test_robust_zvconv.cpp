// zvconv when the destination's writes fail part-way (file size limit of the
// process): it reports the failure, leaves no destination and no temporary
// behind, and an existing destination keeps its contents.
#include "robust_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Must be smaller than each converted picture, which the test asserts, yet leave room for the
// error text, because the limit applies to that file too.
constexpr rlim_t kFileSizeLimit = 4096;

// A file that cannot be opened gives an empty string, so a missing destination fails the size
// check instead of throwing.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order; sorting lets the result be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs zvconv SRC DST with writes limited to fileSizeLimit bytes per file;
// its error text goes to errPath. Returns the exit status, -1 on a signal.
int convertWithFileSizeLimit(const std::string& src, const std::string& dst, const std::string& errPath,
                             rlim_t fileSizeLimit = kFileSizeLimit)
{
    // The limit and the signal setting are made in the child only, so the test process can go on
    // writing files of any size.
    pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC drops the text of the run before, so a later look at this file sees the last run
        // alone.
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead
        // The limit and the ignored signal both survive execv, so zvconv itself runs under them.
        rlimit limit{fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // If execv fails, the child ends with 127, which matches neither the expected success 0
        // nor the expected failure 1.
        const char* argv[] = {ZVCONV_PATH, src.c_str(), dst.c_str(), nullptr};
        ::execv(ZVCONV_PATH, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZvconvWriteFaults, FailedWriteLeavesNoDestinationAndKeepsAnOldOne)
{
    char tmpl[] = "/tmp/zvrobust-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl, src = dir + "/noise.mmim", err = dir + "/err.txt";
    robust::Bitmap bmp = robust::makeBitmap(256, 256, 8, 9);
    // Scatters the byte values so that the picture compresses badly and its output exceeds the
    // limit. The first bytes are 0, 187 and 119: for i = 1, 2654435761 >> 13 is 324027, whose low
    // byte is 187.
    for (size_t i = 0; i < bmp.bits.size(); ++i) bmp.bits[i] = static_cast<BYTE>(i * 2654435761u >> 13);
    {
        // The inner block closes the stream, so the whole file is written out before zvconv reads
        // it.
        std::ofstream out(src, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&bmp.header), sizeof bmp.header);
        out.write(reinterpret_cast<const char*>(bmp.bits.data()), static_cast<std::streamsize>(bmp.bits.size()));
    }
    const struct {
        const char* format;
        const char* dest;
    } cases[] = {{"PNG ", "out.png"}, {"JPEG", "out.jpg"}, {"MAG ", "out.mag"}, {"PIC2", "out.p2"}};
    int ran = 0;
    for (const auto& c : cases) {
        if (!robust::installed(zvtest::fourcc(c.format))) continue;
        ++ran;
        SCOPED_TRACE(c.dest);
        const std::string dst = dir + "/" + c.dest;
        // An unlimited run comes first: it proves that the conversion works and that its result is
        // too big, so the later failures come from the limit. The result is then deleted, or the
        // check for a missing destination would find it.
        ASSERT_EQ(convertWithFileSizeLimit(src, dst, err, RLIM_INFINITY), 0) << slurp(err);
        ASSERT_GT(slurp(dst).size(), kFileSizeLimit) << "the picture must not fit under the limit";
        ::unlink(dst.c_str());
        EXPECT_EQ(convertWithFileSizeLimit(src, dst, err), 1);
        EXPECT_NE(slurp(err).find(c.dest), std::string::npos) << "error names the file: " << slurp(err);
        // The exact listing catches a leftover under whatever name it has in this directory.
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"err.txt", "noise.mmim"})) << "no destination, no temporary";

        // The unnamed stream is destroyed at the end of the statement, so the old contents are on
        // disk before the child starts.
        std::ofstream(dst) << "previous contents";
        EXPECT_EQ(convertWithFileSizeLimit(src, dst, err), 1);
        EXPECT_EQ(slurp(dst), "previous contents");
        ::unlink(dst.c_str());
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"err.txt", "noise.mmim"})) << "no temporary";
    }
    ::unlink(src.c_str());
    ::unlink(err.c_str());
    ::rmdir(dir.c_str());
    // Comes after the cleanup because GTEST_SKIP returns from the test. One format that ran is
    // enough to count as a real result.
    if (!ran) GTEST_SKIP() << "no writing format installed";
}

} // namespace
