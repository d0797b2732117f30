// What zvconv tells: the reader's reason of a failed read and how to keep
// what a damaged file holds, damage warned of by every command, out of
// memory said as such, values and options it refuses, and what -v says.
#include "bombs.h"
#include "zvconv_fixture.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ZvconvReasons : public Zvconv {
protected:
    std::string cutMag()
    {
        std::string path = dir + "/cut.mag";
        spit(path, slurp(ZV_SAMPLES_DIR "/testcard-mag.mag").substr(0, 6000));
        return path;
    }
};

TEST_F(ZvconvReasons, AFailedReadTellsTheReadersReasonAndTheWayToKeepWhatIsThere)
{
    std::string cut = cutMag();
    const std::string begins = "zvconv: " + cut + ": cannot be read as MAG: the flag data ends early: rows ";
    const std::string ends = "-399 missing (--salvage keeps what the file holds)\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {cut, dir + "/x.png"}, {"thumbnail", cut, dir + "/t.png"}, {"dump", cut, dir + "/d.mmim"}}) {
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err.rfind(begins, 0), 0u) << r.err;
        EXPECT_TRUE(r.err.size() > ends.size() && r.err.compare(r.err.size() - ends.size(), ends.size(), ends) == 0)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// dump and thumbnail warn of damage as a conversion does, salvaging or not:
// a PIC whose pixel data ends early reads, filled with colour 0.
TEST_F(ZvconvReasons, DumpAndThumbnailWarnOfDamage)
{
    std::string cut = dir + "/cut.pic";
    spit(cut, slurp(ZV_SAMPLES_DIR "/testcard-pic.pic").substr(0, 1500));
    const std::string warning = "zvconv: " + cut + ": warning: the picture data ends early";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dump", cut, dir + "/d.mmim"}, {"thumbnail", cut, dir + "/t.png"}, {cut, dir + "/c.png"}}) {
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, warning)) << args[0] << ": " << r.err;
    }
}

// The desktop's thumbnailer entry salvages, so that a cut file gets the
// thumbnail of what it holds, as every viewer shows it.
TEST_F(ZvconvReasons, TheThumbnailerEntryThumbnailsACutFile)
{
    std::string entry = slurp(ZV_THUMBNAILER);
    size_t at = entry.find("\nExec=zvconv ");
    ASSERT_NE(at, std::string::npos) << entry;
    at += std::strlen("\nExec=zvconv ");
    std::vector<std::string> args;
    std::istringstream words(entry.substr(at, entry.find('\n', at) - at));
    for (std::string w; words >> w;) args.push_back(w == "%s" ? "64" : w == "%i" ? cutMag() : w == "%o" ? dir + "/t.png" : w);
    Outcome r = zvconv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isPng(slurp(dir + "/t.png")));
}

TEST_F(ZvconvReasons, OutOfMemoryIsSaidAsSuch)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime cannot start under an address space limit";
#endif
    std::string bomb = dir + "/bomb.p2";
    zvbombs::writeFile(bomb, zvbombs::pic2Bomb(ZV_SAMPLES_DIR)); // 972 MB, under the limit set below
    ::setenv("ZARVEL_MAX_PICTURE_BYTES", "2000000000", 1);
    childSetup = [] {
        rlimit limit{400u << 20, 400u << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    };
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", "--check", bomb}, {bomb, dir + "/b.png"}}) {
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zvconv: " + bomb + ": cannot be read as PIC2: out of memory\n");
    }
    ::unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

// A settings file zvconv cannot read leaves the formats at their defaults:
// said once per run, naming the file.
TEST_F(ZvconvReasons, ADamagedSettingsFileIsToldOnce)
{
    const std::string ini = dir + "/home/zarvel.ini";
    const std::string warning = "zvconv: warning: the settings file " + ini + " is damaged or unreadable: the "
                                "formats' defaults are used (zvset list shows them; a zvset change rewrites the "
                                "file, keeping the old one as " + ini + ".damaged)\n";
    const std::vector<std::vector<std::string>> commands = {
        {sample, dir + "/x.png"},
        {"convert", sample, ZV_SAMPLES_DIR "/testcard-mag.mag", "--to", "png", "--out-dir", dir + "/out", "-j", "2"},
        {"thumbnail", sample, dir + "/t.png"}};
    for (const std::string& damaged : {std::string("Author=x\n[MAG]\nComment=y\n"), std::string("[MAG]\nComment=a\0b\n", 18)}) {
        spit(ini, damaged);
        for (const std::vector<std::string>& args : commands) {
            Outcome r = zvconv(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, warning) << args[0];
            std::vector<std::string> quiet = args;
            quiet.push_back("-q");
            EXPECT_EQ(zvconv(quiet).err, "");
        }
    }
    spit(ini, "[MAG]\nComment=sound\n");
    for (const std::vector<std::string>& args : commands) EXPECT_EQ(zvconv(args).err, "");
}

TEST_F(ZvconvReasons, ABadLimitVariableStopsEveryCommand)
{
    for (const char* value : {"0", "-1", "1e99", "garbage", "", "5x", "0x10", "18446744073709551616"}) {
        ::setenv("ZARVEL_MAX_PICTURE_BYTES", value, 1);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"info", sample}, {sample, dir + "/x.png"}}) {
            Outcome r = zvconv(args);
            EXPECT_EQ(r.status, 2) << value;
            EXPECT_EQ(r.err, "zvconv: ZARVEL_MAX_PICTURE_BYTES is '" + std::string(value) +
                                 "': it takes a whole number of bytes, 1 or more (above 2147483647 counts as "
                                 "2147483647)\n");
        }
    }
    ::unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

