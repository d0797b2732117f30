// Host layer: the profile (INI) services over a text file.
#include "test_platform_support.h"

#include <zarvel/os2.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using zvtest::TempDir;
using namespace std::string_literals;

// A directory iterator gives names in no set order, so they are sorted here. That lets callers
// compare the whole list with ==, where a stray lock or temporary file shows up as an extra entry.
std::vector<std::string> directoryEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The count returned by PrfQueryProfileString includes the terminating null, so even an empty
// value gives 1, and 0 means nothing was put in buf. The default "<default>" keeps a missing key
// apart from a key stored with an empty value. Values longer than 1023 bytes would be cut to fit.
std::string query(HINI h, const char* app, const char* key, const char* def = "<default>")
{
    char buf[1024];
    ULONG n = PrfQueryProfileString(h, app, key, def, buf, sizeof buf);
    EXPECT_GT(n, 0u);
    return std::string(buf);
}

class Profile : public ::testing::Test {
protected:
    // Must stay above path: members are initialised in the order they are declared, and path is
    // built from dir.
    TempDir dir;
    std::string path = dir.file("zarvel.ini");

    // Each call gives a separate handle, which the caller closes. Within the fixture this name
    // hides the POSIX open, so a test that needs the system call has to write ::open.
    HINI open() { return PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), path.c_str()); }
};

// Holds pointers to null-terminated literals, so a value here can contain any byte but 0.
struct Stored {
    const char* app;
    const char* key;
    const char* value;
};

// Bytes a line cannot hold as they are, Shift-JIS text whose trail bytes are
// '\' (0x5C) or ']' (0x5D), and lead bytes without a trail byte.
const Stored kTricky[] = {
    {"PIC2", "Author", "(\x8D\xEC\x8E\xD2\x95\x73\x96\xBE)"},
    {"PIC2", "Title", "\x95\x5C\x8E\xA6 \x83\x5C\x83\x74\x83\x67"}, // trail bytes 0x5C
    {"PIC2", "Comment", "line 1\r\nline 2\\end\ttab"},
    {"PIC2", "Blanks", "  leading and trailing  "},
    {"PIC2", "Controls", "\x01\x1F\x7F"},
    {"PIC2", "LoneLead", "\x81"},
    {"PIC2", "LeadThenEscape", "\x81\n\x82\\"},
    {"PIC2", "=", "equals sign as the key"},
    {"PIC2", "a=b", "=starts with equals="},
    {"PIC2", ";not a comment", "x"},
    {"PIC2", "#not a comment", "y"},
    {"PIC2", "[not a section]", "z"},
    {"PIC2", " spaced key ", ""},
    {"App]With[Brackets", "Key", "v"},
    {"\x83\x5D\x83\x5D", "\x83\x5D", "\x83\x5D"}, // trail bytes 0x5D in the name
    {" MAG ", "Author", ">\x93\xE4<"},
};

// Writes every entry through one handle, then checks the result twice: as values parsed back from
// the file, and as raw text, since a symmetrical mistake in escaping and unescaping would pass the
// first check.
TEST_F(Profile, TrickyBytesSurviveARoundTrip)
{
    HINI h = open();
    ASSERT_NE(h, nullptr);
    for (const Stored& s : kTricky) EXPECT_EQ(PrfWriteProfileString(h, s.app, s.key, s.value), 1u) << s.key;
    ASSERT_EQ(PrfCloseProfile(h), 1u);

    // A new handle has to parse the file, so the values below come from the stored text and not
    // from what the first handle held.
    h = open();
    ASSERT_NE(h, nullptr);
    // A damaged file opens empty, so without this check a parse failure would appear only as a row
    // of missing keys.
    EXPECT_EQ(PrfQueryProfileDamaged(h), 0u);
    for (const Stored& s : kTricky) EXPECT_EQ(query(h, s.app, s.key), s.value) << s.key;
    PrfCloseProfile(h);

    // The text stays readable: Shift-JIS stands as it is, one line per key.
    std::string text = zvtest::readFile(path);
    EXPECT_NE(text.find("[PIC2]\nAuthor=(\x8D\xEC\x8E\xD2\x95\x73\x96\xBE)\n"), std::string::npos) << text;
    // The 0x5C here is the second byte of a character and stays single. Doubling it as if it were
    // a backslash would break the Shift-JIS text.
    EXPECT_NE(text.find("Title=\x95\x5C\x8E\xA6 \x83\x5C"), std::string::npos) << text;
    // In the file, CR, LF and tab each become a backslash and a letter, and a real backslash is
    // doubled. The value with a line break in it thus still takes one line.
    EXPECT_NE(text.find("Comment=line 1\\r\\nline 2\\\\end\\ttab\n"), std::string::npos) << text;
    // The value has two blanks at each end. Only the outermost one is written as \x20; the inner
    // one then no longer stands at the edge of the value and can stay as it is.
    EXPECT_NE(text.find("Blanks=\\x20 leading and trailing \\x20\n"), std::string::npos) << text;
}

