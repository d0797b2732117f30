// Every writer and reader over a storage system that fails: a write that
// cannot store its bytes, a failing close, a file that ends or fails early.
// A failure must never be answered as success, and the inner file is always
// closed (leaks show in the sanitizer build).
#include "robust_support.h"

#include <gtest/gtest.h>

namespace {

using robust::Bytes;
using robust::faultFile;
using zvtest::fourcc;

struct WriterCase {
    const char* format;
    USHORT bitCount;
    ULONG cx, cy;
};

const WriterCase kWriters[] = {
    {"MAG ", 1, 64, 40}, {"MAG ", 4, 203, 77},  {"MAG ", 8, 150, 90},   {"PIC2", 8, 61, 45},  {"PIC2", 24, 120, 64},
    {"JPEG", 8, 77, 50}, {"JPEG", 24, 128, 96}, {"PNG ", 4, 70, 31},    {"PNG ", 24, 99, 66},
};

std::string caseName(const WriterCase& c) { return std::string(c.format, 4) + " " + std::to_string(c.bitCount) + "-bit"; }

class WriterFaults : public ::testing::Test {
protected:
    void SetUp() override { robust::installFaultStorage(); }

    // Size of the file the writer produces without faults; 0 when skipped.
    size_t cleanSize(const WriterCase& c, const robust::Bitmap& bmp)
    {
        faultFile() = robust::FaultFile{};
        EXPECT_EQ(robust::writeThroughFaults(fourcc(c.format), bmp.header, bmp.bits), 0);
        EXPECT_EQ(faultFile().opens, 1);
        EXPECT_EQ(faultFile().closes, 1);
        Bytes viaMemory = zvtest::writePicture(fourcc(c.format), bmp.header, bmp.bits);
        if (c.format != std::string("PIC2")) { // PIC2 stamps the time of writing
            EXPECT_EQ(faultFile().data, viaMemory) << "the fault storage changes nothing by itself";
        }
        return faultFile().data.size();
    }

    void expectFailure(const WriterCase& c, const robust::Bitmap& bmp, robust::Faults faults, const std::string& what)
    {
        faultFile() = robust::FaultFile{};
        faultFile().faults = faults;
        EXPECT_EQ(robust::writeThroughFaults(fourcc(c.format), bmp.header, bmp.bits), -1) << what;
        EXPECT_EQ(faultFile().opens, faultFile().closes) << what << ": inner file left open";
    }
};

TEST_F(WriterFaults, FailedWriteOrCloseIsNeverSuccess)
{
    int ran = 0;
    for (const WriterCase& c : kWriters) {
        if (!robust::installed(fourcc(c.format))) continue;
        SCOPED_TRACE(caseName(c));
        ++ran;
        robust::Bitmap bmp = robust::makeBitmap(c.cx, c.cy, c.bitCount, c.cx);
        size_t size = cleanSize(c, bmp);
        ASSERT_GT(size, 2u);
        for (bool shortWrite : {false, true})
            for (size_t limit : {size_t{0}, size_t{1}, size / 2, size - 1}) {
                robust::Faults f;
                f.writeLimit = static_cast<long long>(limit);
                f.shortWrite = shortWrite;
                expectFailure(c, bmp, f,
                              std::string(shortWrite ? "short write" : "write fails") + " after " + std::to_string(limit) +
                                  " of " + std::to_string(size) + " bytes");
            }
        robust::Faults closing;
        closing.failClose = true;
        expectFailure(c, bmp, closing, "failing close of the inner file");
    }
    if (!ran) GTEST_SKIP() << "no writing format installed";
}

class ReaderFaults : public ::testing::Test {
protected:
    void SetUp() override { robust::installFaultStorage(); }
};

// The first bytes of every format hold its header, which no reader can do
// without: a file that ends there, or whose read fails there, must not open.
TEST_F(ReaderFaults, FileEndingOrFailingInTheHeaderDoesNotOpen)
{
    std::vector<robust::Sample> samples = robust::samplePictures();
    ASSERT_FALSE(samples.empty());
    for (const robust::Sample& s : samples) {
        SCOPED_TRACE(s.name);
        faultFile() = robust::FaultFile{};
        faultFile().data = s.file;
        zvtest::Picture clean;
        ASSERT_TRUE(robust::readThroughFaults(s.fcc, clean));
        for (bool asError : {false, true})
            for (long long cut : {0, 1, 7, 8, 11}) {
                SCOPED_TRACE((asError ? "read error at " : "end of file at ") + std::to_string(cut));
                faultFile() = robust::FaultFile{};
                faultFile().data = s.file;
                faultFile().faults.readLimit = cut;
                faultFile().faults.readLimitIsError = asError;
                zvtest::Picture pic;
                EXPECT_FALSE(robust::readThroughFaults(s.fcc, pic));
                EXPECT_EQ(faultFile().opens, faultFile().closes) << "inner file left open";
            }
    }
}

// Further in, a read error is still an error: the formats whose own rules
// fill a short file with zeros (MAG pixel data, PIC bit stream) may open a
// file that ends early, but a reader never makes up the data of a failed read.
TEST_F(ReaderFaults, ReadErrorAnywhereFailsTheOpen)
{
    for (const robust::Sample& s : robust::samplePictures()) {
        SCOPED_TRACE(s.name);
        for (size_t cut : {s.file.size() / 4, s.file.size() / 2, s.file.size() - 1}) {
            SCOPED_TRACE("read error at " + std::to_string(cut) + " of " + std::to_string(s.file.size()));
            faultFile() = robust::FaultFile{};
            faultFile().data = s.file;
            faultFile().faults.readLimit = static_cast<long long>(cut);
            faultFile().faults.readLimitIsError = true;
            zvtest::Picture pic;
            EXPECT_FALSE(robust::readThroughFaults(s.fcc, pic));
            EXPECT_EQ(faultFile().opens, faultFile().closes) << "inner file left open";
        }
    }
}

} // namespace
