// Pictures inside archives and disk images, opened by compound names through
// the container storage systems: every kind of container decodes its
// pictures exactly as the files outside, names are UTF-8 and stay inside,
// and hostile containers fail cleanly or give what they hold with notes.
#include "container_fixtures.h"
#include "test_platform_support.h"

#include <zarvel/containers.h>
#include <zarvel/members.h>
#include <zarvel/picture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>

#include <sys/wait.h>

using zvtest::Bytes;

namespace {

const std::string kSamples = ZV_SAMPLES_DIR;

// The sample pictures under the names the fixtures give them.
struct Fixture {
    // Containers holds its Fixture by value and gtest builds a new object per test, so tests do
    // not see each other's files.
    zvtest::TempDir dir;
    Fixture()
    {
        // copy_file throws when the sample is missing or the target exists, so a broken set-up
        // fails before a test body runs.
        std::filesystem::copy_file(kSamples + "/testcard-mag.mag", dir.file("GIRL.MAG"));
        std::filesystem::copy_file(kSamples + "/testcard.mki", dir.file("A.MKI"));
        std::filesystem::copy_file(kSamples + "/testcard-pic2.p2", dir.file("B.P2"));
        // 14 bytes with the newline, the size the ls --all test expects.
        zvtest::writeFile(dir.file("README.TXT"), "not a picture\n");
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    bool run(const std::string& command) const { return zvtest::runIn(dir.path(), command); }
    // Entries read SOURCE=INNER, the source being a file in this folder. The image comes back as
    // bytes and its file is removed, so callers can damage or wrap their own copy and call again.
    Bytes floppy(const std::vector<std::string>& files) const
    {
        EXPECT_TRUE(zvtest::makeFloppy(dir.path(), "floppy.raw", files));
        Bytes b = zvtest::loadBytes(file("floppy.raw"));
        std::filesystem::remove(file("floppy.raw"));
        return b;
    }
    // Returns the full path, so the call can stand where a container name is wanted.
    std::string save(const std::string& name, const Bytes& bytes) const
    {
        zvtest::saveBytes(file(name), bytes);
        return file(name);
    }
};

// Compares what the reader delivers, not the file bytes. The ASSERT macros leave this helper but
// not the calling test, which goes on with its next check.
void expectSamePicture(const std::string& inside, const std::string& outside)
{
    SCOPED_TRACE(inside);
    zarvel::Picture a, b;
    ASSERT_NO_THROW(a = zarvel::readFile(inside));
    b = zarvel::readFile(outside);
    EXPECT_EQ(a.info.format, b.info.format);
    EXPECT_EQ(a.info.width, b.info.width);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.info.palette, b.info.palette);
    // Fatal, because the loop below indexes both lists by a's size.
    ASSERT_EQ(a.info.texts.size(), b.info.texts.size());
    for (size_t i = 0; i < a.info.texts.size(); ++i) EXPECT_EQ(a.info.texts[i].value, b.info.texts[i].value);
}

// Keeps the order of the listing, which the name test compares exactly.
std::vector<std::string> namesIn(const std::string& path)
{
    std::vector<std::string> names;
    for (const zarvel::Member& m : zarvel::listMembers(path).members) names.push_back(m.name);
    return names;
}

std::string joinedNotes(const zarvel::Listing& l)
{
    std::string all;
    for (const std::string& n : l.notes) all += n + "\n";
    return all;
}

// The Fixture member is built before SetUp runs, so the samples are copied even when the tests are
// then skipped for a missing tool.
class Containers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zvtest::haveContainerTools()) GTEST_SKIP() << "mtools, lha, zip, 7z or bsdtar missing";
    }
    Fixture f;
};