TEST_F(Profile, ReadsAFileWrittenByAPerson)
{
    // Mixes what an editor may leave: CRLF and LF line ends, blanks around names and values, both
    // comment signs, a second [JPEG] block and a last line without a line end.
    zvtest::writeFile(path,
                      "; settings\r\n"
                      "# another comment\r\n"
                      "\r\n"
                      "  [JPEG]  \r\n"
                      "  CompressionQuality = 90  \r\n"
                      "UseQuantize=1\r\n"
                      "\r\n"
                      "[MAG]\n"
                      "Author=\x95\x5C\n"
                      "[JPEG]\n"
                      "QuantizeColorNumber=16"); // no final newline
    HINI h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PrfQueryProfileDamaged(h), 0u);
    // The defaults passed here differ from the values in the file (75 against 90), so a failed
    // lookup cannot pass for a good one.
    EXPECT_EQ(PrfQueryProfileInt(h, "JPEG", "CompressionQuality", 75), 90);
    EXPECT_EQ(PrfQueryProfileInt(h, "JPEG", "UseQuantize", 0), 1);
    // This key stands only in the second [JPEG] block, so a lookup has to cover all blocks of the
    // same name.
    EXPECT_EQ(PrfQueryProfileInt(h, "JPEG", "QuantizeColorNumber", 256), 16);
    EXPECT_EQ(query(h, "MAG", "Author"), "\x95\x5C");
    EXPECT_EQ(query(h, "jpeg", "UseQuantize"), "<default>") << "names are compared exactly";

    // A write keeps the comments and the other lines.
    ASSERT_EQ(PrfWriteProfileString(h, "JPEG", "UseQuantize", "0"), 1u);
    ASSERT_EQ(PrfWriteProfileString(h, "MAG", "Comment", "new"), 1u);
    PrfCloseProfile(h);
    std::string text = zvtest::readFile(path);
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the old comments, CRLF included.
    EXPECT_EQ(text.rfind("; settings\r\n# another comment\r\n\r\n", 0), 0u) << text;
    // The old line ended in CRLF; the rewritten one ends in a bare LF.
    EXPECT_NE(text.find("UseQuantize=0\n"), std::string::npos) << text;
    // A new key goes at the end of its own section, before the next header, and not at the end of
    // the file.
    EXPECT_NE(text.find("[MAG]\nAuthor=\x95\x5C\nComment=new\n[JPEG]"), std::string::npos) << text;
}

