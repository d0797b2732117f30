// PIC2 writing through MMIO: round trips of every block kind and bit count,
// the bytes of the header, comment and blocks, the "PIC2" settings, refused
// headers and failing storage.
#include "mmio_helpers.h"
#include "pic2_fixtures.h"

#include <zarvel/profile.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace {

using pic2test::Bytes;
using pic2test::kPic2;

// The library's exported settings keys.
struct Pic2Keys {
    ProfileKey** list = nullptr;
    LONG count = 0;
    const char* application = nullptr;
    ProfileKey* author = nullptr;
    ProfileKey* title = nullptr;
    ProfileKey* sequenceNumber = nullptr;
    ProfileKey* comment = nullptr;
    ProfileKey* compression = nullptr;
};

const Pic2Keys& keys()
{
    static Pic2Keys k = [] {
        Pic2Keys out;
        const char* dir = std::getenv("ZARVEL_IOPROC_PATH");
        std::string path = std::string(dir ? dir : ".") + "/zvpic2.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return out;
        out.list = static_cast<ProfileKey**>(dlsym(module, "PIC2KeyList"));
        auto* count = static_cast<const LONG*>(dlsym(module, "PIC2NKeys"));
        out.count = count ? *count : 0;
        out.application = static_cast<const char*>(dlsym(module, "PIC2ApplicationKey"));
        out.author = static_cast<ProfileKey*>(dlsym(module, "PIC2AuthorKey"));
        out.title = static_cast<ProfileKey*>(dlsym(module, "PIC2TitleKey"));
        out.sequenceNumber = static_cast<ProfileKey*>(dlsym(module, "PIC2SequenceNumberKey"));
        out.comment = static_cast<ProfileKey*>(dlsym(module, "PIC2CommentKey"));
        out.compression = static_cast<ProfileKey*>(dlsym(module, "PIC2CompressionFormatKey"));
        return out;
    }();
    return k;
}

// MMBASE pointed at a fresh directory; values written through the profile.
class Settings {
public:
    Settings()
    {
        char tmpl[] = "/tmp/zvpic2-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("MMBASE", dir_.c_str(), 1);
    }
    ~Settings()
    {
        unsetenv("MMBASE");
        std::filesystem::remove_all(dir_);
    }
    void put(ProfileKey* key, intptr_t value)
    {
        const Pic2Keys& k = keys();
        ProfileHandle* h = ZarvelOpenProfile(k.application, k.list, k.count);
        ASSERT_NE(h, nullptr);
        ZarvelProfPutValue(h, key, value);
        ZarvelCloseProfile(h);
    }
    void text(ProfileKey* key, const char* value) { put(key, reinterpret_cast<intptr_t>(value)); }

private:
    std::string dir_;
};

struct NoSettings {
    NoSettings() { unsetenv("MMBASE"); }
};

ULONG be32(const Bytes& b, size_t at) { return (ULONG(b[at]) << 24) | (ULONG(b[at + 1]) << 16) | (ULONG(b[at + 2]) << 8) | b[at + 3]; }
USHORT be16(const Bytes& b, size_t at) { return static_cast<USHORT>((b[at] << 8) | b[at + 1]); }
std::string field(const Bytes& b, size_t at, size_t n) { return std::string(b.begin() + long(at), b.begin() + long(at + n)); }

Bytes write24(const std::vector<ULONG>& topFirst, ULONG w, ULONG h, const char* name = nullptr, LONG* close = nullptr)
{
    return zvtest::writePicture(kPic2, zvtest::makeHeader(w, h, 24), pic2test::bitmap24(topFirst, w, h), close, name);
}

std::string firstBlockTag(const Bytes& file) { return field(file, be32(file, 106), 4); }

// ---- round trips ----

struct Pattern {
    const char* name;
    ULONG width, height;
    std::function<ULONG(ULONG x, ULONG y)> colour; // 0xRRGGBB, or an index for palette bitmaps
};

ULONG noise(ULONG x, ULONG y)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return (h ^ (h >> 16)) & 0xFFFFFF;
}

