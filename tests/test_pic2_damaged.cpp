// PIC2 reading through MMIO: inconsistent, truncated and damaged files, and
// the picture size limit.
#include "pic2_read_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace pic2read;

// ---- damaged and inconsistent files ----

struct BadCase {
    const char* name;
    Bytes file;
};

// Takes the file by value, so shortening it leaves the caller's copy whole. The drop must not
// exceed the file's size, or the erase would start before the first byte.
Bytes truncated(Bytes file, size_t drop)
{
    file.erase(file.end() - static_cast<long>(drop), file.end());
    return file;
}

std::vector<BadCase> badFiles()
{
    auto one = [] { return picture(1, 1, {pic2test::rawBlock({RED}, 1, 1, 24)}); };
    // The change is applied to the builder before build() runs, so a case can alter a single field
    // of the 1 by 1 file while the rest keeps its ordinary values.
    auto with = [&](auto change) {
        pic2test::File f = one();
        change(f);
        return f.build();
    };
    pic2test::Block tiny;
    tiny.tag = "XYZW";
    tiny.pictureHeader = false;
    tiny.sizeDelta = -4;
    pic2test::BitSink run;
    // A complete one-pixel stream: no plain pixels, the colour, a 0 bit for no chain, then a
    // closing run. The comma operator fixes the order in which the bits are written.
    run.run(0), literal(run, RED), run.put(0, 1), run.run(0);
    Bytes sf = picture(1, 1, {codedBlock("P2SF", 1, 1, run.finish())}).build();
    pic2test::SymbolCoder ss = skewedCoder();
    // RED as a literal, its components coded in the order middle, top, low: 0, 255, 0 around
    // predictions of 0. Reordering the calls would change what the stream means.
    ss.symbol(1, 0), ss.symbol(1, 16), ss.magnitude(0, 32), ss.magnitude(255, 48), ss.magnitude(0, 64);
    Bytes p2ss = picture(1, 1, {codedBlock("P2SS", 1, 1, ss.finish())}).build();
    // The palette of 257 entries comes with all 771 bytes (3 each), so only its count is out of
    // range. Dropping 8 bytes takes just the end marker, while dropping 9 also takes the last byte
    // of the block before it.
    return {
        {"block size below 8", picture(1, 1, {tiny, pic2test::rawBlock({RED}, 1, 1, 24)}).build()},
        {"palette count 257", with([](auto& f) { f.flags = 1, f.paletteCount = 257, f.paletteEntries = Bytes(771); })},
        {"palette count -1", with([](auto& f) { f.flags = 1, f.paletteCount = -1; })},
        {"dataOffset inside the header", with([](auto& f) { f.dataOffsetDelta = -1; })},
        {"dataOffset inside the palette", with([](auto& f) { f.flags = 1, f.paletteCount = 1, f.paletteEntries = Bytes(3), f.dataOffsetDelta = -2; })},
        {"dataOffset beyond the file", with([](auto& f) { f.dataOffsetDelta = 1000; })},
        {"block size beyond the file", with([](auto& f) { f.blocks[0].sizeDelta = 1000; })},
        {"block left of the picture", with([](auto& f) { f.blocks[0].x = -1; })},
        {"block above the picture", with([](auto& f) { f.blocks[0].y = -1; })},
        {"block right of the picture", with([](auto& f) { f.blocks[0].x = 1; })},
        {"block below the picture", with([](auto& f) { f.blocks[0].y = 1; })},
        {"block of negative width", with([](auto& f) { f.blocks[0].width = -1; })},
        {"width 0", with([](auto& f) { f.width = 0; })},
        {"height -1", with([](auto& f) { f.height = -1; })},
        {"depth 0", with([](auto& f) { f.depth = 0; })},
        {"depth 25", with([](auto& f) { f.depth = 25; })},
        {"aspectX 0", with([](auto& f) { f.aspectX = 0; })},
        {"aspectY -1", with([](auto& f) { f.aspectY = -1; })},
        {"P2SF of depth 16", picture(1, 1, {codedBlock("P2SF", 1, 1, Bytes(4, 0))}, 16).build()},
        {"P2SS of depth 16", picture(1, 1, {codedBlock("P2SS", 1, 1, Bytes(300, 0))}, 16).build()},
        {"no end marker", truncated(one().build(), 8)},
        {"short end marker", truncated(one().build(), 1)},
        {"truncated P2BM", truncated(one().build(), 9)},
        {"truncated P2SF", truncated(sf, 9)},
        {"truncated P2SS code", truncated(p2ss, 9)},
        {"P2SS probabilities beyond the file", picture(1, 1, {codedBlock("P2SS", 1, 1, Bytes(10, 0))}).build()},
        {"P2SS code ends before the picture does",
         picture(64, 64, {codedBlock("P2SS", 64, 64, [] {
                     pic2test::SymbolCoder even;
                     Bytes data = even.finish();
                     // Fixes the length at 260 bytes whatever finish() returned, too little for
                     // the 4096 pixels that the block declares.
                     data.resize(256 + 4, 0x5A);
                     return data;
                 }())}).build()},
        {"P2SF code ends before the picture does", picture(64, 64, {codedBlock("P2SF", 64, 64, Bytes(16, 0))}).build()},
        {"bitmap above 1 GiB", picture(32767, 32767, {}).build()},
        {"stretched bitmap above 1 GiB", with([](auto& f) { f.width = 30000, f.aspectX = 30000, f.blocks.clear(); })},
        {"uncompressed block data beyond the file",
         [] {
             // Declares 10000 by 10000 pixels but carries none. At 24 bits that is 300,000,000
             // bytes, below 1 GiB, so the missing data is what has to be noticed.
             pic2test::Block b = pic2test::rawBlock({}, 10000, 10000, 24);
             return picture(10000, 10000, {b}).build();
         }()},
    };
}

