// Host layer: the MMIO service, the "MEM " and "DOS " storage systems,
// identification, and path search.
#include "test_platform_support.h"

#include <zarvel/mmio.h>
#include <zarvel/os2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using zvtest::TempDir;

// Reads exactly four characters, so shorter codes must be padded with spaces, as in "PNG ".
FOURCC fcc(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

// Describes the caller's bytes without copying them; the cast is needed because pchBuffer is not
// const. fccIOProc stays zero, so a null file name together with this buffer is what leads the
// service to memory storage.
MMIOINFO fixedMem(const void* data, LONG size)
{
    MMIOINFO info{};
    info.pchBuffer = static_cast<CHAR*>(const_cast<void*>(data));
    info.cchBuffer = size;
    return info;
}

// With cchBuffer set to MMIO_MEMFILE, pchBuffer is not a byte buffer but points to an MMMEMFILE.
// The storage keeps data, size and capacity in it, so the test can inspect them there after the
// handle is closed.
MMIOINFO growableMem(MMMEMFILE* mem)
{
    MMIOINFO info{};
    info.pchBuffer = reinterpret_cast<CHAR*>(mem);
    info.cchBuffer = MMIO_MEMFILE;
    return info;
}

// The 7-byte buffer makes even short files take several reads: "0123456789" comes as 7, then 3,
// then 0. The loop ends on 0 and on -1 alike, so a read error looks like the end of the file.
std::string readRest(HMMIO h)
{
    std::string out;
    char buf[7];
    for (LONG n; (n = mmioRead(h, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// ---- "MEM " ----

TEST(MemStorage, FixedBufferReadAndSeek)
{
    const char data[] = "0123456789";
    // A size of 10 leaves the literal's terminator out of the file.
    MMIOINFO info = fixedMem(data, 10);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, FOURCC_MEM);

    // The steps share one handle and depend on their order: the read in each leaves the position
    // at the end, so -2 from the current position means 10 - 2 = 8.
    struct Step {
        LONG offset, origin, position;
        const char* rest;
    } steps[] = {
        {0, SEEK_END, 10, ""},         // end of the buffer
        {3, SEEK_SET, 3, "3456789"},   // absolute
        {-4, SEEK_END, 6, "6789"},     // from the end
        {-2, SEEK_CUR, 8, "89"},       // relative to the end reached by the read
        {20, SEEK_SET, 20, ""},        // beyond the end: reads give nothing
    };
    for (const Step& s : steps) {
        EXPECT_EQ(mmioSeek(h, s.offset, s.origin), s.position) << s.offset << "/" << s.origin;
        EXPECT_EQ(readRest(h), s.rest) << s.offset << "/" << s.origin;
    }
    EXPECT_EQ(mmioSeek(h, 2, SEEK_SET), 2);
    EXPECT_EQ(mmioSeek(h, -3, SEEK_CUR), -1) << "negative target";
    EXPECT_EQ(mmioSeek(h, 0, 3), -1) << "unknown origin";
    // The position is still the 2 set before both failed seeks, so the read gives eight characters
    // from there.
    EXPECT_EQ(readRest(h), "23456789") << "a failed seek keeps the position";
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST(MemStorage, FixedBufferWritesOnlyWithinTheBuffer)
{
    char data[6] = "abcde";
    // The storage is told of 5 of the 6 bytes. The terminator lies outside and survives, which
    // lets the last check compare data as a string.
    MMIOINFO info = fixedMem(data, 5);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSeek(h, 3, SEEK_SET), 3);
    EXPECT_EQ(mmioWrite(h, "XYZ", 3), 2) << "short write at the end of the buffer";
    // A full buffer answers 0 bytes written and not -1, so callers have to compare the count with
    // what they asked for.
    EXPECT_EQ(mmioWrite(h, "Q", 1), 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_STREQ(data, "abcXY");
}

TEST(MemStorage, GrowableFileGrowsTruncatesAndZeroFillsGaps)
{
    MMMEMFILE mem{};
    MMIOINFO info = growableMem(&mem);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> big(5000, 0xAB);
    EXPECT_EQ(mmioWrite(h, big.data(), 5000), 5000);
    // Moves 10 bytes past the end of 5000. The next write has to fill bytes 5000 to 5009 with
    // zeros before it stores its own, or old heap contents would end up in the file.
    EXPECT_EQ(mmioSeek(h, 5010, SEEK_SET), 5010);
    EXPECT_EQ(mmioWrite(h, "end", 3), 3);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 5013);
    EXPECT_EQ(mmioClose(h, 0), 0);
    // Looked at after the close: the MMMEMFILE and its data outlive the handle and belong to the
    // caller.
    ASSERT_EQ(mem.size, 5013u);
    EXPECT_LE(mem.size, mem.capacity);
    EXPECT_EQ(mem.data[4999], 0xAB);
    for (int i = 5000; i < 5010; ++i) EXPECT_EQ(mem.data[i], 0) << "gap byte " << i;
    EXPECT_EQ(std::memcmp(mem.data + 5010, "end", 3), 0);

    // Reading it back, then creating over it.
    info = growableMem(&mem);
    h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSeek(h, -3, SEEK_END), 5010);
    EXPECT_EQ(readRest(h), "end");
    mmioClose(h, 0);

    // The description is built anew for each open, so that nothing an earlier open left in it is
    // carried along.
    info = growableMem(&mem);
    h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mem.size, 0u) << "MMIO_CREATE truncates";
    EXPECT_EQ(mmioWrite(h, "new", 3), 3);
    mmioClose(h, 0);
    EXPECT_EQ(mem.size, 3u);
    // Closing does not free the data; the caller does, with free.
    std::free(mem.data);
}

TEST(MemStorage, GrowableFileRefusesToPassTheLargestOffset)
{
    MMMEMFILE mem{};
    MMIOINFO info = growableMem(&mem);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    // Seeking alone allocates nothing, so the largest LONG is a valid position. One more byte
    // would put the end of the file beyond what a LONG can tell, hence the failed write and the
    // failed seek by 1.
    EXPECT_EQ(mmioSeek(h, INT32_MAX, SEEK_SET), INT32_MAX);
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);
    EXPECT_EQ(mmioGetLastError(h), static_cast<ULONG>(MMIOERR_WRITE_FAILED));
    EXPECT_EQ(mmioSeek(h, 1, SEEK_CUR), -1);
    mmioClose(h, 0);
    // Neither the far seek nor the refused write may have grown the file.
    EXPECT_EQ(mem.size, 0u);
    std::free(mem.data);
}

TEST(MemStorage, InvalidDescriptionsFailTheOpen)
{
    MMMEMFILE broken{nullptr, 10, 5}; // size beyond capacity
    MMIOINFO infos[] = {growableMem(nullptr), growableMem(&broken), fixedMem(nullptr, 0)};
    // The third description starts as a fixed buffer and then gets a negative length with a valid
    // pointer, so its length is what makes it invalid. The first two have no MMMEMFILE at all and
    // one whose size of 10 exceeds its capacity of 5.
    infos[2].cchBuffer = -7;
    infos[2].pchBuffer = reinterpret_cast<CHAR*>(&broken);
    for (MMIOINFO& info : infos) {
        // Naming the storage system sends the open straight to it, so the error is the one for a
        // bad description and not one from the search for a handler.
        info.fccIOProc = FOURCC_MEM;
        EXPECT_EQ(mmioOpen(nullptr, &info, MMIO_READ), nullptr);
        EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_INVALID_PARAMETER));
    }
}