const std::vector<Pattern>& patterns()
{
    static const std::vector<Pattern> all = {
        {"flat", 7, 5, [](ULONG, ULONG) { return 0x336699u; }},
        {"black", 9, 4, [](ULONG, ULONG) { return 0u; }},
        {"noise", 33, 17, noise},
        {"gradient", 64, 32, [](ULONG x, ULONG y) { return (x * 4 << 16) | (y * 8 << 8) | ((x + y) * 2); }},
        {"vertical stripes", 40, 20, [](ULONG x, ULONG) { return (x / 3) % 2 ? 0xFF8000u : 0x0080FFu; }},
        {"diagonals", 31, 24, [](ULONG x, ULONG y) { return (x + y) % 5 == 0 || (x + 2 * y) % 7 == 0 ? 0xFFFFFFu : 0x101010u; }},
        {"few colours", 13, 9, [](ULONG x, ULONG y) { return noise(x / 2, y) % 5 * 0x334455u; }},
        {"one column", 1, 50, [](ULONG, ULONG y) { return y % 7 * 0x112233u; }},
        {"one row", 50, 1, [](ULONG x, ULONG) { return x % 3 * 0x405060u; }},
        {"one pixel", 1, 1, [](ULONG, ULONG) { return 0xABCDEFu; }},
    };
    return all;
}

// A bitmap of the given bit count and the 0xRRGGBB values it stands for.
struct Source {
    MMIMAGEHEADER header;
    Bytes bits;
    std::vector<ULONG> expected; // top row first
};

Source makeSource(const Pattern& p, USHORT bitCount)
{
    Source s{zvtest::makeHeader(p.width, p.height, bitCount), {}, {}};
    std::mt19937 rng(bitCount);
    for (RGB2& c : s.header.bmiColors) c = {BYTE(rng()), BYTE(rng()), BYTE(rng()), 0};
    if (bitCount == 1) s.header.bmiColors[0] = {0, 0, 0, 0}, s.header.bmiColors[1] = {255, 255, 255, 0};
    ULONG stride = zvtest::strideOf(p.width, bitCount);
    s.bits.assign(size_t(stride) * p.height, 0);
    for (ULONG y = 0; y < p.height; ++y) {
        BYTE* row = s.bits.data() + size_t(p.height - 1 - y) * stride;
        for (ULONG x = 0; x < p.width; ++x) {
            ULONG v = p.colour(x, y);
            if (bitCount == 24) {
                row[3 * x] = BYTE(v), row[3 * x + 1] = BYTE(v >> 8), row[3 * x + 2] = BYTE(v >> 16);
                s.expected.push_back(v);
                continue;
            }
            ULONG index = (v ^ (v >> 8) ^ (v >> 16)) & ((1u << bitCount) - 1);
            if (bitCount == 8) row[x] = BYTE(index);
            if (bitCount == 4) row[x / 2] |= BYTE(index << (x % 2 ? 0 : 4));
            if (bitCount == 1) row[x / 8] |= BYTE(index << (7 - x % 8));
            const RGB2& c = s.header.bmiColors[index];
            // set bits are black on white, whatever the palette says
            s.expected.push_back(bitCount == 1 ? (index ? 0u : 0xFFFFFFu) : (ULONG(c.bRed) << 16) | (c.bGreen << 8) | c.bBlue);
        }
    }
    return s;
}

struct RoundTrip {
    int kind;
    USHORT bitCount;
};

class Pic2RoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(Pic2RoundTrip, EveryPictureReadsBackToTheSamePixels)
{
    static const char* const tags[4] = {"P2SS", "P2SF", "P2BM", "P2BI"};
    Settings settings;
    settings.put(keys().compression, GetParam().kind);
    for (const Pattern& p : patterns()) {
        Source s = makeSource(p, GetParam().bitCount);
        LONG close = -9;
        Bytes file = zvtest::writePicture(kPic2, s.header, s.bits, &close);
        ASSERT_EQ(close, 0) << p.name;
        ASSERT_FALSE(file.empty()) << p.name;
        EXPECT_EQ(firstBlockTag(file), tags[GetParam().kind]) << p.name;
        zvtest::Picture back;
        ASSERT_TRUE(zvtest::readPicture(file, kPic2, back)) << p.name;
        ASSERT_EQ(back.header.mmXDIBHeader.BMPInfoHeader2.cx, p.width);
        ASSERT_EQ(back.header.mmXDIBHeader.BMPInfoHeader2.cy, p.height);
        std::vector<ULONG> got;
        for (ULONG y = 0; y < p.height; ++y)
            for (ULONG x = 0; x < p.width; ++x) got.push_back(pic2test::pixelAt(back.bits, p.width, p.height, x, y));
        EXPECT_EQ(got, s.expected) << p.name;
    }
}