TEST_F(Profile, QueriesTruncateAndFallBackToDefaults)
{
    HINI h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(PrfWriteProfileString(h, "A", "K", "abcdef"), 1u);

    // The filler makes any write beyond the given limit visible.
    char buf[8] = "zzzzzzz";
    // A limit of 4 leaves room for three characters and the null: "abcdef" becomes "abc" and the
    // result is 4, the bytes written and not the full length.
    EXPECT_EQ(PrfQueryProfileString(h, "A", "K", "d", buf, 4), 4u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'z') << "nothing written past the limit";
    EXPECT_EQ(PrfQueryProfileString(h, "A", "K", "d", buf, 0), 0u);
    EXPECT_EQ(PrfQueryProfileString(h, "A", "K", "d", buf, 1), 1u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(PrfQueryProfileString(h, "A", "missing", "dflt", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "dflt");
    // A null default acts as an empty string: one byte, the null, is written and counted.
    EXPECT_EQ(PrfQueryProfileString(h, "A", "missing", nullptr, buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "");

    // The number is read from the front: blanks, a sign, then digits up to the first other
    // character, so "12ab" gives 12. Text without leading digits gives 0, not the default 123, and
    // values beyond 32 bits stop at the nearest limit.
    struct IntCase {
        const char* text;
        LONG value;
    } ints[] = {{"42", 42}, {"12ab", 12}, {"ab", 0}, {"-5", -5}, {"  +7", 7}, {"", 0},
                {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const IntCase& c : ints) {
        ASSERT_EQ(PrfWriteProfileString(h, "A", "I", c.text), 1u);
        EXPECT_EQ(PrfQueryProfileInt(h, "A", "I", 123), c.value) << c.text;
    }
    // The default is used only when the key is absent.
    EXPECT_EQ(PrfQueryProfileInt(h, "A", "missing", 123), 123);
    PrfCloseProfile(h);

    // With a null handle queries still answer with the default ("d" and its null make 2), while
    // write and close report failure with 0.
    EXPECT_EQ(PrfQueryProfileInt(nullptr, "A", "I", 9), 9);
    EXPECT_EQ(PrfQueryProfileString(nullptr, "A", "I", "d", buf, sizeof buf), 2u);
    EXPECT_EQ(PrfWriteProfileString(nullptr, "A", "I", "x"), 0u);
    EXPECT_EQ(PrfCloseProfile(nullptr), 0u);
}

TEST_F(Profile, NullDataDeletesAKeyAndNullKeyAnApplication)
{
    HINI h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(PrfWriteProfileString(h, "A", "K1", "1"), 1u);
    ASSERT_EQ(PrfWriteProfileString(h, "A", "K2", "2"), 1u);
    ASSERT_EQ(PrfWriteProfileString(h, "B", "K1", "3"), 1u);
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K1", nullptr), 1u);
    EXPECT_EQ(query(h, "A", "K1"), "<default>");
    EXPECT_EQ(query(h, "A", "K2"), "2");
    // With a null key the whole application goes, whatever keys it has.
    EXPECT_EQ(PrfWriteProfileString(h, "B", nullptr, nullptr), 1u);
    EXPECT_EQ(query(h, "B", "K1"), "<default>");
    EXPECT_EQ(PrfWriteProfileString(h, "", "K", "x"), 0u) << "an application needs a name";
    EXPECT_EQ(PrfWriteProfileString(h, "A", "", "x"), 0u) << "a key needs a name";
    PrfCloseProfile(h);

    // Repeats the checks through a new handle, to show that the deletions reached the file and not
    // just the first handle's view.
    h = open();
    EXPECT_EQ(query(h, "A", "K1"), "<default>");
    EXPECT_EQ(query(h, "A", "K2"), "2");
    EXPECT_EQ(query(h, "B", "K1"), "<default>");
    PrfCloseProfile(h);
    // Deleting an application removes its header line too, so no empty section stays behind.
    EXPECT_EQ(zvtest::readFile(path).find("[B]"), std::string::npos);
}

TEST_F(Profile, WritesReplaceTheFileAtomically)
{
    HINI h = open();
    ASSERT_NE(h, nullptr);
    // The file appears on opening, before any write, and is empty.
    EXPECT_TRUE(zvtest::exists(path)) << "a missing file is created";
    EXPECT_EQ(zvtest::readFile(path), "");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(PrfWriteProfileString(h, "A", ("K" + std::to_string(i)).c_str(), "v"), 1u);
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"zarvel.ini"}) << "no temporary files";

    // A replacement that cannot happen (a directory now stands in place of
    // the file) fails, leaves no temporary file and changes nothing.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K0", "changed"), 0u);
    // The failed write must not leave "changed" in the handle's own view either.
    EXPECT_EQ(query(h, "A", "K0"), "v");
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"zarvel.ini"});
    PrfCloseProfile(h);
}

TEST_F(Profile, UnusablePathsGiveNoHandle)
{
    std::filesystem::create_directory(path);
    EXPECT_EQ(open(), nullptr) << "a directory in place of the file";
    // Missing parent directories are not created.
    EXPECT_EQ(PrfOpenProfile(1, dir.file("no/such/dir/zarvel.ini").c_str()), nullptr);
    EXPECT_EQ(PrfOpenProfile(1, ""), nullptr);
    EXPECT_EQ(PrfOpenProfile(1, nullptr), nullptr);
}

TEST_F(Profile, WritesGoThroughASymbolicLinkToItsTarget)
{
    std::string target = dir.file("real.ini");
    zvtest::writeFile(target, "[A]\nK=old\n");
    std::filesystem::create_symlink(target, path);
    HINI h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K", "new"), 1u);
    PrfCloseProfile(h);
    // If the new file were renamed over path itself, the link would become a plain file and the
    // target would keep its old text.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(zvtest::readFile(target), "[A]\nK=new\n");
}

