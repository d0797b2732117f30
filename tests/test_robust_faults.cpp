// Every writer and reader over a storage system that fails: a write that
// cannot store its bytes, a failing close, a file that ends or fails early.
// A failure must never be answered as success, and the inner file is always
// closed (leaks show in the sanitizer build).
#include "robust_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// What a reader must make of a file that ends at byte N, by its format's rules.
enum class ShortFile {
    Fails,       // every byte it reads is needed: fail, or (cut behind what it reads) the clean picture
    Padded,      // from fillFrom on, missing bytes read as pad: the picture of the file padded so
    LibraryFill, // libjpeg ends the data with a fake end marker and fills the rest: the same
                 // picture as the same bytes over "MEM ", with the clean header
};

struct ReaderRule {
    const char* format;
    ShortFile shortFile;
    BYTE pad;
    size_t (*fillFrom)(const Bytes&); // before it, a short file fails
};

size_t littleEndian32(const Bytes& b, size_t at)
{
    if (at + 4 > b.size()) return SIZE_MAX;
    return size_t{b[at]} | size_t{b[at + 1]} << 8 | size_t{b[at + 2]} << 16 | size_t{b[at + 3]} << 24;
}

// MAG: header, palette, flag A and flag B are needed; a pixel data byte past
// the end reads as 0xFF. The header record (32 bytes) starts after the 0x1A
// that ends the identification block; the palette (16 or, with bit 7 of the
// screen mode, 256 entries of 3 bytes) follows it, then flag A, flag B and
// the pixel data, read one after the other with the sizes their offsets
// give (where the offsets point is not used).
size_t magPixelData(const Bytes& b)
{
    auto eof = std::find(b.begin() + std::min<size_t>(8, b.size()), b.end(), BYTE{0x1A});
    if (eof == b.end()) return SIZE_MAX;
    size_t header = static_cast<size_t>(eof - b.begin()) + 1;
    size_t flagA = littleEndian32(b, header + 12), pixels = littleEndian32(b, header + 24);
    if (flagA == SIZE_MAX || pixels == SIZE_MAX || pixels < flagA) return SIZE_MAX;
    size_t colours = b[header + 3] & 0x80 ? 256 : 16;
    return header + 32 + 3 * colours + (pixels - flagA);
}

// PIC: the comment, the filler up to a 0x00 and one more 0x00 are needed;
// from the bit stream on (header fields, palette, picture) missing bits are 0.
size_t picBitStream(const Bytes& b)
{
    auto at = std::find(b.begin(), b.end(), BYTE{0x1A});
    if (at == b.end()) return SIZE_MAX;
    at = std::find(at, b.end(), BYTE{0x00});
    if (at == b.end()) return SIZE_MAX;
    return static_cast<size_t>(at - b.begin()) + 2;
}

const ReaderRule kReaderRules[] = {
    {"MAKI", ShortFile::Fails, 0, nullptr},         {"MAG ", ShortFile::Padded, 0xFF, magPixelData},
    {"PICJ", ShortFile::Padded, 0x00, picBitStream}, {"PIC2", ShortFile::Fails, 0, nullptr},
    {"JPEG", ShortFile::LibraryFill, 0, nullptr},   {"PNG ", ShortFile::Fails, 0, nullptr},
};

const ReaderRule& ruleFor(FOURCC fcc)
{
    for (const ReaderRule& r : kReaderRules)
        if (fourcc(r.format) == fcc) return r;
    std::abort();
}

bool samePicture(const zvtest::Picture& a, const zvtest::Picture& b)
{
    return std::memcmp(&a.header, &b.header, sizeof a.header) == 0 && a.bits == b.bits;
}