std::vector<RoundTrip> roundTrips()
{
    std::vector<RoundTrip> all;
    for (int kind = 0; kind < 4; ++kind)
        for (USHORT bits : {24, 8, 4, 1}) all.push_back({kind, bits});
    return all;
}

INSTANTIATE_TEST_SUITE_P(KindsAndBitCounts, Pic2RoundTrip, testing::ValuesIn(roundTrips()),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                             return "kind" + std::to_string(info.param.kind) + "_bits" + std::to_string(info.param.bitCount);
                         });

// ---- file layout ----

TEST(Pic2Write, WithoutSettingsTheDefaultsApplyAndNoCommentIsWritten)
{
    NoSettings none;
    Bytes file = write24({0xFF0000}, 1, 1);
    ASSERT_GE(file.size(), 124u + 26 + 8);
    EXPECT_EQ(field(file, 0, 4), "P2DT");
    EXPECT_EQ(field(file, 4, 18), std::string("\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29", 10) + std::string(8, ' '));
    EXPECT_EQ(field(file, 22, 8), "NONAME  ");
    EXPECT_EQ(field(file, 30, 2), "\r\n");
    EXPECT_EQ(field(file, 32, 30), std::string(30, ' '));
    EXPECT_EQ(field(file, 62, 2), "\r\n");
    EXPECT_EQ(field(file, 64, 30), "zarvel for MMOS/2" + std::string(13, ' '));
    EXPECT_EQ(field(file, 94, 2), "\r\n");
    EXPECT_EQ(file[96], 0x1A);
    EXPECT_EQ(file[97], 0);
    EXPECT_EQ(be16(file, 98), 0) << "flags";
    EXPECT_EQ(be16(file, 100), 0) << "sequence number";
    EXPECT_EQ(be32(file, 106), 124u) << "dataOffset";
    EXPECT_EQ(be16(file, 110), 24) << "depth";
    EXPECT_EQ(be16(file, 112), 1);
    EXPECT_EQ(be16(file, 114), 1);
    EXPECT_EQ(be16(file, 116), 1) << "width";
    EXPECT_EQ(be16(file, 118), 1) << "height";
    EXPECT_EQ(be32(file, 120), 0u);
    EXPECT_EQ(field(file, 124, 4), "P2SS");
    ULONG size = be32(file, 128);
    ASSERT_EQ(file.size(), 124 + size + 8);
    EXPECT_EQ(Bytes(file.end() - 8, file.end()), Bytes(8, 0)) << "end marker";
    // the block header: flags, width, height, x, y, transparent value, reserved
    EXPECT_EQ(Bytes(file.begin() + 132, file.begin() + 150), (Bytes{0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Pic2Write, UncompressedBlockHoldsThreeBytesPerPixelBehindTheEmptyComment)
{
    Settings settings;
    settings.put(keys().compression, 2);
    Bytes file = write24({0x123456}, 1, 1);
    ASSERT_EQ(file.size(), 162u);
    EXPECT_EQ(file[124], 0) << "empty comment";
    EXPECT_EQ(be32(file, 106), 125u);
    EXPECT_EQ(field(file, 125, 4), "P2BM");
    EXPECT_EQ(be32(file, 129), 29u);
    EXPECT_EQ(Bytes(file.begin() + 151, file.begin() + 154), (Bytes{0x12, 0x34, 0x56}));

    settings.put(keys().compression, 3);
    Bytes bi = write24({0x123456, 0xABCDEF, 0, 1, 2, 3}, 3, 2);
    EXPECT_EQ(field(bi, 125, 4), "P2BI");
    EXPECT_EQ(be32(bi, 129), 26u + 3 * 6);
}

TEST(Pic2Write, CommentLineFeedsBecomeCrLfAndCarriageReturnsAreDropped)
{
    Settings settings;
    for (const char* text : {"a\nb", "a\r\nb", "\ra\n\rb\r"}) {
        settings.text(keys().comment, text);
        Bytes file = write24({0}, 1, 1);
        EXPECT_EQ(be32(file, 106), 129u) << text;
        EXPECT_EQ(Bytes(file.begin() + 124, file.begin() + 129), (Bytes{0x61, 0x0D, 0x0A, 0x62, 0x00})) << text;
    }
}

TEST(Pic2Write, SettingsBecomeTheHeaderText)
{
    Settings settings;
    settings.text(keys().author, "An author with a long name");
    settings.text(keys().title, "Title\nsecond line");
    settings.put(keys().sequenceNumber, 70000);
    Bytes file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 4, 18), "An author with a l");
    EXPECT_EQ(field(file, 32, 30), "Title" + std::string(25, ' '));
    EXPECT_EQ(be16(file, 100), 70000 % 65536);

    // A two-byte character that would straddle the field's end is left out.
    const std::string kanji = "\x88\xA4";
    std::string author = "A", title = "AB";
    for (int i = 0; i < 20; ++i) author += kanji, title += kanji;
    settings.text(keys().author, author.c_str());
    settings.text(keys().title, title.c_str());
    file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 4, 18), author.substr(0, 17) + " ");
    EXPECT_EQ(field(file, 32, 30), title.substr(0, 30)) << "a cut between characters stays as it is";
    settings.text(keys().title, ("A" + title).c_str());
    file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 32, 30), ("A" + title).substr(0, 29) + " ");
}

