// The picture library as a host uses it: whole pictures written through
// the installed format IOProcs, with texts and settings.
#include "mmio_helpers.h"

#include <zarvel/picture.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PictureLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("zv-picture-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("MMBASE", dir.c_str(), 1); // no settings file: the writers' defaults
    }
    void TearDown() override { fs::remove_all(dir); }

    void settings(const std::string& ini) { std::ofstream(dir / "zarvel.ini") << ini; }

    fs::path dir;
};

zarvel::Picture twoColours(const std::vector<zarvel::Text>& texts)
{
    zarvel::Picture pic;
    pic.info.width = 2;
    pic.info.height = 1;
    pic.info.bitCount = 4;
    pic.info.palette = {{0, 0, 0}, {255, 255, 255}};
    pic.pixels = {0, 1};
    pic.info.texts = texts;
    return pic;
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A text whose bytes are not valid Shift-JIS still reaches a PNG, as U+FFFD
// for the bad bytes, with a warning naming it; a writer that stores bytes
// (MAG) gets them as they are.
TEST_F(PictureLibrary, InvalidShiftJisReachesPngAsReplacementCharacters)
{
    zarvel::Picture pic = twoColours({{"Comment", "abc\x83", ZVTEXT_CP_SJIS}, {"Author", "ok", ZVTEXT_CP_SJIS}});
    std::vector<std::string> warnings;
    std::string png = bytesOf(zarvel::write(zvtest::fourcc("PNG "), pic, {}, &warnings));
    EXPECT_NE(png.find("abc\xEF\xBF\xBD"), std::string::npos);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("'Comment'"), std::string::npos) << warnings[0];
    warnings.clear();
    std::string mag = bytesOf(zarvel::write(zvtest::fourcc("MAG "), pic, {}, &warnings));
    EXPECT_NE(mag.find("abc\x83"), std::string::npos);
    EXPECT_TRUE(warnings.empty());
}

// A stored value the format gives a meaning to is written with one warning,
// fitting included; one no file can be written with fails fitting and
// writing with the key's name, before the writer's own error; options are
// held to the ranges the tools accept.
TEST_F(PictureLibrary, StoredValuesOutOfRangeWarnOrFailNamingTheKey)
{
    zarvel::Picture pic = twoColours({});
    const struct {
        const char* ini;
        const char* fourcc;
        bool written;
        const char* says;
    } cases[] = {
        {"[JPEG]\nCompressionColorSpace=7\n", "JPEG", false, "JPEG.CompressionColorSpace = 7, which no JPEG file"},
        {"[JPEG]\nCompressionQuality=1000\n", "JPEG", true, "JPEG.CompressionQuality = 1000, outside 0 to 100: 100 used"},
        {"[PIC2]\nCompressionFormat=9\n", "PIC2", true, "PIC2.CompressionFormat = 9, outside 0 to 3: 0 used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        settings(c.ini);
        std::vector<std::string> warnings;
        try {
            FOURCC fcc = zvtest::fourcc(c.fourcc);
            EXPECT_FALSE(zarvel::write(fcc, zarvel::fit(fcc, pic), {}, &warnings).empty());
            EXPECT_TRUE(c.written);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.says), std::string::npos) << warnings[0];
        } catch (const zarvel::Error& e) {
            EXPECT_FALSE(c.written);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    settings("");
    EXPECT_THROW(zarvel::write(zvtest::fourcc("JPEG"), pic, {{"CompressionQuality", "101"}}), zarvel::Error);
    EXPECT_FALSE(zarvel::write(zvtest::fourcc("JPEG"), pic, {{"CompressionQuality", "100"}}).empty());
}

zarvel::Picture noise(bool indexed)
{
    zarvel::Picture pic;
    pic.info.width = pic.info.height = 128;
    pic.info.bitCount = indexed ? 4 : 24;
    pic.layout = indexed ? zarvel::Layout::Indexed : zarvel::Layout::Rgb;
    for (uint8_t i = 0; indexed && i < 16; ++i) pic.info.palette.push_back({uint8_t(i * 16), uint8_t(255 - i * 16), i});
    uint32_t state = 7;
    pic.pixels.resize(128 * 128 * (indexed ? 1 : 3));
    for (uint8_t& p : pic.pixels) {
        state = state * 1103515245u + 12345u;
        p = static_cast<uint8_t>(indexed ? state >> 28 : state >> 24);
    }
    return pic;
}

// While it lives, files of this process stop growing at 4 KiB (EFBIG), as
// at a full disk.
struct FileSizeLimit {
    rlimit saved{};
    FileSizeLimit()
    {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small{4096, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

// A failed file write says why, as the system does, and leaves no file.
TEST_F(PictureLibrary, WriteFailureNamesTheSystemsReason)
{
    for (const char* fourcc : {"MAG ", "PIC2", "PNG ", "JPEG"}) {
        std::string path = (dir / "full").string();
        try {
            FileSizeLimit limit;
            zarvel::writeFile(path, zvtest::fourcc(fourcc), noise(fourcc[0] == 'M'));
            ADD_FAILURE() << fourcc << " wrote past the limit";
        } catch (const zarvel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::strerror(EFBIG)), std::string::npos) << fourcc << ": " << e.what();
            EXPECT_EQ(e.systemError(), EFBIG) << fourcc;
        }
        EXPECT_FALSE(fs::exists(path)) << fourcc;
    }
}

TEST_F(PictureLibrary, FileThatCannotBeCreatedSaysWhy)
{
    try {
        zarvel::writeFile((dir / "no-such-folder" / "x.png").string(), zvtest::fourcc("PNG "), twoColours({}));
        ADD_FAILURE() << "written into a missing folder";
    } catch (const zarvel::Error& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(ENOENT)), std::string::npos) << e.what();
    }
}

} // namespace