// ---- "DOS " ----

TEST(DosStorage, CreateWriteReadSeekAndDelete)
{
    TempDir dir;
    std::string path = dir.file("f.bin");
    MMIOINFO info{};
    HMMIO h = mmioOpen(path.c_str(), &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr) << info.ulErrorRet;
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, FOURCC_DOS);
    EXPECT_EQ(mmioWrite(h, "hello, world", 12), 12);
    // Writing after a seek replaces bytes in place: 5 bytes at offset 7 end exactly at the old
    // length of 12.
    EXPECT_EQ(mmioSeek(h, 7, SEEK_SET), 7);
    EXPECT_EQ(mmioWrite(h, "WORLD", 5), 5);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(zvtest::readFile(path), "hello, WORLD");

    info = MMIOINFO{};
    h = mmioOpen(path.c_str(), &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSeek(h, -5, SEEK_END), 7);
    EXPECT_EQ(readRest(h), "WORLD");
    // info serves as scratch space here; at the end of the file nothing is stored in it.
    EXPECT_EQ(mmioRead(h, &info, 1), 0) << "end of file";
    EXPECT_EQ(mmioWrite(h, "x", 1), -1) << "opened for reading";
    EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), -1);
    EXPECT_EQ(mmioClose(h, 0), 0);

    info = MMIOINFO{};
    // Without MMIO_CREATE an existing file keeps its contents, so one written byte turns "hello"
    // into "Jello".
    h = mmioOpen(path.c_str(), &info, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioWrite(h, "J", 1), 1);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(readRest(h), "Jello, WORLD");
    mmioClose(h, 0);

    std::string expected = "Jello, WORLD";
    // One round passes an info and one passes null, as access flags must work the same without
    // one. Each reads to the end and then writes there, so the second round finds the "!" of the
    // first, and the file ends with two.
    for (MMIOINFO* given : {&info, static_cast<MMIOINFO*>(nullptr)}) {
        info = MMIOINFO{};
        h = mmioOpen(path.c_str(), given, MMIO_READ | MMIO_WRITE);
        ASSERT_NE(h, nullptr) << "both access bits: read and write";
        EXPECT_EQ(readRest(h), expected);
        expected += "!";
        EXPECT_EQ(mmioWrite(h, "!", 1), 1);
        mmioClose(h, 0);
    }
    EXPECT_EQ(zvtest::readFile(path), "Jello, WORLD!!");

    info = MMIOINFO{};
    // Deletion also goes through an open and a close. A second attempt fails at the open, since
    // the file is gone.
    h = mmioOpen(path.c_str(), &info, MMIO_DELETE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_FALSE(zvtest::exists(path));
    info = MMIOINFO{};
    EXPECT_EQ(mmioOpen(path.c_str(), &info, MMIO_DELETE), nullptr);
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_FILE_NOT_FOUND));
}