TEST(Pic2Write, CompressionFormatOutsideTheBlockTableFallsBackToP2ss)
{
    Settings settings;
    for (int value : {4, -1, 99}) {
        settings.put(keys().compression, value);
        EXPECT_EQ(firstBlockTag(write24({0x010203}, 1, 1)), "P2SS") << value;
    }
}

struct NameCase {
    const char* given;
    const char* field;
};

class Pic2NameField : public testing::TestWithParam<NameCase> {};

TEST_P(Pic2NameField, BaseNameWithoutAP2Extension)
{
    NoSettings none;
    Bytes file = write24({0}, 1, 1, GetParam().given);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(field(file, 22, 8), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(Names, Pic2NameField,
                         testing::Values(NameCase{"C:\\PICS\\sample.p2", "sample  "}, NameCase{"photo.P2", "photo   "},
                                         NameCase{"photo.pic2", "photo.pi"}, NameCase{"image", "image   "},
                                         NameCase{"/tmp/dir/a.b.p2", "a.b     "}, NameCase{"dir\\sub/x.p2x", "x.p2x   "},
                                         NameCase{"a/b\\.p2", "        "}));

TEST(Pic2Write, TwoWritesOfOnePictureDifferOnlyInTheTime)
{
    Settings settings;
    std::vector<ULONG> pixels;
    for (ULONG i = 0; i < 64; ++i) pixels.push_back(noise(i, 3));
    Bytes first = write24(pixels, 8, 8, "same.p2");
    sleep(1);
    Bytes second = write24(pixels, 8, 8, "same.p2");
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(be32(first, 102), be32(second, 102));
    for (size_t i = 102; i < 106; ++i) first[i] = second[i] = 0;
    EXPECT_EQ(first, second);
}

// ---- block data ----

Bytes blockData(const Bytes& file)
{
    size_t at = be32(file, 106);
    ULONG size = be32(file, at + 4);
    return Bytes(file.begin() + long(at + 26), file.begin() + long(at + size));
}

TEST(Pic2Write, P2sfRunLengthsAndPadding)
{
    Settings settings;
    settings.put(keys().compression, 1);
    // 1023 plain pixels are stored as 1024: ten 1s, 0, then 1 in ten bits
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(1023, 0), 1023, 1)), (Bytes{0xFF, 0xC0, 0x08}));
    // 1022 as it is: nine 1s, 0, then 511 in nine bits
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(1022, 0), 1022, 1)), (Bytes{0xFF, 0xBF, 0xE0}));
    // run 0, literal red (swapped), chain none, run 4: 32 bits and a 0 byte
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(5, 0xFF0000), 5, 1)), (Bytes{0x00, 0x3F, 0xC0, 0x19, 0x00}));
}

