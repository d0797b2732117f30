// zvconv end to end: the built binary run on a temporary folder.
#include "bombs.h"
#include "mmio_helpers.h"
#include "picwriter.h"
#include "zvconv_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Keeps the MAKI and PIC rows while reading the format table. A format whose row is absent leaves
// its string empty, so the searches below fail and print the empty row.
TEST_F(Zvconv, FormatsListsMaki)
{
    Outcome r = zvconv({"formats"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line, maki, pic;
    while (std::getline(lines, line)) {
        // The blank belongs to the prefix: "PIC " matches the row of PIC but not one that begins
        // "PIC2 ". rfind with position 0 tests the start of the line alone.
        if (line.rfind("MAKI ", 0) == 0) maki = line;
        if (line.rfind("PIC ", 0) == 0) pic = line;
    }
    EXPECT_NE(maki.find(" mki,maki "), std::string::npos) << maki;
    EXPECT_NE(maki.find("yes  no "), std::string::npos) << "MAKI reads, does not write: " << maki;
    EXPECT_NE(maki.find(" image/x-maki "), std::string::npos) << maki;
    EXPECT_NE(maki.find("MAKI Image"), std::string::npos) << maki;
    // PIC by its name; its FourCC only in the FourCC column.
    EXPECT_NE(pic.find(" PICJ "), std::string::npos) << pic;
}

// A format answers to its name, its Qt key, its FourCC and its extension,
// in any case; a name no format has is said to be one.
TEST_F(Zvconv, FormatsAnswerToEverySpellingOfTheirName)
{
    // The loop below reads a PIC and writes a PNG, so both must be there; without them the test is
    // skipped, not failed.
    if (!installed("PIC") || !installed("PNG")) GTEST_SKIP() << "PIC and PNG needed";
    std::string pic = dir + "/card.pic";
    spit(pic, slurp(ZV_SAMPLES_DIR "/testcard-pic.pic"));
    // The source is a PIC under every spelling, so a status of 0 means that the spelling was
    // resolved. All the runs write the same card.png, which is not looked at here.
    for (const char* name : {"PIC", "pic", "zvpic", "PICJ", "picj", ".pic"}) {
        Outcome r = zvconv({"--from", name, pic, dir + "/card.png"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    EXPECT_EQ(zvconv({"info", pic}).out, pic + " PIC 640x400 24-bit direct colour 7389 bytes\n");
    // Both options go through the same name lookup: an unknown name is a usage error (status 2),
    // and the text must match exactly, so nothing else may be printed beside it.
    for (const char* option : {"--from", "--to"}) {
        Outcome r = zvconv({option, "zvpicx", pic, dir + "/card.png"});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_EQ(r.err, "zvconv: no installed format is named 'zvpicx' (see zvconv formats)\n") << option;
    }
    // The extension .bin names no format here, so --to decides. It stands after the file names,
    // which also shows that options are accepted there.
    Outcome r = zvconv({pic, dir + "/card.bin", "--to", "zvpic"});
    EXPECT_EQ(r.err, "zvconv: format PIC cannot be written (read-only format)\n");
}

// Reads one sample through info in its plain, verbose and JSON forms, then through dump. The plain
// line is compared whole; the longer outputs are searched for single fields, so other fields may
// be added without breaking the test.
TEST_F(Zvconv, InfoAndDumpOfTheSample)
{
    Outcome info = zvconv({"info", sample});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, sample + " MAKI 640x400 4-bit 16 colours 17184 bytes\n");
    info = zvconv({"info", "--verbose", sample});
    // The memory size follows from the header: 640 pixels of 4 bits are 320 bytes a row, and 400
    // rows make 128000.
    for (const char* text : {"MAKI", "640 x 400", "bit count:       4", "16 colours", "ulMemSize:       128000"})
        EXPECT_NE(info.out.find(text), std::string::npos) << text << " in\n" << info.out;

    Outcome json = zvconv({"info", "--json", sample});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const char* text : {"\"cx\": 640", "\"cy\": 400", "\"cBitCount\": 4", "\"ulPelFormat\": \"PALB\"",
                             "\"cclrUsed\": 16", "\"ulMemSize\": 128000"})
        EXPECT_NE(json.out.find(text), std::string::npos) << text << " in\n" << json.out;

    if (installed("PNG")) { // its name comes with a terminator counted in its length
        ASSERT_EQ(zvconv({sample, dir + "/card.png"}).status, 0);
        Outcome png = zvconv({"info", "-v", dir + "/card.png"});
        EXPECT_NE(png.out.find("format:          PNG\n  FourCC:          PNG (PNG)\n"), std::string::npos) << png.out;
        png = zvconv({"info", "--json", dir + "/card.png"});
        EXPECT_NE(png.out.find("\"format\": \"PNG\", \"formatName\": \"PNG\", "), std::string::npos) << png.out;
        // A terminator carried over from the name would appear as a NUL byte in the JSON text,
        // which the searches above could miss if it stood elsewhere in the output.
        EXPECT_EQ(png.out.find('\0'), std::string::npos);
    }

    // The dump is exactly the picture the generator drew, header included.
    Outcome dump = zvconv({"dump", sample, dir + "/card.mmim"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::string bytes = slurp(dir + "/card.mmim");
    // A dump is the 1116-byte header followed by the bitmap, here 320 bytes x 400 rows. The same
    // offset of 1116 is used further down wherever a test reaches into the bitmap.
    EXPECT_EQ(bytes.size(), 1116u + 128000u);
    // The generator's --raw form writes the card as header and bitmap without going through a
    // compressed file, so the comparison does not depend on zvconv's own decoder.
    ASSERT_EQ(run(MKSAMPLES_PATH, {"--raw", dir + "/expected.mmim"}).status, 0);
    EXPECT_TRUE(bytes == slurp(dir + "/expected.mmim")) << "dump differs from the drawn test card";
}

// Generates the samples into a fresh folder and compares testcard.mki byte for byte with the one
// in the samples folder. A change in the generator therefore fails here until the stored sample is
// renewed as the message says.
TEST_F(Zvconv, CommittedSampleIsWhatTheGeneratorWrites)
{
    ::mkdir((dir + "/fresh").c_str(), 0700);
    ASSERT_EQ(run(MKSAMPLES_PATH, {dir + "/fresh"}).status, 0);
    EXPECT_TRUE(slurp(dir + "/fresh/testcard.mki") == slurp(sample)) << "run the update-samples target";
}

// Walks the samples folder instead of a fixed list, so a sample added there is tested without a
// change here. Each one is decoded from a copy in the temporary folder and compared with the
// generator's raw card.
TEST_F(Zvconv, EveryBundledSampleShowsTheTestCard)
{
    ASSERT_EQ(run(MKSAMPLES_PATH, {"--raw", dir + "/expected.mmim"}).status, 0);
    // The comparison is made on RGB triples because the samples differ in depth: the MAKI is a
    // 4-bit palette picture and the PIC a 24-bit one, so their raw bitmaps could never be equal.
    auto expected = rgbPixels(slurp(dir + "/expected.mmim"));
    for (const std::string& name : listDir(ZV_SAMPLES_DIR)) {
        SCOPED_TRACE(name);
        std::string copy = dir + "/" + name;
        spit(copy, slurp(ZV_SAMPLES_DIR "/" + name));
        // A failing info is taken to mean that the format is not installed and skips the sample. A
        // .mki is exempt: it goes on to the decoding below and fails there, so a broken MAKI
        // reader cannot pass as a skip.
        if (zvconv({"info", copy}).status != 0 && name.find(".mki") == std::string::npos) {
            std::printf("skipping %s: its format is not installed\n", name.c_str());
            continue;
        }
        std::string raw = decoded(copy);
        ASSERT_GT(raw.size(), 1116u);
        EXPECT_TRUE(rgbPixels(raw) == expected) << "pixels differ from the drawn test card";
        if (!installed("PNG")) continue;
        Outcome thumb = zvconv({"thumbnail", "--size", "64", copy, dir + "/thumb.png"});
        ASSERT_EQ(thumb.status, 0) << thumb.err;
        // The size given is that of the longer side: 640x400 at --size 64 is 64 wide. Decoding the
        // PNG again checks the picture really stored in it.
        EXPECT_EQ(headerOf(decoded(dir + "/thumb.png")).mmXDIBHeader.BMPInfoHeader2.cx, 64u);
    }
}

// Sends the sample to PNG and back to a raw image. The bitmaps must agree byte for byte, which is
// stricter than equal colours: the palette indexes must survive too.
TEST_F(Zvconv, MakiToPngToRawKeepsTheBitmap)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    std::string dump = decoded(sample);
    Outcome toPng = zvconv({sample, dir + "/card.png"});
    ASSERT_EQ(toPng.status, 0) << toPng.err;
    std::string back = decoded(dir + "/card.png");
    ASSERT_EQ(back.size(), dump.size());
    // The comparison starts at 1116, past the header, since the two files come from different
    // formats. The header fields that matter for the pixels, the depth and the 16 palette entries,
    // are checked on their own below.
    EXPECT_TRUE(back.compare(1116, std::string::npos, dump, 1116, std::string::npos) == 0) << "bitmaps differ";
    EXPECT_EQ(headerOf(back).mmXDIBHeader.BMPInfoHeader2.cBitCount, 4);
    EXPECT_EQ(std::memcmp(headerOf(back).bmiColors, headerOf(dump).bmiColors, 16 * sizeof(RGB2)), 0);
}

// PIC2 stores the base name of the file it was opened with: the temporary
// the converter writes must carry the destination's own name.
TEST_F(Zvconv, Pic2SeesTheDestinationsOwnName)
{
    if (!installed("PIC2")) GTEST_SKIP() << "PIC2 not installed";
    Outcome r = zvconv({sample, dir + "/photo.p2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = slurp(dir + "/photo.p2");
    ASSERT_GT(bytes.size(), 30u);
    // The name field is the 8 bytes from offset 22. "photo" has five letters, so three blanks fill
    // it; a temporary file's name in this place would show that the writer saw the wrong path.
    EXPECT_EQ(bytes.substr(22, 8), "photo   ");
}

// Tries four ways in which the destination can turn out to be the source. Every one must end with
// status 1, an error that mentions the source, unchanged bytes and no temporary file.
TEST_F(Zvconv, RefusesToOverwriteTheSource)
{
    std::string raw = dir + "/card.mmim";
    ASSERT_EQ(zvconv({"dump", sample, raw}).status, 0);
    std::string before = slurp(raw);
    ::link(raw.c_str(), (dir + "/alias.mmim").c_str());
    struct Case {
        std::vector<std::string> args;
    };
    // The alias is a hard link, a second name for the same file, so comparing path strings would
    // not find it. In the last case no destination is given: converting card.mmim to mmim beside
    // itself yields the source's own name.
    const Case cases[] = {
        {{raw, raw}},
        {{raw, dir + "/alias.mmim"}},
        {{"dump", raw, raw}},
        {{"convert", raw, "--to", "mmim"}},
    };
    for (const Case& c : cases) {
        Outcome r = zvconv(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_NE(r.err.find("source"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(raw) == before);
    }
    expectNoTemporaries(dir);
}

// Runs each bad source twice: first with no destination file, which must not come into being, then
// over an existing one, whose contents must survive. The cases fail at different points, in the
// reader or in the writer.
TEST_F(Zvconv, FailedConversionLeavesNoTraceAndKeepsTheOldDestination)
{
    // The first 3000 of the sample's 17184 bytes: the start of the file is intact, so the failure
    // comes from the missing rest and not from an unknown format.
    std::string truncated = slurp(sample).substr(0, 3000);
    MMIMAGEHEADER deep = zvtest::makeHeader(4, 4, 16); // no writer takes 16-bit bitmaps
    struct Case {
        const char* name;
        std::string bytes;
        const char* dest;
    };
    // The short raw image declares 8 x 8 pixels of 8 bits, which needs 64 bitmap bytes, but
    // carries 10.
    std::vector<Case> cases = {
        {"cut.mki", truncated, "out.mmim"},
        {"noise.bin", std::string(2000, 'x'), "out.mmim"},
        {"short.mmim", rawImage(zvtest::makeHeader(8, 8, 8), Bytes(10)), "out.mmim"},
    };
    // This source is complete (4 pixels of 16 bits are 8 bytes a row, 32 in all) and reads well;
    // it is the PNG writer that must fail. It is added only when that writer exists.
    if (installed("PNG")) cases.push_back({"deep.mmim", rawImage(deep, Bytes(zvtest::strideOf(4, 16) * 4)), "out.png"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = dir + "/" + c.name, dst = dir + "/" + c.dest;
        spit(src, c.bytes);
        ::unlink(dst.c_str());
        Outcome fresh = zvconv({src, dst});
        EXPECT_EQ(fresh.status, 1);
        // Either name will do, since a reading error concerns the source and a writing error the
        // destination.
        bool named = fresh.err.find(c.name) != std::string::npos || fresh.err.find(c.dest) != std::string::npos;
        EXPECT_TRUE(named) << "error names the file: " << fresh.err;
        EXPECT_FALSE(exists(dst));

        // The second run starts from a destination with known contents. If the converter opened it
        // for writing before it knew that the conversion succeeds, the old text would be lost.
        spit(dst, "previous contents");
        Outcome over = zvconv({src, dst});
        EXPECT_EQ(over.status, 1);
        EXPECT_EQ(slurp(dst), "previous contents");
        expectNoTemporaries(dir);
    }
}

// Puts a broken file between two good ones and converts them with one job and with three. The
// batch must finish the good ones, report the bad one and still exit with 1.
TEST_F(Zvconv, BatchGoesOnAfterABadFileInOneOrManyProcesses)
{
    std::string raw = dir + "/second.mmim";
    ASSERT_EQ(zvconv({"dump", sample, raw}).status, 0);
    // The text begins like a MAKI file, but there is no usable picture after it.
    spit(dir + "/bad.mki", "MAKI01A broken");
    std::vector<std::string> sources = {sample, dir + "/bad.mki", raw};
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string out = dir + "/out" + jobs;
        std::vector<std::string> args = {"convert", "--to", "mmim", "--out-dir", out, "-j", jobs};
        // The sources go in after the options in the same order for both job counts, so the two
        // runs differ in -j and in the output folder alone.
        args.insert(args.end(), sources.begin(), sources.end());
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("bad.mki"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[") , std::string::npos) << "no progress line when piped: " << r.err;
        EXPECT_NE(r.out.find("converted 2 of 3 files"), std::string::npos) << r.out;
        // Comparing the whole listing also shows that the bad file left neither an output nor a
        // temporary entry in the folder.
        EXPECT_EQ(listDir(out), (std::vector<std::string>{"card.mmim", "second.mmim"}));
        // second.mmim was dumped from the same sample, so the file converted from the MAKI must
        // equal it byte for byte.
        EXPECT_TRUE(slurp(out + "/card.mmim") == slurp(raw));
    }
    EXPECT_TRUE(slurp(dir + "/out1/second.mmim") == slurp(dir + "/out3/second.mmim"));
}

// Converts the same six pictures with one job and with four, and compares the PNG files byte for
// byte: the output may not depend on how the work was shared out.
TEST_F(Zvconv, ParallelBatchWritesWhatOneProcessWrites)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    std::vector<std::string> sources;
    // The widths run from 17 to 22. At 3 bytes a pixel the rows are 51 to 66 bytes long and need
    // 1, 2, 3, 0, 1 and 2 bytes of padding to a multiple of four, so every padding occurs.
    for (int i = 0; i < 6; ++i) {
        std::string src = dir + "/pic" + std::to_string(i) + ".mmim";
        spit(src, rgbImage(17 + i, 9, [i](ULONG x, ULONG y) {
                 // The index i goes into the red value, which makes the pictures differ in content
                 // as well as in width; a mix-up between jobs would be seen. The casts to BYTE
                 // wrap at 256.
                 return std::tuple<BYTE, BYTE, BYTE>(BYTE(x * 13 + i), BYTE(y * 29), BYTE(x ^ y));
             }));
        sources.push_back(src);
    }
    for (const char* jobs : {"1", "4"}) {
        std::vector<std::string> args = {"convert", "--to", "png", "--out-dir", dir + "/j" + jobs, "-j", jobs};
        args.insert(args.end(), sources.begin(), sources.end());
        Outcome r = zvconv(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (int i = 0; i < 6; ++i) {
        std::string name = "/pic" + std::to_string(i) + ".png";
        // Two missing outputs could both read as empty and compare equal, so the file is first
        // shown to hold something.
        EXPECT_FALSE(slurp(dir + "/j1" + name).empty());
        EXPECT_TRUE(slurp(dir + "/j1" + name) == slurp(dir + "/j4" + name)) << name;
    }
}

// Every command line here is wrong in itself, before a picture matters, and must give status 2
// with a message. Status 1 is kept for runs that were started properly and failed.
TEST_F(Zvconv, UsageErrorsExitWithTwo)
{
    // The two faulty --set rows differ: the first has a key but no value, the second names an
    // application that does not exist. Zero is refused both as a number of jobs and as a thumbnail
    // size.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {sample},
        {sample, dir + "/x.unknown"},
        {sample, dir + "/x.mmim", "--bogus"},
        {"convert", sample},
        {"convert", sample, "--to", "mmim", "-j", "0"},
        {"convert", sample, "--to", "nosuchformat"},
        {"convert", sample, "--to", "mki"}, // read-only format
        {"--set", "MAG.Author", sample, dir + "/x.mmim"},
        {"--set", "NoSuchApp.Key=1", sample, dir + "/x.mmim"},
        {"info"},
        {"thumbnail", "--size", "0", sample, dir + "/t.png"},
    };
    for (const auto& args : cases) {
        Outcome r = zvconv(args);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    // Checked after all the refused runs together: a usage error may not leave anything in the
    // folder for temporary files.
    EXPECT_TRUE(listDir(dir + "/tmp").empty());
    for (const char* command : {"convert", "formats", "info", "dump", "thumbnail"})
        EXPECT_EQ(zvconv({command, "--help"}).status, 0) << command;
}

// Runs the same conversion with and without --set over a settings file holding other values. The
// first must use the given texts, the second the stored ones, and the settings file must come out
// unchanged.
TEST_F(Zvconv, SetAppliesToOneRunAndLeavesTheSettingsFileAlone)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    const std::string settings = "[MAG]\nAuthor=Keeper\nComment=kept\n";
    spit(dir + "/home/zarvel.ini", settings);
    std::string raw = dir + "/card.mmim";
    ASSERT_EQ(zvconv({"dump", sample, raw}).status, 0);

    // The second key is written in lower case although the file has [MAG] and Comment: section and
    // key names are matched without regard to case.
    Outcome set = zvconv({"--set", "MAG.Author=OneRun", "--set", "mag.comment=just this once", raw, dir + "/set.mag"});
    ASSERT_EQ(set.status, 0) << set.err;
    Outcome plain = zvconv({raw, dir + "/plain.mag"});
    ASSERT_EQ(plain.status, 0) << plain.err;

    EXPECT_EQ(slurp(dir + "/home/zarvel.ini"), settings);
    // The listing catches what the comparison above cannot: a backup or a lock file left next to
    // the settings.
    EXPECT_EQ(listDir(dir + "/home"), std::vector<std::string>{"zarvel.ini"});
    EXPECT_TRUE(listDir(dir + "/tmp").empty()) << "private settings copy left behind";
    // The texts are looked for in the raw bytes of the MAG files, so the test does not rely on
    // info to show them.
    std::string withSet = slurp(dir + "/set.mag"), without = slurp(dir + "/plain.mag");
    EXPECT_NE(withSet.find("OneRun"), std::string::npos);
    EXPECT_NE(withSet.find("just this once"), std::string::npos);
    EXPECT_NE(without.find("Keeper"), std::string::npos);
    EXPECT_EQ(without.find("OneRun"), std::string::npos);
}

// Checks the averaging on a picture small enough to work out by hand, then the thumbnail's size
// for every writable format and for several requested sizes.
TEST_F(Zvconv, ThumbnailAveragesAreasAndNeverEnlarges)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    // Three grey columns 0, 90, 180 onto two: each output pixel covers one
    // and a half source pixels.
    spit(dir + "/ramp.mmim", rgbImage(3, 1, [](ULONG x, ULONG) {
             BYTE v = BYTE(90 * x);
             return std::tuple<BYTE, BYTE, BYTE>(v, v, v);
         }));
    ASSERT_EQ(zvconv({"thumbnail", "--size", "2", dir + "/ramp.mmim", dir + "/ramp.png"}).status, 0);
    std::string ramp = decoded(dir + "/ramp.png");
    // The thumbnail is one row of two pixels: 6 bytes, padded to 8.
    ASSERT_EQ(ramp.size(), 1116u + 8u);
    EXPECT_EQ(headerOf(ramp).mmXDIBHeader.BMPInfoHeader2.cx, 2u);
    // The first pixel covers source column 0 and half of column 1: (0 + 90 x 0.5) / 1.5 = 30.
    // Picking the nearest column instead of averaging would give 0 or 90.
    EXPECT_EQ(BYTE(ramp[1116]), 30);
    // The second pixel begins 3 bytes further on, at 24 bits a pixel: (90 x 0.5 + 180) / 1.5 =
    // 150.
    EXPECT_EQ(BYTE(ramp[1116 + 3]), 150);

    // The sample in every format that writes, and the sample itself.
    std::vector<std::string> pictures = {sample};
    std::istringstream formats(zvconv({"formats"}).out);
    std::string line;
    // Drops the heading row, which would otherwise be taken for a format.
    std::getline(formats, line);
    while (std::getline(formats, line)) {
        // NAME EXTENSIONS READ WRITE MIME-TYPE FOURCC MMIO-NAME...
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        // The fourth word is the WRITE column. Rows with fewer than six words, or for formats that
        // cannot be written, give no picture.
        if (words.size() < 6 || words[3] != "yes") continue;
        // The extensions come as one comma-separated word, such as "mki,maki". The first one is
        // enough, as zvconv chooses the format from the destination's extension.
        std::string ext = words[1].substr(0, words[1].find(','));
        std::string copy = dir + "/card." + ext;
        Outcome made = zvconv({sample, copy});
        ASSERT_EQ(made.status, 0) << line << ": " << made.err;
        pictures.push_back(copy);
    }
    for (const std::string& picture : pictures) {
        Outcome r = zvconv({"thumbnail", "--size", "128", picture, dir + "/thumb.png"});
        ASSERT_EQ(r.status, 0) << picture << ": " << r.err;
        std::string thumb = decoded(dir + "/thumb.png");
        const BITMAPINFOHEADER2& b = headerOf(thumb).mmXDIBHeader.BMPInfoHeader2;
        // The scale is 128 / 640 = 0.2, so 400 rows become 80, whatever format the picture was
        // stored in.
        EXPECT_EQ(b.cx, 128u) << picture;
        EXPECT_EQ(b.cy, 80u) << picture;
    }

    struct Case {
        const char* size;
        ULONG cx, cy;
    };
    // At size 100 the height is 400 x 100 / 640 = 62.5, which is rounded up to 63. A size equal to
    // the width or above it gives the picture at its own 640x400.
    for (const Case& c : {Case{"100", 100, 63}, Case{"640", 640, 400}, Case{"2000", 640, 400}}) {
        Outcome r = zvconv({"thumbnail", "--size", c.size, sample, dir + "/thumb.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string thumb = decoded(dir + "/thumb.png");
        const BITMAPINFOHEADER2& b = headerOf(thumb).mmXDIBHeader.BMPInfoHeader2;
        EXPECT_EQ(b.cx, c.cx) << c.size;
        EXPECT_EQ(b.cy, c.cy) << c.size;
    }
}

} // namespace

// A thumbnail service creates the output file, keeps its descriptor and
// reads the thumbnail through it; a conversion still replaces the file, so
// a reader of the old file keeps seeing the old bytes.
TEST_F(Zvconv, ThumbnailIsWrittenIntoTheHeldFileAndConversionsReplace)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    std::string out = dir + "/held.png";
    spit(out, std::string(1 << 20, 'x')); // longer than any thumbnail: must be cut
    // Opened before zvconv runs, so this descriptor stays with the file as it is now. What happens
    // to the name later does not move it to another file.
    int held = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat before{}, after{};
    ASSERT_EQ(::fstat(held, &before), 0);

    Outcome r = zvconv({"thumbnail", "--size", "64", sample, out});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::fstat(held, &after), 0);
    // The size is taken from the descriptor after the run. If the old 1 MiB had not been cut, the
    // comparison with the decoded-by-name file could still agree, but the picture would carry a
    // tail of 'x'.
    std::string seen(static_cast<size_t>(after.st_size), '\0');
    EXPECT_EQ(::pread(held, seen.data(), seen.size(), 0), after.st_size);
    EXPECT_TRUE(isPng(seen));
    EXPECT_EQ(seen, slurp(out));
    EXPECT_EQ(headerOf(decoded(out)).mmXDIBHeader.BMPInfoHeader2.cx, 64u);
    struct stat named{};
    ASSERT_EQ(::stat(out.c_str(), &named), 0);
    // The same inode before and after means that the thumbnail was written into the existing file.
    // Replacing it by a rename would have given the name a new inode.
    EXPECT_EQ(named.st_ino, before.st_ino) << "the thumbnail went into the file that was held";

    r = zvconv({sample, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The read goes through the old descriptor once more. It finds the thumbnail unchanged while
    // the name already leads to the converted picture, because the conversion put a new file in
    // its place.
    std::string still(seen.size(), '\0');
    EXPECT_EQ(::pread(held, still.data(), still.size(), 0), static_cast<ssize_t>(seen.size()));
    EXPECT_EQ(still, seen) << "a conversion replaces the file, never rewrites it";
    EXPECT_NE(slurp(out), seen);
    ::close(held);

    // A failed thumbnail leaves the file as it was: nothing is cut before
    // the picture is encoded.
    std::string kept = slurp(out);
    // No writer takes a 16-bit bitmap, so this thumbnail fails after its source has been read, the
    // point at which the output could already have been touched.
    spit(dir + "/deep.mmim", rawImage(zvtest::makeHeader(4, 4, 16), Bytes(zvtest::strideOf(4, 16) * 4)));
    EXPECT_EQ(zvconv({"thumbnail", dir + "/deep.mmim", out}).status, 1);
    EXPECT_EQ(slurp(out), kept);
    expectNoTemporaries(dir);
}

// Converts through a link to a read-only file and through a link whose target does not exist yet.
// Both links must remain links, and the pictures must arrive at the files they point to.
TEST_F(Zvconv, LinksAreFollowedAndReplacedFilesKeepTheirMode)
{
    std::string target = dir + "/real.png", link = dir + "/link.png", dangling = dir + "/dangling.png";
    spit(target, "old");
    ::chmod(target.c_str(), 0444);
    // The link text is relative and is resolved from the folder of the link, not from the
    // directory that zvconv runs in.
    ASSERT_EQ(::symlink("real.png", link.c_str()), 0);
    // A link may be made before its target exists. The path goes through "made", so it can be
    // resolved once that folder is there, and then leads to fresh.png beside the link.
    ASSERT_EQ(::symlink("made/../fresh.png", dangling.c_str()), 0);
    ::mkdir((dir + "/made").c_str(), 0700);

    for (const std::string& dest : {link, dangling}) {
        Outcome r = zvconv({sample, dest});
        EXPECT_EQ(r.status, 0) << dest << "\n" << r.err;
        EXPECT_TRUE(isLink(dest)) << dest << ": the link itself stays";
        EXPECT_TRUE(isPng(slurp(dest))) << dest;
    }
    // The mask leaves the permission bits and drops the file type that a mode also carries.
    EXPECT_EQ(modeOf(target) & 07777, 0444u) << "a replaced file keeps its mode";
    EXPECT_TRUE(isPng(slurp(dir + "/fresh.png")));
    expectNoTemporaries(dir);
}

// Covers destinations that cannot be replaced by renaming a file over them: standard output, a
// FIFO and two character devices. They must be written in place and still be what they were
// afterwards.
TEST_F(Zvconv, SpecialFilesAreWrittenDirectly)
{
    // Standard output through a link of our own (as /dev/stdout is).
    std::string toStdout = dir + "/stdout.png";
    // /proc/self is resolved by the process that opens it, so the link leads to zvconv's own
    // standard output, which the fixture collects in r.out.
    ASSERT_EQ(::symlink("/proc/self/fd/1", toStdout.c_str()), 0);
    Outcome r = zvconv({sample, toStdout});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isLink(toStdout));
    EXPECT_TRUE(isPng(r.out));

    std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO for reading and writing does not wait for a partner. zvconv then
    // finds a reader at once, and what it writes stays buffered after it exits. O_NONBLOCK keeps
    // the read below from hanging if nothing arrived.
    int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK); // keeps the FIFO open for the writer
    ASSERT_GE(reader, 0);
    r = zvconv({sample, fifo, "--to", "png"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got(1 << 16, '\0');
    ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    // A failed read returns -1, which must not be turned into a size; it becomes an empty string,
    // and the PNG check then fails.
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(isPng(got));
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));

    EXPECT_EQ(zvconv({sample, "/dev/null", "--to", "p2"}).status, 0);
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    // Every write to /dev/full fails for lack of space although opening it succeeds, so the error
    // has to be noticed when the data is written or flushed.
    r = zvconv({sample, "/dev/full", "--to", "png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zvconv: /dev/full: cannot write"), std::string::npos) << r.err;
    expectNoTemporaries(dir);
}

// Gives batches in which two sources lead to the same output name. The clash must be found before
// the first conversion: status 2, and neither an output nor the output folder exists.
TEST_F(Zvconv, BatchWithClashingOutputsIsRefusedBeforeWriting)
{
    ::mkdir((dir + "/disk1").c_str(), 0700);
    ::mkdir((dir + "/disk2").c_str(), 0700);
    // All four files hold the MAKI sample whatever their extension says. They are good sources, so
    // the clash of names is the one reason for a refusal.
    for (const char* name : {"/disk1/A.MAG", "/disk2/A.MAG", "/a.MKI", "/a.MAG"}) spit(dir + name, slurp(sample));
    // The first pair meets at out/A.png, the other two at a.png beside the sources. In the third
    // the folder is spelled with "disk1/..", so plain comparison of the output paths would miss
    // it.
    const std::vector<std::vector<std::string>> cases = {
        {"convert", dir + "/disk1/A.MAG", dir + "/disk2/A.MAG", "--to", "png", "--out-dir", dir + "/out"},
        {"convert", dir + "/a.MKI", dir + "/a.MAG", "--to", "png"},
        {"convert", dir + "/a.MKI", dir + "/disk1/../a.MAG", "--to", "png", "-j", "2"},
    };
    for (const auto& args : cases) {
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir + "/out"));
        EXPECT_FALSE(exists(dir + "/a.png"));
    }
}

// Checks that errors start with the program and the file they concern, for an empty JPEG and for a
// file that may not be read.
TEST_F(Zvconv, LibraryMessagesAndOpenErrorsNameTheFile)
{
    std::string empty = dir + "/empty.jpg";
    spit(empty, "");
    Outcome r = zvconv({"--from", "jpg", empty, dir + "/x.png"});
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.err);
    // Every line is tested, not just the first, so a message that a library prints on its own
    // without the file name would be caught.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("zvconv: " + empty + ": ", 0), 0u) << line;

    std::string locked = dir + "/locked.mki";
    spit(locked, slurp(sample));
    ::chmod(locked.c_str(), 0);
    if (::geteuid() == 0) { // root reads anything: run without the capabilities that bypass file modes
        r = run("/usr/bin/setpriv", {"--bounding-set=-dac_override,-dac_read_search", ZVCONV_PATH, locked,
                                     dir + "/x.png"});
    } else {
        r = zvconv({locked, dir + "/x.png"});
    }
    EXPECT_EQ(r.status, 1);
    // The reason must be the system's own. Being told that the format is unknown would send the
    // user looking in the wrong place.
    EXPECT_NE(r.err.find("zvconv: " + locked + ": Permission denied"), std::string::npos) << r.err;
}

namespace {

// A photo-like 24-bit picture: smooth gradients with fine texture, far more
// than 256 colours.
std::string photo(ULONG w, ULONG h)
{
    return rgbImage(w, h, [&](ULONG x, ULONG y) {
        // The texture adds 0 to 22 to the blue gradient, which itself stays below 127. The sum
        // remains under 150 and never wraps to a dark pixel.
        unsigned t = (x * 7 + y * 13) % 23;
        return std::tuple<BYTE, BYTE, BYTE>(BYTE(x * 255 / w), BYTE(y * 255 / h), BYTE((x + y) * 127 / (w + h) + t));
    });
}

// Gives the likeness of two raw images in decibels, from the mean square error over the three
// channels. A mean square error of 41 (about 6 levels off) gives 10 x log10(65025 / 41) = 32.
// Pictures of different size, or empty ones, give 0 and so fail any minimum.
double psnr(const std::string& a, const std::string& b)
{
    auto pa = rgbPixels(a), pb = rgbPixels(b);
    if (pa.size() != pb.size() || pa.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < pa.size(); ++i) {
        auto [r1, g1, b1] = pa[i];
        auto [r2, g2, b2] = pb[i];
        // The BYTE values are promoted to int before the subtraction, so a difference may be
        // negative and its square is still right.
        sum += double(r1 - r2) * (r1 - r2) + double(g1 - g2) * (g1 - g2) + double(b1 - b2) * (b1 - b2);
    }
    double mse = sum / (3.0 * pa.size());
    // Identical pictures have no error to divide by; 99 stands for them and lies above every
    // minimum asked for here.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Keeps the top bits of a value and repeats them downwards to fill eight. With 3 bits, 0xA0 gives
// v = 101 binary at shifts 5, 2 and -1: 0xA0 | 0x14 | 0x02 = 0xB6. With 8 bits the value comes
// back unchanged. The number of bits must be 1 to 8; with 0 the loop would not end.
BYTE widened(BYTE c, unsigned bits)
{
    unsigned v = c >> (8 - bits), out = 0;
    for (int shift = 8 - int(bits); shift > -int(bits); shift -= int(bits)) out |= shift >= 0 ? v << shift : v >> -shift;
    return BYTE(out);
}

} // namespace

// The PIC and PIC2 samples are stored with 24 bits but show only 16 colours. Such a picture must
// reach MAG as a 4-bit one without any loss, so the pixels are compared for equality and not for
// likeness.
TEST_F(Zvconv, FewColoursReachMagExactly)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    for (const char* name : {"testcard-pic.pic", "testcard-pic2.p2"}) {
        std::string src = dir + "/" + name;
        spit(src, slurp(std::string(ZV_SAMPLES_DIR) + "/" + name));
        ASSERT_EQ(zvconv({src, dir + "/card.mag"}).status, 0) << name;
        std::string back = decoded(dir + "/card.mag"), original = decoded(src);
        EXPECT_EQ(headerOf(back).mmXDIBHeader.BMPInfoHeader2.cBitCount, 4) << name << ": 16 colours, 4 bits";
        EXPECT_TRUE(rgbPixels(back) == rgbPixels(original)) << name << ": the same pixels";
    }
}

// Reduces a picture of many colours to MAG under several options and checks the depth, the
// likeness to the source and the precision of the palette. A last run asks for a quality that two
// colours cannot give.
TEST_F(Zvconv, PhotosAreQuantisedCloseToTheSource)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    std::string src = dir + "/photo.mmim";
    spit(src, photo(160, 120));
    // The minimum likeness falls with the means allowed: 32 dB for a full palette, 22 dB for 16
    // colours, which is a mean square error of about 410. 200 colours still need 8 bits a pixel.
    const struct {
        std::vector<std::string> options;
        USHORT bits;
        double minPsnr;
        unsigned paletteBits;
    } cases[] = {
        {{}, 8, 32, 8},
        {{"--dither", "none"}, 8, 32, 8},
        {{"--colors", "16"}, 4, 22, 8},
        {{"--colors=200", "--palette-bits", "4"}, 8, 28, 4},
        {{"--palette-bits=3", "--quality", "0-100"}, 8, 24, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {src, dir + "/photo.mag"});
        Outcome r = zvconv(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string back = decoded(dir + "/photo.mag");
        const MMIMAGEHEADER& h = headerOf(back);
        EXPECT_EQ(h.mmXDIBHeader.BMPInfoHeader2.cBitCount, c.bits) << args[0];
        EXPECT_GE(psnr(back, slurp(src)), c.minPsnr) << args[0];
        // Goes through the whole palette, 256 entries at 8 bits and 16 at 4. A value stored with
        // fewer bits must be equal to its own widened form: with 4 bits 0x77 passes and 0x78 does
        // not.
        for (unsigned i = 0; i < (1u << c.bits); ++i)
            for (BYTE v : {h.bmiColors[i].bRed, h.bmiColors[i].bGreen, h.bmiColors[i].bBlue})
                EXPECT_EQ(v, widened(v, c.paletteBits)) << "entry " << i << " on " << c.paletteBits << " bits";
    }
    // The lower bound of 99 makes the quality a condition. The run must fail and say so instead of
    // writing a poor picture.
    Outcome low = zvconv({"--colors", "2", "--quality", "99-100", src, dir + "/low.mag"});
    EXPECT_EQ(low.status, 1);
    EXPECT_NE(low.err.find("cannot be reached"), std::string::npos) << low.err;
}

// Without dithering each pixel takes the palette colour nearest to it (the
// palette is full: the photo has far more colours than asked for).
TEST_F(Zvconv, UnditheredPixelsTakeTheNearestPaletteColour)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    std::string src = dir + "/photo.mmim";
    spit(src, photo(160, 120));
    auto source = rgbPixels(slurp(src));
    // Squared distance in RGB. The root is not needed, as the distances are only compared with
    // each other.
    auto distance = [](std::tuple<BYTE, BYTE, BYTE> a, const RGB2& b) {
        auto [r, g, bl] = a;
        return (r - b.bRed) * (r - b.bRed) + (g - b.bGreen) * (g - b.bGreen) + (bl - b.bBlue) * (bl - b.bBlue);
    };
    for (const char* colours : {"256", "16", "5"}) {
        ASSERT_EQ(zvconv({"--dither", "none", "--colors", colours, src, dir + "/near.mag"}).status, 0) << colours;
        std::string back = decoded(dir + "/near.mag");
        const MMIMAGEHEADER& h = headerOf(back);
        // Only the entries asked for are searched. Five colours are stored in a palette with room
        // for more, and the places beyond the fifth hold no colour chosen for the picture.
        unsigned entries = std::stoul(colours);
        auto got = rgbPixels(back);
        size_t farther = 0;
        for (size_t i = 0; i < source.size(); ++i) {
            auto [r, g, b] = got[i];
            // RGB2 lists blue, green, red, so the decoded triple is turned round. Distances are
            // compared and not palette indexes, so a pixel halfway between two colours is right
            // with either.
            int chosen = distance(source[i], RGB2{b, g, r, 0}), best = INT_MAX;
            for (unsigned e = 0; e < entries; ++e) best = std::min(best, distance(source[i], h.bmiColors[e]));
            farther += chosen != best;
        }
        EXPECT_EQ(farther, 0u) << colours << " colours: pixels not on their nearest palette colour";
    }
}

// A grey ramp in two or four colours: over each band of columns the dithered
// picture averages to the ramp's own level.
TEST_F(Zvconv, DitheringKeepsTheLocalAverage)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    std::string src = dir + "/ramp.mmim";
    spit(src, rgbImage(256, 64, [](ULONG x, ULONG) {
        BYTE v = BYTE(x);
        return std::tuple<BYTE, BYTE, BYTE>(v, v, v);
    }));
    for (const char* colours : {"2", "4"}) {
        ASSERT_EQ(zvconv({"--colors", colours, src, dir + "/ramp.mag"}).status, 0) << colours;
        auto got = rgbPixels(decoded(dir + "/ramp.mag"));
        // Four bands of 32 columns start at 64, 96, 128 and 160. Nearer the ends the ramp goes
        // beyond the darkest and lightest palette colour, and no mixture of the two can reach its
        // level.
        for (unsigned band = 64; band < 192; band += 32) { // inside the palette's range
            double sum = 0, want = 0;
            for (unsigned y = 0; y < 64; ++y)
                for (unsigned x = band; x < band + 32; ++x) sum += std::get<0>(got[y * 256 + x]), want += x;
            // A band has 32 x 64 = 2048 pixels. In the first one the ramp averages (64 + 95) / 2 =
            // 79.5, and the dithered picture must come within two levels of that.
            EXPECT_NEAR(sum / 2048, want / 2048, 2.0) << colours << " colours, columns from " << band;
        }
    }
}

// A table of command lines, good and bad, each with its status and a piece of the text it must
// print. It covers both spellings of an option's value, the "--" separator and joined short
// options such as -j2.
TEST_F(Zvconv, CommandLinesAsPeopleTypeThem)
{
    std::string out = dir + "/out.mmim";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says; // in standard output or error
    } cases[] = {
        {{"--to=mmim", sample, dir + "/out.x"}, 0, ""},
        {{"--to", "mmim", "--", sample, dir + "/out.y"}, 0, ""},
        {{"convert", "-j2", sample, "--to=mmim", "--out-dir", dir + "/j"}, 0, "converted 1 of 1"},
        {{"convert", "--jobs=2", "-q", sample, "--to", "mmim", "--out-dir=" + dir + "/q"}, 0, ""},
        {{"--version"}, 0, "zvconv 1.0.0"},
        {{"convert", "--version"}, 0, "zvconv 1.0.0"},
        {{"info", "--help"}, 0, "--json"},
        {{"--bogus", sample, out}, 2, "--bogus"},
        {{"--colors", "300", sample, out}, 2, "--colors"},
        {{"--dither", "ordered", sample, out}, 2, "none or fs"},
        {{"--quality", "80-20", sample, out}, 2, "MIN <= MAX"},
        {{"--palette-bits", "9", sample, out}, 2, "--palette-bits"},
        {{"-n", "-f", sample, out}, 2, "exclude"},
        {{"--set", "JPEG.CompressionQuality=150", sample, dir + "/x.jpg"}, 2, "out of range"},
        {{"--set", "PIC2.CompressionFormat=4", sample, dir + "/x.p2"}, 2, "out of range"},
        {{sample, "-"}, 2, "needs --to"},
        {{"convert", dir, "--to", "png"}, 2, "give -r"},
        {{"convert", "-", "--to", "png"}, 2, "standard input"},
        {{"thumbnail", sample, dir + "/t.xyz"}, 2, "no installed format"},
    };
    for (const auto& c : cases) {
        Outcome r = zvconv(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        // The text may be in either stream. An empty one is found in any output, so those rows
        // test the status alone.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << shown << "\n" << r.out << r.err;
    }
    // The extension .x names no format: the exact size of a raw dump shows that --to=mmim decided
    // what was written.
    EXPECT_EQ(slurp(dir + "/out.x").size(), 1116u + 128000u);
    EXPECT_TRUE(exists(dir + "/j/card.mmim"));
    // out is the destination of refused command lines only, so the file would exist only if one of
    // them had gone on to convert.
    EXPECT_FALSE(exists(out));
}

// Compares the output of pipes with that of an ordinary conversion, byte for byte: standard input,
// standard input to standard output, and a FIFO as the source. None of these can be read twice or
// searched from the end.
TEST_F(Zvconv, PipesInAndOut)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    ASSERT_EQ(zvconv({sample, dir + "/direct.png"}).status, 0);
    std::string direct = slurp(dir + "/direct.png");

    // The runs that follow get the sample as their standard input, until the path is cleared again
    // below.
    stdinPath = sample;
    Outcome r = zvconv({"-", dir + "/fromstdin.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir + "/fromstdin.png") == direct);
    r = zvconv({"-", "-", "--to", "png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == direct) << "a filter from standard input to standard output";
    stdinPath.clear();

    std::string fifo = dir + "/in.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until a reader has opened it, so the feeder must be a
    // process of its own; in this process the open would wait for a zvconv not yet started. The
    // child leaves by _exit, so it runs none of the test program's cleanup.
    pid_t feeder = ::fork();
    if (feeder == 0) {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        std::string bytes = slurp(sample);
        ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
        (void)ignored;
        ::_exit(0);
    }
    r = zvconv({fifo, dir + "/fromfifo.png"});
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir + "/fromfifo.png") == direct);
}

// Converts a folder tree four times: afresh, over existing outputs, named with a trailing slash,
// and with an unreadable entry in it. The summary line's numbers show how each entry was counted.
TEST_F(Zvconv, FoldersAreWalkedByContent)
{
    std::string tree = dir + "/disk1";
    // Parents stand before their children in the list, since mkdir makes one level at a time.
    for (const char* sub : {"/disk1", "/disk1/sub", "/out", "/out/disk1"}) ::mkdir((dir + sub).c_str(), 0700);
    spit(tree + "/A.MKI", slurp(sample));
    spit(tree + "/sub/B", slurp(sample)); // no extension: found by content
    spit(tree + "/notes.txt", "not a picture\n");
    // What a batch killed outright left behind, an hour ago.
    std::string stale = dir + "/out/disk1/.zvconv-abcdef";
    ::mkdir(stale.c_str(), 0700);
    spit(stale + "/A.mmim", "half");
    // The times are set after the file was put into the folder, because adding an entry would
    // bring the folder's own time back to now. They are what tells a dead leftover from the folder
    // of a batch still running.
    struct timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, stale.c_str(), old, 0);

    // Three files are met: A.MKI and sub/B are converted, notes.txt is skipped. A skipped file is
    // no failure, so the status is 0.
    Outcome r = zvconv({"convert", "-r", "-v", tree, "--to", "mmim", "--out-dir", dir + "/out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converted 2 of 3 files into " + dir + "/out, 1 skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(tree + "/notes.txt: skipped"), std::string::npos) << r.err;
    // The exact listing shows two things: the tree's own name is kept under the output folder, and
    // the stale temporary folder has been removed.
    EXPECT_EQ(listDir(dir + "/out/disk1"), (std::vector<std::string>{"A.mmim", "sub"}));
    EXPECT_EQ(listDir(dir + "/out/disk1/sub"), std::vector<std::string>{"B.mmim"});

    // With -n both existing outputs are kept and notes.txt is no picture, hence 3 skipped of 3.
    // The changed text proves that A.mmim was not written again.
    spit(dir + "/out/disk1/A.mmim", "keep me");
    r = zvconv({"convert", "-r", "-n", tree, "--to", "mmim", "--out-dir", dir + "/out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converted 0 of 3 files into " + dir + "/out, 3 skipped"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dir + "/out/disk1/A.mmim"), "keep me");

    // A folder named with a trailing slash (as shells complete it) keeps its name too.
    r = zvconv({"convert", "-r", "-q", tree + "/", "--to", "mmim", "--out-dir", dir + "/slash"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listDir(dir + "/slash"), std::vector<std::string>{"disk1"});

    // An entry whose status cannot be read (a symbolic link to itself) is
    // skipped, not the end of the walk.
    ASSERT_EQ(::symlink("loop", (tree + "/loop").c_str()), 0);
    // The link counts as a fourth entry, skipped like the text file: 2 converted of 4.
    r = zvconv({"convert", "-r", tree, "--to", "mmim", "--out-dir", dir + "/looped"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converted 2 of 4 files into " + dir + "/looped, 2 skipped"), std::string::npos) << r.out;
}

// Passes an author in UTF-8 and looks for it in the MAG file: converted to Shift-JIS by default,
// untouched with --raw, and refused when Shift-JIS has no code for a character. The locale is set
// first, so the result does not depend on the one the tests were started in.
TEST_F(Zvconv, SetTextsTypedInUtf8AreStoredInShiftJis)
{
    if (!installed("MAG")) GTEST_SKIP() << "MAG not installed";
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // Four characters: 12 bytes in UTF-8, 8 in Shift-JIS, so the two forms cannot be taken for
    // each other.
    const std::string typed = "ユーザー", sjis = "\x83\x86\x81\x5B\x83\x55\x81\x5B";
    Outcome r = zvconv({"--set", "MAG.Author=" + typed, sample, dir + "/sjis.mag"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(dir + "/sjis.mag").find(sjis), std::string::npos);
    r = zvconv({"--raw", "--set", "MAG.Author=" + typed, sample, dir + "/raw.mag"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first six bytes are two whole characters, enough to tell UTF-8 from the converted form.
    EXPECT_NE(slurp(dir + "/raw.mag").find(typed.substr(0, 6)), std::string::npos) << "bytes as given";
    // These four bytes are the UTF-8 form of U+1F600, and the message must name that code point.
    // The status is 2: the text on the command line is at fault, not the picture.
    r = zvconv({"--set", "MAG.Comment=\xF0\x9F\x98\x80", sample, dir + "/bad.mag"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("U+1F600"), std::string::npos) << r.err;
    ::unsetenv("LC_ALL");
}

// Takes the author and comment of a MAG through a PNG into a second MAG, and checks that --strip
// leaves them out. Then a cut PIC shows the two ways to treat damage: a warning by default, a
// failure with --strict.
TEST_F(Zvconv, TextsAreCarriedAndDamageIsTold)
{
    if (!installed("MAG") || !installed("PNG") || !installed("PIC")) GTEST_SKIP() << "MAG, PNG and PIC needed";
    std::string mag = dir + "/card.mag";
    spit(mag, slurp(ZV_SAMPLES_DIR "/testcard-mag.mag"));
    ASSERT_EQ(zvconv({mag, dir + "/card.png"}).status, 0);
    ASSERT_EQ(zvconv({dir + "/card.png", dir + "/again.mag"}).status, 0);
    Outcome info = zvconv({"info", "-v", dir + "/again.mag"});
    EXPECT_NE(info.out.find("Author:    zarvel"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Comment:   zarvel test card"), std::string::npos) << info.out;
    ASSERT_EQ(zvconv({"--strip", mag, dir + "/bare.png"}).status, 0);
    EXPECT_EQ(zvconv({"info", "-v", dir + "/bare.png"}).out.find("Author:"), std::string::npos);

    std::string cut = dir + "/cut.pic";
    // 3000 of 7389 bytes. Unlike a cut MAKI, a cut PIC is converted without asking, and status 0
    // comes with a warning as the first line.
    spit(cut, slurp(ZV_SAMPLES_DIR "/testcard-pic.pic").substr(0, 3000));
    Outcome r = zvconv({cut, dir + "/cut.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("zvconv: " + cut + ": warning: ", 0), 0u) << r.err;
    r = zvconv({"--strict", cut, dir + "/strict.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir + "/strict.png"));
}

// A cut MAKI fails without --salvage; with it every command that decodes
// gives the surviving rows with the loss as a warning (--strict still
// refuses), and info --check names the damage and exits 1.
TEST_F(Zvconv, SalvageKeepsWhatACutFileHoldsAndCheckTellsTheDamage)
{
    if (!installed("MAKI") || !installed("PNG")) GTEST_SKIP() << "MAKI and PNG needed";
    std::string whole = dir + "/whole.mki", cut = dir + "/card.mki";
    std::string bytes = slurp(ZV_SAMPLES_DIR "/testcard.mki");
    spit(whole, bytes);
    // The last 172 of 17184 bytes are gone, so the loss falls in the lowest rows of the picture.
    spit(cut, bytes.substr(0, 17012));
    // Ends before the row numbers, so the tests below do not fix how many rows the decoder manages
    // to save.
    const std::string warning = "zvconv: " + cut + ": warning: the pixel data ends early: rows ";
    EXPECT_EQ(zvconv({cut, dir + "/plain.png"}).status, 1);
    const std::vector<std::vector<std::string>> commands = {
        {"--salvage", cut, dir + "/cut.png"},
        {"dump", "--salvage", cut, dir + "/cut.mmim"},
        {"thumbnail", "--salvage", cut, dir + "/thumb.png"},
    };
    for (const auto& command : commands) {
        Outcome r = zvconv(command);
        EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
        EXPECT_EQ(r.err.rfind(warning, 0), 0u) << command[0] << ": " << r.err;
    }
    std::string raw = slurp(dir + "/cut.mmim"), clean = decoded(whole);
    ASSERT_EQ(raw.size(), clean.size());
    // Rows are stored from the bottom up: the top 396 rows are the last 396 x 320 = 126720 bytes
    // of the file. Only the four lowest rows may differ from the whole picture.
    const size_t rowBytes = 320, kept = 396 * rowBytes; // rows from the top: the bitmap's end
    EXPECT_EQ(raw.substr(raw.size() - kept), clean.substr(clean.size() - kept));
    EXPECT_EQ(zvconv({"--salvage", "--strict", cut, dir + "/strict.png"}).status, 1);
    EXPECT_FALSE(exists(dir + "/strict.png"));

    // One damaged file among those checked is enough for status 1. The whole file's line must end
    // right after its size, with no remark added.
    Outcome check = zvconv({"info", "--check", cut, whole});
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_NE(check.out.find(cut + " MAKI 640x400 4-bit 16 colours 17012 bytes damaged: the pixel data ends early: rows "),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(whole + " MAKI 640x400 4-bit 16 colours 17184 bytes\n"), std::string::npos) << check.out;
    EXPECT_EQ(zvconv({"info", "--check", whole}).status, 0);
}

// A remark is no damage: a whole PIC whose size has no known aspect passes
// info --check; cut, it is damaged by what its data lost, not by the remark.
TEST_F(Zvconv, CheckTellsDamageFromARemark)
{
    if (!installed("PIC")) GTEST_SKIP() << "PIC needed";
    zvtest::PicHead head;
    head.type = 1, head.mode = 1, head.depth = 16, head.width = 320, head.height = 408;
    zvtest::PicWriter w(head);
    std::vector<uint32_t> raster(320 * 408);
    // Runs of 97 equal pixels, each run 0x123 above the one before, kept within 16 bits. As 97
    // does not divide the width of 320, the runs end at other columns in the next row.
    for (size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<uint32_t>(i / 97 * 0x123 & 0xFFFF);
    zvtest::picEncodeRaster(w, 320, 408, raster, 16, true, true);
    const zvtest::Bytes bytes = w.bytes();
    std::string whole = dir + "/whole.pic", cut = dir + "/cut.pic";
    spit(whole, std::string(bytes.begin(), bytes.end()));
    // Half of the encoded bytes: the header is complete and the picture data stops in the middle.
    spit(cut, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
    Outcome check = zvconv({"info", "--check", whole});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("damaged"), std::string::npos) << check.out;
    check = zvconv({"info", "--check", cut});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(" damaged: the picture data ends early"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("aspect"), std::string::npos) << check.out;
    EXPECT_EQ(zvconv({"--strict", whole, dir + "/whole.png"}).status, 0) << "--strict refuses damage only";
}

// A raw image larger than the slices its bitmap is streamed in reaches every
// kind of destination whole: a format, a raw copy, standard output, and a
// reduction, which needs the bitmap in memory.
TEST_F(Zvconv, LargeRawImageReachesEveryDestinationWhole)
{
    if (!installed("PNG") || !installed("MAG")) GTEST_SKIP() << "PNG or MAG not installed";
    auto pixel = [](ULONG x, ULONG y) {
        return std::tuple<BYTE, BYTE, BYTE>(BYTE(x * 7 + y), BYTE(x ^ y), BYTE(y * 3));
    };
    // The three channels follow different rules in x and y, so a slice left out, repeated or
    // shifted would change the bytes.
    std::string raw = rgbImage(601, 400, pixel); // 723,200 bitmap bytes, not a whole number of slices
    std::string src = dir + "/big.mmim";
    spit(src, raw);

    ASSERT_EQ(zvconv({src, dir + "/big.png"}).status, 0);
    // The whole file is compared, header included: PNG must give back the raw image as it was.
    EXPECT_TRUE(decoded(dir + "/big.png") == raw);
    ASSERT_EQ(zvconv({src, dir + "/copy.mmim"}).status, 0);
    EXPECT_TRUE(slurp(dir + "/copy.mmim") == raw);
    Outcome out = zvconv({src, "-", "--to", "mmim", "--force"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == raw);
    // MAG holds a palette picture, so this conversion has to reduce the colours. The pixels
    // change, and the width is what is left to check.
    Outcome reduced = zvconv({src, dir + "/big.mag"});
    EXPECT_EQ(reduced.status, 0) << reduced.err;
    EXPECT_EQ(headerOf(decoded(dir + "/big.mag")).mmXDIBHeader.BMPInfoHeader2.cx, 601u);
}

// info with a format library that answers the header message and refuses
// every decoding OPEN (tests/support/peekformat): what info shows it read
// from the header alone.
class ZvconvInfoHeaderOnly : public Zvconv {
protected:
    // Adds the folder of the test library to the search path. The base class goes first, and the
    // old value is saved before it is changed, so the libraries found until now stay reachable.
    void SetUp() override
    {
        Zvconv::SetUp();
        const char* path = std::getenv("ZARVEL_IOPROC_PATH");
        savedPath = path ? path : "";
        ::setenv("ZARVEL_IOPROC_PATH", (savedPath + ":" + ZV_PEEK_MODULE_DIR).c_str(), 1);
    }
    // Puts the search path back before the base class cleans up. The environment belongs to the
    // whole test process, and later tests would otherwise find the test library too.
    void TearDown() override
    {
        ::setenv("ZARVEL_IOPROC_PATH", savedPath.c_str(), 1);
        Zvconv::TearDown();
    }
    // A file of the test format: its 14-byte header and no bitmap at all.
    std::string headerOnly(const char* name, uint32_t cx, uint32_t cy)
    {
        std::string f = "TPEK";
        // Width and height follow as 32-bit numbers, lowest byte first: 8000 is 0x1F40 and is
        // written 40 1F 00 00.
        for (uint32_t v : {cx, cy})
            for (int i = 0; i < 4; ++i) f += static_cast<char>(v >> (8 * i));
        // The bit count 24 as two bytes. The length is given because the text contains a NUL,
        // which would otherwise end it after one byte; 4 + 8 + 2 makes the 14 bytes.
        f += std::string("\x18\x00", 2);
        spit(dir + "/" + name, f);
        return dir + "/" + name;
    }
    std::string savedPath;
};

// The file has no bitmap and its library refuses to decode, so a correct info line can come from
// nothing but the header. The conversion at the end must fail, which proves that the library
// really refuses.
TEST_F(ZvconvInfoHeaderOnly, ReadsOnlyTheHeader)
{
    std::string big = headerOnly("big.tpk", 8000, 6000);
    Outcome info = zvconv({"info", big});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, big + " TPEK 8000x6000 24-bit direct colour 14 bytes\n");
    info = zvconv({"info", "-v", big});
    EXPECT_NE(info.out.find("Comment:   peeked\n"), std::string::npos) << info.out;
    EXPECT_NE(zvconv({big, dir + "/big.png"}).status, 0) << "the test library decoded after all";
}

// 20000 pixels of 3 bytes in 20000 rows are 1,200,000,000 bytes, about 1.1 GiB and above the limit
// of 1 GiB. info still succeeds and adds the reason to its line; the conversion fails with the
// same words.
TEST_F(ZvconvInfoHeaderOnly, ShowsAPictureOverTheLimit)
{
    std::string bomb = headerOnly("bomb.tpk", 20000, 20000);
    const std::string over = "20000 x 20000 needs 1.1 GiB, above the limit of 1 GiB (ZARVEL_MAX_PICTURE_BYTES)";
    Outcome info = zvconv({"info", bomb});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, bomb + " TPEK 20000x20000 24-bit direct colour 14 bytes, over the limit: " + over + "\n");
    info = zvconv({"info", "--json", bomb});
    EXPECT_NE(info.out.find("\"bitmapBytes\": 1200000000, \"overLimit\": true, "), std::string::npos) << info.out;
    Outcome convert = zvconv({bomb, dir + "/bomb.png"});
    EXPECT_EQ(convert.status, 1);
    EXPECT_EQ(convert.err, "zvconv: " + bomb + ": " + over + "\n");
}

// The thumbnailer runs on files nobody chose: it keeps to the viewers' lower
// limit, refusing from the header, where a conversion would go on to decode.
TEST_F(ZvconvInfoHeaderOnly, ThumbnailKeepsToTheViewerLimit)
{
    // 10000 x 10000 x 3 bytes are 286.1 MiB: above the thumbnailer's 256 MiB but below the 1 GiB
    // of a conversion, so the same file tells the two limits apart.
    std::string big = headerOnly("big.tpk", 10000, 10000);
    Outcome thumb = zvconv({"thumbnail", big, dir + "/thumb.png"});
    EXPECT_EQ(thumb.status, 1);
    EXPECT_EQ(thumb.err, "zvconv: " + big + ": 10000 x 10000 needs 286.1 MiB, above the limit of 256 MiB "
                                            "(ZARVEL_MAX_PICTURE_BYTES)\n");
    // This conversion fails too, as the test library does not decode. What counts is that the
    // reason is not the limit.
    Outcome convert = zvconv({big, dir + "/big.png"});
    EXPECT_EQ(convert.err.find("above the limit"), std::string::npos) << convert.err;
}

// A PIC2 cut by a single byte (its end mark) still has its header: info and
// --json read it without the end of the file, while a decode without
// salvage fails as before.
TEST_F(Zvconv, InfoOfAPic2CutByOneByteKeepsItsHeader)
{
    if (!installed("PIC2")) GTEST_SKIP();
    std::string card = slurp(ZV_SAMPLES_DIR "/testcard-pic2.p2");
    const std::string cut = dir + "/cut.p2";
    spit(cut, card.substr(0, card.size() - 1));
    Outcome info = zvconv({"info", cut});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, cut + " PIC2 640x400 24-bit direct colour " + std::to_string(card.size() - 1) + " bytes\n");
    Outcome json = zvconv({"info", "--json", cut});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"cx\": 640, \"cy\": 400"), std::string::npos) << json.out;
    // dump has to decode the picture and so meets the missing byte, which shows that the file
    // really is damaged for a reader that goes beyond the header.
    EXPECT_NE(zvconv({"dump", cut, dir + "/cut.mmim"}).status, 0);
}

// --json: one object per file and line, whatever the number of files; a
// file that fails has its error; the FourCC without trailing blanks.
TEST_F(Zvconv, InfoJsonIsOneObjectPerLine)
{
    Outcome one = zvconv({"info", "--json", sample});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;
    EXPECT_EQ(one.out.rfind("{\"file\": \"" + sample + "\", \"format\": \"MAKI\", ", 0), 0u) << one.out;

    std::string missing = dir + "/missing.mag";
    Outcome three = zvconv({"info", "--json", sample, missing, sample});
    EXPECT_EQ(three.status, 1);
    std::istringstream lines(three.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The file that fails keeps its place between the two good ones, so a script can match the
    // lines to its arguments by position. The error also goes to standard error, and the status is
    // 1.
    ASSERT_EQ(got.size(), 3u) << three.out;
    EXPECT_EQ(got[0], got[2]);
    EXPECT_EQ(got[1], "{\"file\": \"" + missing + "\", \"error\": \"No such file or directory\"}");
    EXPECT_NE(three.err.find("missing.mag"), std::string::npos) << three.err;
}

// Stores a comment with an escape and a bell character in a MAG and shows it with info -v. They
// must be printed as the visible text \x1b and \x07, since a terminal would obey the raw bytes.
TEST_F(Zvconv, InfoVerboseEscapesControlBytes)
{
    ASSERT_EQ(zvconv({"--raw", "--set", "MAG.Comment=\x1b[31mred\x07", sample, dir + "/c.mag"}).status, 0);
    Outcome info = zvconv({"info", "-v", dir + "/c.mag"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\\x1b[31mred\\x07"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
}

// ---- what people met in real use ----

// Texts reach the destination when the picture had to be reduced for it,
// as in every other conversion; a --set of a text wins over the carried one.
TEST_F(Zvconv, ReducedPicturesKeepTheirTextsAndSetWins)
{
    if (!installed("MAG") || !installed("PNG") || !installed("PIC") || !installed("JPEG"))
        GTEST_SKIP() << "MAG, PNG, PIC and JPEG needed";
    std::string mag = dir + "/card.mag", pic = dir + "/card.pic";
    spit(mag, slurp(ZV_SAMPLES_DIR "/testcard-mag.mag"));
    spit(pic, slurp(ZV_SAMPLES_DIR "/testcard-pic.pic"));
    ASSERT_EQ(zvconv({mag, dir + "/card.jpg"}).status, 0); // the comment goes into a COM marker
    // Each row makes a reduction or a --set meet a carried text. In the last one the author is
    // replaced while the comment, which was not set, still comes from the source.
    const struct {
        std::vector<std::string> args;
        std::string dest;
        std::vector<std::string> texts;
    } cases[] = {
        {{pic}, "pic.mag", {"Comment:   zarvel test card"}},
        {{"--colors", "16", mag}, "16.png", {"Author:    zarvel", "Comment:   zarvel test card"}},
        {{dir + "/card.jpg"}, "jpg.mag", {"Comment:   zarvel test card"}},
        {{mag, "--set", "MAG.Author=NEW"}, "set.mag", {"Author:    NEW", "Comment:   zarvel test card"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(dir + "/" + c.dest);
        Outcome r = zvconv(args);
        ASSERT_EQ(r.status, 0) << c.dest << ": " << r.err;
        Outcome info = zvconv({"info", "-v", dir + "/" + c.dest});
        for (const std::string& text : c.texts) EXPECT_NE(info.out.find(text), std::string::npos) << c.dest << "\n" << info.out;
    }
}

// A MAG comment ending in a lone Shift-JIS lead byte still makes a PNG: the
// byte becomes U+FFFD, and a warning names the text.
TEST_F(Zvconv, InvalidShiftJisTextBecomesReplacementCharacterInPng)
{
    if (!installed("MAG") || !installed("PNG")) GTEST_SKIP() << "MAG and PNG needed";
    // --raw brings the incomplete character into the MAG unchecked. 0x83 opens a two-byte
    // character whose second byte is missing.
    Outcome r = zvconv({"--raw", "--set", "MAG.Comment=abc\x83", sample, dir + "/bad.mag"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zvconv({dir + "/bad.mag", dir + "/bad.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the text 'Comment'"), std::string::npos) << r.err;
    // EF BF BD is U+FFFD in UTF-8; it must follow the three letters that were valid.
    EXPECT_NE(slurp(dir + "/bad.png").find("abc\xEF\xBF\xBD"), std::string::npos);
}

// PIC2's 8-byte name field gets the file name in Shift-JIS, cut between
// characters, '_' for a character Shift-JIS lacks.
TEST_F(Zvconv, Pic2NameOfAJapaneseFileNameIsShiftJis)
{
    if (!installed("PIC2")) GTEST_SKIP() << "PIC2 not installed";
    // The first name is cut after four characters of two bytes. In the second the euro sign
    // becomes '_', which gives 5 bytes and three blanks. The third has two letters of one byte and
    // three characters of two.
    const struct {
        std::string name, field;
    } cases[] = {
        {"長い日本語の名前.p2", "\x92\xb7\x82\xa2\x93\xfa\x96\x7b"},
        {"長€い.p2", "\x92\xb7_\x82\xa2   "},
        {"ab長い日本.p2", "ab\x92\xb7\x82\xa2\x93\xfa"},
    };
    for (const auto& c : cases) {
        Outcome r = zvconv({sample, dir + "/" + c.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir + "/" + c.name).substr(22, 8), c.field) << c.name;
    }
}

// Every option has an effect on the output, or the command line is refused
// (or warned of); --quality N is the JPEG quality.
TEST_F(Zvconv, OptionsEitherActOrAreRefused)
{
    if (!installed("PNG") || !installed("JPEG") || !installed("MAG")) GTEST_SKIP() << "PNG, JPEG and MAG needed";
    // Status 2 is for an option that cannot apply to this destination or a value out of range.
    // Where the option is merely without effect the conversion is done, status 0, and the message
    // says so.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--quality", "90", sample, dir + "/q.png"}, 2, "JPEG destinations"},
        {{"--quality", "101", sample, dir + "/q.jpg"}, 2, "0 to 100"},
        {{"--dither", "none", sample, dir + "/d.png"}, 2, "never need"},
        {{"--reduce-quality", "10-90", sample, dir + "/d.png"}, 2, "never need"},
        {{"--dither", "none", sample, dir + "/d.mag"}, 0, "had no effect"},
        {{"--set", "PIC2.Title=x", sample, dir + "/s.png"}, 0, "--set PIC2.Title=x has no effect on PNG"},
        {{"--force", sample, dir + "/f.png"}, 0, "--force has no effect"},
        {{"--raw", sample, dir + "/r.png"}, 0, "--raw has no effect"},
        {{"--strip", sample, dir + "/r.mmim"}, 0, "--strip has no effect"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        Outcome r = zvconv(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The same picture at three qualities: the files must grow from 30 to 75 to 95, which shows
    // that the number reaches the JPEG writer.
    std::map<std::string, size_t> sizes;
    for (const char* q : {"30", "75", "95"}) {
        ASSERT_EQ(zvconv({"--quality", q, sample, dir + "/q" + q + ".jpg"}).status, 0);
        sizes[q] = slurp(dir + "/q" + std::string(q) + ".jpg").size();
    }
    ASSERT_EQ(zvconv({sample, dir + "/default.jpg"}).status, 0);
    EXPECT_TRUE(slurp(dir + "/default.jpg") == slurp(dir + "/q75.jpg")) << "75 is the default";
    EXPECT_LT(sizes["30"], sizes["75"]);
    EXPECT_LT(sizes["75"], sizes["95"]);
}

// A stored value outside the range the tools accept keeps the meaning its
// format gives it, with one warning naming the key, the value stored and the
// value used: the file is the one that value gives. Only a value no file can
// be written with fails, naming the key; a --set of the key wins quietly.
TEST_F(Zvconv, StoredValuesKeepTheirFormatsMeaning)
{
    if (!installed("PIC2") || !installed("JPEG")) GTEST_SKIP() << "PIC2 and JPEG needed";
    // Numbers too large for the 16-bit field keep their low 16 bits: 70000 - 65536 = 4464, and -2
    // becomes 65534. The quality is brought to the nearer end instead, 1000 to 100 and -5 to 1.
    // The quantizing keys have no say in writing and give no warning.
    const struct {
        const char* ini;
        const char* dest;
        int status;
        const char* says;    // in the one warning, or the error
        const char* sameAs;  // the --set giving the value used; "" none
        std::vector<std::string> extra;
    } cases[] = {
        {"[PIC2]\nSequenceNumber=70000\n", "x.p2", 0, "PIC2.SequenceNumber = 70000, outside 0 to 65535: 4464 used",
         "PIC2.SequenceNumber=4464", {}},
        {"[PIC2]\nSequenceNumber=-2\n", "x.p2", 0, "PIC2.SequenceNumber = -2, outside 0 to 65535: 65534 used",
         "PIC2.SequenceNumber=65534", {}},
        {"[PIC2]\nCompressionFormat=7\n", "x.p2", 0, "PIC2.CompressionFormat = 7, outside 0 to 3: 0 used (P2SS",
         "PIC2.CompressionFormat=0", {}},
        {"[PIC2]\nCompressionFormat=-1\n", "x.p2", 0, "PIC2.CompressionFormat = -1, outside 0 to 3: 0 used",
         "PIC2.CompressionFormat=0", {}},
        {"[JPEG]\nCompressionQuality=1000\n", "x.jpg", 0, "JPEG.CompressionQuality = 1000, outside 0 to 100: 100 used",
         "JPEG.CompressionQuality=100", {}},
        {"[JPEG]\nCompressionQuality=-5\n", "x.jpg", 0, "JPEG.CompressionQuality = -5, outside 0 to 100: 1 used",
         "JPEG.CompressionQuality=1", {}},
        {"[JPEG]\nCompressionColorSpace=512\n", "x.jpg", 0, "JPEG.CompressionColorSpace = 512, outside 0 to 3: 0 used",
         "JPEG.CompressionColorSpace=0", {}},
        {"[JPEG]\nUseProgressiveCompression=2\n", "x.jpg", 0,
         "JPEG.UseProgressiveCompression = 2, outside 0 to 1: 1 used", "JPEG.UseProgressiveCompression=1", {}},
        {"[JPEG]\nUseQuantize=9\nQuantizeColorNumber=1\n", "x.jpg", 0, "", "JPEG.UseQuantize=0", {}},
        {"[PIC2]\nSequenceNumber=70000\n", "x.p2", 0, "", "PIC2.SequenceNumber=5", {"--set", "PIC2.SequenceNumber=5"}},
        {"[JPEG]\nCompressionColorSpace=4\n", "x.jpg", 1,
         "JPEG.CompressionColorSpace = 4, which no JPEG file can be written with", "", {}},
        {"[JPEG]\nCompressionColorSpace=5\n", "x.jpg", 1,
         "JPEG.CompressionColorSpace = 5, which no JPEG file can be written with", "", {}},
        {"[JPEG]\nCompressionColorSpace=7\n", "x.jpg", 1,
         "JPEG.CompressionColorSpace = 7, which no JPEG file can be written with", "", {}},
    };
    // Blanks bytes 102 to 105, so two files written in different seconds can be compared.
    auto withoutTime = [](std::string file) { // PIC2 stamps the time of writing
        if (file.size() > 106) file.replace(102, 4, 4, '\0');
        return file;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        spit(dir + "/home/zarvel.ini", c.ini);
        // The rows share two destination names. Without this a file from an earlier row could pass
        // for the result, or make a failing row look as if it had written one.
        std::remove((dir + "/" + c.dest).c_str());
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {sample, dir + "/" + c.dest});
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // One line of output when a text is expected and none otherwise, so a second warning about
        // the same key fails the test.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), *c.says ? 1 : 0) << r.err;
        if (!*c.sameAs) {
            EXPECT_FALSE(exists(dir + "/" + c.dest));
            continue;
        }
        std::string got = slurp(dir + "/" + c.dest);
        // The settings are emptied before the second run, so the file to compare with comes from
        // the --set value alone.
        spit(dir + "/home/zarvel.ini", "");
        ASSERT_EQ(zvconv({"--set", c.sameAs, sample, dir + "/" + c.dest}).status, 0);
        EXPECT_TRUE(withoutTime(got) == withoutTime(slurp(dir + "/" + c.dest))) << "not the file " << c.sameAs << " gives";
    }
}

// The reader's keys the same way: a stored value outside what libjpeg takes
// reads the picture the nearest value libjpeg takes gives, with one warning
// naming the key, the value stored and the value used.
TEST_F(Zvconv, StoredReadValuesKeepTheirFormatsMeaning)
{
    if (!installed("JPEG")) GTEST_SKIP() << "JPEG needed";
    const std::string colour = dir + "/c.jpg", grey = dir + "/g.jpg";
    ASSERT_EQ(zvconv({sample, colour}).status, 0);
    ASSERT_EQ(zvconv({"--set", "JPEG.CompressionColorSpace=1", sample, grey}).status, 0);
    // Turns quantizing on without the system palette, so that the number of colours and the method
    // below it take effect.
    const std::string own = "[JPEG]\nUseQuantize=1\nQuantizeUseSysPalette=0\n";
    // The lowest number of colours depends on the picture: 8 for the colour file, 2 for the grey
    // one. In the last row quantizing is off, so the odd values beside it are not used and not
    // mentioned.
    const struct {
        const std::string& jpeg;
        std::string ini;
        const char* says;
        std::string sameAs; // the settings in range giving the same picture
    } cases[] = {
        {colour, "[JPEG]\nUseQuantize=7\n", "JPEG.UseQuantize = 7: 1 used", "[JPEG]\nUseQuantize=1\n"},
        {colour, "[JPEG]\nUseQuantize=1\nQuantizeUseSysPalette=-1\n", "JPEG.QuantizeUseSysPalette = -1: 1 used",
         "[JPEG]\nUseQuantize=1\n"},
        {colour, own + "QuantizeColorNumber=1000\n", "JPEG.QuantizeColorNumber = 1000: 256 used",
         own + "QuantizeColorNumber=256\n"},
        {colour, own + "QuantizeColorNumber=0\n", "JPEG.QuantizeColorNumber = 0: 8 used",
         own + "QuantizeColorNumber=8\n"},
        {colour, own + "QuantizeColorNumber=3\n", "JPEG.QuantizeColorNumber = 3: 8 used (libjpeg quantizes a colour",
         own + "QuantizeColorNumber=8\n"},
        {grey, own + "QuantizeColorNumber=-4\n", "JPEG.QuantizeColorNumber = -4: 2 used",
         own + "QuantizeColorNumber=2\n"},
        {colour, own + "QuantizeUseTwoPassMethod=3\n", "JPEG.QuantizeUseTwoPassMethod = 3: 1 used",
         own + "QuantizeUseTwoPassMethod=1\n"},
        {colour, own + "QuantizeUseTwoPassMethod=0\nQuantizeDitherMethod=9\n",
         "JPEG.QuantizeDitherMethod = 9: 2 used (Floyd-Steinberg", own + "QuantizeUseTwoPassMethod=0\n"},
        {grey, own + "QuantizeDitherMethod=-1\n", "JPEG.QuantizeDitherMethod = -1: 2 used", own},
        {colour, "[JPEG]\nUseQuantize=1\nQuantizeDitherMethod=3\n", "JPEG.QuantizeDitherMethod = 3: 2 used",
         "[JPEG]\nUseQuantize=1\n"},
        {colour, "[JPEG]\nUseQuantize=0\nQuantizeColorNumber=1\nQuantizeDitherMethod=9\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        spit(dir + "/home/zarvel.ini", c.ini);
        Outcome r = zvconv({"--strict", c.jpeg, dir + "/got.mmim"}); // a remark, no damage
        EXPECT_EQ(r.status, 0) << r.err;
        if (*c.says) {
            EXPECT_NE(r.err.find(std::string("warning: the settings hold ") + c.says), std::string::npos) << r.err;
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), *c.says ? 1 : 0) << r.err;
        // The second run uses settings within range: it must be silent and give the same raw
        // image. That ties the value named in the warning to the value really used.
        spit(dir + "/home/zarvel.ini", c.sameAs);
        Outcome same = zvconv({c.jpeg, dir + "/want.mmim"});
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.err, "");
        EXPECT_TRUE(slurp(dir + "/got.mmim") == slurp(dir + "/want.mmim")) << "not the picture " << c.sameAs << " gives";
    }
    spit(dir + "/home/zarvel.ini", "");
    // The same number that was accepted with a warning from the settings file is a usage error on
    // the command line, where it can be corrected at once.
    Outcome set = zvconv({"--set", "JPEG.QuantizeColorNumber=1000", colour, dir + "/x.png"});
    EXPECT_EQ(set.status, 2) << "the range holds for what is typed";
    EXPECT_NE(set.err.find("JPEG.QuantizeColorNumber: 1000 is out of range (2 to 256)"), std::string::npos) << set.err;
}

// What goes to standard error: -v tells what each conversion did, -q only
// errors, at most five warning lines a file otherwise.
TEST_F(Zvconv, VerbosityAndWarningLines)
{
    if (!installed("PNG") || !installed("JPEG") || !installed("PIC")) GTEST_SKIP() << "PNG, JPEG and PIC needed";
    Outcome one = zvconv({"-v", sample, dir + "/v.png"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err.rfind("zvconv: " + sample + " -> " + dir + "/v.png: MAKI 640x400 4-bit, 16 colours to PNG "
                            "640x400 4-bit, 16 colours, ", 0), 0u) << one.err;
    EXPECT_EQ(std::count(one.err.begin(), one.err.end(), '\n'), 1) << one.err;
    Outcome batch = zvconv({"convert", "-v", "-j", "2", sample, ZV_SAMPLES_DIR "/testcard-pic.pic", "--to", "png",
                            "--out-dir", dir + "/out"});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_NE(batch.err.find(sample + " -> " + dir + "/out/card.png: "), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("testcard-pic.pic -> " + dir + "/out/testcard-pic.png: "), std::string::npos) << batch.err;

    std::string cut = dir + "/cut.pic";
    spit(cut, slurp(ZV_SAMPLES_DIR "/testcard-pic.pic").substr(0, 3000));
    Outcome quiet = zvconv({"-q", cut, dir + "/cut.png"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "-q prints errors only";

    // Nine chunks with wrong checksums, each a warning of its own when salvaged.
    std::string noisy = dir + "/noisy.png";
    spit(noisy, slurp(ZV_TEST_DATA_DIR "/many-warnings.png"));
    Outcome all = zvconv({"-v", "--salvage", noisy, dir + "/noisy.mag"});
    // Counting the lines of the -v run avoids a fixed number here; the line that tells of the
    // conversion itself is taken off.
    size_t lines = std::count(all.err.begin(), all.err.end(), '\n') - 1; // less the -v line
    ASSERT_GT(lines, 5u) << all.err;
    Outcome capped = zvconv({"--salvage", noisy, dir + "/noisy2.mag"});
    EXPECT_EQ(std::count(capped.err.begin(), capped.err.end(), '\n'), 5) << capped.err;
    // Of the five lines four are warnings and the fifth gives the number of the rest. With nine
    // warnings it says 5 more.
    EXPECT_NE(capped.err.find(": warning: " + std::to_string(lines - 4) + " more warnings (-v shows them)\n"),
              std::string::npos)
        << capped.err;
}

// Pipelines: a reader that stops early ends zvconv quietly, as it ends
// any filter; empty input is one error.
TEST_F(Zvconv, ClosedPipeAndEmptyInput)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    // Gives the child a standard output whose reading end is already closed, so its first write
    // there raises SIGPIPE. It runs in the child, hence _exit when no pipe can be had.
    childSetup = [] {
        int p[2];
        if (::pipe(p) != 0) ::_exit(126);
        ::close(p[0]);
        ::dup2(p[1], 1);
    };
    for (std::vector<std::string> args : {std::vector<std::string>{sample, "-", "--to", "png"},
                                          std::vector<std::string>{"info", sample, sample}}) {
        Outcome r = zvconv(args);
        // SIGPIPE is 13, so the expected status is 141, the value a shell shows for a program
        // ended by that signal.
        EXPECT_EQ(r.status, 128 + SIGPIPE) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // Must be taken back, or the next run would also write into a closed pipe.
    childSetup = nullptr;
    spit(dir + "/empty", "");
    stdinPath = dir + "/empty";
    Outcome r = zvconv({"-", dir + "/e.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zvconv: standard input: no data: the input is empty\n");
}

// A full disk (here a file size limit) is named with the system's reason,
// whichever writer met it.
TEST_F(Zvconv, WriteFailuresNameTheSystemsReason)
{
    uint32_t state = 12345;
    // Holds the state by reference, so it moves on with every pixel. The fixed start value makes
    // the noise the same in each run of the test.
    auto pixel = [&state](ULONG, ULONG) {
        state = state * 1103515245u + 12345u; // noise: no writer packs it into 4 KiB
        return std::tuple<BYTE, BYTE, BYTE>(BYTE(state >> 24), BYTE(state >> 16), BYTE(state >> 8));
    };
    std::string src = dir + "/noise.mmim";
    spit(src, rgbImage(200, 100, pixel));
    // A write beyond the limit normally kills the process with SIGXFSZ. Ignored, which lasts
    // across exec, the signal lets the write fail with EFBIG instead, and zvconv can report it.
    childSetup = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const std::pair<const char*, const char*> formats[] = {{"mag", "MAG"}, {"p2", "PIC2"}, {"png", "PNG"}, {"jpg", "JPEG"}};
    std::vector<const char*> present;
    for (auto [ext, fourcc] : formats)
        if (installed(fourcc)) present.push_back(ext);
    for (const char* ext : present) {
        Outcome r = zvconv({src, dir + "/full." + ext});
        EXPECT_EQ(r.status, 1) << ext;
        EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << ext << ": " << r.err;
        // The part that fitted into the first 4096 bytes may not stay behind under the
        // destination's name.
        EXPECT_FALSE(exists(dir + "/full." + ext));
    }
}

// A destination that cannot store the picture's size is refused from the
// header, naming its limit, before the bitmap is decoded.
TEST_F(Zvconv, DestinationTooSmallIsRefusedBeforeDecoding)
{
    zvbombs::Bytes square = zvbombs::pic2Bomb(ZV_SAMPLES_DIR);
    zvbombs::Bytes wide = square; // pixels twice as wide as tall: 32800 x 4000, a 394 MB bitmap
    zvbombs::putBigEndian16(wide, 112, 2);
    zvbombs::putBigEndian16(wide, 114, 1);
    zvbombs::putBigEndian16(wide, 116, 16400);
    zvbombs::putBigEndian16(wide, 118, 4000);
    const struct {
        const zvbombs::Bytes& file;
        const char* format;
        const char* ext;
        const char* reason;
    } cases[] = {
        {square, "MAG", "mag", "MAG stores at most 4096 x 4096; the picture is 18000 x 18000"},
        {wide, "PIC2", "p2", "PIC2 stores at most 32767 x 32767; the picture is 32800 x 4000"},
    };
    if (!installed("PIC2") || !installed("MAG")) GTEST_SKIP() << "MAG and PIC2 needed";
    for (const auto& c : cases) {
        std::string src = dir + "/huge-source.p2", dst = dir + "/huge." + c.ext;
        zvbombs::writeFile(src, c.file);
        // Runs zvconv with its peak memory measured and standard error sent to a file, which is
        // then compared whole: one line, with the source's name first.
        zvbombs::Run run = zvbombs::runMeasured({ZVCONV_PATH, src, dst}, dir + "/err");
        EXPECT_EQ(run.status, 1) << c.format;
        EXPECT_EQ(slurp(dir + "/err"), "zvconv: " + src + ": " + c.reason + "\n");
        // The bitmaps would take about 972 MB and 394 MB. A peak below 200 MiB is therefore
        // possible only if neither was decoded.
        EXPECT_LT(run.peakKilobytes, 200 * 1024) << c.format << ": the picture was decoded";
        EXPECT_FALSE(exists(dst));
    }
}

// A conversion holds one copy of the bitmap at a time: the decoded picture
// is given back as the writer takes it. A PIC2 declaring 4000 x 4000 24-bit
// (a 48 MB bitmap) to PNG costs under 1.5 times its bitmap above what the
// card itself costs (twice its bitmap when both copies are held whole).
TEST_F(Zvconv, ConversionHoldsOneCopyOfTheBitmap)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed blocks resident";
#endif
    if (!installed("PIC2") || !installed("PNG ")) GTEST_SKIP() << "PIC2 and PNG needed";
    zvbombs::Bytes big = zvbombs::fileBytes(std::string(ZV_SAMPLES_DIR) + "/testcard-pic2.p2");
    zvbombs::putBigEndian16(big, 116, 4000);
    zvbombs::putBigEndian16(big, 118, 4000);
    // 46875 kB. The allowance further down is one and a half times that, 70312 kB; two full copies
    // would be 93750 and fail.
    const long bitmapKilobytes = 4000L * 4000 * 3 / 1024;
    std::string src = dir + "/big.p2";
    zvbombs::writeFile(src, big);
    // The small card goes through the same reader and writer. Its peak is taken off below, so the
    // cost of the program and its libraries does not count against the bitmap.
    zvbombs::Run card = zvbombs::runMeasured(
        {ZVCONV_PATH, std::string(ZV_SAMPLES_DIR) + "/testcard-pic2.p2", dir + "/card.png"}, dir + "/err");
    zvbombs::Run run = zvbombs::runMeasured({ZVCONV_PATH, src, dir + "/big.png"}, dir + "/err");
    // A child's peak counts this process's pages it shared before exec.
    ASSERT_LT(zvbombs::selfPeakKilobytes(), bitmapKilobytes) << "this process hides a child's peak";
    ASSERT_EQ(card.status, 0);
    ASSERT_EQ(run.status, 0) << slurp(dir + "/err");
    EXPECT_LT(run.peakKilobytes - card.peakKilobytes, bitmapKilobytes * 3 / 2)
        << "peak " << run.peakKilobytes << " kB, the card's " << card.peakKilobytes << " kB";
}

// A coloured 1-bit picture keeps its two colours in writers that store
// 1-bit bitmaps as black on white; black and white stays 1-bit.
TEST_F(Zvconv, ColouredOneBitPicturesKeepTheirColours)
{
    MMIMAGEHEADER h = zvtest::makeHeader(8, 2, 1);
    h.mmXDIBHeader.BMPInfoHeader2.cclrUsed = 2;
    h.bmiColors[0] = {255, 0, 0, 0}; // blue
    h.bmiColors[1] = {0, 0, 255, 0}; // red
    // A row of 8 pixels is one byte and three of padding. 0xAA alternates red and blue, 0x0F has
    // four blue and then four red, so colours swapped or turned to black and white are seen.
    spit(dir + "/two.mmim", rawImage(h, Bytes{0xAA, 0, 0, 0, 0x0F, 0, 0, 0}));
    auto expected = rgbPixels(slurp(dir + "/two.mmim"));
    for (const char* ext : {"mag", "p2", "png"}) {
        std::string out = dir + "/two." + ext;
        Outcome r = zvconv({dir + "/two.mmim", out});
        // A format that is not installed shows itself by this message and is passed over; any
        // other failure is a real one.
        if (r.status != 0 && r.err.find("no installed format") != std::string::npos) continue;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(rgbPixels(decoded(out)) == expected) << ext;
    }
    if (!installed("MAG")) return;
    // The same bits with white as entry 0 and black as entry 1, the two colours that a
    // black-on-white writer can store as they are.
    h.bmiColors[0] = {255, 255, 255, 0};
    h.bmiColors[1] = {0, 0, 0, 0};
    spit(dir + "/bw.mmim", rawImage(h, Bytes{0xAA, 0, 0, 0, 0x0F, 0, 0, 0}));
    ASSERT_EQ(zvconv({dir + "/bw.mmim", dir + "/bw.mag"}).status, 0);
    std::string back = decoded(dir + "/bw.mag");
    EXPECT_TRUE(rgbPixels(back) == rgbPixels(slurp(dir + "/bw.mmim")));
}

// A JPEG with four colour components must be refused by name, so that the user learns what is
// wrong with the file and does not take it for a damaged one.
TEST_F(Zvconv, CmykJpegIsNamed)
{
    // SOI and a frame of four components: all a reader needs to tell.
    static const char kCmyk[] = "\xFF\xD8\xFF\xC0\x00\x14\x08\x00\x08\x00\x10\x04"
                                "\x01\x11\x00\x02\x11\x00\x03\x11\x00\x04\x11\x00\xFF\xD9";
    // The length is passed because the bytes contain NULs, at which a plain conversion to a string
    // would stop. sizeof also counts the literal's own terminator, hence the 1 taken off.
    spit(dir + "/cmyk.jpg", std::string(kCmyk, sizeof kCmyk - 1));
    Outcome r = zvconv({dir + "/cmyk.jpg", dir + "/cmyk.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a CMYK JPEG, which is not supported"), std::string::npos) << r.err;
}

// Looks for each option in the text of --help. An option dropped from the help, or renamed there,
// fails here under its own name.
TEST_F(Zvconv, TopLevelHelpNamesEveryConversionOption)
{
    Outcome r = zvconv({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--strip", "--strict", "--raw", "--quality N", "--reduce-quality", "--colors",
                               "--palette-bits", "--dither", "needs --to", "--memory", "--distinct-names",
                               "--follow-links"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// A picture over the size limit is refused from its header, in every format
// that answers the header message, with the size and the limit named; info
// still shows it.
TEST_F(Zvconv, PictureOverTheLimitIsNamedWithItsSizeAndTheLimit)
{
    // These files are made before the limit is lowered; afterwards the sample itself would be
    // refused.
    ASSERT_EQ(zvconv({sample, dir + "/card.mag"}).status, 0);
    ASSERT_EQ(zvconv({sample, dir + "/card.p2"}).status, 0);
    // The limit is 100000 bytes, and 100000 / 1024 is 97.7. The 4-bit pictures need 128000 bytes,
    // 125 KiB; the PIC2 is 24-bit and needs 640 x 3 x 400 = 768000, 750 KiB.
    const std::string limit = "the limit of 97.7 KiB (ZARVEL_MAX_PICTURE_BYTES)";
    ::setenv("ZARVEL_MAX_PICTURE_BYTES", "100000", 1);
    struct Case {
        std::string file, needs;
    } cases[] = {{sample, "640 x 400 needs 125 KiB"},
                 {dir + "/card.mag", "640 x 400 needs 125 KiB"},
                 {dir + "/card.p2", "640 x 400 needs 750 KiB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Outcome convert = zvconv({c.file, dir + "/out.png"});
        EXPECT_EQ(convert.status, 1);
        EXPECT_NE(convert.err.find(c.needs + ", above " + limit), std::string::npos) << convert.err;
        Outcome info = zvconv({"info", c.file});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("over the limit: " + c.needs), std::string::npos) << info.out;
    }
    ::unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}
