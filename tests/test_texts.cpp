// Texts, options and damage notes through MMIO: what each format's writer
// stores from SETTEXTS comes back from GETTEXTS, options given with
// SETOPTIONS stand in for the settings for one file, texts survive
// conversions between formats byte for byte, damaged files report a note,
// and the message buffers are never overrun.
#include "mmio_helpers.h"
#include "picwriter.h"
#include "tool_texts.h"

#include "hosttext/hosttext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using zvtest::Bytes;
using zvtools::Text;

// "(作者不明)" and "テスト" in Shift-JIS, the second also in UTF-8.
const std::string kSjisAuthor = "\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29";
const std::string kSjisTest = "\x83\x65\x83\x58\x83\x67";
const std::string kUtf8Test = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";

// The tests share one temporary folder and the process-wide MMBASE variable, which names the
// folder the settings file is looked up in. A test that points MMBASE elsewhere has to set it back
// to dir() before it ends, or later tests in the suite run with other settings.
class Texts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No settings file: the writers' built-in defaults, whatever the user
        // has; a folder of this run's own, removed at the end.
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-texts-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of pattern, and
        // dir() may take the name only after the call. If it fails, the assertion leaves the
        // function before MMBASE is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir() = pattern;
        setenv("MMBASE", dir().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("MMBASE");
        std::filesystem::remove_all(dir());
    }
    // The folder name lives in a function-local static, so the static set-up and tear-down
    // functions and the test bodies reach the same string through the returned reference, with no
    // definition needed outside the class.
    static std::string& dir()
    {
        static std::string folder;
        return folder;
    }
};

// Writes a 4 x 2 picture, giving texts with SETTEXTS when there are any.
Bytes writeWithTexts(FOURCC fcc, USHORT bits, const std::vector<Text>& texts)
{
    // The file is written to memory that hangs off mem. The structure must start zeroed and
    // outlive the handle, and its data block belongs to this function afterwards, which copies it
    // and then frees it.
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return {};
    MMIMAGEHEADER header = zvtest::makeHeader(4, 2, bits);
    // The bitmap is filled with 0x11 below. At 4 bits a pixel that is index 1 twice in a byte, so
    // the picture is plain white; at 8 bits it is index 17, and at 24 bits a dark grey.
    header.bmiColors[1] = {255, 255, 255, 0};
    EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header),
              MMIO_SUCCESS + MMIMAGEHEADER_LENGTH);
    // Texts go in after the header and before the pixel data. With an empty vector the message is
    // not sent at all, so the writer is left to its own defaults.
    if (!texts.empty()) {
        EXPECT_TRUE(zvtools::setTexts(h, texts));
    }
    Bytes bitmap(header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0x11);
    mmioWrite(h, bitmap.data(), static_cast<LONG>(bitmap.size()));
    // The bytes are copied out only after the close, so that anything the writer still puts out
    // while closing is part of the result.
    EXPECT_EQ(mmioClose(h, 0), 0);
    Bytes out(mem.data, mem.data + mem.size);
    std::free(mem.data);
    return out;
}

std::vector<Text> readTexts(const Bytes& file, FOURCC fcc)
{
    HMMIO h = zvtest::openMemRead(file, fcc);
    // A failed open comes back as one entry with a telling key instead of an empty list. A test
    // that expects no texts therefore fails on it, and describe() shows the reason.
    if (!h) return {{"open failed", "", 0}};
    std::vector<Text> texts = zvtools::getTexts(h);
    mmioClose(h, 0);
    return texts;
}

// Returns the first text with the key, so for a repeated key such as the JPEG comments the later
// ones are not seen. The pointer leads into the caller's vector: with a temporary vector it may be
// used only within the same full expression.
const Text* find(const std::vector<Text>& texts, const std::string& key)
{
    for (const Text& t : texts)
        if (t.key == key) return &t;
    return nullptr;
}

// Values are shown in hex because they may hold Shift-JIS, UTF-8 or line breaks, which would
// garble a failure message.
std::string describe(const std::vector<Text>& texts)
{
    std::string s;
    for (const Text& t : texts) s += t.key + "=" + zvhost::hexOf(t.value) + " ";
    return s;
}