// Each text has one defect. They are std::string literals because one holds a null byte, at which
// a plain C string would end.
const std::string kDamaged[] = {
    "no equals sign outside a section\n"s,
    "Key=before any section\n"s,
    "[A]\nline without an equals sign\n"s,
    "[A]\nK=bad escape \\q\n"s,
    "[A]\nK=\\x0\n"s,
    "[A]\nK=\\x00 is no byte of a string\n"s,
    "[A]\nK=trailing backslash\\\n"s,
    "[A]\nK=v\0hidden\n"s,
    "[unclosed\nK=v\n"s,
    "[]\nK=v\n"s,
    "[A] trailing\nK=v\n"s,
    "[A]\n=no key\n"s,
};

// Follows each bad text through opening, a first write and a second write. Each case has a
// directory of its own, so the exact listing at the end is not disturbed by copies from earlier
// cases.
TEST_F(Profile, DamagedFilesOpenEmptyAndAreKept)
{
    int n = 0;
    for (const std::string& bytes : kDamaged) {
        TempDir d;
        std::string p = d.file("zarvel.ini");
        zvtest::writeFile(p, bytes);
        HINI h = PrfOpenProfile(1, p.c_str());
        ASSERT_NE(h, nullptr) << n;
        EXPECT_EQ(PrfQueryProfileDamaged(h), 1u) << n;
        // Reading is all or nothing: some of these texts have a well-formed K=v line as well, yet
        // no value from them is offered.
        EXPECT_EQ(query(h, "A", "K"), "<default>") << n;
        EXPECT_EQ(zvtest::readFile(p), bytes) << "opening changes nothing";

        ASSERT_EQ(PrfWriteProfileString(h, "A", "K", "fresh"), 1u) << n;
        // By now the file is sound again, so this second write must not make another copy; the
        // listing below would show a .damaged.1.
        ASSERT_EQ(PrfWriteProfileString(h, "A", "K2", "more"), 1u) << n;
        PrfCloseProfile(h);
        EXPECT_EQ(zvtest::readFile(p + ".damaged"), bytes) << n;
        EXPECT_EQ(zvtest::readFile(p), "[A]\nK=fresh\nK2=more\n") << n;
        EXPECT_EQ(directoryEntries(d.path()), (std::vector<std::string>{"zarvel.ini", "zarvel.ini.damaged"})) << n;
        ++n;
    }
}

TEST_F(Profile, AnEarlierDamagedCopyIsNotOverwritten)
{
    zvtest::writeFile(path + ".damaged", "first");
    zvtest::writeFile(path, "second damaged file\n");
    HINI h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(PrfWriteProfileString(h, "A", "K", "v"), 1u);
    PrfCloseProfile(h);
    EXPECT_EQ(zvtest::readFile(path + ".damaged"), "first");
    // With the plain name taken, the copy gets a number added, and both damaged texts are kept.
    EXPECT_EQ(zvtest::readFile(path + ".damaged.1"), "second damaged file\n");
}

TEST_F(Profile, HandlesAreIndependent)
{
    HINI a = open();
    HINI b = open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(PrfWriteProfileString(a, "A", "K", "from a"), 1u);
    // A handle answers from what it read on opening. It sees another handle's change only after a
    // write of its own, as AWriteKeepsWhatAnotherHandleWroteSinceOpening shows.
    EXPECT_EQ(query(b, "A", "K"), "<default>") << "b read the file when it was opened";
    PrfCloseProfile(a);
    PrfCloseProfile(b);
}

// Writers in separate processes, all released at once: each sets keys of its
// own, half through one handle opened before the start (so its view of the
// file is stale at every write), half opening and closing around every write
// as zvset does. No change may be lost, the file always parses for a reader,
// and no lock or temporary file is left behind.
constexpr int kWriters = 8;
constexpr int kKeysEach = 50;

// The K between the numbers keeps keys distinct: writer 1 with key 11 gives "W1K11", writer 11
// with key 1 gives "W11K1".
std::string writerKey(int writer, int k) { return "W" + std::to_string(writer) + "K" + std::to_string(k); }