// Each kind of container holding GIRL.MAG somewhere: the picture inside
// decodes as the file outside.
TEST_F(Containers, EveryKindDecodesItsPicturesAsTheFilesOutside)
{
    const std::vector<std::string> files = {"GIRL.MAG=PICS/GIRL.MAG", "A.MKI=A.MKI", "README.TXT=README.TXT"};
    Bytes floppy = f.floppy(files);
    // A second copy, so clearing its BPB leaves floppy as it was for the cases that wrap it
    // unchanged.
    Bytes bare = floppy;
    zvtest::clearBpb(bare);
    ASSERT_TRUE(zvtest::makePartition(f.dir.path(), "part.img", files));
    zvtest::HardDisk hd = zvtest::pc98HardDisk(zvtest::loadBytes(f.file("part.img")));
    ASSERT_TRUE(zvtest::makePartition(f.dir.path(), "part1k.img", files, true));
    zvtest::HardDisk hd1k = zvtest::pc98HardDisk(zvtest::loadBytes(f.file("part1k.img")));
    // lha is given bare names here, so this archive's case looks for GIRL.MAG without the PICS
    // folder.
    ASSERT_TRUE(f.run("lha a cg.lzh GIRL.MAG A.MKI README.TXT"));
    // Creates the PICS folder that the 7z and bsdtar commands below also read, so it has to run
    // before them.
    ASSERT_TRUE(f.run("mkdir -p PICS && cp GIRL.MAG PICS/ && zip -q cg.zip PICS/GIRL.MAG A.MKI"));
    ASSERT_TRUE(f.run("7z a -bd cg.7z PICS/GIRL.MAG A.MKI"));
    ASSERT_TRUE(f.run("bsdtar -czf cg.tar.gz PICS/GIRL.MAG A.MKI"));
    ASSERT_TRUE(f.run("bsdtar -cf cg.iso --format iso9660 PICS/GIRL.MAG A.MKI"));

    // Keyed by container path, so two cases saved under one name would collapse into one. The
    // archives named with f.file must already have been made by the commands above.
    const std::map<std::string, std::string> cases = {
        {f.save("disk.hdm", floppy), "PICS/GIRL.MAG"},
        {f.save("bare.hdm", bare), "PICS/GIRL.MAG"},
        {f.save("disk.d88", zvtest::wrapD88(floppy)), "PICS/GIRL.MAG"},
        {f.save("disk.fdi", zvtest::wrapFdi(bare)), "PICS/GIRL.MAG"},
        {f.save("disk.dim", zvtest::wrapDim(floppy)), "PICS/GIRL.MAG"},
        {f.save("disk.hdi", zvtest::wrapHdi(hd)), "PICS/GIRL.MAG"},
        {f.save("disk.nhd", zvtest::wrapNhd(hd)), "PICS/GIRL.MAG"},
        {f.save("disk1k.hdi", zvtest::wrapHdi(hd1k)), "PICS/GIRL.MAG"},
        {f.file("cg.lzh"), "GIRL.MAG"},
        {f.file("cg.zip"), "PICS/GIRL.MAG"},
        {f.file("cg.7z"), "PICS/GIRL.MAG"},
        {f.file("cg.tar.gz"), "PICS/GIRL.MAG"},
        {f.file("cg.iso"), "PICS/GIRL.MAG"},
    };
    for (const auto& [container, inside] : cases) {
        SCOPED_TRACE(container);
        EXPECT_TRUE(zarvel::isContainer(container));
        std::vector<std::string> names = namesIn(container);
        EXPECT_NE(std::find(names.begin(), names.end(), inside), names.end());
        expectSamePicture(container + "+" + inside, f.file("GIRL.MAG"));
        expectSamePicture(container + "+A.MKI", f.file("A.MKI"));
        // 0 means no format was recognised. That covers the text file in the disks and cg.lzh as
        // well as the containers that were packed without a README.TXT.
        EXPECT_EQ(zarvel::identifyFile(container + "+README.TXT"), 0u);
    }
    EXPECT_FALSE(zarvel::isContainer(f.file("GIRL.MAG")));
}

