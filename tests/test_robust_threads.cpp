// Separate instances are independent: different pictures of every format
// decoded in 8 threads at once give what one thread gives, and writers in
// many threads each store their own options beside those reads.
#include "robust_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 6;

void decodeInThreads()
{
    std::vector<robust::Sample> samples = robust::samplePictures();
    ASSERT_FALSE(samples.empty());
    std::vector<zvtest::Picture> expected(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_TRUE(zvtest::readPicture(samples[i].file, samples[i].fcc, expected[i])) << samples[i].name;

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks the samples from its own starting point, so
            // that different formats and pictures overlap in time.
            for (int round = 0; round < kRounds; ++round)
                for (size_t k = 0; k < samples.size(); ++k) {
                    size_t i = (k + static_cast<size_t>(t) * 3 + static_cast<size_t>(round)) % samples.size();
                    zvtest::Picture pic;
                    bool ok = zvtest::readPicture(samples[i].file, samples[i].fcc, pic);
                    if (!ok || pic.bits != expected[i].bits ||
                        std::memcmp(&pic.header, &expected[i].header, sizeof pic.header) != 0)
                        ++mismatches;
                }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Threads, ConcurrentDecodesMatchSingleThreaded)
{
    unsetenv("MMBASE");
    decodeInThreads();
}

// The JPEG reader takes its colour options from the settings file at every
// OPEN; with a settings file present, readers meet in the profile services.
TEST(Threads, ConcurrentDecodesWithASettingsFile)
{
    char dir[] = "/tmp/zvthreads-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string ini = std::string(dir) + "/zarvel.ini";
    std::ofstream(ini) << "[JPEG]\nQuality=80\n[MAG]\nAuthor=x\n";
    setenv("MMBASE", dir, 1);
    decodeInThreads();
    unsetenv("MMBASE");
    std::remove(ini.c_str());
    rmdir(dir);
}

// Each write's options (MMIOM_ZV_SETOPTIONS) reach its own file only, while
// other threads write with other options, write without any (the settings
// file's values) and read.
TEST(Threads, ConcurrentWritesKeepTheirOwnOptions)
{
    char dir[] = "/tmp/zvthreads-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string ini = std::string(dir) + "/zarvel.ini";
    std::ofstream(ini) << "[MAG]\nAuthor=Stored\n[PIC2]\nTitle=Stored\n";
    setenv("MMBASE", dir, 1);
    std::vector<robust::Sample> samples = robust::samplePictures();
    MMIMAGEHEADER header = zvtest::makeHeader(16, 4, 4);
    zvtest::Bytes bits(header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0x12);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds * 4; ++round) {
                std::string mark = "T" + std::to_string(t) + "-" + std::to_string(round);
                bool given = (t + round) % 3 != 0;
                std::string want = given ? mark : "Stored";
                FOURCC fcc = zvtest::fourcc(t % 2 ? "MAG " : "PIC2");
                std::string options = given ? std::string(t % 2 ? "Author=" : "Title=") + mark + '\0' + '\0' : "";
                zvtest::Bytes file = zvtest::writePicture(fcc, header, bits, nullptr, nullptr, options);
                if (std::string(file.begin(), file.end()).find(want) == std::string::npos) ++wrong;
                zvtest::Picture pic;
                const robust::Sample& s = samples[static_cast<size_t>(t + round) % samples.size()];
                if (!zvtest::readPicture(s.file, s.fcc, pic)) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    unsetenv("MMBASE");
    std::remove(ini.c_str());
    rmdir(dir);
}

} // namespace