// A file only read goes through the storage's buffer: every read and seek
// must answer as over the same bytes in memory, across buffer refills,
// reads larger than the buffer, the end of the file and failed seeks.
TEST(DosStorage, BufferedReadingAnswersAsMemoryDoes)
{
    TempDir dir;
    for (size_t size : {size_t{0}, size_t{100}, size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // Seeding with the size makes the bytes and the steps below the same on each run, so a
        // failing step number can be reproduced.
        std::mt19937 rng(static_cast<unsigned>(size));
        for (char& c : bytes) c = static_cast<char>(rng());
        std::string path = dir.file("read.bin");
        zvtest::writeFile(path, bytes);
        MMIOINFO info{};
        HMMIO dos = mmioOpen(path.c_str(), &info, MMIO_READ | MMIO_NOIDENTIFY);
        MMIOINFO mem = fixedMem(bytes.data(), static_cast<LONG>(size));
        // The memory handle is the reference: both handles get the same seeks and reads, and the
        // answers are compared, refusals included.
        HMMIO memory = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
        ASSERT_TRUE(dos && memory);
        std::vector<char> a(150000), b(150000);
        for (int step = 0; step < 400; ++step) {
            if (rng() % 3 == 0) {
                LONG origin = static_cast<LONG>(rng() % 3);
                // Offsets reach 10 bytes beyond both ends. For 100 bytes SEEK_SET gets -10 to 110,
                // and the other origins -60 to 60, so negative targets and positions past the end
                // both occur.
                LONG offset = static_cast<LONG>(rng() % (size + 21)) - (origin == SEEK_SET ? 10 : static_cast<LONG>(size / 2) + 10);
                ASSERT_EQ(mmioSeek(dos, offset, origin), mmioSeek(memory, offset, origin)) << step;
            }
            // About a quarter of the reads may ask for nearly 150000 bytes, the rest stay below
            // 9000, which mixes reads served from the buffer with ones that go beyond it.
            LONG n = static_cast<LONG>(rng() % 4 == 0 ? rng() % a.size() : rng() % 9000);
            LONG got = mmioRead(dos, a.data(), n);
            ASSERT_EQ(got, mmioRead(memory, b.data(), n)) << step;
            // A failed read returns -1; the max turns that into an empty range.
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + std::max<LONG>(got, 0), b.begin())) << step;
        }
        mmioClose(dos, 0);
        mmioClose(memory, 0);
    }
}