// One row of the round-trip table: the texts handed to the writer, the bytes the reader must
// return for a key, and the keys that must not come back. Texts returned beyond these are not an
// error.
struct WriterCase {
    const char* fourcc;
    USHORT bits;
    std::vector<Text> given;
    std::vector<std::pair<std::string, std::string>> expected; // key, bytes
    std::vector<std::string> absent;
};

TEST_F(Texts, EachWriterStoresTheGivenTextsAndItsReaderReturnsThem)
{
    // The expected bytes cover three situations: a text kept as given, a text converted on the way
    // (PIC2 turns LF into CR LF, PNG turns the Shift-JIS author into UTF-8), and a text nobody
    // gave, such as Machine, Saver or Aspect. JPEG lists its first comment alone, since find()
    // stops there; the test after this one checks the second.
    const std::vector<WriterCase> cases = {
        {"MAG ", 4,
         {{"Author", kSjisAuthor, ZVTEXT_CP_SJIS}, {"Comment", "a " + kSjisTest, ZVTEXT_CP_SJIS},
          {"Title", "dropped", ZVTEXT_CP_ASCII}},
         {{"Author", kSjisAuthor}, {"Comment", "a " + kSjisTest}, {"Machine", "OS/2, machine code 0x00, flags 0x00"}},
         {"Title", "Note"}},
        {"PIC2", 24,
         {{"Author", kSjisAuthor, ZVTEXT_CP_SJIS}, {"Title", "T", ZVTEXT_CP_ASCII},
          {"Comment", "line\nnext", ZVTEXT_CP_ASCII}, {"SequenceNumber", "42", ZVTEXT_CP_ASCII}},
         {{"Author", kSjisAuthor}, {"Title", "T"}, {"Comment", "line\r\nnext"}, {"SequenceNumber", "42"},
          {"Saver", "zarvel for MMOS/2"}, {"Aspect", "1:1"}},
         {"Note"}},
        {"JPEG", 24,
         {{"Comment", "first", ZVTEXT_CP_ASCII}, {"Comment", kSjisTest, ZVTEXT_CP_SJIS}},
         {{"Comment", "first"}},
         {"Note"}},
        {"PNG ", 8,
         {{"Author", kSjisAuthor, ZVTEXT_CP_SJIS}, {"Title", "plain", ZVTEXT_CP_ASCII},
          {"Comment", kUtf8Test, ZVTEXT_CP_UTF8}},
         {{"Author", "(\xE4\xBD\x9C\xE8\x80\x85\xE4\xB8\x8D\xE6\x98\x8E)"}, {"Title", "plain"}, {"Comment", kUtf8Test}},
         {"Software", "Note"}},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.fourcc);
        std::vector<Text> got = readTexts(writeWithTexts(zvtest::fourcc(c.fourcc), c.bits, c.given),
                                          zvtest::fourcc(c.fourcc));
        for (const auto& [key, bytes] : c.expected) {
            const Text* t = find(got, key);
            // This has to be an ASSERT, as t is dereferenced on the next line.
            ASSERT_NE(t, nullptr) << key << " missing in " << describe(got);
            EXPECT_EQ(zvhost::hexOf(t->value), zvhost::hexOf(bytes)) << key;
        }
        for (const std::string& key : c.absent) EXPECT_EQ(find(got, key), nullptr) << key << " in " << describe(got);
    }
}

TEST_F(Texts, JpegKeepsOneCommentPerMarkerInOrder)
{
    std::vector<Text> got = readTexts(
        writeWithTexts(zvtest::fourcc("JPEG"), 8, {{"Comment", "one", 0}, {"Comment", kSjisTest, ZVTEXT_CP_SJIS}}),
        zvtest::fourcc("JPEG"));
    // Exactly two entries also rules out a damage note or the two comments being joined into one.
    ASSERT_EQ(got.size(), 2u) << describe(got);
    EXPECT_EQ(got[0].value, "one");
    EXPECT_EQ(got[1].value, kSjisTest);
}

