// The picture library: header first (peek, or OPEN where a library does not
// answer it), limits before the decoding OPEN, one decode per picture,
// texts, fitting to a writer, errors that carry the reason.
#include "mmio_helpers.h"

#include <zarvel/picture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zvtest::Bytes;

// "TPEK" files: magic, cx, cy (u32 LE), bit count (u16 LE), then the bitmap
// exactly as READ delivers it. The IOProc answers MMIOM_ZV_PEEKHEADER when
// `answersPeek`, and counts what it is asked.
constexpr FOURCC kPeek = mmioFOURCC('T', 'P', 'E', 'K');
constexpr size_t kHead = 14;

struct Counts {
    bool answersPeek = true;
    int peeks = 0, opens = 0, reads = 0;
};
Counts counts;

ULONG le(const BYTE* p, int n)
{
    ULONG v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

Bytes makeFile(ULONG cx, ULONG cy, USHORT bits, size_t bitmapBytes)
{
    Bytes f(kHead + bitmapBytes, 0x11);
    std::memcpy(f.data(), "TPEK", 4);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<BYTE>(cx >> (8 * i)), f[8 + i] = static_cast<BYTE>(cy >> (8 * i));
    f[12] = static_cast<BYTE>(bits);
    f[13] = static_cast<BYTE>(bits >> 8);
    return f;
}

void headerFrom(const BYTE* head, MMIMAGEHEADER& h)
{
    h = MMIMAGEHEADER{};
    h.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = le(head + 4, 4);
    b.cy = le(head + 8, 4);
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(le(head + 12, 2));
    uint64_t size = (uint64_t(b.cx) * b.cBitCount + 31) / 32 * 4 * b.cy;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = static_cast<ULONG>(std::min<uint64_t>(size, 0xFFFFFFFF));
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = b.cBitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
}

bool readHead(HMMIO h, BYTE* head)
{
    return h && mmioSeek(h, 0, SEEK_SET) == 0 && mmioRead(h, head, kHead) == LONG(kHead) && !std::memcmp(head, "TPEK", 4);
}

// One text before the pixels: Comment "peeked".
MMRESULT peekMessage(ZVPEEKINFO* p)
{
    ++counts.peeks;
    if (!counts.answersPeek) return MMIOERR_UNSUPPORTED_MESSAGE;
    BYTE head[kHead];
    if (!readHead(p->hmmio, head)) return MMIO_ERROR;
    headerFrom(head, p->mmImageHeader);
    std::vector<BYTE> list = zarvel::buildTextList({{"Comment", "peeked", ZVTEXT_CP_ASCII}});
    p->cbTextsNeeded = static_cast<ULONG>(list.size());
    if (p->pTexts && p->cbTexts >= list.size()) std::memcpy(p->pTexts, list.data(), list.size());
    return 0;
}

struct Instance {
    HMMIO file = 0;
    MMIMAGEHEADER header{};
};

MMRESULT openMessage(MMIOINFO* info)
{
    ++counts.opens;
    MMIOINFO inner{};
    inner.fccIOProc = FOURCC_MEM;
    inner.pchBuffer = info->pchBuffer;
    inner.cchBuffer = info->cchBuffer;
    HMMIO file = mmioOpen(nullptr, &inner, MMIO_READ | MMIO_NOIDENTIFY);
    BYTE head[kHead];
    if (!readHead(file, head)) {
        if (file) mmioClose(file, 0);
        return MMIO_ERROR;
    }
    auto* inst = new Instance{file, {}};
    headerFrom(head, inst->header);
    info->pExtraInfoStruct = inst;
    return 0;
}

MMRESULT peekEntry(PVOID pinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    auto* info = static_cast<MMIOINFO*>(pinfo);
    auto* inst = info ? static_cast<Instance*>(info->pExtraInfoStruct) : nullptr;
    switch (msg) {
    case MMIOM_GETFORMATINFO: {
        auto* fi = reinterpret_cast<MMFORMATINFO*>(l1);
        fi->fccIOProc = kPeek;
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        fi->ulMediaType = MMIO_MEDIATYPE_IMAGE;
        fi->ulFlags = MMIO_CANREADTRANSLATED;
        std::memcpy(fi->szDefaultFormatExt, "TPK", 4);
        return 0;
    }
    case MMIOM_IDENTIFYFILE: {
        BYTE head[kHead];
        return readHead(reinterpret_cast<HMMIO>(l2), head) ? 0 : MMIO_ERROR;
    }
    case MMIOM_ZV_PEEKHEADER: return peekMessage(reinterpret_cast<ZVPEEKINFO*>(l1));
    case MMIOM_OPEN: return openMessage(info);
    case MMIOM_GETHEADER:
        if (!inst) return 0;
        std::memcpy(reinterpret_cast<void*>(l1), &inst->header, sizeof(MMIMAGEHEADER));
        return sizeof(MMIMAGEHEADER);
    case MMIOM_READ:
        ++counts.reads;
        return inst ? mmioRead(inst->file, reinterpret_cast<void*>(l1), static_cast<LONG>(l2)) : MMIO_ERROR;
    case MMIOM_CLOSE:
        if (inst) mmioClose(inst->file, 0);
        delete inst;
        info->pExtraInfoStruct = nullptr;
        return 0;
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

class PictureLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        mmioInstallIOProc(kPeek, peekEntry, MMIO_INSTALLPROC);
        counts = Counts{};
        unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    }
    void TearDown() override { mmioInstallIOProc(kPeek, nullptr, MMIO_REMOVEPROC); }
    static zarvel::Bytes bytesOf(const Bytes& b) { return {b.data(), b.size()}; }
};

TEST_F(PictureLibrary, HeaderFirstAndOneDecode)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "library answers peek" : "OPEN fallback");
        counts = Counts{};
        counts.answersPeek = answers;
        Bytes file = makeFile(5, 3, 8, 8 * 3);
        zarvel::Reader r = zarvel::Reader::open(bytesOf(file));
        EXPECT_EQ(r.info().format, kPeek);
        EXPECT_EQ(r.info().width, 5u);
        EXPECT_EQ(r.info().height, 3u);
        EXPECT_EQ(r.info().bitmapBytes, 24u);
        EXPECT_EQ(r.info().palette.size(), 256u);
        EXPECT_EQ(counts.opens, answers ? 0 : 1);
        EXPECT_EQ(counts.reads, 0);
        if (answers) {
            ASSERT_EQ(r.info().texts.size(), 1u);
            EXPECT_EQ(r.info().texts[0].value, "peeked");
        }
        zarvel::Picture pic = r.read();
        EXPECT_EQ(counts.opens, 1);
        EXPECT_EQ(pic.pixels.size(), 15u);
        EXPECT_EQ(pic.pixels[0], 0x11);
        EXPECT_FALSE(pic.damaged);
        EXPECT_THROW(r.read(), zarvel::Error);
    }
}