// An archive inside an archive inside a disk image; names matched ignoring
// ASCII case; a '+' in a real file name still names the file, and in a
// member's name the member.
TEST_F(Containers, CompoundNamesNestAndTheLongestExistingFileWins)
{
    // The steps depend on each other: the zip takes in the finished cg.lzh and the copy with a
    // plus in its name. The single quotes keep that name one word for the shell.
    ASSERT_TRUE(f.run("lha a cg.lzh GIRL.MAG && cp A.MKI 'X+Y.MKI' && zip -q cg.zip cg.lzh 'X+Y.MKI' README.TXT"));
    std::string outer = f.save("outer.d88", zvtest::wrapD88(f.floppy({"cg.zip=ARC/CG.ZIP"})));
    expectSamePicture(outer + "+ARC/CG.ZIP+cg.lzh+GIRL.MAG", f.file("GIRL.MAG"));
    // Case is changed in both directions: lower case for the stored ARC/CG.ZIP and GIRL.MAG, upper
    // case for the stored cg.lzh.
    expectSamePicture(outer + "+arc/cg.zip+CG.LZH+girl.mag", f.file("GIRL.MAG"));
    // Cutting at each plus would look for a member X; the name resolves because X+Y.MKI is matched
    // as one member.
    expectSamePicture(outer + "+ARC/CG.ZIP+X+Y.MKI", f.file("A.MKI"));
    expectSamePicture(f.file("X+Y.MKI"), f.file("A.MKI"));
    // A container inside another one is a member as well, not just the pictures.
    EXPECT_TRUE(zarvel::isMember(outer + "+ARC/CG.ZIP"));
    EXPECT_FALSE(zarvel::isMember(f.file("X+Y.MKI")));
    EXPECT_FALSE(zarvel::isMember(outer + "+NONE.MAG"));

    std::vector<std::string> found;
    // The comma expression stores the path and then yields true as the callback's answer, with
    // which the walk carries on to the next picture.
    zarvel::walkContainer(outer, [&](const std::string& p) { return found.push_back(p), true; });
    // Neither README.TXT nor the containers passed through are reported, just pictures, each under
    // the compound name that opens it.
    EXPECT_EQ(found, (std::vector<std::string>{outer + "+ARC/CG.ZIP+cg.lzh+GIRL.MAG", outer + "+ARC/CG.ZIP+X+Y.MKI"}));
}

// Members are files to MMIO: read-only, seekable, their storage system
// told by mmioIdentifyStorageSystem; a name that names no member fails as
// a missing file does.
TEST_F(Containers, MembersAreReadOnlyFilesToMmio)
{
    std::string disk = f.save("disk.hdm", f.floppy({"A.MKI=A.MKI"}));
    ASSERT_TRUE(f.run("zip -q cg.zip A.MKI"));
    FOURCC fcc = 0;
    // The caller names no storage system here; fcc is filled in from the name, FOURCC_DSK for a
    // disk image and FOURCC_ARC for an archive.
    EXPECT_EQ(mmioIdentifyStorageSystem((disk + "+A.MKI").c_str(), nullptr, &fcc), 0u);
    EXPECT_EQ(fcc, FOURCC_DSK);
    EXPECT_EQ(mmioIdentifyStorageSystem((f.file("cg.zip") + "+A.MKI").c_str(), nullptr, &fcc), 0u);
    EXPECT_EQ(fcc, FOURCC_ARC);

    MMIOINFO info{};
    info.fccIOProc = FOURCC_DSK;
    HMMIO h = mmioOpen((disk + "+A.MKI").c_str(), &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    // Ten bytes longer than the file, so the read below asks past the end and has to answer with
    // the real size. The buffer is cut back before the comparison.
    Bytes outside = zvtest::loadBytes(f.file("A.MKI")), inside(outside.size() + 10);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), static_cast<LONG>(outside.size()));
    // Back to the start, since the seek that measured the size left the position at the end.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(mmioRead(h, inside.data(), static_cast<LONG>(inside.size())), static_cast<LONG>(outside.size()));
    inside.resize(outside.size());
    EXPECT_EQ(inside, outside);
    // The handle is still open for reading here; the write is refused with an error, not a count
    // of 0.
    EXPECT_EQ(mmioWrite(h, "x", 1), MMIO_ERROR);
    mmioClose(h, 0);

    // A fresh MMIOINFO for each open, as the error code is returned in it and an old one could
    // pass for the new result.
    MMIOINFO write{};
    write.fccIOProc = FOURCC_DSK;
    EXPECT_EQ(mmioOpen((disk + "+A.MKI").c_str(), &write, MMIO_WRITE), nullptr);
    EXPECT_EQ(write.ulErrorRet, static_cast<ULONG>(MMIOERR_ACCESS_DENIED));
    // No fccIOProc is given this time, so the missing member is reported through the ordinary
    // choice of storage system.
    MMIOINFO missing{};
    EXPECT_EQ(mmioOpen((disk + "+B.MKI").c_str(), &missing, MMIO_READ), nullptr);
    EXPECT_EQ(missing.ulErrorRet, static_cast<ULONG>(MMIOERR_FILE_NOT_FOUND));
}

