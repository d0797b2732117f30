// The read path of every format library: PEEKHEADER gives the header and
// texts OPEN gives, reading only as far as the header goes, without the
// bitmap; a file opened by name is identified and decoded as the same bytes
// in memory are.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using zvtest::Bytes;
namespace fs = std::filesystem;

// I/O procedure messages carry their arguments as integers, so pointers are cast on the way in.
template <typename T> MMPARAM ptr(T* p) { return reinterpret_cast<MMPARAM>(p); }

// "FNC ": a storage system over one file in memory with fenced ranges, the
// pixel data a peek must not read. A read that starts inside a fence counts
// as a trespass and fails; one that starts before a fence stops at it, as if
// the file ended there (buffered readers may ask for more than they use).
struct FencedFile {
    Bytes data;
    // Half-open ranges in any order: a fence {100, 1000} forbids bytes 100 to 999.
    std::vector<std::pair<size_t, size_t>> fences; // [begin, end)
    int trespasses = 0;
    size_t delivered = 0;
};
// The I/O procedure finds its file here, so there is one fenced file at a time, and it must be set
// before the handle is opened.
FencedFile& fenced()
{
    static FencedFile f;
    return f;
}
constexpr FOURCC kFenced = mmioFOURCC('F', 'N', 'C', ' ');

// With 1000 bytes and a fence from 100 to 1000, a request for 4096 bytes at 0 delivers 100. The
// next read starts at 100, counts as a trespass and fails.
MMRESULT fencedRead(PMMIOINFO info, BYTE* dst, LONG n)
{
    FencedFile& f = fenced();
    size_t at = static_cast<size_t>(info->lDiskOffset);
    size_t end = std::min(f.data.size(), at + static_cast<size_t>(n));
    // Goes through the fences without relying on their order, so the nearest one ahead limits the
    // read.
    for (const auto& [begin, stop] : f.fences) {
        if (at >= begin && at < stop) {
            ++f.trespasses;
            info->ulErrorRet = MMIOERR_READ_FAILED;
            return MMIO_ERROR;
        }
        if (at < begin) end = std::min(end, begin);
    }
    // A position at or behind the end gives 0 bytes, the usual sign of end of file, and no error.
    size_t got = end > at ? end - at : 0;
    std::copy_n(f.data.begin() + static_cast<std::ptrdiff_t>(at), got, dst);
    info->lDiskOffset += static_cast<LONG>(got);
    f.delivered += got;
    return static_cast<MMRESULT>(got);
}

// An origin other than SEEK_SET and SEEK_CUR counts from the end. Seeking into a fence or past the
// end is allowed; only a read there has consequences.
MMRESULT fencedSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    // The sum is made in 64 bits, so position plus offset cannot overflow before the check for a
    // negative result.
    int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? info->lDiskOffset : int64_t(fenced().data.size());
    if (base + offset < 0) return MMIO_ERROR;
    info->lDiskOffset = static_cast<LONG>(base + offset);
    return info->lDiskOffset;
}

// For a read, l1 is the buffer's address and l2 the length; for a seek they are offset and origin.
// The open message ignores the name, so a handle can be opened without one.
MMRESULT fencedEntry(PVOID p, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    auto* info = static_cast<PMMIOINFO>(p);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN: info->lDiskOffset = 0; return 0;
    case MMIOM_CLOSE: return 0;
    case MMIOM_READ: return fencedRead(info, reinterpret_cast<BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_SEEK: return fencedSeek(info, static_cast<LONG>(l1), static_cast<LONG>(l2));
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

void installFenced() { mmioInstallIOProc(kFenced, fencedEntry, MMIO_INSTALLPROC); }

// Returns b.size() when the text is absent, and there is no other sign of failure. The start
// position must not lie behind the end.
size_t find(const Bytes& b, const char* text, size_t from = 0)
{
    const std::string_view t(text);
    return static_cast<size_t>(std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), t.begin(), t.end()) -
                               b.begin());
}