// Runs in a child process and returns its exit status: the number of failed writes, at most
// kKeysEach (50), or 100 if the start signal went wrong. Raising kKeysEach to 100 or more would
// blur the two, and an exit status holds only 8 bits.
int runWriter(const std::string& path, int writer, int startFd)
{
    // Even writers keep one handle throughout; odd ones get null here and open anew in the loop.
    HINI held = writer % 2 ? nullptr : PrfOpenProfile(1, path.c_str());
    char go;
    // No byte is ever sent. The read blocks until the last write end of the pipe is closed and
    // then returns 0, which releases all writers together.
    if (::read(startFd, &go, 1) != 0) return 100;
    int failed = 0;
    for (int k = 0; k < kKeysEach; ++k) {
        std::string key = writerKey(writer, k), value = "value " + key;
        // Keys alternate between two sections, 25 each per writer. One section name ends in a
        // trail byte 0x5C, so escaping is exercised under load too.
        const char* app = k % 2 ? "Shared" : "Odd\x95\x5C";
        HINI h = held ? held : PrfOpenProfile(1, path.c_str());
        if (!h || PrfWriteProfileString(h, app, key.c_str(), value.c_str()) != 1) ++failed;
        if (h && !held) PrfCloseProfile(h);
    }
    if (held) PrfCloseProfile(held);
    return failed;
}

TEST_F(Profile, ConcurrentWritersInSeveralProcessesLoseNoChange)
{
    zvtest::writeFile(path, "; kept comment\n[Shared]\nBefore=1\n");
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to close its copy of the write end, or its own read would never see the
        // end of the pipe. Leaving by _exit skips destructors and exit handlers, which belong to
        // the parent's test run.
        if (pid == 0) {
            ::close(start[1]);
            ::_exit(runWriter(path, w, start[0]));
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]); // every writer starts now

    int reads = 0, damagedReads = 0;
    size_t running = children.size();
    // While the writers run, the parent acts as a reader: it opens the file over and over and
    // counts each failed or damaged opening. WNOHANG lets it collect finished children between
    // reads without stopping.
    while (running) {
        HINI r = open();
        ++reads;
        if (!r || PrfQueryProfileDamaged(r)) ++damagedReads;
        if (r) PrfCloseProfile(r);
        int status;
        while (running && ::waitpid(-1, &status, WNOHANG) > 0) {
            --running;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
        }
    }
    EXPECT_EQ(damagedReads, 0) << "of " << reads << " reads during the writes";

    HINI h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PrfQueryProfileDamaged(h), 0u);
    int missing = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeysEach; ++k) {
            std::string key = writerKey(w, k);
            // The choice of section by k must match the one in runWriter, or every value would
            // count as missing.
            if (query(h, k % 2 ? "Shared" : "Odd\x95\x5C", key.c_str()) != "value " + key) ++missing;
        }
    EXPECT_EQ(missing, 0) << "of " << kWriters * kKeysEach << " values";
    EXPECT_EQ(query(h, "Shared", "Before"), "1");
    PrfCloseProfile(h);
    // The original lines still head the file in their old order, with everything new after them.
    EXPECT_EQ(zvtest::readFile(path).rfind("; kept comment\n[Shared]\nBefore=1\n", 0), 0u);
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"zarvel.ini"}) << "no lock or temporary file left";
}

// A writer that died holding the lock leaves its lock file; flock went with
// the process, so the next write goes ahead and tidies it away. A lock file
// that is a symbolic link is not followed: the write fails.
TEST_F(Profile, LockFileLeftByADeadWriterDoesNotBlock)
{
    zvtest::writeFile(path + ".lock", "");
    HINI h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K", "v"), 1u);
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"zarvel.ini"});

    // The link points to a name that does not exist. Opening the lock through it with creation
    // would make that file, which the check on "elsewhere" below would catch.
    std::filesystem::create_symlink(dir.file("elsewhere"), path + ".lock");
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K", "changed"), 0u);
    EXPECT_EQ(PrfWriteProfileString(h, "A", "K", "v"), 1u) << "a write that changes nothing needs no lock";
    EXPECT_FALSE(zvtest::exists(dir.file("elsewhere")));
    PrfCloseProfile(h);
    EXPECT_EQ(zvtest::readFile(path), "[A]\nK=v\n");
}