Bytes slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pictures of every installed format (written ones and the bundled
// samples) and the named seeds of the corpus, all that read cleanly. The
// inputs a fuzzing campaign kept ("-cov-") are left to the fuzz replay: cut
// at every byte they would take minutes.
std::vector<robust::Sample> sweepSamples()
{
    std::vector<robust::Sample> out = robust::samplePictures();
    const std::filesystem::path src = ZV_SOURCE_DIR;
    const struct {
        const char* prefix;
        const char* format;
    } kinds[] = {{"maki-", "MAKI"}, {"mag-", "MAG "}, {"pic2-", "PIC2"}, {"pic-", "PICJ"},
                 {"jpeg-", "JPEG"}, {"png-", "PNG "}, {"testcard-pic.", "PICJ"}, {"testcard-pic2.", "PIC2"}};
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"samples", "fuzz/corpus"})
        for (const auto& e : std::filesystem::directory_iterator(src / dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::string name = f.filename().string();
        if (name.find("-cov-") != std::string::npos) continue;
        if (std::any_of(out.begin(), out.end(), [&](const robust::Sample& s) { return s.name == name; })) continue;
        for (const auto& k : kinds)
            if (name.rfind(k.prefix, 0) == 0 && robust::installed(fourcc(k.format))) {
                zvtest::Picture clean;
                Bytes bytes = slurp(f);
                if (zvtest::readPicture(bytes, fourcc(k.format), clean)) out.push_back({name, fourcc(k.format), bytes});
                break;
            }
    }
    return out;
}

// Every cut in the first 512 bytes (the headers, palettes and block heads),
// then about 200 more spread over the rest of the file.
std::vector<size_t> cutPoints(size_t size)
{
    std::vector<size_t> cuts;
    size_t dense = std::min<size_t>(size, 512);
    for (size_t n = 0; n < dense; ++n) cuts.push_back(n);
    size_t stride = std::max<size_t>(1, (size - dense) / 200);
    for (size_t n = dense; n < size; n += stride) cuts.push_back(n);
    if (cuts.back() != size - 1) cuts.push_back(size - 1);
    return cuts;
}

struct Outcome {
    bool opened;
    zvtest::Picture pic;
    std::vector<std::string> notes;
};

Outcome readCut(const robust::Sample& s, size_t cut, bool asError, ULONG openFlags = 0)
{
    faultFile() = robust::FaultFile{};
    faultFile().data = s.file;
    faultFile().faults.readLimit = static_cast<long long>(cut);
    faultFile().faults.readLimitIsError = asError;
    Outcome o;
    o.opened = robust::readThroughFaults(s.fcc, openFlags, o.pic, &o.notes);
    EXPECT_EQ(faultFile().opens, faultFile().closes) << "inner file left open";
    return o;
}

// What a file that ends at cut must give: empty when it must fail.
std::string checkEndOfFile(const robust::Sample& s, size_t cut, const Outcome& o, const zvtest::Picture& clean)
{
    const ReaderRule& rule = ruleFor(s.fcc);
    Bytes kept(s.file.begin(), s.file.begin() + static_cast<std::ptrdiff_t>(cut));
    if (rule.shortFile == ShortFile::Padded && cut >= rule.fillFrom(s.file)) {
        Bytes padded = kept;
        padded.resize(s.file.size(), rule.pad);
        zvtest::Picture want;
        bool wantOpen = zvtest::readPicture(padded, s.fcc, want);
        if (o.opened != wantOpen) return o.opened ? "opens where the padded file does not" : "fails where the padded file opens";
        return !o.opened || samePicture(o.pic, want) ? "" : "differs from the padded file's picture";
    }
    if (!o.opened) return "";
    if (rule.shortFile == ShortFile::LibraryFill) {
        zvtest::Picture same;
        if (!zvtest::readPicture(kept, s.fcc, same) || !samePicture(o.pic, same)) return "differs from the same bytes in memory";
        return std::memcmp(&o.pic.header, &clean.header, sizeof clean.header) == 0 ? "" : "header differs";
    }
    return samePicture(o.pic, clean) ? "" : "a short file gives a picture that is not the clean one";
}