TEST(DosStorage, OpenFailures)
{
    TempDir dir;
    // A missing parent folder is told like a missing file. The directory is opened with
    // MMIO_NOIDENTIFY, so that its error comes from the storage's open and not from
    // identification.
    struct Case {
        std::string name;
        ULONG flags;
        ULONG error;
    } cases[] = {
        {dir.file("missing"), MMIO_READ, MMIOERR_FILE_NOT_FOUND},
        {dir.file("no/such/dir"), MMIO_WRITE | MMIO_CREATE, MMIOERR_FILE_NOT_FOUND},
        {dir.path(), MMIO_READ | MMIO_NOIDENTIFY, MMIOERR_OPEN_FAILED},
        {"", MMIO_READ, MMIOERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        MMIOINFO info{};
        EXPECT_EQ(mmioOpen(c.name.c_str(), &info, c.flags), nullptr) << c.name;
        EXPECT_EQ(info.ulErrorRet, c.error) << c.name;
    }
    EXPECT_EQ(mmioOpen(dir.file("missing").c_str(), nullptr, MMIO_READ), nullptr) << "no info to report into";
}

TEST(StorageSystem, IdentifyAndDetermine)
{
    TempDir dir;
    std::string path = dir.file("present");
    zvtest::writeFile(path, "x");
    char byte = 0;
    MMIOINFO mem = fixedMem(&byte, 1), none{};
    MMMEMFILE mf{};
    MMIOINFO growable = growableMem(&mf);
    // Starts as a value that is no answer, so a call that succeeds without storing anything is
    // noticed.
    FOURCC out = 1;

    EXPECT_EQ(mmioIdentifyStorageSystem(nullptr, &mem, &out), 0u);
    EXPECT_EQ(out, FOURCC_MEM);
    EXPECT_EQ(mmioIdentifyStorageSystem(nullptr, &growable, &out), 0u);
    EXPECT_EQ(out, FOURCC_MEM);
    EXPECT_EQ(mmioIdentifyStorageSystem(path.c_str(), &none, &out), 0u);
    EXPECT_EQ(out, FOURCC_DOS);
    // Identifying needs something that exists. Determining, below, asks which system would handle
    // the name and answers for an absent file too, as is needed before creating one.
    EXPECT_NE(mmioIdentifyStorageSystem(dir.file("absent").c_str(), &none, &out), 0u);
    EXPECT_NE(mmioIdentifyStorageSystem(nullptr, nullptr, &out), 0u);

    EXPECT_EQ(mmioDetermineSSIOProc(dir.file("absent").c_str(), &none, &out, nullptr), 0u);
    EXPECT_EQ(out, FOURCC_DOS);
    EXPECT_EQ(mmioDetermineSSIOProc(nullptr, &growable, &out, nullptr), 0u);
    EXPECT_EQ(out, FOURCC_MEM);
}

// ---- IOProcs installed by the test ----

// A format IOProc recognising files that start with its magic. Records where
// each identification found the file.
struct TestFormat {
    const char* fourcc;
    const char* magic;
    // The offset at which the handler was handed the file, one entry per identification; an empty
    // list shows that it was not asked.
    std::vector<LONG> positionsSeen;
    int opens = 0;
};

// The index ties things together: entry N belongs to testFormatProc<N> and kProcs[N], and the
// tests use these numbers directly. The last two share a magic, so the order of asking alone
// decides between them.
TestFormat g_formats[] = {
    {"TSTA", "AAAA", {}, 0},
    {"TSTB", "BBBB", {}, 0},
    {"PICJ", "CCCC", {}, 0},
    {"PNG ", "CCCC", {}, 0},
};

// An IOProc is a plain function pointer without a place for user data. Making N a template
// argument gives each format its own function, which finds its state in g_formats.
template <int N>
MMRESULT testFormatProc(PVOID pinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    TestFormat& f = g_formats[N];
    auto* info = static_cast<PMMIOINFO>(pinfo);
    switch (msg) {
    case MMIOM_GETFORMATINFO: {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        *fi = MMFORMATINFO{};
        fi->ulStructLen = sizeof(*fi);
        fi->fccIOProc = fcc(f.fourcc);
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        fi->lNameLength = 4;
        return 0;
    }
    case MMIOM_GETFORMATNAME: {
        // Copies no more than the caller's buffer holds and adds no terminator; the returned count
        // tells how much is valid.
        LONG n = l2 < 4 ? static_cast<LONG>(l2) : 4;
        if (l1) std::memcpy(reinterpret_cast<char*>(l1), f.fourcc, static_cast<size_t>(n));
        return n;
    }
    case MMIOM_IDENTIFYFILE: {
        auto h = reinterpret_cast<HMMIO>(l2);
        // Taken before any read, so it shows where the service left the handle.
        f.positionsSeen.push_back(mmioSeek(h, 0, SEEK_CUR));
        char head[4] = {};
        // Reads past the magic so that the next IOProc would see a moved position.
        char more[4];
        bool match = mmioRead(h, head, 4) == 4 && std::memcmp(head, f.magic, 4) == 0;
        mmioRead(h, more, 4);
        return match ? 0 : -1;
    }
    case MMIOM_OPEN:
        ++f.opens;
        // MMIO_DELETE and MMIO_EXCLUSIVE act as triggers here: the first makes the open fail with
        // a reason stored in ulErrorRet, the second without one. The tests compare what the caller
        // gets to see in both cases.
        if (info->ulFlags & MMIO_DELETE) {
            info->ulErrorRet = 7777; // this IOProc's own reason
            return -1;
        }
        return (info->ulFlags & MMIO_EXCLUSIVE) ? -1 : 0; // exclusive: fail without a reason
    case MMIOM_CLOSE:
        return 0;
    case MMIOM_QUERYHEADERLENGTH:
        return 1116;
    case MMIOM_GETHEADER:
        // A buffer that is too short yields 0 bytes and a reason, not a partial header.
        if (l2 < 1116) {
            info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
            return 0;
        }
        // The fill value names the handler: N = 1 writes twos, so a test can tell which one
        // answered.
        std::memset(reinterpret_cast<void*>(l1), N + 1, 1116);
        return 1116;
    // SETHEADER and unknown messages end up here, which is how the tests get a handler that does
    // not support them.
    default:
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

constexpr PMMIOPROC kProcs[] = {testFormatProc<0>, testFormatProc<1>, testFormatProc<2>, testFormatProc<3>};

// Installs the four formats before each test with cleared records and removes them afterwards,
// since both the table of IOProcs and g_formats outlive a single test.
class Identification : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (size_t i = 0; i < std::size(g_formats); ++i) {
            g_formats[i].positionsSeen.clear();
            g_formats[i].opens = 0;
            // Installing returns the installed procedure. An ASSERT is used because a failure in
            // SetUp keeps the test body from running against a partly filled table.
            ASSERT_EQ(mmioInstallIOProc(fcc(g_formats[i].fourcc), kProcs[i], MMIO_INSTALLPROC), kProcs[i]);
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < std::size(g_formats); ++i)
            mmioInstallIOProc(fcc(g_formats[i].fourcc), nullptr, MMIO_REMOVEPROC);
    }
    static HMMIO openMem(const std::string& bytes, ULONG flags = MMIO_READ, MMIOINFO* out = nullptr)
    {
        MMIOINFO info = fixedMem(bytes.data(), static_cast<LONG>(bytes.size()));
        HMMIO h = mmioOpen(nullptr, &info, flags);
        // Copied after the open, so the caller sees what mmioOpen stored in the info, above all
        // ulErrorRet.
        if (out) *out = info;
        return h;
    }
};

TEST_F(Identification, FirstIOProcAnsweringZeroWinsAndEachStartsAtZero)
{
    std::string bytes = "BBBBxxxxxxxx";
    HMMIO h = openMem(bytes);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, fcc("TSTB"));
    EXPECT_EQ(g_formats[1].opens, 1);
    mmioClose(h, 0);
    ASSERT_EQ(g_formats[0].positionsSeen.size(), 1u) << "TSTA was asked before TSTB";
    ASSERT_EQ(g_formats[1].positionsSeen.size(), 1u);
    // TSTA was asked first and read 8 bytes, so without a rewind TSTB would start at 8 and miss
    // its magic.
    EXPECT_EQ(g_formats[1].positionsSeen[0], 0) << "the handle is rewound before each IOProc";

    FOURCC found = 0;
    MMIOINFO info = fixedMem(bytes.data(), static_cast<LONG>(bytes.size()));
    EXPECT_EQ(mmioIdentifyFile(nullptr, &info, &found), 0u);
    EXPECT_EQ(found, fcc("TSTB"));
}