// Another program that follows the same protocol (flock on "<path>.lock")
// holds the lock and changes the file meanwhile: a write waits for it and
// then keeps that change.
TEST_F(Profile, AWriteWaitsForTheLockAndKeepsTheHoldersChange)
{
    zvtest::writeFile(path, "[A]\nOld=1\n");
    int lock = ::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // Taken before the fork, so the child cannot reach the lock first.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(lock); // the inherited descriptor would share the holder's lock
        // The child may open the file before or after the rename below. The result must be the
        // same, because its write starts from the file as it stands once the lock is free.
        HINI h = PrfOpenProfile(1, path.c_str());
        ::_exit(h && PrfWriteProfileString(h, "A", "FromChild", "2") == 1 ? 0 : 1);
    }
    // Written aside and renamed into place, so the child cannot read a half-written file, as
    // opening does not wait for the lock.
    zvtest::writeFile(path + ".new", "[A]\nOld=1\nFromHolder=3\n");
    std::filesystem::rename(path + ".new", path);
    ::close(lock); // the holder leaves its lock file; the writer removes it
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // FromChild comes after FromHolder: the child added its key to the holder's version and did
    // not put back the one it may have read earlier.
    EXPECT_EQ(zvtest::readFile(path), "[A]\nOld=1\nFromHolder=3\nFromChild=2\n");
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"zarvel.ini"});
}

// A write applies its change to the file as it is now: what another handle
// (another process) wrote since this handle was opened stays.
TEST_F(Profile, AWriteKeepsWhatAnotherHandleWroteSinceOpening)
{
    HINI a = open();
    HINI b = open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(PrfWriteProfileString(a, "A", "FromA", "1"), 1u);
    ASSERT_EQ(PrfWriteProfileString(b, "A", "FromB", "2"), 1u);
    EXPECT_EQ(query(b, "A", "FromA"), "1") << "a write shows the file as written";
    // Handle a has not seen FromB, which b wrote later, yet deleting it works because the change
    // is applied to the current file.
    ASSERT_EQ(PrfWriteProfileString(a, "A", "FromB", nullptr), 1u);
    PrfCloseProfile(a);
    PrfCloseProfile(b);
    EXPECT_EQ(zvtest::readFile(path), "[A]\nFromA=1\n");
}

// Lines a write does not change stay byte for byte, their line ends and
// any CRs before them included: a value ending in CRs keeps every one of them
// through any number of writes to other keys.
TEST_F(Profile, AWriteLeavesEveryOtherLineAsItWas)
{
    struct Case {
        const char* name;
        std::string text;
    };
    std::vector<Case> cases = {
        {"value ending in CRs", "; c\n[A]\nK=x\r\r\n"},
        {"CRLF lines and CRs at line ends", "[A]\r\nK=1\r\n\r\n; note\r\r\n[B]\r\nL=\x83\x5C\r\r\r\n"},
        {"no final line end", "[A]\nK=x\r"},
    };
    // These texts are read from disk. The check for empty text in the loop below stops a missing
    // or empty sample from passing unnoticed.
    for (const char* name : {"min", "3bd7b7e3", "81da352d", "adae85b9", "c70aafbd"})
        cases.push_back({name, zvtest::readFile(ZV_FUZZ_PROFILE_DIR "/write-strips-cr-"s + name)});
    // Every pairing is queried, 20 in all. Pairs absent from a text give "<default>" and must
    // still do so afterwards.
    const char* const apps[] = {"A", "B", "MAG", "PIC2", "PIC4"};
    const char* const keys[] = {"K", "L", "Author", "Comment"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        zvtest::writeFile(path, c.text);
        HINI h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(PrfQueryProfileDamaged(h), 0u);
        std::vector<std::string> before;
        for (const char* app : apps)
            for (const char* key : keys) before.push_back(query(h, app, key));
        // The first write adds a section and the next two replace its line. Repeating shows a loss
        // that occurs once per write, such as one CR dropped each time.
        for (int n = 0; n < 3; ++n)
            ASSERT_EQ(PrfWriteProfileString(h, "FUZZ", "W", std::to_string(n).c_str()), 1u);
        PrfCloseProfile(h);

        std::string text = zvtest::readFile(path);
        // The whole old text must be a prefix of the new one. For the text without a final line
        // end, this means anything added comes after its last CR.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << "the lines before the new section changed";
        h = open();
        ASSERT_NE(h, nullptr);
        std::vector<std::string> after;
        for (const char* app : apps)
            for (const char* key : keys) after.push_back(query(h, app, key));
        EXPECT_EQ(after, before);
        PrfCloseProfile(h);
    }
}

} // namespace