// A file that ends early, or whose read fails, at every byte of its head and
// at points all through the rest: OPEN fails, or the picture is the clean
// one, or (where the format's rules fill the missing data) exactly the
// picture those rules give. A failed read is never filled in.
TEST_F(ReaderFaults, EveryCutThroughTheFileFailsOrGivesTheRightPicture)
{
    std::vector<robust::Sample> samples = sweepSamples();
    ASSERT_FALSE(samples.empty());
    int wrong = 0;
    for (const robust::Sample& s : samples) {
        SCOPED_TRACE(s.name + " (" + std::to_string(s.file.size()) + " bytes)");
        zvtest::Picture clean;
        {
            Outcome whole = readCut(s, s.file.size(), false);
            ASSERT_TRUE(whole.opened);
            clean = whole.pic;
        }
        for (size_t cut : cutPoints(s.file.size())) {
            std::string endFault = checkEndOfFile(s, cut, readCut(s, cut, false), clean);
            Outcome failed = readCut(s, cut, true);
            std::string errorFault = failed.opened && !samePicture(failed.pic, clean) ? "a failed read is filled in" : "";
            for (const auto& [kind, fault] : {std::pair{"end of file", endFault}, std::pair{"read error", errorFault}})
                if (!fault.empty() && ++wrong <= 20) ADD_FAILURE() << kind << " at " << cut << ": " << fault;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// PIC's and JPEG's own rules already fill what is missing: salvage reads
// them as before.
bool salvagesAsToday(FOURCC fcc) { return fcc == fourcc("PICJ") || fcc == fourcc("JPEG"); }

// What a salvaged read of a cut file must give: a clean failure, or the
// clean picture's geometry with every row above the first one its notes
// name as lost equal to the clean picture's (all of them without a note).
std::string checkSalvaged(const Outcome& o, const zvtest::Picture& clean)
{
    if (!o.opened) return "";
    // A block after the damage may carry the resolution: the geometry must stay.
    const BITMAPINFOHEADER2 &got = o.pic.header.mmXDIBHeader.BMPInfoHeader2, &want = clean.header.mmXDIBHeader.BMPInfoHeader2;
    if (got.cx != want.cx || got.cy != want.cy || got.cBitCount != want.cBitCount || o.pic.bits.size() != clean.bits.size())
        return "geometry differs";
    const ULONG height = clean.header.mmXDIBHeader.BMPInfoHeader2.cy;
    const ULONG claimed = robust::rowsClaimedIntact(o.notes, height);
    const ULONG equal = robust::equalRowsFromTop(o.pic, clean);
    if (equal >= claimed) return "";
    std::string text = "row " + std::to_string(equal) + " differs, the notes keep " + std::to_string(claimed) + ":";
    for (const std::string& n : o.notes) text += " [" + n + "]";
    return text;
}

// The same cuts read with salvage asked for: a picture or a clean failure
// at every one, never a row above the damage its notes name that differs.
TEST_F(ReaderFaults, EveryCutWithSalvageKeepsTheRowsBeforeTheDamage)
{
    std::vector<robust::Sample> samples = sweepSamples();
    ASSERT_FALSE(samples.empty());
    int wrong = 0, salvaged = 0;
    for (const robust::Sample& s : samples) {
        SCOPED_TRACE(s.name + " (" + std::to_string(s.file.size()) + " bytes)");
        Outcome whole = readCut(s, s.file.size(), false, MMIO_ZV_SALVAGE);
        ASSERT_TRUE(whole.opened);
        for (size_t cut : cutPoints(s.file.size()))
            for (bool asError : {false, true}) {
                Outcome o = readCut(s, cut, asError, MMIO_ZV_SALVAGE);
                salvaged += o.opened;
                std::string fault;
                if (salvagesAsToday(s.fcc)) {
                    Outcome today = readCut(s, cut, asError);
                    if (o.opened != today.opened || (o.opened && !samePicture(o.pic, today.pic))) fault = "not as without salvage";
                } else {
                    fault = checkSalvaged(o, whole.pic);
                }
                if (!fault.empty() && ++wrong <= 20)
                    ADD_FAILURE() << (asError ? "read error" : "end of file") << " at " << cut << ": " << fault;
            }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(salvaged, 0);
}

} // namespace