// Shift-JIS names as UTF-8 (a first byte 0xE5 stored as 0x05 too); bytes
// with no UTF-8 form kept as %XX; Human68k's names of 18+3 bytes.
TEST_F(Containers, NamesAreUtf8AndHuman68kNamesAreLong)
{
    Bytes floppy = f.floppy({"GIRL.MAG=GIRL.MAG", "A.MKI=A.MKI", "B.P2=B.P2"});
    // A directory entry's name is 11 bytes, 8 for the name and 3 for the extension, padded with
    // spaces and without a dot. Here 4 bytes of Shift-JIS and 4 spaces come before MAG.
    std::memcpy(zvtest::findRootEntry(floppy, "GIRL    MAG"), "\x89\xe6\x91\x9c    MAG", 11); // 画像
    // FAT marks a deleted entry with a first byte of 0xE5, so a name that really starts with it is
    // stored with 0x05 and has to be turned back.
    std::memcpy(zvtest::findRootEntry(floppy, "A       MKI"), "\x05\x8f      MKI", 11);       // 蜿, whose first byte is E5
    // 0xFF starts no Shift-JIS character, so it is listed as %FF while the letters around it stay.
    std::memcpy(zvtest::findRootEntry(floppy, "B       P2 "), "X\xffY     P2 ", 11);       // no such character
    std::string disk = f.save("sjis.hdm", floppy);
    std::vector<std::string> names = namesIn(disk);
    EXPECT_EQ(names, (std::vector<std::string>{"画像.MAG", "蜿.MKI", "X%FFY.P2"}));
    expectSamePicture(disk + "+画像.MAG", f.file("GIRL.MAG"));
    // The escaped form also works as input: the name as listed opens the member.
    expectSamePicture(disk + "+X%FFY.P2", f.file("B.P2"));

    Bytes x68 = f.floppy({"GIRL.MAG=LONGNAME.MAG"});
    // Changes x68 in place. The listing then joins the 8 stored characters LONGNAME with PICTURE1,
    // giving 16 before the extension.
    zvtest::makeHuman68k(x68, "PICTURE1");
    std::string xdf = f.save("human.xdf", x68);
    EXPECT_EQ(namesIn(xdf), std::vector<std::string>{"LONGNAMEPICTURE1.MAG"});
    expectSamePicture(xdf + "+LONGNAMEPICTURE1.MAG", f.file("GIRL.MAG"));
    // The same bytes behind a DIM header, so the long names must not depend on the raw image form.
    expectSamePicture(f.save("human.dim", zvtest::wrapDim(x68)) + "+LONGNAMEPICTURE1.MAG", f.file("GIRL.MAG"));
}