TEST_F(Texts, PngStoresNonAsciiAsUtf8ITxtAndAsciiAsTExt)
{
    Bytes png = writeWithTexts(zvtest::fourcc("PNG "), 24,
                               {{"Author", kSjisTest, ZVTEXT_CP_SJIS}, {"Title", "plain", ZVTEXT_CP_ASCII}});
    std::string bytes(png.begin(), png.end());
    // An uncompressed iTXt chunk holds the keyword, its NUL, a compression flag and method of 0,
    // then an empty language tag and an empty translated keyword, each ended by a NUL. That makes
    // 4 + 6 + 5 = 15 bytes before the value. The length is passed explicitly because a string
    // built from the literal alone would stop at the first NUL.
    EXPECT_NE(bytes.find(std::string("iTXtAuthor\0\0\0\0\0", 15) + kUtf8Test), std::string::npos);
    EXPECT_NE(bytes.find(std::string("tEXtTitle\0plain", 15)), std::string::npos);
    std::vector<Text> got = readTexts(png, zvtest::fourcc("PNG "));
    ASSERT_NE(find(got, "Author"), nullptr);
    EXPECT_EQ(find(got, "Author")->codePage, ZVTEXT_CP_UTF8);
    // Title was given as ASCII but comes back marked Latin-1, the character set PNG defines for
    // tEXt.
    EXPECT_EQ(find(got, "Title")->codePage, ZVTEXT_CP_LATIN1);
}

// Texts read from one format handed to the next writer, as zvconv does.
Bytes convert(const Bytes& file, FOURCC from, FOURCC to, USHORT bits)
{
    std::vector<Text> texts = readTexts(file, from);
    // A Note is the reader's remark about the file and not a text stored in it, so it must not be
    // written into the next file as if it were one.
    std::erase_if(texts, [](const Text& t) { return t.key == "Note"; });
    // The texts alone travel. The picture is a fresh 4 x 2 one at the depth asked for, which lets
    // a 4-bit MAG go to an 8-bit PNG and back without converting pixels.
    return writeWithTexts(to, bits, texts);
}

TEST_F(Texts, MagThroughPngBackToMagKeepsAuthorAndCommentByteForByte)
{
    const FOURCC mag = zvtest::fourcc("MAG "), png = zvtest::fourcc("PNG ");
    Bytes original = writeWithTexts(mag, 4, {{"Author", kSjisAuthor, ZVTEXT_CP_SJIS}, {"Comment", kSjisTest, 0}});
    // The Shift-JIS texts become UTF-8 inside the PNG, and the MAG writer has to turn them back.
    // Equal bytes at the end show that the two conversions undo each other.
    Bytes again = convert(convert(original, mag, png, 8), png, mag, 4);
    std::vector<Text> before = readTexts(original, mag), after = readTexts(again, mag);
    ASSERT_NE(find(after, "Author"), nullptr) << describe(after);
    EXPECT_EQ(find(after, "Author")->value, kSjisAuthor);
    EXPECT_EQ(find(after, "Comment")->value, kSjisTest);
    // The identification block, where MAG keeps both, is the same bytes.
    EXPECT_EQ(Bytes(original.begin(), original.begin() + 40), Bytes(again.begin(), again.begin() + 40));
}

TEST_F(Texts, Pic2ToPngGivesUtf8ITxt)
{
    Bytes pic2 = writeWithTexts(zvtest::fourcc("PIC2"), 24, {{"Title", kSjisTest, ZVTEXT_CP_SJIS}});
    Bytes png = convert(pic2, zvtest::fourcc("PIC2"), zvtest::fourcc("PNG "), 24);
    std::string bytes(png.begin(), png.end());
    EXPECT_NE(bytes.find(std::string("iTXtTitle\0\0\0\0\0", 14) + kUtf8Test), std::string::npos);
    // No Author was given in this test, so the chunk's head is compared and its value is left
    // open. The length is again 4 + 6 + 5 = 15, against 14 for the shorter keyword Title.
    EXPECT_NE(bytes.find(std::string("iTXtAuthor\0\0\0\0\0", 15)), std::string::npos); // the settings' default
    EXPECT_EQ(bytes.find("Software"), std::string::npos);
}

