// zvconv batches and destinations under what users and adversaries do:
// unreadable files, links planted in the output folder, killed writers,
// the file size limit, damaged sources and clashing names.
#include "zvconv_admission.h"
#include "zvconv_fixture.h"

#include <sys/file.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ZvconvBatch : public Zvconv {
protected:
    // A copy of a bundled sample at dir/name.
    std::string place(const std::string& name, const char* sampleName = "testcard-mag.mag", size_t cut = 0)
    {
        std::string bytes = slurp(std::string(ZV_SAMPLES_DIR "/") + sampleName);
        if (cut) bytes.resize(cut);
        std::string path = dir + "/" + name;
        spit(path, bytes);
        return path;
    }

    // zvconv without the capabilities that let root read any file, so that
    // file modes count as they do for every other user.
    Outcome zvconvUnprivileged(const std::vector<std::string>& args)
    {
        if (::geteuid() != 0) return zvconv(args);
        std::vector<std::string> all{"--bounding-set=-dac_override,-dac_read_search", ZVCONV_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return run("/usr/bin/setpriv", all);
    }
};

TEST_F(ZvconvBatch, UnreadableFilesAndFoldersFailWithTheSystemsReason)
{
    if (::geteuid() == 0 && !exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root's rights";
    ::mkdir((dir + "/in").c_str(), 0700);
    ::mkdir((dir + "/in/locked").c_str(), 0700);
    place("in/a.mag");
    place("in/locked/c.mag");
    ::chmod(place("in/b.mag").c_str(), 0);
    ::chmod((dir + "/in/locked").c_str(), 0);
    for (const char* jobs : {"1", "2"}) {
        std::string out = dir + "/out" + jobs;
        Outcome r = zvconvUnprivileged({"convert", dir + "/in", "-r", "--to", "png", "--out-dir", out, "-j", jobs});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "zvconv: " + dir + "/in/b.mag: Permission denied\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "zvconv: " + dir + "/in/locked: cannot read the folder: Permission denied\n"))
            << r.err;
        EXPECT_EQ(r.out, "zvconv: converted 1 of 3 files into " + out + ", 2 failed\n");
        EXPECT_TRUE(exists(out + "/in/a.png"));
    }
    ::chmod((dir + "/in/locked").c_str(), 0700);
}

TEST_F(ZvconvBatch, LinksLeadingOutsideTheOutputFolderAreRefused)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    ::mkdir((dir + "/in").c_str(), 0700);
    ::mkdir((dir + "/outside").c_str(), 0700);
    place("in/a.mag");
    place("in/sub.mag");
    std::string secret = dir + "/outside/passwd", out = dir + "/out";
    auto plant = [&] {
        std::system(("rm -rf '" + out + "'").c_str());
        ::mkdir(out.c_str(), 0700);
        ::mkdir((out + "/in").c_str(), 0700);
        spit(secret, "secret");
        EXPECT_EQ(::symlink("../../outside/passwd", (out + "/in/a.png").c_str()), 0);
        EXPECT_EQ(::symlink("kept.png", (out + "/in/sub.png").c_str()), 0); // stays inside: followed
    };
    plant();
    Outcome r = zvconv({"convert", dir + "/in", "-r", "--to", "png", "--out-dir", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "zvconv: " + out + "/in/a.png: refused: a symbolic link on the way leads outside the "
                                "output folder " + out + " (--follow-links writes through it)"))
        << r.err;
    EXPECT_EQ(slurp(secret), "secret");
    EXPECT_TRUE(isPng(slurp(out + "/in/kept.png")));

    // A folder of the output tree that is a link leading outside.
    std::system(("rm -rf '" + out + "'").c_str());
    ::mkdir(out.c_str(), 0700);
    ASSERT_EQ(::symlink("../outside", (out + "/in").c_str()), 0);
    r = zvconv({"convert", dir + "/in", "-r", "--to", "png", "--out-dir", out, "-j", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "converted 0 of 2 files")) << r.out;
    EXPECT_FALSE(exists(dir + "/outside/a.png"));

    plant();
    r = zvconv({"convert", dir + "/in", "-r", "--to", "png", "--out-dir", out, "--follow-links"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isPng(slurp(secret)));
    EXPECT_TRUE(isLink(out + "/in/a.png"));
}

// A writer killed on its way leaves its temporary folder behind; the next
// conversion to that destination removes it, unless a running writer still
// holds it.
TEST_F(ZvconvBatch, AbandonedTemporariesGoAndHeldOnesStay)
{
    std::string abandoned = dir + "/.zvconv-Ab0001", held = dir + "/.zvconv-Ab0002";
    for (const std::string& t : {abandoned, held}) {
        ::mkdir(t.c_str(), 0700);
        spit(t + "/card.mag", std::string(1 << 16, 'x'));
    }
    int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Outcome r = zvconv({sample, dir + "/card.mag"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(abandoned));
    EXPECT_TRUE(exists(held + "/card.mag"));
    ::close(lock);
}

// Above the file size limit (ulimit -f) a write fails with the system's
// reason instead of killing zvconv, and leaves no partial file: a replaced
// destination and a held thumbnail keep their old bytes, a new one is gone.
TEST_F(ZvconvBatch, TheFileSizeLimitFailsTheWriteAndLeavesNothingHalfWritten)
{
    if (!installed("PNG")) GTEST_SKIP() << "PNG not installed";
    childSetup = [] {
        rlimit limit{2048, 2048};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    for (const char* ext : {"png", "p2", "mmim"}) {
        std::string dest = dir + "/old." + ext;
        spit(dest, "old");
        Outcome r = zvconv({sample, dest});
        EXPECT_EQ(r.status, 1) << ext;
        EXPECT_TRUE(contains(r.err, "zvconv: " + dest + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
        EXPECT_EQ(slurp(dest), "old");
    }
    std::string thumb = dir + "/thumb.png";
    spit(thumb, "old thumbnail");
    for (const std::string& dest : {thumb, dir + "/new.png"}) {
        Outcome r = zvconv({"thumbnail", "--size", "256", sample, dest});
        EXPECT_EQ(r.status, 1) << dest;
        EXPECT_TRUE(contains(r.err, "zvconv: " + dest + ": cannot write: File too large")) << r.err;
    }
    EXPECT_EQ(slurp(thumb), "old thumbnail");
    EXPECT_FALSE(exists(dir + "/new.png"));
    expectNoTemporaries(dir);
}

TEST_F(ZvconvBatch, DamagedSourcesAreCountedAndStrictFailsThem)
{
    ::mkdir((dir + "/in").c_str(), 0700);
    place("in/cut.mag", "testcard-mag.mag", 6000);
    place("in/cut.pic", "testcard-pic.pic", 1500);
    place("in/whole.mag");
    std::vector<std::string> batch{"convert", dir + "/in", "-r", "--to", "mmim", "--salvage", "--distinct-names"};
    for (const char* jobs : {"1", "3"}) {
        std::vector<std::string> args = batch;
        args.insert(args.end(), {"-j", jobs, "--out-dir", dir + "/out" + jobs});
        Outcome r = zvconv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "zvconv: converted 3 of 3 files into " + dir + "/out" + jobs +
                             ", 2 of them damaged (--strict fails them)\n");
    }
    std::vector<std::string> quiet = batch;
    quiet.insert(quiet.end(), {"-q", "--out-dir", dir + "/quiet"});
    Outcome r = zvconv(quiet);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zvconv: warning: converted 3 files, 2 of them damaged (--strict fails them)\n");

    std::vector<std::string> strict = batch;
    strict.insert(strict.end(), {"--strict", "--out-dir", dir + "/strict"});
    r = zvconv(strict);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvconv: converted 1 of 3 files into " + dir + "/strict, 2 failed\n");
}

// Outputs that would share a name keep their source's extension, then a
// number, the same on every run, as the page names the files it saves.
TEST_F(ZvconvBatch, DistinctNamesForOutputsThatWouldClash)
{
    ::mkdir((dir + "/disk1").c_str(), 0700);
    ::mkdir((dir + "/disk2").c_str(), 0700);
    for (const char* name : {"disk1/A.MAG", "disk2/A.MAG", "disk1/title.mag", "disk1/title.mki", "disk1/solo.mag"})
        place(name);
    std::string out = dir + "/out";
    Outcome r = zvconv({"convert", dir + "/disk1/A.MAG", dir + "/disk2/A.MAG", dir + "/disk1/title.mag",
                        dir + "/disk1/title.mki", dir + "/disk1/solo.mag", "--to", "mmim", "--out-dir", out,
                        "--distinct-names"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"A.MAG (2).mmim", "A.MAG.mmim", "solo.mmim", "title.mag.mmim",
                                                      "title.mki.mmim"}));
    EXPECT_EQ(slurp(out + "/A.MAG.mmim"), decoded(dir + "/disk1/A.MAG"));
}

} // namespace

namespace {

// The batch's memory budget: pictures start in order while the bitmaps
// their headers declare fit it together; one above it runs alone.
TEST(BatchAdmission, StartsPicturesWhileTheirBitmapsFitTheBudget)
{
    zvconv::Admission a({600, 300, 200, 1500, 100}, 1000);
    EXPECT_EQ(a.start(), 0);
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.start(), -1) << "600 + 300 + 200 is above 1000: the third waits";
    a.finish(0);
    EXPECT_EQ(a.start(), 2);
    EXPECT_EQ(a.start(), -1) << "1500 is above the budget: it waits to run alone";
    a.finish(1);
    EXPECT_EQ(a.start(), -1);
    a.finish(2);
    EXPECT_EQ(a.start(), 3);
    EXPECT_EQ(a.start(), -1) << "nothing starts beside a picture above the budget";
    a.giveBack(); // the worker it went to was gone
    EXPECT_EQ(a.start(), 3);
    a.finish(3);
    EXPECT_EQ(a.start(), 4);
    EXPECT_TRUE(a.allStarted());
    EXPECT_EQ(a.start(), -1);
}

TEST_F(ZvconvBatch, TheMemoryBudgetOfABatch)
{
    ::mkdir((dir + "/in").c_str(), 0700);
    for (const char* name : {"in/a.p2", "in/b.p2", "in/c.p2"}) place(name, "testcard-pic2.p2");
    std::string serial = dir + "/serial";
    ASSERT_EQ(zvconv({"convert", dir + "/in", "-r", "--to", "mmim", "--out-dir", serial, "-j", "1"}).status, 0);
    for (const char* memory : {"1", "1M", "2M", "4GiB"}) {
        std::string out = dir + "/out" + memory;
        Outcome r = zvconv({"convert", dir + "/in", "-r", "--to", "mmim", "--out-dir", out, "-j", "3", "--memory", memory});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* name : {"/in/a.mmim", "/in/b.mmim", "/in/c.mmim"})
            EXPECT_EQ(slurp(out + name), slurp(serial + name)) << memory << name;
    }
    for (const char* bad : {"0", "-1", "x", "1.5G", "5Q", "", "99999999999999999999"}) {
        Outcome r = zvconv({"convert", dir + "/in", "-r", "--to", "png", "--memory", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, "zvconv: --memory wants a size in bytes, 1 or more, with K, M or G for KiB, MiB or GiB (4G, "
                         "512M); got '" + std::string(bad) + "'\n");
    }
}

} // namespace
