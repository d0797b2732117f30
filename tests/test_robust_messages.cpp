// Every library, asked as an application would: a real file opened for both
// reading and writing, and messages sent without an instance.
#include "robust_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using robust::Bytes;
using zvtest::fourcc;

// Translated reading is requested for both parts at once, so the tests can take the header as an
// MMIMAGEHEADER and the data as plain bits.
constexpr ULONG kBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
// Put into ulErrorRet before a call, so an untouched field can be told from one the library has
// set.
constexpr ULONG kSentinel = 0x5EED;
constexpr USHORT kUnknownMessage = 0xE50;

MMPARAM ptr(const void* p) { return reinterpret_cast<MMPARAM>(p); }

// A file in TMPDIR (or /tmp) holding bytes; removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& bytes)
    {
        const char* dir = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. mkstemp rewrites the six X's in
        // place, so it must be given the string's own storage, and path then holds the real name
        // for the destructor.
        path = std::string(dir && *dir ? dir : "/tmp") + "/zvmsg-XXXXXX";
        int fd = ::mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
    Bytes contents() const
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(ReadWriteOpen, ARealFileOpenedForReadingAndWritingIsARead)
{
    for (const robust::Sample& s : robust::samplePictures()) {
        SCOPED_TRACE(s.name);
        zvtest::Picture expected;
        ASSERT_TRUE(zvtest::readPicture(s.file, s.fcc, expected));
        TempFile file(s.file);

        MMIOINFO info{};
        info.fccIOProc = s.fcc;
        info.ulTranslate = kBoth;
        HMMIO h = mmioOpen(file.path.data(), &info, MMIO_READ | MMIO_WRITE);
        ASSERT_TRUE(h) << "error " << info.ulErrorRet;

        MMIMAGEHEADER header{};
        EXPECT_EQ(mmioSendMessage(h, MMIOM_GETHEADER, ptr(&header), sizeof header), LONG(sizeof header));
        EXPECT_EQ(std::memcmp(&header, &expected.header, sizeof header), 0);
        // Asking for 16 bytes more than the picture holds proves that the read stops at the end of
        // the picture and returns the exact count.
        Bytes bits(expected.bits.size() + 16);
        EXPECT_EQ(mmioRead(h, bits.data(), LONG(bits.size())), LONG(expected.bits.size()));
        bits.resize(expected.bits.size());
        EXPECT_EQ(bits, expected.bits);
        // Positions count decoded bytes, so the end is the size of the bits and not the size of
        // the file on disk.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_END), LONG(expected.bits.size()));
        // The write flag does not turn the handle into a writer: setting a header must not succeed
        // here.
        EXPECT_NE(mmioSendMessage(h, MMIOM_SETHEADER, ptr(&header), sizeof header), LONG(sizeof header));
        EXPECT_EQ(mmioClose(h, 0), 0u);
        // Compared only after the close, so that anything written while closing would show as
        // well.
        EXPECT_EQ(file.contents(), s.file) << "the file is unchanged";
    }
}

struct NoInstanceCase {
    const char* format;
    MMRESULT unknownResult;   // an unknown message with nothing to forward to
    MMRESULT getHeaderResult; // GETHEADER with an MMIOINFO but no instance
};

const NoInstanceCase kNoInstance[] = {
    {"MAKI", -2, 0}, {"PICJ", -2, 0}, {"MAG ", -2, 0}, {"PIC2", -2, 0}, {"JPEG", -2, 0}, {"PNG ", -1, -1},
};

TEST(MessagesWithoutInstance, AnswerAsEachLibraryDoes)
{
    for (const NoInstanceCase& c : kNoInstance) {
        PMMIOPROC proc = mmioFindIOProc(fourcc(c.format));
        // A format that has no IOProc is passed over and the others are still checked.
        if (!proc) continue;
        SCOPED_TRACE(c.format);
        MMIOINFO info{};
        info.ulTranslate = kBoth;
        info.ulErrorRet = kSentinel;
        EXPECT_EQ(proc(&info, kUnknownMessage, 1, 2), c.unknownResult);
        EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE));

        // The unknown message has just overwritten ulErrorRet, so the sentinel is set again.
        // GETHEADER must leave it alone, even for "PNG ", which answers -1.
        info.ulErrorRet = kSentinel;
        MMIMAGEHEADER header{};
        EXPECT_EQ(proc(&info, MMIOM_GETHEADER, ptr(&header), sizeof header), c.getHeaderResult);
        EXPECT_EQ(info.ulErrorRet, kSentinel);
        EXPECT_EQ(proc(nullptr, MMIOM_GETHEADER, ptr(&header), sizeof header), 0) << "no MMIOINFO at all";
    }
}

} // namespace