TEST_F(Identification, KnownFormatsAreAskedInTheirFixedOrder)
{
    // "PICJ" was installed before "PNG ", but PNG's test is the more explicit
    // one and is asked first.
    HMMIO h = openMem("CCCCxxxx");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, fcc("PNG "));
    mmioClose(h, 0);
    // PNG matched first and ended the search, so the other format with the same magic was not
    // consulted.
    EXPECT_TRUE(g_formats[2].positionsSeen.empty());

    // Two spare entries let a call that returns more than the announced count show itself in n.
    std::vector<MMFORMATINFO> formats(mmioQueryFormatCount() + 2);
    ULONG n = mmioGetFormats(formats.data(), static_cast<ULONG>(formats.size()));
    ASSERT_EQ(n, mmioQueryFormatCount());
    std::vector<FOURCC> order;
    for (ULONG i = 0; i < n; ++i) order.push_back(formats[i].fccIOProc);
    // Position in the list, where smaller means asked earlier. Known formats come first in their
    // fixed order and the test's own codes follow in order of installation.
    auto at = [&](const char* s) { return std::find(order.begin(), order.end(), fcc(s)) - order.begin(); };
    EXPECT_LT(at("PNG "), at("PICJ"));
    EXPECT_LT(at("PICJ"), at("TSTA"));
    EXPECT_LT(at("TSTA"), at("TSTB"));
    // A short array is filled as far as it goes, starting with the first format asked.
    EXPECT_EQ(mmioGetFormats(formats.data(), 1), 1u);
    EXPECT_EQ(formats[0].fccIOProc, fcc("PNG "));
}