TEST_F(PictureLibrary, LimitRefusedBeforeTheDecodingOpen)
{
    Bytes bomb = makeFile(18000, 18000, 24, 0);
    zarvel::ReadOptions options;
    options.limits = zarvel::Limits::forViewer();
    try {
        zarvel::Reader::open(bytesOf(bomb), options);
        FAIL() << "opened";
    } catch (const zarvel::Error& e) {
        EXPECT_STREQ(e.what(), "18000 x 18000 needs 972000000 bytes, above the limit of 268435456 "
                               "(ZARVEL_MAX_PICTURE_BYTES)");
    }
    EXPECT_EQ(counts.opens, 0);
    // Peeking has no limit: the size of a picture over it can still be shown.
    EXPECT_EQ(zarvel::peek(bytesOf(bomb)).bitmapBytes, 972000000u);
    EXPECT_EQ(counts.opens, 0);
}

TEST_F(PictureLibrary, LimitsFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint64_t converter, viewer;
    } cases[] = {
        {nullptr, 1ULL << 30, 256ULL << 20},
        {"1000", 1000, 1000},
        {"0", 1ULL << 30, 256ULL << 20},
        {"12x", 1ULL << 30, 256ULL << 20},
        {"99999999999", 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("ZARVEL_MAX_PICTURE_BYTES", c.value, 1);
        else unsetenv("ZARVEL_MAX_PICTURE_BYTES");
        EXPECT_EQ(zarvel::Limits::forConverter().maxBitmapBytes, c.converter) << (c.value ? c.value : "unset");
        EXPECT_EQ(zarvel::Limits::forViewer().maxBitmapBytes, c.viewer) << (c.value ? c.value : "unset");
    }
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

TEST_F(PictureLibrary, FailuresCarryTheirReason)
{
    struct Case {
        Bytes file;
        const char* reason;
    } cases[] = {
        {Bytes{'n', 'o', 'p', 'e'}, "not a picture in any installed format"},
        {makeFile(0, 3, 8, 0), "picture of 0x3 pixels"},
        {makeFile(70000, 70000, 24, 0), "bitmap larger than 2 GiB"},
    };
    for (const Case& c : cases) {
        try {
            zarvel::Reader::open(bytesOf(c.file));
            ADD_FAILURE() << "opened: " << c.reason;
        } catch (const zarvel::Error& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    try {
        zarvel::readFile("/nonexistent/x.mag");
        ADD_FAILURE() << "read a missing file";
    } catch (const zarvel::Error& e) {
        EXPECT_EQ(e.systemError(), ENOENT);
    }
}

// A 24-bit picture for a palette-only writer needs the reducer; without one
// the error says so, and a picture the writer takes passes untouched.
TEST_F(PictureLibrary, FittingWithoutAReducer)
{
    FOURCC mag = zarvel::formatByName("mag");
    ASSERT_NE(mag, 0u);
    zarvel::Picture rgb;
    rgb.info = {};
    rgb.info.width = rgb.info.height = 2;
    rgb.info.bitCount = 24;
    rgb.pixels.assign(12, 200);
    try {
        zarvel::fitForWriting(mag, rgb);
        ADD_FAILURE() << "fitted without a reducer";
    } catch (const zarvel::Error& e) {
        EXPECT_NE(std::string(e.what()).find("built without colour reduction"), std::string::npos) << e.what();
    }
    zarvel::Picture indexed = rgb;
    indexed.info.bitCount = 8;
    indexed.palette = {{1, 2, 3}, {4, 5, 6}};
    indexed.pixels = {0, 1, 1, 0};
    EXPECT_EQ(zarvel::fitForWriting(mag, indexed).pixels, indexed.pixels);
}

} // namespace