TEST_F(ZvconvReasons, UsageMistakesAreNamed)
{
    ::mkdir((dir + "/folder").c_str(), 0700);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-q", "-v", "info", sample}, "zvconv: -q (--quiet) and -v (--verbose) exclude each other\n"},
        {{"info", "-v", "--quiet", sample}, "zvconv: -q (--quiet) and -v (--verbose) exclude each other\n"},
        {{"-v", sample, dir + "/x.png", "-q"}, "zvconv: -q (--quiet) and -v (--verbose) exclude each other\n"},
        {{sample, dir + "/folder"}, "zvconv: " + dir + "/folder: is a folder; name the file to write in it, or give "
                                    "convert " + sample + " --out-dir " + dir + "/folder --to FORMAT\n"},
    };
    for (const Case& c : cases) {
        Outcome r = zvconv(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

// -v says whether the reduction kept every colour; a --colors that could
// change nothing is warned of, as every option without an effect is.
TEST_F(ZvconvReasons, VerboseTellsAnExactPaletteFromAReduction)
{
    std::string gradient = dir + "/gradient.mmim";
    spit(gradient, rgbImage(64, 8, [](ULONG x, ULONG y) {
             return std::tuple<BYTE, BYTE, BYTE>(BYTE(x * 4), BYTE(y * 30), BYTE(255 - x * 4));
         }));
    std::string pic = ZV_SAMPLES_DIR "/testcard-pic.pic", mag = ZV_SAMPLES_DIR "/testcard-mag.mag";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-v", pic, dir + "/a.mag"}, "to MAG 640x400 4-bit, 16 colours (exact palette),"},
        {{"-v", gradient, dir + "/b.mag"}, "to MAG 64x8 8-bit, 256 colours (colours reduced),"},
        {{"-v", gradient, dir + "/c.png", "--colors", "16"}, "(colours reduced)"},
        {{mag, dir + "/d.png", "--colors", "16"},
         "zvconv: " + mag + ": warning: the colour reduction had no effect: the picture has no more than 16 colours, "
         "all kept\n"},
    };
    for (const Case& c : cases) {
        Outcome r = zvconv(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    }
}

} // namespace

namespace {

// Streams and devices: identified from their first bytes, the header read
// before the rest is buffered, and the rest buffered only up to what a
// picture under the limit takes. Sizes by the peak resident size.
class ZvconvStreams : public Zvconv {
protected:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr long kSmallKilobytes = 400 << 10; // the sanitizer's runtime and shadow
#else
    static constexpr long kSmallKilobytes = 50 << 10;
#endif
    // A sparse file of `zeros` bytes after `head`, as standard input.
    void feed(const std::string& head, off_t zeros)
    {
        stdinPath = dir + "/input";
        spit(stdinPath, head);
        ASSERT_EQ(::truncate(stdinPath.c_str(), static_cast<off_t>(head.size()) + zeros), 0);
    }
};

TEST_F(ZvconvStreams, ADeviceOfZerosIsNoPictureAfterItsFirstBytes)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", "/dev/zero"}, {"/dev/zero", dir + "/x.png"}, {"info", "-"}, {"-", dir + "/x.png"}}) {
        feed("", off_t{3} << 30);
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_TRUE(contains(r.err, ": not a picture in any installed format\n")) << r.err;
        EXPECT_LT(r.peakKilobytes, kSmallKilobytes) << args[1];
    }
}

TEST_F(ZvconvStreams, InfoOfAStreamTellsWhatInfoOfTheFileTells)
{
    std::string mag = ZV_SAMPLES_DIR "/testcard-mag.mag";
    std::string json = zvconv({"info", "--json", mag}).out;
    stdinPath = mag;
    std::string piped = zvconv({"info", "--json", "-"}).out;
    std::string named = "{\"file\": \"" + mag + "\"";
    ASSERT_EQ(json.rfind(named, 0), 0u) << json;
    EXPECT_EQ(piped, "{\"file\": \"-\"" + json.substr(named.size()));
    EXPECT_TRUE(contains(zvconv({"info", "-"}).out, "- MAG 640x400 4-bit 16 colours 8994 bytes\n"));

    // Only the header is kept, whatever follows it.
    feed(slurp(mag), off_t{1} << 28);
    Outcome r = zvconv({"info", "-"});
    EXPECT_EQ(r.out, "- MAG 640x400 4-bit 16 colours " + std::to_string(8994 + (1 << 28)) + " bytes\n");
    EXPECT_LT(r.peakKilobytes, kSmallKilobytes);
}

TEST_F(ZvconvStreams, AStreamIsBufferedOnlyUpToTheLimit)
{
    ::setenv("ZARVEL_MAX_PICTURE_BYTES", "1000000", 1);
    feed(slurp(ZV_SAMPLES_DIR "/testcard-mag.mag"), off_t{1} << 30);
    Outcome r = zvconv({"-", dir + "/x.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zvconv: standard input: more than 2 MiB of input, more than a picture under the limit takes "
                     "(ZARVEL_MAX_PICTURE_BYTES)\n");
    EXPECT_LT(r.peakKilobytes, kSmallKilobytes);
    // A picture over the limit is refused from its header.
    ::setenv("ZARVEL_MAX_PICTURE_BYTES", "100000", 1);
    r = zvconv({"-", dir + "/x.png"});
    EXPECT_EQ(r.err, "zvconv: standard input: 640 x 400 needs 125 KiB, above the limit of 97.7 KiB "
                     "(ZARVEL_MAX_PICTURE_BYTES)\n");
    ::unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    stdinPath = ZV_SAMPLES_DIR "/testcard-mag.mag";
    EXPECT_EQ(zvconv({"-", dir + "/x.png"}).status, 0);
}

} // namespace