TEST_F(Identification, UnrecognisedFilesOpenAsPlainStorage)
{
    std::string bytes = "ZZZZ plain";
    HMMIO h = openMem(bytes);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, FOURCC_MEM);
    EXPECT_EQ(readRest(h), bytes) << "the storage handle starts at 0 after identification";
    mmioClose(h, 0);

    // Starts non-zero to show that a failed identification clears the result.
    FOURCC found = 1;
    MMIOINFO info = fixedMem(bytes.data(), static_cast<LONG>(bytes.size()));
    EXPECT_EQ(mmioIdentifyFile(nullptr, &info, &found), static_cast<ULONG>(MMIOERR_UNKNOWN_FORMAT));
    EXPECT_EQ(found, 0u);
}

TEST_F(Identification, SkippedForNoIdentifyAndForWriting)
{
    std::string bytes = "AAAAxxxx";
    // The bytes carry TSTA's magic, so it would win if it were asked. Getting plain memory storage
    // for these flags shows that identification did not run.
    for (ULONG flags : {MMIO_READ | MMIO_NOIDENTIFY, MMIO_WRITE, MMIO_READWRITE}) {
        HMMIO h = openMem(bytes, flags);
        ASSERT_NE(h, nullptr) << flags;
        EXPECT_EQ(mmioGetInfo(h)->fccIOProc, FOURCC_MEM) << flags;
        mmioClose(h, 0);
    }
    EXPECT_TRUE(g_formats[0].positionsSeen.empty());
}