// Builds a complete square PIC picture of side x side pixels with 16 palette colours, in memory.
// The comment is stored as passed, and the other header fields keep PicHead's defaults.
Bytes picFixture(const std::string& comment, unsigned side)
{
    zvtest::PicHead head;
    head.comment = comment;
    head.width = side;
    head.height = side;
    zvtest::PicWriter w(head);
    // Adding 0x0842 raises the fields that start at bits 1, 6 and 11 by one each. The last entry
    // is 15 * 0x0842 = 0x7BDE, so no field carries into the next and the 16 values are distinct.
    for (unsigned i = 0; i < 16; ++i) w.color(i * 0x0842u, 16);
    std::vector<uint32_t> fields(side * side);
    // Neighbouring pixels differ: a step to the right adds 7, so a row starts 0, 7, 14, 5. A step
    // down adds 9 modulo 16 for side 8 and 1 for side 32. The raster thus has no flat areas that
    // would shrink to almost nothing.
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<uint32_t>((i * 7 + i / side) % 16);
    zvtest::picEncodeRaster(w, side, side, fields, 4, false, false);
    w.length(side * side); // passes the end: the picture is complete
    return w.bytes();
}

TEST_F(Texts, ReadOnlyFormatsGiveWhatTheFileHolds)
{
    std::vector<Text> pic = readTexts(picFixture("/MM/XSS/MY" + kSjisTest, 8), zvtest::fourcc("PICJ"));
    ASSERT_NE(find(pic, "Comment"), nullptr) << describe(pic);
    EXPECT_EQ(find(pic, "Comment")->value, "/MM/XSS/MY" + kSjisTest);
    EXPECT_EQ(find(pic, "Machine")->value, "machine type 0, mode 0");
    EXPECT_EQ(find(pic, "Aspect")->value, "1:2");
    EXPECT_EQ(find(pic, "Note"), nullptr);

    std::ifstream f(ZV_SAMPLES_DIR "/testcard.mki", std::ios::binary);
    Bytes maki((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A sample that could not be opened reads as an empty vector. Checking for that first keeps a
    // missing file from being mistaken for a reader fault.
    ASSERT_FALSE(maki.empty());
    EXPECT_TRUE(readTexts(maki, zvtest::fourcc("MAKI")).empty());
}

TEST_F(Texts, DataEndingEarlyGivesANoteAndTheFileStillOpens)
{
    Bytes pic = picFixture("", 32);
    pic.resize(pic.size() * 2 / 3);
    Bytes mag = writeWithTexts(zvtest::fourcc("MAG "), 8, {});
    mag.resize(mag.size() - 1); // into the last literal unit
    Bytes jpeg = writeWithTexts(zvtest::fourcc("JPEG"), 24, {});
    jpeg.resize(jpeg.size() - 6); // the end of the scan and the end marker
    const std::vector<std::pair<const char*, Bytes>> damaged = {{"PICJ", pic}, {"MAG ", mag}, {"JPEG", jpeg}};
    for (const auto& [fcc, file] : damaged) {
        SCOPED_TRACE(fcc);
        std::vector<Text> got = readTexts(file, zvtest::fourcc(fcc));
        // find() gives the first note, and its wording is left open here, since the formats phrase
        // it differently. That got holds a note at all also shows the damaged file opened.
        const Text* note = find(got, "Note");
        ASSERT_NE(note, nullptr) << describe(got);
        EXPECT_EQ(note->codePage, ZVTEXT_CP_ASCII);
    }
    // The words come from libjpeg's own warning about a premature end of the file. The vector is a
    // temporary, but it lives until the end of this statement, so the pointer from find() is still
    // valid here.
    EXPECT_NE(find(readTexts(jpeg, zvtest::fourcc("JPEG")), "Note")->value.find("Premature end"), std::string::npos);
    // Whole files give none.
    EXPECT_EQ(find(readTexts(picFixture("", 32), zvtest::fourcc("PICJ")), "Note"), nullptr);
    EXPECT_EQ(find(readTexts(writeWithTexts(zvtest::fourcc("MAG "), 8, {}), zvtest::fourcc("MAG ")), "Note"), nullptr);
}

// A COM marker near the end that claims 64 kB past it: libjpeg asks for more
// data two bytes at a time. The end of the data is noted once, a repeated
// libjpeg warning once, and the list stays short, its last note counting
// what was left out.
TEST_F(Texts, AJpegThatRunsPastItsEndGivesAFewNotes)
{
    std::ifstream in(ZV_FUZZ_CORPUS_DIR "/jpeg-com-past-end", std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size pins the exact input the limits below were set for, and catches a missing corpus
    // file, which would read as empty.
    ASSERT_EQ(file.size(), 393u);
    std::vector<Text> got = readTexts(file, zvtest::fourcc("JPEG"));
    std::vector<std::string> notes;
    for (const Text& t : got)
        if (t.key == "Note") notes.push_back(t.value);
    // Must hold before notes.back() is used further down, which is undefined on an empty vector.
    ASSERT_FALSE(notes.empty()) << describe(got);
    EXPECT_LE(notes.size(), 6u) << describe(got);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& n) { return n.find("Premature end") != std::string::npos; }),
              1);
    EXPECT_NE(notes.back().find("more notes were left out"), std::string::npos) << notes.back();
}

