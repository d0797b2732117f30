// Host layer: the format-module loader, over directories of test modules
// (ZARVEL_IOPROC_PATH set by the test registration), and over the default
// directory next to the library.
#include "test_platform_support.h"

#include <zarvel/mmio.h>
#include <zarvel/os2.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Checks the format-module loader from outside through the mmio and Dos calls: what gets listed,
// how a module handle leads to resources and symbols, how an installed procedure hides a module,
// and that loaded modules are ended at exit. The fixture skips its tests unless the environment
// names the test modules, while the last test wants that variable unset, so one run cannot
// exercise both sides. Loaded modules and installed procedures are process-wide state, so the
// precedence test removes what it installs and the exit test ends a forked child.
FOURCC fcc(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

std::vector<FOURCC> listedFormats()
{
    // The count sizes the buffer, but the number returned by mmioGetFormats decides how many
    // entries are read.
    std::vector<MMFORMATINFO> formats(mmioQueryFormatCount());
    ULONG n = mmioGetFormats(formats.data(), static_cast<ULONG>(formats.size()));
    std::vector<FOURCC> out;
    for (ULONG i = 0; i < n; ++i) out.push_back(formats[i].fccIOProc);
    return out;
}

std::string formatName(FOURCC f)
{
    MMFORMATINFO fi{};
    fi.fccIOProc = f;
    char name[32] = {};
    LONG got = 0;
    if (mmioGetFormatName(&fi, name, sizeof name - 1, &got) != 0) return "<none>";
    return std::string(name, static_cast<size_t>(got));
}

bool usingTestModules()
{
    const char* path = std::getenv("ZARVEL_IOPROC_PATH");
    return path && std::strstr(path, "platform_modules");
}

class TestModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!usingTestModules()) GTEST_SKIP() << "ZARVEL_IOPROC_PATH does not name the test modules";
    }
};

TEST_F(TestModules, LoadsInDirectoryAndNameOrderSkippingWhatCannotServe)
{
    // Directory 1: a file that is no library, a module whose start-up refuses
    // the load, one without an IOProc entry, and "TSTM". Directory 2: another
    // "TSTM" (an earlier module wins) and "TSTO".
    EXPECT_EQ(listedFormats(), (std::vector<FOURCC>{fcc("TSTM"), fcc("TSTO")}));
    EXPECT_EQ(formatName(fcc("TSTM")), "first");
    EXPECT_EQ(formatName(fcc("TSTO")), "other");
    EXPECT_EQ(mmioFindIOProc(fcc("TSTR")), nullptr);
    EXPECT_EQ(DosQueryModuleByFourCC(fcc("TSTR")), 0u);
}

TEST_F(TestModules, ModuleHandlesServeResourcesAndSymbols)
{
    HMODULE hmod = DosQueryModuleByFourCC(fcc("TSTM"));
    ASSERT_NE(hmod, 0u);
    EXPECT_NE(DosQueryModuleByFourCC(fcc("TSTO")), hmod);
    // The symbol looked up by hand must be the same function the mmio layer calls for this format.
    EXPECT_EQ(reinterpret_cast<PMMIOPROC>(DosQueryProcAddr(hmod, ZARVEL_IOPROC_SYMBOL)), mmioFindIOProc(fcc("TSTM")));

    PVOID p = nullptr;
    ASSERT_EQ(DosGetResource(hmod, RT_RCDATA, 7000, &p), 0u);
    // Nine letters, five written zeros and the literal's own terminator make 15 bytes, as in the
    // module's kNameTable.
    const char expected[] = "TSTMfirst\0\0\0\0\0";
    ULONG size = 0;
    EXPECT_EQ(DosQueryResourceSize(hmod, RT_RCDATA, 7000, &size), 0u);
    ASSERT_EQ(size, sizeof expected);
    EXPECT_EQ(std::memcmp(p, expected, sizeof expected), 0);
    DosFreeResource(p);
    EXPECT_EQ(DosGetResource(hmod, RT_RCDATA, 7500, &p), static_cast<ULONG>(ERROR_INVALID_RESOURCE_ID));
    EXPECT_EQ(DosGetResource(0, RT_RCDATA, 7000, &p), static_cast<ULONG>(ERROR_INVALID_RESOURCE_ID))
        << "the main program has no table; the modules' tables stay their own";
}