TEST(Pic2Write, P2sfRowOfMoreThan1022ChainedPixelsUsesTheLongRunEscape)
{
    Settings settings;
    settings.put(keys().compression, 1);
    const ULONG w = 1100, h = 3;
    std::vector<ULONG> pixels;
    for (ULONG y = 0; y < h; ++y)
        for (ULONG x = 0; x < w; ++x) pixels.push_back(x % 2 ? 0x00FF00 : 0xFF0000);
    pixels[2 * w + 1099] = 0x0000FF;
    Bytes file = write24(pixels, w, h);
    zvtest::Picture back;
    ASSERT_TRUE(zvtest::readPicture(file, kPic2, back));
    EXPECT_EQ(back.bits, pic2test::bitmap24(pixels, w, h));
}

// Chain priorities, the cache order, probabilities and carries are choices
// of the writer that a round trip cannot see: the block data must be the
// reference coding's, byte for byte.
TEST(Pic2Write, CodedBlocksMatchTheReferenceCoding)
{
    std::vector<Pattern> pictures = patterns();
    pictures.push_back({"blobs of four colours", 40, 30, [](ULONG x, ULONG y) {
                            static const ULONG palette[4] = {0x000000, 0xFF0000, 0x00FF00, 0x123456};
                            return palette[(noise(x / 3, y / 2) ^ noise(x / 5 + 1, y / 3)) % 4];
                        }});
    pictures.push_back({"shifting diagonals", 23, 40, [](ULONG x, ULONG y) {
                            return (x + (y % 5)) % 4 == 0 || (x + 2 * y) % 9 == 0 ? 0xFFFFFFu : 0u;
                        }});
    pictures.push_back({"long chained rows", 1100, 3, [](ULONG x, ULONG y) {
                            return y == 2 && x == 1099 ? 0x0000FFu : x % 2 ? 0x00FF00u : 0xFF0000u;
                        }});
    // 31 colours of one P2SS bucket (every component below 32), then black:
    // entry 31 of the list is never searched
    pictures.push_back({"full bucket", 40, 2, [](ULONG x, ULONG) { return x < 31 ? (x + 1) * 0x010101u : 0u; }});
    Settings settings;
    for (int kind : {0, 1}) {
        settings.put(keys().compression, kind);
        for (const Pattern& p : pictures) {
            std::vector<ULONG> pixels;
            for (ULONG y = 0; y < p.height; ++y)
                for (ULONG x = 0; x < p.width; ++x) pixels.push_back(p.colour(x, y));
            Bytes expected = kind ? pic2test::referenceP2sf(pixels, int(p.width), int(p.height))
                                  : pic2test::referenceP2ss(pixels, int(p.width), int(p.height));
            EXPECT_EQ(blockData(write24(pixels, p.width, p.height)), expected) << p.name << " kind " << kind;
        }
    }
}

TEST(Pic2Write, P2ssProbabilitiesOfUnusedAndOneSidedContexts)
{
    Settings settings;
    Bytes data = blockData(write24({0x010203}, 1, 1));
    ASSERT_GE(data.size(), 256u);
    auto p = [&](int x) { return be16(data, size_t(2 * x)); };
    for (int x : {9, 14, 17, 47, 80, 127}) EXPECT_EQ(p(x), 0xFFFF) << x;
    EXPECT_EQ(p(0), 0) << "new-colour flag, only ever 1";
    EXPECT_EQ(p(16), 0) << "hit flag: a literal";
    // middle component 2 around 0: class 1 (0 then 1), extra bit 1
    EXPECT_EQ(p(32), 0xFFFF);
    EXPECT_EQ(p(33), 0);
    EXPECT_EQ(p(40), 0);
}

// ---- refused headers and failures ----

struct GeometryCase {
    ULONG cx, cy;
    bool accepted;
};

class Pic2Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Pic2Geometry, SidesTheSigned16BitHeaderCannotHoldAreRefused)
{
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = kPic2;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    MMIMAGEHEADER header = zvtest::makeHeader(GetParam().cx, GetParam().cy, 1);
    MMRESULT set = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    if (GetParam().accepted) {
        EXPECT_EQ(set, 1116);
    } else {
        EXPECT_EQ(set, 0);
        EXPECT_EQ(mmioGetInfo(h)->ulErrorRet, ULONG(MMIOERR_INVALID_STRUCTURE));
        MMIMAGEHEADER good = zvtest::makeHeader(2, 2, 1);
        EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&good), sizeof good), 1116)
            << "the instance still takes a valid header";
    }
    mmioClose(h, 0);
    std::free(mem.data);
}