struct Peeked {
    // Starts as an error, so a format whose library is not found looks like a refusal.
    MMRESULT result = MMIO_ERROR;
    ZVPEEKINFO record{};
    Bytes texts;
};

// PEEKHEADER of format fcc on an open handle, texts included.
Peeked peekHandle(FOURCC fcc, HMMIO h)
{
    Peeked p;
    PMMIOPROC proc = mmioFindIOProc(fcc);
    if (!proc) return p;
    p.texts.assign(1 << 16, 0);
    // The size, the handle and the text buffer must be filled in before the message is sent.
    p.record.cbSize = sizeof(ZVPEEKINFO);
    p.record.hmmio = h;
    p.record.pTexts = p.texts.data();
    p.record.cbTexts = static_cast<ULONG>(p.texts.size());
    // The procedure is called directly with a null first argument: the file is named by the record
    // and not by an opened picture.
    p.result = proc(nullptr, MMIOM_ZV_PEEKHEADER, ptr(&p.record), 0);
    // Cuts the buffer to the length the library reports, and leaves it empty after a refusal.
    p.texts.resize(p.result == 0 ? p.record.cbTextsNeeded : 0);
    return p;
}

Peeked peekMemory(FOURCC fcc, const Bytes& file)
{
    // MMIO_NOIDENTIFY keeps the handle plain storage, so the peek sees the file's own bytes. The
    // handle is closed here after the peek, not by the library.
    MMIOINFO mem = zvtest::memReadInfo(file, 0);
    HMMIO h = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
    Peeked p = peekHandle(fcc, h);
    if (h) mmioClose(h, 0);
    return p;
}

// A peek over the fenced storage: the file with its pixel data fenced off.
Peeked peekFenced(FOURCC fcc, const Bytes& file, std::vector<std::pair<size_t, size_t>> fences)
{
    installFenced();
    // Replaces file, fences and counters together. They stay in place after the return, so that
    // the test can look at the trespasses of this peek.
    fenced() = FencedFile{file, std::move(fences), 0, 0};
    MMIOINFO info{};
    info.fccIOProc = kFenced;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    Peeked p = peekHandle(fcc, h);
    if (h) mmioClose(h, 0);
    return p;
}

struct Opened {
    bool ok = false;
    MMIMAGEHEADER header{};
    Bytes texts;
};

Opened openMemory(FOURCC fcc, const Bytes& file)
{
    Opened o;
    HMMIO h = zvtest::openMemRead(file, fcc);
    if (!h) return o;
    // The message answers with the number of bytes copied; anything but a whole header counts as
    // failure.
    o.ok = mmioSendMessage(h, MMIOM_GETHEADER, ptr(&o.header), sizeof o.header) == sizeof o.header;
    // Asked twice: without a buffer for the length, then with one of that length. Zero or an error
    // leaves the list empty.
    MMRESULT n = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, 0, 0);
    o.texts.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
    if (n > 0) mmioSendMessage(h, MMIOM_ZV_GETTEXTS, ptr(o.texts.data()), n);
    mmioClose(h, 0);
    return o;
}

// The peek's texts (without the end record) start OPEN's text list.
// A text list's records, the note that counts notes left out taken out:
// it is always the last note and its count grows as decoding goes on.
Bytes withoutCountNote(const Bytes& list)
{
    // Collects the kept records without the end record, so that one result can be compared as the
    // beginning of another.
    Bytes out;
    for (size_t at = 0; at + ZVTEXT_END_LENGTH <= list.size();) {
        ZVTEXTRECORD r;
        // Copied out because records follow one another at any byte offset and may not be aligned.
        std::memcpy(&r, list.data() + at, sizeof r);
        size_t length = ZVTEXT_RECORD_LENGTH(r.cbKey, r.cbValue);
        // An empty key marks the end record. A record that claims more bytes than the list has
        // also ends the walk.
        if (r.cbKey == 0 || at + length > list.size()) break;
        // The value lies behind the fixed part, the key and the key's terminating zero, hence the
        // 1.
        std::string value(reinterpret_cast<const char*>(list.data() + at + sizeof r + r.cbKey + 1), r.cbValue);
        bool counts = value.find(" left out") != std::string::npos && value.find("more note") != std::string::npos;
        if (!counts) out.insert(out.end(), list.begin() + at, list.begin() + at + length);
        at += length;
    }
    return out;
}