TEST_F(Texts, GetTextsNeverWritesPastAShortBuffer)
{
    Bytes file = writeWithTexts(zvtest::fourcc("PIC2"), 24, {{"Comment", "some comment", 0}});
    MMIOINFO* info = nullptr;
    HMMIO h = zvtest::openMemRead(file, zvtest::fourcc("PIC2"));
    ASSERT_NE(h, nullptr);
    info = mmioGetInfo(h);
    // With no buffer and length 0 the message returns the size the whole list needs. Callers ask
    // this way first and then send the message again with a buffer.
    MMRESULT needed = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, 0, 0);
    ASSERT_GT(needed, ZVTEXT_END_LENGTH);
    EXPECT_EQ(needed % 4, 0);
    // Eight bytes more than needed, filled with 0xAA, act as a guard zone: a write past the list
    // would change them.
    Bytes buffer(static_cast<size_t>(needed) + 8, 0xAA);
    // One byte too few is refused outright: the result is 0, the error code is set, and the buffer
    // is still all 0xAA, so not even a partial list is written.
    EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_GETTEXTS, reinterpret_cast<MMPARAM>(buffer.data()), needed - 1), 0);
    EXPECT_EQ(info->ulErrorRet, static_cast<ULONG>(MMIOERR_INVALID_BUFFER_LENGTH));
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAA));
    // A larger buffer is accepted, and the result is the length of the list, not the length
    // offered.
    EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_GETTEXTS, reinterpret_cast<MMPARAM>(buffer.data()), needed + 8), needed);
    EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0xAA));
    // The list ends in a record of ZVTEXT_END_LENGTH zero bytes, which is included in the size
    // asked for above.
    EXPECT_EQ(Bytes(buffer.begin() + needed - ZVTEXT_END_LENGTH, buffer.begin() + needed), Bytes(ZVTEXT_END_LENGTH, 0));
    // A read instance takes no texts; the read-only libraries answer as for any message they lack.
    Bytes list = zvtools::buildTextList({{"Author", "x", 0}});
    EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETTEXTS, reinterpret_cast<MMPARAM>(list.data()), list.size()), MMIO_ERROR);
    mmioClose(h, 0);
    HMMIO pic = zvtest::openMemRead(picFixture("", 8), zvtest::fourcc("PICJ"));
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(mmioSendMessage(pic, MMIOM_ZV_SETTEXTS, reinterpret_cast<MMPARAM>(list.data()), list.size()),
              MMIOERR_UNSUPPORTED_MESSAGE);
    mmioClose(pic, 0);
}