TEST_F(Identification, OpenFailuresReportTheReason)
{
    std::string bytes = "AAAAxxxx";
    MMIOINFO info{};
    // Identification finds TSTA, whose open then fails without storing a reason. The service has
    // to supply a general one, so that callers do not see a failure with error 0.
    HMMIO h = openMem(bytes, MMIO_READ | MMIO_EXCLUSIVE, &info);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_OPEN_FAILED)) << "IOProc failed without a reason";

    info = fixedMem(bytes.data(), 8);
    // A code set beforehand selects the handler without identification, and an unknown one must
    // fail, as with "NONE" below, and not fall back to plain storage.
    info.fccIOProc = fcc("TSTA");
    EXPECT_EQ(mmioOpen(nullptr, &info, MMIO_DELETE), nullptr);
    EXPECT_EQ(info.ulErrorRet, 7777u) << "the IOProc's own reason";

    info = fixedMem(bytes.data(), 8);
    info.fccIOProc = fcc("NONE");
    EXPECT_EQ(mmioOpen(nullptr, &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_NO_IOPROC));

    info = MMIOINFO{};
    EXPECT_EQ(mmioOpen("/nonexistent/zarvel/file", &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_FILE_NOT_FOUND)) << "identification could not open it";
}

TEST_F(Identification, ExplicitIOProcPointerAndHeaderHelpers)
{
    std::string bytes = "whatever";
    MMIOINFO info = fixedMem(bytes.data(), 8);
    // A procedure given by pointer is used whatever the contents are: "whatever" does not match
    // TSTB's magic, yet TSTB gets the open.
    info.pIOProc = kProcs[1];
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_formats[1].opens, 1);

    LONG length = 0, got = -1;
    EXPECT_EQ(mmioQueryHeaderLength(h, &length, 0, 0), 0u);
    EXPECT_EQ(length, 1116);
    std::vector<BYTE> header(1116);
    EXPECT_EQ(mmioGetHeader(h, header.data(), 1116, &got, 0, 0), 0u);
    EXPECT_EQ(got, 1116);
    // The last byte is checked, so the whole header was filled, and 2 is the mark of the handler
    // with N = 1.
    EXPECT_EQ(header[1115], 2);
    // One byte too few must also reset got, which still holds 1116 from the call before.
    EXPECT_EQ(mmioGetHeader(h, header.data(), 1115, &got, 0, 0), static_cast<ULONG>(MMIOERR_INVALID_BUFFER_LENGTH));
    EXPECT_EQ(got, 0);
    EXPECT_NE(mmioSetHeader(h, header.data(), 1116, &got, 0, 0), 0u) << "an unsupported SETHEADER fails";
    EXPECT_EQ(got, 0);
    // The raw call returns the handler's answer as it is, while helpers such as mmioSetHeader turn
    // the same answer into an error code.
    EXPECT_EQ(mmioSendMessage(h, 0x0F00, 1, 2), MMIOERR_UNSUPPORTED_MESSAGE) << "results pass through as they come";

    MMFORMATINFO fi{};
    fi.fccIOProc = fcc("TSTB");
    // Zeroed beforehand, because the handler copies 3 characters without a terminator and the
    // string comparison needs one.
    char name[8] = {};
    EXPECT_EQ(mmioGetFormatName(&fi, name, 3, &got), 0u);
    EXPECT_EQ(got, 3);
    EXPECT_STREQ(name, "TST");
    mmioClose(h, 0);
}

TEST_F(Identification, ApplicationIOProcsComeFirstAndCanBeRemoved)
{
    EXPECT_EQ(mmioFindIOProc(fcc("PNG ")), kProcs[3]);
    EXPECT_EQ(mmioInstallIOProc(fcc("PNG "), nullptr, MMIO_FINDPROC), kProcs[3]);
    // Removal with a procedure given takes effect if it is the one installed under that code;
    // otherwise the entry stays and null comes back.
    EXPECT_EQ(mmioInstallIOProc(fcc("PNG "), kProcs[0], MMIO_REMOVEPROC), nullptr) << "another IOProc's entry";
    EXPECT_EQ(mmioInstallIOProc(fcc("PNG "), kProcs[3], MMIO_REMOVEPROC), kProcs[3]);
    // Compared with the test's own procedure and not with null, as another handler for the same
    // code may now be found.
    EXPECT_NE(mmioFindIOProc(fcc("PNG ")), kProcs[3]);
    EXPECT_EQ(mmioFindIOProc(fcc("TSTC")), nullptr);
    EXPECT_NE(mmioFindIOProc(FOURCC_DOS), nullptr);
    EXPECT_NE(mmioFindIOProc(FOURCC_MEM), nullptr);
}