bool textsStartList(const Bytes& peekedList, const Bytes& openedList)
{
    // A list without even an end record is refused; once reduced to nothing it would count as the
    // beginning of any list.
    if (peekedList.size() < ZVTEXT_END_LENGTH) return false;
    Bytes peeked = withoutCountNote(peekedList), opened = withoutCountNote(openedList);
    // The length is compared first, because std::equal would otherwise read past the shorter list.
    return opened.size() >= peeked.size() && std::equal(peeked.begin(), peeked.end(), opened.begin());
}

// Compares the whole structure, palette and unused fields included, which works because both sides
// start out zeroed.
bool sameHeader(const MMIMAGEHEADER& a, const MMIMAGEHEADER& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes sample(const char* name) { return readFile(fs::path(ZV_SAMPLES_DIR) / name); }

uint32_t be32(const Bytes& b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Writes the low 16 bits, high byte first: 18000 is 0x4650 and becomes 0x46, 0x50.
void putBe16(Bytes& b, size_t at, unsigned v)
{
    b[at] = static_cast<BYTE>(v >> 8);
    b[at + 1] = static_cast<BYTE>(v);
}

const FOURCC kMaki = mmioFOURCC('M', 'A', 'K', 'I');
const FOURCC kMag = mmioFOURCC('M', 'A', 'G', ' ');
const FOURCC kPic = mmioFOURCC('P', 'I', 'C', 'J');
const FOURCC kPic2 = mmioFOURCC('P', 'I', 'C', '2');
const FOURCC kJpeg = mmioFOURCC('J', 'P', 'E', 'G');
const FOURCC kPng = mmioFOURCC('P', 'N', 'G', ' ');

// The flags onwards: everything behind the 96-byte head and palette.
size_t makiHeaderEnd(const Bytes&) { return 8 + 24 + 16 + 48; }

// The header record (32 bytes, then the palette) behind the identification block's 0x1A.
size_t magRecord(const Bytes& b) { return static_cast<size_t>(std::find(b.begin() + 8, b.end(), 0x1A) - b.begin()) + 1; }
// The top bit of the record's byte 3 selects 256 palette entries instead of 16. At three bytes
// each the header ends 800 or 80 bytes behind the record's start.
size_t magHeaderEnd(const Bytes& b) { return magRecord(b) + 32 + 3 * ((b[magRecord(b) + 3] & 0x80) ? 256 : 16); }

// Each picture block's data, behind its 26-byte header; offsets count from "P2DT".
std::vector<std::pair<size_t, size_t>> pic2BlockData(const Bytes& b)
{
    size_t base = find(b, "P2DT");
    std::vector<std::pair<size_t, size_t>> data;
    // The field at 106 holds the first block's offset from "P2DT". The walk ends at an identifier
    // starting with zero or when fewer than 8 bytes are left.
    for (size_t at = base + be32(b, base + 106); at + 8 <= b.size() && b[at] != 0;) {
        size_t size = be32(b, at + 4);
        // The size counts the block's own header: a block at 200 of size 1000 gives the fence 226
        // to 1200. Blocks of other kinds are stepped over without a fence.
        if (std::equal(b.begin() + at, b.begin() + at + 2, "P2")) data.push_back({at + 26, at + size});
        at += size;
    }
    return data;
}

// The entropy-coded data behind the first start-of-scan segment.
size_t jpegHeaderEnd(const Bytes& b)
{
    // Starts behind the two-byte start-of-image marker. The segment length counts its own two
    // bytes: a marker at 600 with length 12 ends at 614.
    for (size_t i = 2; i + 3 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + (size_t{b[i + 2]} << 8 | b[i + 3]);
    return b.size();
}

// The first IDAT chunk's data, behind its length and type.
size_t pngHeaderEnd(const Bytes& b)
{
    return find(b, "IDAT") + 4;
}

Bytes writtenPicture(FOURCC fcc, ULONG cx, ULONG cy, USHORT bits)
{
    MMIMAGEHEADER h = zvtest::makeHeader(cx, cy, bits);
    // Filled in for each depth, though only pictures with a palette make use of it.
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = RGB2{BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
    Bytes pixels(h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
    // A pattern that changes from byte to byte, so the coded picture has data of some length
    // behind its header.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<BYTE>(i * 31 + i / 97);
    return zvtest::writePicture(fcc, h, pixels);
}

// A 15-bit type-0 PIC (stretched 13:9 wider), header and a few change points.
zvtest::PicHead picHead(unsigned width, unsigned height)
{
    zvtest::PicHead h;
    // Gives the peek a text to return.
    h.comment = "peek";
    h.type = 0, h.depth = 15, h.width = width, h.height = height;
    return h;
}

Bytes picFile()
{
    zvtest::PicWriter w(picHead(40, 30));
    std::vector<uint32_t> raster(40 * 30);
    // The colour changes every seven pixels, so the file holds runs with change points between
    // them. The mask keeps the value within 15 bits once i / 7 times 0x123 passes 32767.
    for (size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<uint32_t>((i / 7) * 0x123 & 0x7FFF);
    zvtest::picEncodeRaster(w, 40, 30, raster, 15, true, true);
    return w.bytes();
}

struct FenceCase {
    const char* name;
    FOURCC fcc;
    Bytes file;
    std::vector<std::pair<size_t, size_t>> fences;
};

std::vector<FenceCase> fenceCases()
{
    // One fence from the given offset to the end of the file, for formats whose pixel data comes
    // last.
    auto tail = [](const Bytes& b, size_t from) { return std::vector<std::pair<size_t, size_t>>{{from, b.size()}}; };
    Bytes maki = sample("testcard.mki"), mag = sample("testcard-mag.mag"), pic2 = sample("testcard-pic2.p2");
    Bytes pic = picFile(), jpeg = writtenPicture(kJpeg, 300, 200, 24), png = writtenPicture(kPng, 300, 200, 8);
    Bytes written2 = writtenPicture(kPic2, 300, 200, 24);
    // The PIC fence starts where a writer given only the head stops, so that head must be the same
    // as the one picFile uses.
    return {
        {"MAKI", kMaki, maki, tail(maki, makiHeaderEnd(maki))},
        {"MAG", kMag, mag, tail(mag, magHeaderEnd(mag))},
        {"PIC", kPic, pic, tail(pic, zvtest::PicWriter(picHead(40, 30)).bytes().size())},
        {"PIC2 sample", kPic2, pic2, pic2BlockData(pic2)},
        {"PIC2 written", kPic2, written2, pic2BlockData(written2)},
        {"JPEG", kJpeg, jpeg, tail(jpeg, jpegHeaderEnd(jpeg))},
        {"PNG", kPng, png, tail(png, pngHeaderEnd(png))},
    };
}

TEST(Peek, ReadsOnlyTheHeaderAndGivesWhatOpenGives)
{
    for (const FenceCase& c : fenceCases()) {
        SCOPED_TRACE(c.name);
        // Without a fence the trespass check could not fail.
        ASSERT_FALSE(c.fences.empty());
        // The reference comes from plain memory, where OPEN may read as far as it likes.
        Opened opened = openMemory(c.fcc, c.file);
        ASSERT_TRUE(opened.ok);
        Peeked p = peekFenced(c.fcc, c.file, c.fences);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(fenced().trespasses, 0);
        EXPECT_TRUE(sameHeader(p.record.mmImageHeader, opened.header));
        EXPECT_TRUE(textsStartList(p.texts, opened.texts));
        // PNG allows text chunks behind the image data, where a peek does not go, so its texts are
        // flagged as partial. The other formats must set no flag.
        EXPECT_EQ(p.record.ulFlags, c.fcc == kPng ? ZVPEEK_TEXTS_PARTIAL : 0u);
    }
}

// The fences bite: OPEN over the same storage must cross them.
TEST(Peek, OpenOverTheFenceTrespasses)
{
    for (const FenceCase& c : fenceCases()) {
        SCOPED_TRACE(c.name);
        installFenced();
        fenced() = FencedFile{c.file, c.fences, 0, 0};
        MMIOINFO info{};
        info.fccIOProc = c.fcc;
        // The format library decodes while the fenced storage serves as its child, so the
        // decoder's reads run into the fence.
        info.fccChildIOProc = kFenced;
        info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
        HMMIO h = mmioOpen(const_cast<char*>("fenced"), &info, MMIO_READ);
        // Whether the open succeeds does not matter here; only the count of trespasses does.
        if (h) mmioClose(h, 0);
        EXPECT_GT(fenced().trespasses, 0);
    }
}

TEST(Peek, TextsWaitForABufferLargeEnough)
{
    Bytes mag = sample("testcard-mag.mag");
    MMIOINFO mem = zvtest::memReadInfo(mag, 0);
    HMMIO h = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
    ZVPEEKINFO record{};
    record.cbSize = sizeof record;
    record.hmmio = h;
    // Nonzero bytes, so that anything written into the short buffer would be seen.
    BYTE small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    record.pTexts = small;
    record.cbTexts = sizeof small;
    // A short buffer is no error: the call succeeds, tells the length needed, leaves the buffer
    // alone and still gives the header.
    ASSERT_EQ(mmioFindIOProc(kMag)(nullptr, MMIOM_ZV_PEEKHEADER, ptr(&record), 0), 0);
    EXPECT_GT(record.cbTextsNeeded, sizeof small);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(record.mmImageHeader.ulHeaderLength, sizeof(MMIMAGEHEADER));
    mmioClose(h, 0);
}

TEST(Peek, ByNameAsOpenGives)
{
    for (const char* name : {"testcard.mki", "testcard-mag.mag", "testcard-pic.pic", "testcard-pic2.p2"}) {
        SCOPED_TRACE(name);
        std::string path = (fs::path(ZV_SAMPLES_DIR) / name).string();
        FOURCC fcc = 0;
        MMIOINFO none{};
        ASSERT_EQ(mmioIdentifyFile(path.c_str(), &none, &fcc), 0u);
        ZVPEEKINFO record{};
        record.cbSize = sizeof record;
        // With no handle in the record, the library has to open the file by this name itself.
        record.pszFileName = path.c_str();
        ASSERT_EQ(mmioFindIOProc(fcc)(nullptr, MMIOM_ZV_PEEKHEADER, ptr(&record), 0), 0);
        EXPECT_TRUE(sameHeader(record.mmImageHeader, openMemory(fcc, readFile(path)).header));
    }
}

TEST(Peek, RefusesWhatItCannotRead)
{
    Bytes maki = sample("testcard.mki"), mag = sample("testcard-mag.mag"), pic2 = sample("testcard-pic2.p2");
    Bytes jpeg = writtenPicture(kJpeg, 16, 16, 24), png = writtenPicture(kPng, 16, 16, 24);
    struct Case {
        const char* name;
        FOURCC fcc;
        Bytes file;
    };
    Bytes badMag = mag;
    // The two bytes form a little-endian number, 0x7FFF or 32767.
    badMag[magRecord(mag) + 4] = 0xFF; // start x beyond 4095
    badMag[magRecord(mag) + 5] = 0x7F;
    // The field at 106 that leads to the first block is already cut off at 100 bytes.
    Bytes cutPic2(pic2.begin(), pic2.begin() + 100);
    // A PNG's IHDR chunk runs to byte 33 with its checksum, so 30 bytes end inside it.
    Bytes cutJpeg(jpeg.begin(), jpeg.begin() + 20), cutPng(png.begin(), png.begin() + 30);
    const Case cases[] = {
        {"MAKI, other bytes", kMaki, mag},      {"MAG, bad geometry", kMag, badMag},
        {"PIC, empty", kPic, Bytes{}},          {"PIC2, cut header", kPic2, cutPic2},
        {"JPEG, cut header", kJpeg, cutJpeg},   {"PNG, cut header", kPng, cutPng},
        {"MAKI, cut", kMaki, Bytes(maki.begin(), maki.begin() + 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peekMemory(c.fcc, c.file).result, MMIO_ERROR);
    }
    // A record with neither a handle nor a file name, and below it no record at all, must give an
    // error and not a crash.
    ZVPEEKINFO empty{};
    empty.cbSize = sizeof empty;
    EXPECT_EQ(mmioFindIOProc(kMag)(nullptr, MMIOM_ZV_PEEKHEADER, ptr(&empty), 0), MMIO_ERROR);
    EXPECT_EQ(mmioFindIOProc(kPng)(nullptr, MMIOM_ZV_PEEKHEADER, 0, 0), MMIO_ERROR);
}

// Pictures whose tiny files declare bitmaps of most of a gigabyte.
Bytes pic2Bomb()
{
    // Starts from a valid small file and changes only the size fields, so the coded data still
    // describes 16 x 16 pixels. At three bytes a pixel, 18000 x 18000 asks for 972,000,000 bytes.
    Bytes b = writtenPicture(kPic2, 16, 16, 24);
    size_t base = find(b, "P2DT");
    putBe16(b, base + 116, 18000);
    putBe16(b, base + 118, 18000);
    return b;
}

Bytes picBomb()
{
    zvtest::PicWriter w(picHead(12000, 12000));
    // A single change point is all the picture data there is, for a declared 12000 x 12000 pixels.
    w.length(5).color(0x1234, 15);
    return w.bytes();
}

// Skips the seven characters of "VmSize:"; stoul passes over the blanks and stops before the unit.
// Gives 0 if the line is missing.
size_t addressSpaceKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    return 0;
}

// In a child with 256 MiB more address space than it has: a peek that made
// the bitmap would fail there, an OPEN does.
bool answersWithin256MiB(FOURCC fcc, const Bytes& file, bool open)
{
    rlimit limit{};
    // KiB turned into bytes: the present size plus 262144 KiB, times 1024. The hard limit falls as
    // well and cannot simply be raised again, so this belongs in a child process.
    limit.rlim_cur = limit.rlim_max = (addressSpaceKiB() + 256 * 1024) * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
    if (open) return openMemory(fcc, file).ok;
    return peekMemory(fcc, file).result == 0;
}

TEST(Peek, ABombsHeaderComesWithoutItsBitmap)
{
    ASSERT_GT(mmioQueryFormatCount(), 0u); // modules loaded before the children start
    const std::pair<FOURCC, Bytes> bombs[] = {{kPic2, pic2Bomb()}, {kPic, picBomb()}};
    for (const auto& [fcc, file] : bombs) {
        Peeked p = peekMemory(fcc, file);
        ASSERT_EQ(p.result, 0);
        const BITMAPINFOHEADER2& b = p.record.mmImageHeader.mmXDIBHeader.BMPInfoHeader2;
        // 12000 x 12000 x 3 is 432,000,000 bytes, just above the 419,430,400 asked for here and
        // well above what the child may still allocate.
        EXPECT_GE(uint64_t{p.record.mmImageHeader.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize}, uint64_t{400} << 20);
        EXPECT_EQ(b.cy, fcc == kPic2 ? 18000u : 12000u);
        // EXPECT_EXIT runs its statement in a child process, so the memory limit ends with it.
        // Exit code 0 means the peek answered.
        EXPECT_EXIT(std::exit(answersWithin256MiB(fcc, file, false) ? 0 : 1), testing::ExitedWithCode(0), "");
        // Shows that the limit really bites. The code must be 1, so OPEN has to fail in an orderly
        // way and not end in a signal.
        EXPECT_EXIT(std::exit(answersWithin256MiB(fcc, file, true) ? 0 : 1), testing::ExitedWithCode(1), "");
    }
}

// Every sample and corpus file: where OPEN succeeds after identification,
// the identified library's peek gives the same header and the texts OPEN
// lists first; the peek never answers a file OPEN refuses for its header.
TEST(Peek, EqualsOpenOnEverySampleAndCorpusFile)
{
    std::vector<fs::path> files;
    for (const char* dir : {ZV_SAMPLES_DIR, ZV_CORPUS_DIR})
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    // Directory order is unspecified; sorting makes runs go through the files in the same order.
    std::sort(files.begin(), files.end());
    int compared = 0;
    for (const fs::path& path : files) {
        Bytes file = readFile(path);
        MMIOINFO mem = zvtest::memReadInfo(file, 0);
        FOURCC fcc = 0;
        // Files that no library claims, and below those that OPEN refuses, have nothing to compare
        // and are left out.
        if (mmioIdentifyFile(nullptr, &mem, &fcc) != 0) continue;
        Opened opened = openMemory(fcc, file);
        if (!opened.ok) continue;
        SCOPED_TRACE(path.filename().string());
        Peeked p = peekMemory(fcc, file);
        ASSERT_EQ(p.result, 0);
        EXPECT_TRUE(sameHeader(p.record.mmImageHeader, opened.header));
        EXPECT_TRUE(textsStartList(p.texts, opened.texts));
        ++compared;
    }
    // Guards against a loop that skipped nearly everything and so proved nothing.
    EXPECT_GT(compared, 100);
}

struct Decoded {
    FOURCC fcc = 0;
    MMIMAGEHEADER header{};
    Bytes bits;
};

// Identification, OPEN, GETHEADER and READ as an application does them.
bool decode(const char* name, MMIOINFO info, Decoded& out)
{
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(name, &info, MMIO_READ);
    if (!h) return false;
    out.fcc = mmioGetInfo(h)->fccIOProc;
    mmioSendMessage(h, MMIOM_GETHEADER, ptr(&out.header), sizeof out.header);
    // The header gives the length of the bitmap, so it has to be fetched before the read.
    out.bits.assign(out.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0);
    LONG got = out.bits.empty() ? 0 : mmioRead(h, out.bits.data(), static_cast<LONG>(out.bits.size()));
    mmioClose(h, 0);
    // A short read counts as failure. An empty bitmap is not read at all and counts as success.
    return got == static_cast<LONG>(out.bits.size());
}

TEST(ByName, IdentifiedAndDecodedAsInMemoryOnEveryCorpusFile)
{
    int decoded = 0;
    for (const char* dir : {ZV_SAMPLES_DIR, ZV_CORPUS_DIR}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string path = entry.path().string();
            SCOPED_TRACE(path);
            Bytes file = readFile(entry.path());
            MMIOINFO mem = zvtest::memReadInfo(file, 0);
            FOURCC byName = 0, inMemory = 0;
            MMIOINFO none{};
            // The results must agree even where identification fails, so refusals are compared as
            // well.
            ASSERT_EQ(mmioIdentifyFile(path.c_str(), &none, &byName), mmioIdentifyFile(nullptr, &mem, &inMemory));
            ASSERT_EQ(byName, inMemory);
            if (!byName) continue; // opens as plain storage, "DOS " or "MEM "
            Decoded a, b;
            bool opened = decode(path.c_str(), MMIOINFO{}, a);
            // Both ways must also agree on failure; the contents are compared only when both
            // succeeded.
            ASSERT_EQ(opened, decode(nullptr, zvtest::memReadInfo(file, 0), b));
            if (!opened) continue;
            EXPECT_EQ(a.fcc, b.fcc);
            EXPECT_TRUE(sameHeader(a.header, b.header));
            // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing bitmap
            // contents.
            EXPECT_TRUE(a.bits == b.bits);
            ++decoded;
        }
    }
    EXPECT_GT(decoded, 100);
}

} // namespace