TEST_F(Texts, SetTextsRefusesMalformedLists)
{
    Bytes good = zvtools::buildTextList({{"Author", "abc", 0}});
    // Damages one byte in a copy of the good list. The offsets below follow its layout: the
    // value's length is at 4, the key starts at 12, and since Author has 6 letters its closing NUL
    // is at 12 + 6 = 18.
    auto withByte = [&](size_t at, BYTE v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"no end record", Bytes(good.begin(), good.end() - ZVTEXT_END_LENGTH)},
        {"value longer than the list", withByte(4, 0xF0)},
        {"key with a control byte", withByte(12, 0x01)},
        {"key not NUL-terminated", withByte(18, 'x')},
        {"too short", Bytes(4, 0)},
    };
    for (const auto& [what, list] : bad) {
        SCOPED_TRACE(what);
        MMMEMFILE mem{};
        MMIOINFO info{};
        info.fccIOProc = zvtest::fourcc("PNG ");
        info.cchBuffer = MMIO_MEMFILE;
        info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
        HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETTEXTS, reinterpret_cast<MMPARAM>(list.data()), list.size()),
                  MMIO_ERROR);
        EXPECT_EQ(mmioGetInfo(h)->ulErrorRet, static_cast<ULONG>(MMIOERR_INVALID_STRUCTURE));
        // The same instance takes the good list right after the refusal, so a malformed list must
        // not leave the writer in a failed state.
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETTEXTS, reinterpret_cast<MMPARAM>(good.data()), good.size()), 0);
        mmioClose(h, 0);
        std::free(mem.data);
    }
}

// Builds the SETOPTIONS form: a NUL after each entry and one more after the last. The single entry
// Author=x becomes 8 + 1 + 1 = 10 bytes, and no entries give just the closing NUL.
std::string optionList(const std::vector<std::string>& entries)
{
    std::string list;
    for (const std::string& e : entries) list += e + '\0';
    return list + '\0';
}

Bytes writeWithOptions(FOURCC fcc, const std::vector<std::string>& options)
{
    MMIMAGEHEADER header = zvtest::makeHeader(4, 2, 4);
    // The fill byte 0x41 is two 4-bit pixels, index 4 and then index 1, so the columns alternate
    // between this colour and entry 1.
    header.bmiColors[4] = {200, 100, 50, 0};
    return zvtest::writePicture(fcc, header, Bytes(header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0x41), nullptr,
                                nullptr, optionList(options));
}

// Returns a copy of the value, or a placeholder when the key is missing, so that a comparison
// fails with a readable message instead of following a null pointer.
std::string textOf(const Bytes& file, FOURCC fcc, const std::string& key)
{
    std::vector<Text> texts = readTexts(file, fcc);
    const Text* t = find(texts, key);
    return t ? t->value : "<none>";
}

// An option wins over the settings file's value for its file alone: the
// settings file stays as it was, the next write without options takes the
// settings again, and options apply when there is no settings file at all.
TEST_F(Texts, OptionsStandInForTheSettingsForOneFile)
{
    const std::string folder = dir() + "/options"; // inside the suite's own folder, removed with it
    std::filesystem::create_directories(folder);
    const std::string ini = "[MAG]\nAuthor=Stored\n[PIC2]\nSequenceNumber=5\nCompressionFormat=2\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a writer looks for it.
    std::ofstream(folder + "/zarvel.ini", std::ios::binary) << ini;
    const FOURCC mag = zvtest::fourcc("MAG "), pic2 = zvtest::fourcc("PIC2"), jpeg = zvtest::fourcc("JPEG");
    for (bool withSettings : {true, false}) {
        SCOPED_TRACE(withSettings ? "with a settings file" : "without MMBASE");
        if (withSettings)
            setenv("MMBASE", folder.c_str(), 1);
        else
            unsetenv("MMBASE");
        EXPECT_EQ(textOf(writeWithOptions(mag, {"Author=Given"}), mag, "Author"), "Given");
        Bytes p2 = writeWithOptions(pic2, {"SequenceNumber=7", "CompressionFormat=1"});
        EXPECT_EQ(textOf(p2, pic2, "SequenceNumber"), "7");
        // The stored CompressionFormat is 2 and the option says 1, the value whose blocks carry
        // the tag P2SF, so finding that tag shows the option was used.
        EXPECT_NE(std::string(p2.begin(), p2.end()).find("P2SF"), std::string::npos);
        // The settings file has no JPEG section, so the file without options is written at the
        // default quality in both rounds; quality 5 must come out smaller.
        EXPECT_LT(writeWithOptions(jpeg, {"CompressionQuality=5"}).size(), writeWithOptions(jpeg, {}).size());
    }
    // The last round of the loop removed MMBASE, so it is set again before the stored values are
    // checked.
    setenv("MMBASE", folder.c_str(), 1);
    EXPECT_EQ(textOf(writeWithOptions(mag, {}), mag, "Author"), "Stored");
    // Options replace settings key by key: with Title alone given, SequenceNumber still comes from
    // the settings file.
    EXPECT_EQ(textOf(writeWithOptions(pic2, {"Title=t"}), pic2, "SequenceNumber"), "5");
    std::ifstream in(folder + "/zarvel.ini", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ini);
    // Puts the suite's own folder back for the tests that run after this one.
    setenv("MMBASE", dir().c_str(), 1);
}

