// zvset end to end: the program run on a temporary MMBASE, over the key table
// of a test module and over the MAG library's keys when it is installed.
#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the zvset program as a child process and judges it by its exit status and by what it wrote
// to stdout and stderr. The fixture makes a temporary settings folder for each test and holds the
// child's surroundings as fields: settings folder, locale, further variables and a file size
// limit. A test changes those fields first and then runs a command, since they are read when the
// child starts. Two tests also open the same settings inside the test process through the profile
// library, to compare what both sides see.
const std::string kMotto = "\x95\x5C\x8E\xA6\x83\x65\x83\x58\x83\x67"; // the test module's default
// The same five characters as kMotto, ten bytes in Shift-JIS and fifteen in UTF-8.
const std::string kMottoUtf8 = "表示テスト";

// A status of -1 stays when the fork failed or a signal ended the child; exit codes run from 0 to
// 255, so the two cannot be confused.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// gtest builds a new fixture for each test, so the fields below start from their defaults and one
// test's settings don't reach the next.
class ZvsetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/zvset-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        settingsDir = root / "settings";
        fs::create_directory(settingsDir);
        mmbase = settingsDir.string();
    }

    void TearDown() override
    {
        // Some tests set MMBASE in this process for the profile library; left set, it would point
        // later tests at a removed folder.
        unsetenv("MMBASE");
        // With an error code remove_all reports trouble here instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path iniPath() const { return settingsDir / "zarvel.ini"; }

    // Runs in the child between fork and exec, so the variables, the limit and the redirections
    // end with the child and the test process keeps its own.
    void childSetup(const fs::path& outFile, const fs::path& errFile) const
    {
        if (mmbase)
            setenv("MMBASE", mmbase->c_str(), 1);
        else
            unsetenv("MMBASE");
        setenv("ZARVEL_IOPROC_PATH", (std::string(ZV_TEST_KEYS_DIR) + ":" + ZV_FORMAT_DIR).c_str(), 1);
        setenv("LC_ALL", locale.c_str(), 1);
        // Applied last, so an entry here wins over MMBASE, the library path and LC_ALL set above.
        // As "" unsets, a variable cannot be passed on with an empty value.
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // Soft and hard limit are equal, so the program cannot raise its limit again without
        // privilege. It holds for the captured stdout and stderr files too.
        if (fileSizeLimit > 0) {
            rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Both files are reused by each run of a test; O_TRUNC keeps an earlier run's longer
        // output from showing behind a shorter one.
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
    }

    // Starts the program without a shell, so arguments arrive byte for byte, including Shift-JIS
    // and empty ones. Output goes to files and not pipes, so the parent can wait first and read
    // afterwards without the child blocking on a full pipe.
    Result zvset(const std::vector<std::string>& args) const
    {
        const fs::path outFile = root / "stdout", errFile = root / "stderr";
        // execv takes pointers to non-const char but leaves the strings alone, hence the casts.
        // They point into args, which must live until the exec.
        std::vector<char*> argv{const_cast<char*>(ZVSET_PATH)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            childSetup(outFile, errFile);
            execv(ZVSET_PATH, argv.data());
            // Reached only when execv fails. A missing program thus shows as status 127, which no
            // test expects.
            _exit(127);
        }
        Result run;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        run.out = slurp(outFile);
        run.err = slurp(errFile);
        return run;
    }

    // The value zvset prints for a key, checked to succeed.
    std::string get(const std::string& app, const std::string& key, bool utf8 = false)
    {
        std::vector<std::string> args;
        if (utf8)
            args.push_back("--utf8");
        // The option goes before the command word.
        args.insert(args.end(), {"get", app, key});
        Result r = zvset(args);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. A
        // failed run therefore still returns whatever it printed.
        EXPECT_EQ(r.status, 0) << r.err;
        // Takes off one newline, the one that ends the output line; further ones would stay and
        // fail the comparison.
        if (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }

    // Stricter than get: a warning on stderr fails it even when the status is 0. args must hold at
    // least one word, as args[0] labels the failure.
    void expectOk(const std::vector<std::string>& args)
    {
        Result r = zvset(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
    }

    // The captured output lies in root, beside settingsDir and not in it, so a test can list
    // settingsDir and find just what belongs to the settings.
    fs::path root, settingsDir;
    // Without a value the child runs with MMBASE unset.
    std::optional<std::string> mmbase;
    std::string locale = "C"; // texts as bytes unless a test asks for UTF-8
    std::map<std::string, std::string> env; // more variables for zvset; "" unsets
    long fileSizeLimit = 0;                 // ulimit -f for zvset, in bytes; 0: none
};

TEST_F(ZvsetTest, HelpAndUsage)
{
    Result help = zvset({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: zvset", 0), 0u);
    for (const char* command : {"list [APP]", "get APP KEY", "set APP KEY VALUE", "reset APP KEY", "--utf8", "--raw"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;

    Result none = zvset({});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("no command"), std::string::npos) << none.err;
}

TEST_F(ZvsetTest, WithoutMmbaseTheUsersConfigFolderIsUsed)
{
    mmbase.reset();
    // XDG_CONFIG_HOME is unset so that a value from the tester's own session cannot lead the
    // program away from the temporary home.
    env = {{"HOME", (root / "home").string()}, {"XDG_CONFIG_HOME", ""}};
    fs::create_directory(root / "home");
    Result list = zvset({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(fs::is_empty(root / "home")) << "reading creates nothing";
    expectOk({"set", "TestKeys", "Level", "3"});
    EXPECT_TRUE(fs::exists(root / "home/.config/zarvel/zarvel.ini"));
    EXPECT_EQ(get("TestKeys", "Level"), "3");

    // HOME stays as it was, so the new file shows that XDG_CONFIG_HOME goes before HOME/.config.
    // Level 3 is still in the first file, and reading 4 proves which one is used.
    env["XDG_CONFIG_HOME"] = (root / "xdg").string();
    expectOk({"set", "TestKeys", "Level", "4"});
    EXPECT_TRUE(fs::exists(root / "xdg/zarvel/zarvel.ini"));
    EXPECT_EQ(get("TestKeys", "Level"), "4");
}

TEST_F(ZvsetTest, TextsFollowTheLocale)
{
    locale = "C.UTF-8";
    EXPECT_EQ(get("TestKeys", "Motto"), kMottoUtf8) << "shown readably by default";
    expectOk({"set", "TestKeys", "Motto", "ユーザー"});
    EXPECT_EQ(get("TestKeys", "Motto"), "ユーザー");
    // In the C locale the bytes come out unconverted, which shows the stored form: the UTF-8 text
    // given above was converted on the way in.
    locale = "C";
    EXPECT_EQ(get("TestKeys", "Motto"), "\x83\x86\x81\x5B\x83\x55\x81\x5B") << "stored in Shift-JIS";

    locale = "C.UTF-8";
    const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA";
    // --raw turns the conversion off although the locale is UTF-8; these bytes are not valid
    // UTF-8.
    expectOk({"--raw", "set", "TestKeys", "Motto", sjis});
    Result raw = zvset({"--raw", "get", "TestKeys", "Motto"});
    EXPECT_EQ(raw.out, sjis + "\n");
    // The emoji has no place in Shift-JIS, so the text is refused as a usage error naming the code
    // point instead of being stored with a substitute.
    Result bad = zvset({"set", "TestKeys", "Motto", "smile \xF0\x9F\x98\x80"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("U+1F600"), std::string::npos) << bad.err;
}

TEST_F(ZvsetTest, ListShowsValueTypeAndDefault)
{
    // Compared whole, so this also fixes the order and what is left out: the module's Odd key has
    // type 9, neither integer nor string, and gets no line. OpenDialogEverytime is listed although
    // the module's table lacks it. The 0x5C byte in the motto must appear as it is, not escaped as
    // a backslash.
    const std::string expected = "TestKeys.OpenDialogEverytime = 0  (integer, default 0)\n"
                                 "TestKeys.Level = 7  (integer, default 7)\n"
                                 "TestKeys.Motto = \"" + kMotto + "\"  (string, default \"" + kMotto + "\")\n";
    Result one = zvset({"list", "TestKeys"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, expected);

    // Other installed libraries may add their keys, so the block is searched for and not compared
    // with the whole output.
    Result all = zvset({"list"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find(expected), std::string::npos) << all.out;

    expectOk({"set", "TestKeys", "Level", "12"});
    // The application is found whatever the case of its name, and is printed as the module spells
    // it.
    Result utf8 = zvset({"--utf8", "list", "testkeys"});
    EXPECT_EQ(utf8.status, 0) << utf8.err;
    EXPECT_NE(utf8.out.find("TestKeys.Level = 12  (integer, default 7)\n"), std::string::npos) << utf8.out;
    EXPECT_NE(utf8.out.find("TestKeys.Motto = \"" + kMottoUtf8 + "\"  (string, default \"" + kMottoUtf8 + "\")\n"),
              std::string::npos)
        << utf8.out;
}

TEST_F(ZvsetTest, SetGetResetIntegers)
{
    EXPECT_EQ(get("TestKeys", "Level"), "7");
    expectOk({"set", "TestKeys", "Level", "42"});
    EXPECT_EQ(get("TestKeys", "Level"), "42");
    EXPECT_TRUE(fs::exists(iniPath()));

    // What a format library reading the same key gets.
    setenv("MMBASE", mmbase->c_str(), 1);
    // Describes the key as the module's table does, default 7 included, so getting 42 proves the
    // value came from the file.
    ProfileKey level = {"Level", PROFILE_KEY_INTEGER, 4, 7};
    ProfileKey* list[] = {&level};
    ProfileHandle* h = ZarvelOpenProfile("TestKeys", list, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZarvelProfGetValue(h, &level), 42);
    ZarvelCloseProfile(h);

    // Written under other spellings and read back under the usual ones: both names must lead to
    // the same entry.
    expectOk({"set", "testkeys", "LEVEL", "-5"});
    EXPECT_EQ(get("TestKeys", "Level"), "-5");
    expectOk({"reset", "TestKeys", "Level"});
    EXPECT_EQ(get("TestKeys", "Level"), "7");
    expectOk({"set", "TestKeys", "OpenDialogEverytime", "1"});
    EXPECT_EQ(get("TestKeys", "OpenDialogEverytime"), "1");
}

TEST_F(ZvsetTest, TextsAsBytesOrConverted)
{
    EXPECT_EQ(get("TestKeys", "Motto"), kMotto);
    EXPECT_EQ(get("TestKeys", "Motto", true), kMottoUtf8);

    const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA"; // 日本語
    expectOk({"set", "TestKeys", "Motto", sjis});
    EXPECT_EQ(get("TestKeys", "Motto"), sjis);
    // The long vowel mark is 81 5B in Shift-JIS, and 5B alone is the bracket that opens a section
    // in the file, so the value must not be parsed byte by byte as syntax.
    expectOk({"--utf8", "set", "TestKeys", "Motto", "ユーザー"});
    EXPECT_EQ(get("TestKeys", "Motto"), "\x83\x86\x81\x5B\x83\x55\x81\x5B");
    EXPECT_EQ(get("TestKeys", "Motto", true), "ユーザー");
    // Backslash, equals sign and inner spaces have to survive the round trip through the settings
    // file.
    expectOk({"set", "TestKeys", "Motto", "back\\slash = x"});
    EXPECT_EQ(get("TestKeys", "Motto"), "back\\slash = x");
    expectOk({"reset", "TestKeys", "Motto"});
    EXPECT_EQ(get("TestKeys", "Motto"), kMotto);
}

TEST_F(ZvsetTest, ErrorsNameTheReasonAndChangeNothing)
{
    // The number and length cases sit right at the edge: 2147483648 is one above the largest
    // 32-bit integer, and 1024 bytes is one more than a text may have.
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"set", "TestKeys", "Level", "abc"}, "is an integer"},
        {{"set", "TestKeys", "Level", "12abc"}, "is an integer"},
        {{"set", "TestKeys", "Level", ""}, "is an integer"},
        {{"set", "TestKeys", "Level", "2147483648"}, "is an integer"},
        {{"get", "Nope", "Level"}, "unknown application 'Nope'"},
        {{"get", "TestKeys", "Nope"}, "has no key 'Nope'"},
        {{"get", "TestKeys", "Odd"}, "has no key 'Odd'"},
        {{"get", "TestKeys"}, "get takes APP KEY"},
        {{"set", "TestKeys", "Level"}, "set takes APP KEY VALUE"},
        {{"list", "TestKeys", "Level"}, "at most one"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "list"}, "unknown option '--bogus'"},
        {{"--utf8", "set", "TestKeys", "Motto", "\xFF\xFE"}, "Shift-JIS"},
        {{"--utf8", "set", "TestKeys", "Motto", "\xF0\x9F\x98\x80"}, "Shift-JIS"},
        {{"set", "TestKeys", "Motto", std::string(1024, 'a')}, "at most 1023"},
    };
    for (const Case& c : cases) {
        Result r = zvset(c.args);
        EXPECT_EQ(r.status, 2) << c.reason << ": every one is a usage error";
        EXPECT_EQ(r.err.rfind("zvset: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Must come before the accepted set below, which creates the file.
    EXPECT_FALSE(fs::exists(iniPath()));
    // The longest text allowed, the other side of the 1024 case.
    expectOk({"set", "TestKeys", "Motto", std::string(1023, 'a')});
}

TEST_F(ZvsetTest, DamagedFileIsReported)
{
    const std::string garbage = "this is no settings file\n";
    // The stream is a temporary, closed and flushed at the end of the statement, before the child
    // reads the file.
    std::ofstream(iniPath()) << garbage;
    // Reading goes on with the default and warns on stderr, so the output stays usable by a
    // script.
    Result r = zvset({"get", "TestKeys", "Level"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "7\n");
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(iniPath().string()), std::string::npos) << r.err;

    // Called directly because expectOk would fail on the warning.
    Result set = zvset({"set", "TestKeys", "Level", "3"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("damaged"), std::string::npos) << set.err;
    EXPECT_EQ(get("TestKeys", "Level"), "3");
    // The unreadable content is kept byte for byte beside the new file, so nothing the user wrote
    // is lost.
    EXPECT_EQ(slurp(settingsDir / "zarvel.ini.damaged"), garbage);
}

TEST_F(ZvsetTest, UnusableSettingsFile)
{
    // A folder in the file's place makes it unreadable whatever rights the tests run with.
    fs::create_directory(iniPath());
    Result dir = zvset({"get", "TestKeys", "Level"});
    EXPECT_EQ(dir.status, 1) << "a failure, not a usage error";
    EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;

    // A folder named by MMBASE is not created, unlike the one below the user's home.
    mmbase = (root / "missing").string();
    Result missing = zvset({"set", "TestKeys", "Level", "1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

// A failed write says why and leaves the file as it was; a temporary that
// a killed writer left beside the file goes with the next write.
TEST_F(ZvsetTest, FailedWritesNameTheReasonAndKilledWritersLeaveNothing)
{
    const std::string comment = "; " + std::string(4096, 'x') + "\n"; // the file outgrows the limit below
    // About 4100 bytes against a limit of 2048: rewriting the file with its comment kept has to
    // fail partway.
    std::ofstream(iniPath(), std::ios::binary) << comment << "[TestKeys]\nLevel=1\n";
    std::ofstream(settingsDir / "zarvel.ini.tmp-Ab12Cd") << "half a settings file";
    fileSizeLimit = 2048;
    Result r = zvset({"set", "TestKeys", "Level", "2"});
    // Going over the limit also raises SIGXFSZ, which ends a process by default and would leave
    // the status at -1. Status 1 needs the program to get past that signal and report the error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zvset: cannot write settings file " + iniPath().string() + ": File too large\n");
    fileSizeLimit = 0;
    // The old value is still there, so the file must not be cut short before its new content is
    // complete.
    EXPECT_EQ(get("TestKeys", "Level"), "1");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(settingsDir)) names.push_back(e.path().filename().string());
    // Neither the failed run's own temporary nor the one planted above may remain.
    EXPECT_EQ(names, std::vector<std::string>{"zarvel.ini"});
    expectOk({"set", "TestKeys", "Level", "3"});
    EXPECT_EQ(get("TestKeys", "Level"), "3");
}

TEST_F(ZvsetTest, MagOptions)
{
    // Asked in the test process, which the library path set in childSetup does not reach, so this
    // depends on the environment the tests were started with.
    HMODULE mag = DosQueryModuleByFourCC(mmioFOURCC('M', 'A', 'G', ' '));
    if (!mag || !DosQueryProcAddr(mag, "MAGKeyList"))
        GTEST_SKIP() << "no MAG library with a key table installed";

    Result list = zvset({"list", "MAG"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("MAG.Author = \">\x93\xE4<\"  (string, default \">\x93\xE4<\")\n"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("MAG.Comment = \"\"  (string, default \"\")\n"), std::string::npos) << list.out;

    expectOk({"--utf8", "set", "MAG", "Author", "山田"});
    expectOk({"set", "MAG", "Comment", "a comment"});
    EXPECT_EQ(get("MAG", "Author"), "\x8E\x52\x93\x63");

    setenv("MMBASE", mmbase->c_str(), 1);
    auto* app = static_cast<const char*>(DosQueryProcAddr(mag, "MAGApplicationKey"));
    // The exports are data, not functions: the addresses are those of the key array and of its
    // count, which is read through the pointer.
    auto* keys = static_cast<ProfileKey**>(DosQueryProcAddr(mag, "MAGKeyList"));
    auto* count = static_cast<const LONG*>(DosQueryProcAddr(mag, "MAGNKeys"));
    ASSERT_TRUE(app && keys && count);
    ProfileHandle* h = ZarvelOpenProfile(app, keys, *count);
    ASSERT_NE(h, nullptr);
    // For a text key the integer returned carries a pointer to the text. The positions count:
    // Author must be the table's first key and Comment its second.
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetValue(h, keys[0])), "\x8E\x52\x93\x63");
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetValue(h, keys[1])), "a comment");
    ZarvelCloseProfile(h);

    expectOk({"reset", "MAG", "Author"});
    EXPECT_EQ(get("MAG", "Author", true), ">謎<");
}

// Integer options take the values the tools' one range table gives, the
// same zvconv --set holds them to; list shows each range and meaning.
TEST_F(ZvsetTest, FormatOptionsKeepToTheirRanges)
{
    HMODULE jpeg = DosQueryModuleByFourCC(mmioFOURCC('J', 'P', 'E', 'G'));
    HMODULE pic2 = DosQueryModuleByFourCC(mmioFOURCC('P', 'I', 'C', '2'));
    if (!jpeg || !pic2) GTEST_SKIP() << "JPEG and PIC2 libraries needed";
    // In the accepted rows says is empty, which is found in any string, so there the status alone
    // decides.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"set", "JPEG", "CompressionColorSpace", "7"}, 2, "JPEG.CompressionColorSpace: 7 is out of range (0 to 3)"},
        {{"set", "JPEG", "CompressionQuality", "1000"}, 2, "(0 to 100)"},
        {{"set", "JPEG", "CompressionQuality", "-5"}, 2, "(0 to 100)"},
        {{"set", "PIC2", "CompressionFormat", "9"}, 2, "(0 to 3)"},
        {{"set", "JPEG", "CompressionQuality", "90"}, 0, ""},
        {{"set", "PIC2", "CompressionFormat", "3"}, 0, ""},
    };
    for (const auto& c : cases) {
        Result r = zvset(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << " " << c.args[3] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(get("JPEG", "CompressionQuality"), "90");
    // Still the default: the refused 7 was not stored.
    EXPECT_EQ(get("JPEG", "CompressionColorSpace"), "0");
    Result list = zvset({"list", "JPEG"});
    EXPECT_NE(list.out.find("JPEG.CompressionQuality = 90  (integer, default 75)\n    0 to 100: quality of written "
                            "JPEGs"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("\n    0 to 2: with UseQuantize: dithering, 0 none, 1 ordered, 2 Floyd-Steinberg\n"),
              std::string::npos)
        << list.out;
}

} // namespace