INSTANTIATE_TEST_SUITE_P(Sides, Pic2Geometry,
                         testing::Values(GeometryCase{0, 5, false}, GeometryCase{5, 0, false},
                                         GeometryCase{32768, 1, false}, GeometryCase{1, 40000, false},
                                         GeometryCase{32767, 1, true}, GeometryCase{1, 32767, true}));

struct FaultCase {
    long failAfter;
    bool failSeeks;
};

class Pic2FailingStorage : public testing::TestWithParam<FaultCase> {};

// A write or seek that fails anywhere, the last flush included, fails CLOSE.
TEST_P(Pic2FailingStorage, CloseFailsWhenTheFileDoesNotReachStorage)
{
    Settings settings;
    settings.put(keys().compression, 2);
    pic2test::installFailingStorage();
    pic2test::failingStorage().failAfter = GetParam().failAfter;
    pic2test::failingStorage().failSeeks = GetParam().failSeeks;
    const ULONG w = 64, h = 64; // 12288 bytes of pixels: one full stream buffer and a rest
    std::vector<ULONG> pixels;
    for (ULONG i = 0; i < w * h; ++i) pixels.push_back(noise(i, 1));
    Bytes bits = pic2test::bitmap24(pixels, w, h);
    MMIOINFO info{};
    info.fccIOProc = kPic2;
    info.fccChildIOProc = pic2test::kFailingStorage;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO handle = mmioOpen(const_cast<char*>("faulty.p2"), &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(handle, nullptr);
    MMIMAGEHEADER header = zvtest::makeHeader(w, h, 24);
    ASSERT_EQ(mmioSendMessage(handle, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header), 1116);
    ASSERT_EQ(mmioWrite(handle, bits.data(), LONG(bits.size())), LONG(bits.size()));
    LONG close = static_cast<SHORT>(mmioClose(handle, 0));
    bool fails = GetParam().failSeeks || GetParam().failAfter >= 0;
    EXPECT_EQ(close, fails ? -1 : 0);
    if (!fails) {
        zvtest::Picture back;
        ASSERT_TRUE(zvtest::readPicture(pic2test::failingStorage().data, kPic2, back));
        EXPECT_EQ(back.bits, bits);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Pic2FailingStorage,
                         testing::Values(FaultCase{-1, false}, FaultCase{0, false}, FaultCase{125, false},
                                         FaultCase{8191, false}, FaultCase{8192, false}, FaultCase{12288, false},
                                         FaultCase{124 + 1 + 26 + 12288 + 7, false}, FaultCase{-1, true}));

TEST(Pic2Keys, ExportedKeysDescribeThePic2Settings)
{
    const Pic2Keys& k = keys();
    ASSERT_NE(k.list, nullptr);
    ASSERT_NE(k.application, nullptr);
    EXPECT_STREQ(k.application, "PIC2");
    ASSERT_EQ(k.count, 5);
    ProfileKey* order[5] = {k.author, k.title, k.sequenceNumber, k.comment, k.compression};
    const char* names[5] = {"Author", "Title", "SequenceNumber", "Comment", "CompressionFormat"};
    const BYTE types[5] = {1, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(k.list[i], order[i]) << i;
        EXPECT_STREQ(order[i]->keyName, names[i]);
        EXPECT_EQ(order[i]->keyType, types[i]) << names[i];
        EXPECT_EQ(order[i]->valueOffset, ULONG(4 * (i + 1))) << names[i];
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(k.author->defaultValue), "\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29");
    EXPECT_STREQ(reinterpret_cast<const char*>(k.title->defaultValue), "");
    EXPECT_STREQ(reinterpret_cast<const char*>(k.comment->defaultValue), "");
    EXPECT_EQ(k.sequenceNumber->defaultValue, 0);
    EXPECT_EQ(k.compression->defaultValue, 0);
}

} // namespace