// A malformed list, one after SETHEADER, or one for a read instance is
// refused; the read-only libraries do not answer the message.
TEST_F(Texts, SetOptionsRefusesMalformedLists)
{
    // The first entry's explicit length of 9 keeps the NUL after Author=x but not the second one
    // that would end the list. In the others the fault lies in the entries themselves or in what
    // follows the end.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"no end entry", std::string("Author=x\0", 9)},
        {"bytes after the end", optionList({"Author=x"}) + "y"},
        {"no '='", optionList({"Author"})},
        {"empty key", optionList({"=x"})},
        {"key with a control byte", optionList({"Au\x01thor=x"})},
        {"a key twice", optionList({"Author=x", "Author=y"})},
        {"value of 1024 bytes", optionList({"Author=" + std::string(1024, 'v')})},
        {"empty", std::string()},
    };
    for (const auto& [what, list] : bad) {
        SCOPED_TRACE(what);
        MMMEMFILE mem{};
        MMIOINFO info{};
        info.fccIOProc = zvtest::fourcc("MAG ");
        info.cchBuffer = MMIO_MEMFILE;
        info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
        HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(list.data()), list.size()),
                  MMIO_ERROR);
        EXPECT_EQ(mmioGetInfo(h)->ulErrorRet, static_cast<ULONG>(MMIOERR_INVALID_STRUCTURE));
        // The longest value accepted is 1023 bytes, one less than the refused case above, and an
        // empty value is allowed where an empty key is not.
        std::string good = optionList({"Author=" + std::string(1023, 'v'), "Comment="});
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(good.data()), good.size()), 0);
        MMIMAGEHEADER header = zvtest::makeHeader(4, 2, 4);
        ASSERT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header),
                  MMIMAGEHEADER_LENGTH);
        // This is the list accepted a moment ago, so the refusal can only come from its arriving
        // after the header.
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(good.data()), good.size()),
                  MMIO_ERROR) << "after SETHEADER";
        mmioClose(h, 0);
        std::free(mem.data);
    }
    std::string list = optionList({"Author=x"});
    Bytes file = writeWithTexts(zvtest::fourcc("MAG "), 4, {});
    HMMIO h = zvtest::openMemRead(file, zvtest::fourcc("MAG "));
    ASSERT_NE(h, nullptr);
    // The list is well formed, so the error is due to the instance being open for reading. The PIC
    // library below gives a different answer, as it does not know the message at all.
    EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(list.data()), list.size()), MMIO_ERROR);
    mmioClose(h, 0);
    HMMIO pic = zvtest::openMemRead(picFixture("", 8), zvtest::fourcc("PICJ"));
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(mmioSendMessage(pic, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(list.data()), list.size()),
              MMIOERR_UNSUPPORTED_MESSAGE);
    mmioClose(pic, 0);
}

} // namespace