// Hostile containers: each fails cleanly or gives what it holds, with a note.
TEST_F(Containers, HostileContainersFailCleanlyOrGiveWhatTheyHoldWithNotes)
{
    struct Case {
        std::string name;
        // A function, so the container is built when its turn comes. The floppy cases all save to
        // damaged.hdm, and building them up front would leave just the last damage on disk.
        std::function<std::string()> make; // the container
        std::string member;                // opened by its compound name
        int opens; // 1 opens, 0 fails, -1 either (a damaged picture)
        std::string note; // a note of the listing or of the open
    };
    // Starts from a newly made floppy on each call, so one case's damage does not carry into the
    // next.
    auto floppyWith = [&](const std::function<void(Bytes&)>& damage) {
        Bytes b = f.floppy({"A.MKI=A.MKI", "GIRL.MAG=GIRL.MAG"});
        damage(b);
        return f.save("damaged.hdm", b);
    };
    // FAT12 packs two 12-bit entries into three bytes, so value must fit 12 bits. The copies are
    // 2048 bytes apart, at 1024 and 3072, and both are changed so that they agree.
    auto fat = [](Bytes& b, uint32_t cluster, uint32_t value) { // both FAT copies, FAT12
        for (size_t copy = 0; copy < 2; ++copy) {
            size_t at = 1024 + copy * 2048 + cluster * 3 / 2;
            uint16_t v = static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
            // An odd cluster owns the upper 12 bits of the pair, an even one the lower 12. Cluster
            // 5 is at offset 7: its low nibble belongs to cluster 4 and is kept, and 0xF00 is
            // stored as 0xF000.
            v = (cluster & 1) ? static_cast<uint16_t>((v & 0x000F) | (value << 4)) : static_cast<uint16_t>((v & 0xF000) | value);
            b[at] = static_cast<uint8_t>(v);
            b[at + 1] = static_cast<uint8_t>(v >> 8);
        }
    };
    // Bytes 26 and 27 of a directory entry hold the file's first cluster, low byte first.
    auto startOf = [](Bytes& b, const char* name) {
        uint8_t* e = zvtest::findRootEntry(b, name);
        return static_cast<uint32_t>(e[26] | (e[27] << 8));
    };
    std::string tar = f.file("evil.tar");
    // The line breaks inside the double quotes reach Python as real ones, and the single space
    // before i= is the loop body's indentation. The three members carry the same bytes, A.MKI,
    // under names that point outside.
    ASSERT_TRUE(f.run("python3 -c \"import tarfile,io\nd=open('A.MKI','rb').read()\nt=tarfile.open('evil.tar','w')\n"
                      "for n in ['../up.mki','/abs.mki','C:/drive.mki']:\n i=tarfile.TarInfo(n); i.size=len(d); "
                      "t.addfile(i,io.BytesIO(d))\nt.close()\""));
    // 8,000,000 zero bytes pack into a tiny archive but unpack to twice the limit of 4,000,000
    // that is set before the loop.
    ASSERT_TRUE(f.run("head -c 8000000 /dev/zero > zeros.mag && zip -q bomb.zip zeros.mag"));
    // Each archive holds the one before it, so n4.zip puts four containers around deep.mki and
    // n5.zip five, one on each side of the bound.
    ASSERT_TRUE(f.run("cp A.MKI deep.mki && zip -q n1.zip deep.mki && zip -q n2.zip n1.zip && zip -q n3.zip n2.zip && "
                      "zip -q n4.zip n3.zip && zip -q n5.zip n4.zip"));
    ASSERT_TRUE(f.run("lha a cut.lzh GIRL.MAG A.MKI && head -c 4000 cut.lzh > cut2.lzh"));

    // The chain cases write through fat: a link from s + 3 back to s closes a loop, and 0xF00
    // (3840) lies below FAT12's end marks at 0xFF8, so it is followed as a cluster number. Filling
    // the size field at byte 28 with 0xFF declares 4,294,967,295 bytes.
    const std::vector<Case> cases = {
        {"a FAT chain looping back", [&] { return floppyWith([&](Bytes& b) { uint32_t s = startOf(b, "A       MKI"); fat(b, s + 3, s); }); },
         "A.MKI", -1, "loops at cluster"},
        {"a FAT chain leaving the disk", [&] { return floppyWith([&](Bytes& b) { fat(b, startOf(b, "A       MKI") + 1, 0xF00); }); },
         "A.MKI", -1, "leaves the disk"},
        {"two files sharing clusters", [&] { return floppyWith([&](Bytes& b) { uint8_t* e = zvtest::findRootEntry(b, "GIRL    MAG"); e[26] = static_cast<uint8_t>(startOf(b, "A       MKI")); e[27] = 0; }); },
         "GIRL.MAG", 0, "runs into another file at cluster"},
        {"a member declaring 4 GB", [&] { return floppyWith([&](Bytes& b) { std::memset(zvtest::findRootEntry(b, "A       MKI") + 28, 0xFF, 4); }); },
         "A.MKI", 0, "larger than the member limit"},
        {"names leaving the archive", [&] { return tar; }, "up.mki", 1, "is read as \"up.mki\""},
        {"an absolute name", [&] { return tar; }, "abs.mki", 1, "\"/abs.mki\" is read as \"abs.mki\""},
        {"a drive letter", [&] { return tar; }, "drive.mki", 1, "\"C:/drive.mki\" is read as \"drive.mki\""},
        {"a ZIP bomb", [&] { return f.file("bomb.zip"); }, "zeros.mag", 0, "larger than the member limit"},
        {"nesting beyond the bound", [&] { return f.file("n5.zip"); }, "n4.zip+n3.zip+n2.zip+n1.zip+deep.mki", 0, "nest deeper than 4"},
        {"an archive cut short", [&] { return f.file("cut2.lzh"); }, "A.MKI", -1, "damaged"},
    };
    // Has to be set before the loop lists or opens anything, and is removed after it so that the
    // last check runs under the default limit.
    setenv("ZARVEL_MAX_MEMBER_BYTES", "4000000", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string container = c.make();
        zarvel::Listing listing;
        // Listing must survive each damaged container; only opening the member is allowed to fail.
        ASSERT_NO_THROW(listing = zarvel::listMembers(container));
        std::string notes = joinedNotes(listing);
        std::string member = container + "+" + c.member;
        bool opened = false;
        // A zarvel::Error counts as a clean refusal. Another exception type is not caught here and
        // fails the test.
        try {
            zarvel::readFile(member);
            opened = true;
        } catch (const zarvel::Error&) {
        }
        // Taken right after the open and added to the listing's notes, because a problem may be
        // noticed in either step and the case accepts it from both.
        for (const std::string& n : zarvel::memberNotes()) notes += n + "\n";
        // With -1 either outcome passes, and the note below is what the case really checks.
        if (c.opens >= 0) {
            EXPECT_EQ(opened, c.opens == 1);
        }
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    unsetenv("ZARVEL_MAX_MEMBER_BYTES");
    // Four containers deep still opens.
    expectSamePicture(f.file("n4.zip") + "+n3.zip+n2.zip+n1.zip+deep.mki", f.file("A.MKI"));
}

} // namespace