TEST(Pic2Read, InconsistentOrTruncatedFilesFailToOpen)
{
    // Shows that the unchanged file opens. Without this, the failures expected below could all
    // come from a fault in the common base file.
    ASSERT_TRUE(opens(picture(1, 1, {pic2test::rawBlock({RED}, 1, 1, 24)}).build()));
    for (const BadCase& c : badFiles()) EXPECT_FALSE(opens(c.file)) << c.name;
}

// With salvage, a block whose size was damaged to a smaller value lands the
// walk inside its own data. Where the plain walk still goes on from there
// (zero bytes read as the end of the chain), salvage keeps that walk and its
// picture; where it would fail (colour bytes as a block of no possible
// size), the walk finds the next block mark from where that data starts, so
// that the good blocks behind it are still placed.
TEST(Pic2Read, SalvageFindsTheBlocksBehindADamagedSizeWhereThePlainWalkFails)
{
    struct {
        const char* name;
        ULONG first; // colour of the damaged block
        // A row of 8 pixels has 24 bytes of data, so -16 makes the block seem to end 8 bytes into
        // them and -6 makes it seem to end 18 bytes in.
        long sizeDelta;
        bool plainOpens;
    } cases[] = {
        {"lands on zero bytes, read far past", 0x000000, -16, true},
        {"lands on colour bytes, read a little past", RED, -6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pic2test::Block> blocks;
        const ULONG colours[3] = {c.first, GREEN, BLUE};
        // Each row is a block of its own with its own colour, so a block that is lost or misplaced
        // shows up as a wrong row.
        for (SHORT y = 0; y < 3; ++y) blocks.push_back(at(pic2test::rawBlock(std::vector<ULONG>(8, colours[y]), 8, 1, 24), 0, y));
        blocks[0].sizeDelta = c.sizeDelta;
        const Bytes file = picture(8, 3, blocks).build();
        Decoded plain, d;
        plain.ok = zvtest::readPicture(file, kPic2, plain.pic);
        ASSERT_EQ(plain.ok, c.plainOpens);
        std::vector<std::string> notes;
        d.ok = zvtest::readPictureWith(file, kPic2, MMIO_ZV_SALVAGE, d.pic, &notes);
        ASSERT_TRUE(d.ok);
        if (c.plainOpens) {
            EXPECT_EQ(d.pic.bits, plain.pic.bits);
            // The message is evaluated only when the expectation fails, which means notes has an
            // entry, so notes[0] is valid there.
            EXPECT_TRUE(notes.empty()) << notes[0];
            continue;
        }
        // Row 0 is checked too: the damaged block must still yield its full 8 pixels, not just
        // those within its reduced size.
        for (ULONG y = 0; y < 3; ++y) EXPECT_EQ(d.row(y), std::vector<ULONG>(8, colours[y])) << "row " << y;
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(notes[0].find("has a damaged size"), std::string::npos) << notes[0];
    }
}

struct ScopedPictureLimit {
    explicit ScopedPictureLimit(const char* bytes) { setenv("ZARVEL_MAX_PICTURE_BYTES", bytes, 1); }
    // Also runs when a failed assertion leaves the scope early, so the limit does not carry over
    // into later tests of the same process.
    ~ScopedPictureLimit() { unsetenv("ZARVEL_MAX_PICTURE_BYTES"); }
};

TEST(Pic2Read, PictureLimitComesFromTheEnvironment)
{
    Bytes file = picture(20, 20, {}).build(); // 60 bytes per row, 1200 in all
    {
        // One byte under the need is refused and the exact need is accepted below, so the limit is
        // inclusive. Both scopes share a process, so the variable has to be read afresh for each
        // picture.
        ScopedPictureLimit limit("1199");
        EXPECT_FALSE(opens(file));
    }
    {
        ScopedPictureLimit limit("1200");
        EXPECT_TRUE(opens(file));
    }
}

// Damaged code decodes to wrong pixels but never outside the buffers (the
// sanitizer build checks that), whatever the depth.
TEST(Pic2Read, RandomCodedDataStaysInsideTheBuffers)
{
    // The fixed seed gives the same files on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Depth 16 has no place here, since badFiles() expects coded blocks of that depth to be
    // refused.
    for (SHORT depth : {24, 15, 3, 12}) {
        for (const char* tag : {"P2SS", "P2SF"}) {
            for (int trial = 0; trial < 8; ++trial) {
                Bytes data(2000);
                for (BYTE& b : data) b = static_cast<BYTE>(rng());
                SHORT w = static_cast<SHORT>(1 + rng() % 40), h = static_cast<SHORT>(1 + rng() % 40);
                Decoded d = decode(picture(w, h, {codedBlock(tag, w, h, data)}, depth).build());
                // Random data may be refused or decoded, and both are accepted. A decoded picture
                // must have 24-bit rows whatever the file's depth, hence the constant in the
                // stride.
                if (d.ok) {
                    EXPECT_EQ(d.pic.bits.size(), size_t(zvtest::strideOf(w, 24)) * size_t(h));
                }
            }
        }
    }
}

} // namespace