MMRESULT replacementProc(PVOID, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    if (msg == MMIOM_GETFORMATINFO) {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        *fi = MMFORMATINFO{};
        fi->fccIOProc = fcc("TSTM");
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        return 0;
    }
    if (msg == MMIOM_GETFORMATNAME) {
        // Copies no terminator: formatName takes the length from the returned 4.
        if (l1 && l2 >= 4) std::memcpy(reinterpret_cast<char*>(l1), "repl", 4);
        return 4;
    }
    return MMIOERR_UNSUPPORTED_MESSAGE;
}

TEST_F(TestModules, InstalledIOProcTakesPrecedenceOverAModule)
{
    // Kept so that the last check can tell that the same module answers again after the removal.
    PMMIOPROC module = mmioFindIOProc(fcc("TSTM"));
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(mmioInstallIOProc(fcc("TSTM"), replacementProc, MMIO_INSTALLPROC), replacementProc);
    EXPECT_EQ(mmioFindIOProc(fcc("TSTM")), replacementProc);
    EXPECT_EQ(formatName(fcc("TSTM")), "repl");
    EXPECT_EQ(listedFormats(), (std::vector<FOURCC>{fcc("TSTM"), fcc("TSTO")})) << "listed once";
    EXPECT_EQ(mmioInstallIOProc(fcc("TSTM"), nullptr, MMIO_REMOVEPROC), replacementProc);
    EXPECT_EQ(mmioFindIOProc(fcc("TSTM")), module);
}

TEST_F(TestModules, ModulesAreEndedAtProcessExit)
{
    ASSERT_EQ(mmioQueryFormatCount(), 2u); // loaded before the child starts
    zvtest::TempDir dir;
    std::string mark = dir.file("mark");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ZV_TEST_TERM_MARK", mark.c_str(), 1);
        // std::exit runs the exit handlers and static destructors inherited from the parent; _exit
        // would skip them and leave no mark file.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(zvtest::readFile(mark), "other\nfirst\n") << "in reverse load order";
}

// Run with ZARVEL_IOPROC_PATH unset: the modules next to the library.
TEST(DefaultDirectory, FormatModulesNextToTheLibrary)
{
    if (std::getenv("ZARVEL_IOPROC_PATH")) GTEST_SKIP() << "ZARVEL_IOPROC_PATH is set";
    std::vector<std::string> modules;
    std::error_code ec;
    // With ec a missing directory yields an empty loop instead of an exception, and the test is
    // then skipped.
    for (const auto& e : std::filesystem::directory_iterator(ZV_TEST_FORMAT_DIR, ec))
        if (e.path().extension() == ".so") modules.push_back(e.path().string());
    if (modules.empty()) GTEST_SKIP() << "no format modules built yet";

    std::vector<FOURCC> listed = listedFormats();
    ASSERT_FALSE(listed.empty());
    std::string dir = std::filesystem::canonical(ZV_TEST_FORMAT_DIR).string();
    for (FOURCC f : listed) {
        HMODULE hmod = DosQueryModuleByFourCC(f);
        ASSERT_NE(hmod, 0u);
        Dl_info dl{};
        // dladdr maps the entry's address back to the file it was loaded from.
        ASSERT_NE(::dladdr(DosQueryProcAddr(hmod, ZARVEL_IOPROC_SYMBOL), &dl), 0);
        EXPECT_EQ(std::filesystem::canonical(dl.dli_fname).parent_path().string(), dir);
    }

    // The built-in formats come in identification order.
    const char* order[] = {"PNG ", "MAKI", "MAG ", "PIC2", "JPEG", "PICJ"};
    std::vector<FOURCC> known;
    for (const char* s : order)
        if (std::find(listed.begin(), listed.end(), fcc(s)) != listed.end()) known.push_back(fcc(s));
    // Both lists hold the same formats, known in the expected order and listedKnown in the
    // loader's, so comparing them tests relative order. Formats not built, or not named in order,
    // do not matter.
    std::vector<FOURCC> listedKnown;
    for (FOURCC f : listed)
        if (std::find(known.begin(), known.end(), f) != known.end()) listedKnown.push_back(f);
    EXPECT_EQ(listedKnown, known);
}

} // namespace