namespace {

// A status of -1 stands for a program that could not be started or that ended by a signal.
struct ToolRun {
    int status = -1;
    std::string out;
};

// zvconv with args, in dir; standard error to err.txt there.
ToolRun zvconv(const std::string& dir, const std::string& args)
{
    ToolRun r;
    // The folder and the program are quoted but args is not, so the shell splits it into words.
    // Paths in args are relative to dir, and err.txt is overwritten by each run, so read it before
    // the next one.
    std::string line = "cd '" + dir + "' && '" ZVCONV_PATH "' " + args + " 2>err.txt";
    if (FILE* p = popen(line.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
        // pclose waits for the shell and returns a wait status, which has to be unpacked to get
        // the exit code. The loop above has read to the end by then, so the tool is not stopped by
        // a closed pipe.
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// zvconv ls and convert --into-archives, through the built tool: listings
// put pictures first, outputs mirror the inner paths under --out-dir and are
// the files the pictures outside give; without --into-archives a batch is
// what it was.
TEST_F(Containers, ZvconvListsAndConvertsThePicturesInside)
{
    ASSERT_TRUE(f.run("lha a cg.lzh A.MKI README.TXT"));
    // README.TXT is put on the disk ahead of the picture, so a listing in plain disk order would
    // not start with PICS/GIRL.MAG.
    f.save("disk.d88", zvtest::wrapD88(f.floppy({"README.TXT=README.TXT", "GIRL.MAG=PICS/GIRL.MAG", "cg.lzh=ARC/CG.LZH"})));
    // Moving the disk leaves the folder in with just two containers, so the conversions below find
    // no loose pictures there.
    ASSERT_TRUE(f.run("mkdir in && mv disk.d88 in/ && python3 -c \"import tarfile,io\nd=open('A.MKI','rb').read()\n"
                      "t=tarfile.open('in/evil.tar','w')\ni=tarfile.TarInfo('../../up.mki'); i.size=len(d); "
                      "t.addfile(i,io.BytesIO(d))\nt.close()\""));

    ToolRun ls = zvconv(f.dir.path(), "ls in/disk.d88");
    EXPECT_EQ(ls.status, 0) << zvtest::readFile(f.file("err.txt"));
    EXPECT_EQ(ls.out, "PICS/GIRL.MAG MAG 640x400 4-bit 8994 bytes\n");
    ToolRun all = zvconv(f.dir.path(), "ls --all in/disk.d88");
    // The full listing must open with the very text of the plain one, which shows that the other
    // members come after the pictures.
    EXPECT_EQ(all.out.substr(0, ls.out.size()), ls.out);
    EXPECT_NE(all.out.find("ARC/CG.LZH container"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("README.TXT - 14 bytes"), std::string::npos) << all.out;
    // A container inside the disk can be listed by its compound name, and the paths in the output
    // carry the whole chain.
    ToolRun json = zvconv(f.dir.path(), "ls --json in/disk.d88+ARC/CG.LZH");
    EXPECT_NE(json.out.find("\"path\": \"in/disk.d88+ARC/CG.LZH+A.MKI\", \"kind\": \"picture\""), std::string::npos) << json.out;
    // A plain picture is not a container, so ls refuses it with status 1.
    EXPECT_EQ(zvconv(f.dir.path(), "ls GIRL.MAG").status, 1);

    EXPECT_EQ(zvconv(f.dir.path(), "-q convert -r --to png --out-dir plain in").status, 0);
    // Passes when the folder was not created or was created empty: without --into-archives the two
    // containers give no output.
    EXPECT_FALSE(zvtest::exists(f.file("plain")) && !std::filesystem::is_empty(f.file("plain")));
    // Without --out-dir the same command ends with status 2; the next line adds the folder and
    // succeeds.
    EXPECT_EQ(zvconv(f.dir.path(), "convert -r --into-archives --to png in").status, 2);
    EXPECT_EQ(zvconv(f.dir.path(), "convert -r --into-archives --to png --out-dir out in").status, 0);
    EXPECT_NE(zvtest::readFile(f.file("err.txt")).find("is read as \"up.mki\""), std::string::npos);
    // Reference outputs from the pictures outside. The comparisons below are byte for byte, so
    // converting from inside a container must give identical files.
    ASSERT_EQ(zvconv(f.dir.path(), "GIRL.MAG girl.png").status, 0);
    ASSERT_EQ(zvconv(f.dir.path(), "A.MKI a.png").status, 0);
    EXPECT_EQ(zvtest::readFile(f.file("out/in/disk.d88/PICS/GIRL.png")), zvtest::readFile(f.file("girl.png")));
    EXPECT_EQ(zvtest::readFile(f.file("out/in/disk.d88/ARC/CG.LZH/A.png")), zvtest::readFile(f.file("a.png")));
    // The leading ../../ is dropped, so the output stays below the folder named after the archive.
    EXPECT_EQ(zvtest::readFile(f.file("out/in/evil.tar/up.png")), zvtest::readFile(f.file("a.png")));
    EXPECT_FALSE(zvtest::exists(f.file("up.png")));

    EXPECT_EQ(zvconv(f.dir.path(), "info in/disk.d88+PICS/GIRL.MAG").out,
              "in/disk.d88+PICS/GIRL.MAG MAG 640x400 4-bit 16 colours 8994 bytes\n");
    EXPECT_EQ(zvconv(f.dir.path(), "-q convert --to png in/disk.d88+PICS/GIRL.MAG").status, 0);
    // With no --out-dir the picture lands in the folder that holds the disk image, under the
    // member's last name and without PICS.
    EXPECT_EQ(zvtest::readFile(f.file("in/GIRL.png")), zvtest::readFile(f.file("girl.png")));

    // What the container's reader noticed on the way to a picture is a warning.
    Bytes loop = f.floppy({"A.MKI=A.MKI"});
    // Bytes 28 to 31 of the entry are the file size, low byte first, so 0x50 in byte 29 alone
    // makes 0x5000.
    uint8_t* entry = zvtest::findRootEntry(loop, "A       MKI");
    std::memset(entry + 28, 0, 4);
    entry[29] = 0x50; // 20480 bytes declared: three clusters more than the chain holds
    f.save("short.hdm", loop);
    // The exit status is left unchecked, since this case is about the warning in err.txt, which
    // names the compound path first.
    zvconv(f.dir.path(), "--salvage short.hdm+A.MKI short.png");
    EXPECT_NE(zvtest::readFile(f.file("err.txt")).find("short.hdm+A.MKI: warning: \"A.MKI\" ends after"), std::string::npos)
        << zvtest::readFile(f.file("err.txt"));
}

} // namespace