TEST(MmioHandles, NullHandlesFailCleanly)
{
    char buf[4];
    // A non-zero start shows that the length is cleared even when the handle is null.
    LONG n = 5;
    EXPECT_EQ(mmioRead(nullptr, buf, 4), -1);
    EXPECT_EQ(mmioWrite(nullptr, buf, 4), -1);
    EXPECT_EQ(mmioSeek(nullptr, 0, SEEK_SET), -1);
    EXPECT_NE(mmioClose(nullptr, 0), 0);
    EXPECT_EQ(mmioSendMessage(nullptr, MMIOM_READ, 0, 0), -1);
    EXPECT_EQ(mmioGetLastError(nullptr), static_cast<ULONG>(MMIOERR_INVALID_HANDLE));
    EXPECT_EQ(mmioGetInfo(nullptr), nullptr);
    EXPECT_NE(mmioQueryHeaderLength(nullptr, &n, 0, 0), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_NE(mmioGetHeader(nullptr, buf, 4, &n, 0, 0), 0u);

    const char data[] = "abc";
    MMIOINFO info = fixedMem(data, 3);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    ASSERT_NE(h, nullptr);
    // The handle is valid from here on, so the null buffer and the negative count have to be
    // refused on their own account.
    EXPECT_EQ(mmioRead(h, nullptr, 1), -1);
    EXPECT_EQ(mmioRead(h, buf, -1), -1);
    EXPECT_EQ(mmioGetLastError(h), static_cast<ULONG>(MMIOERR_INVALID_PARAMETER));
    mmioClose(h, 0);
}

TEST(MmioHandles, SeparateHandlesFromSeveralThreads)
{
    std::string bytes(4096, 'q');
    // The threads count failures in an atomic and leave the check to the main thread after the
    // joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                MMIOINFO info = fixedMem(bytes.data(), static_cast<LONG>(bytes.size()));
                // Opened without MMIO_NOIDENTIFY, so each open also goes through the shared format
                // table before falling back to memory storage. The format count below reads that
                // table at the same time.
                HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
                if (!h || readRest(h) != bytes) ++failures;
                if (h) mmioClose(h, 0);
                mmioQueryFormatCount();
            }
        });
    // The threads use bytes and failures by reference, so they must have ended before the count is
    // read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- path search ----

TEST(SearchPath, FirstDirectoryHoldingTheFileWins)
{
    TempDir a, b;
    zvtest::writeFile(b.file("zarvel.ini"), "");
    std::filesystem::create_directory(a.file("dir.ini")); // a directory is no match
    zvtest::writeFile(b.file("dir.ini"), "");
    char buf[1024];

    // Empty entries and trailing slashes in the list are skipped over, and the result is still
    // joined with a single slash.
    struct Case {
        std::string list;
        const char* file;
        std::string expected;
    } cases[] = {
        {a.path() + ";" + b.path(), "zarvel.ini", b.file("zarvel.ini")},
        {";;" + a.path() + "/;" + b.path() + "/;", "zarvel.ini", b.file("zarvel.ini")},
        {a.path() + ";" + b.path(), "dir.ini", b.file("dir.ini")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DosSearchPath(0, c.list.c_str(), c.file, buf, sizeof buf), 0u) << c.list;
        EXPECT_EQ(std::string(buf), c.expected) << c.list;
    }

    // Now both folders hold the file, and the order of the list decides.
    zvtest::writeFile(a.file("zarvel.ini"), "");
    std::string both = a.path() + ";" + b.path();
    EXPECT_EQ(DosSearchPath(0, both.c_str(), "zarvel.ini", buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), a.file("zarvel.ini"));

    // The length includes the terminator, so exactly this size fits and one byte less reports an
    // overflow.
    ULONG exact = static_cast<ULONG>(a.file("zarvel.ini").size() + 1);
    EXPECT_EQ(DosSearchPath(0, both.c_str(), "zarvel.ini", buf, exact), 0u);
    EXPECT_EQ(DosSearchPath(0, both.c_str(), "zarvel.ini", buf, exact - 1), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(DosSearchPath(0, both.c_str(), "absent.ini", buf, sizeof buf), static_cast<ULONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(DosSearchPath(0, "", "zarvel.ini", buf, sizeof buf), static_cast<ULONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(DosSearchPath(1, both.c_str(), "zarvel.ini", buf, sizeof buf), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

} // namespace
