// Salvage of damaged pictures (MMIO_ZV_SALVAGE): a file cut at 10%, 50%,
// 90% and 99% of its length, and one with a byte flipped, read with and
// without the request. Without it every reader behaves as it always did;
// with it the reader keeps the rows before the damage, fills the rest, and
// a note says what was lost.
#include "pic2_write_support.h"
#include "robust_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using robust::Bytes;
using zvtest::fourcc;
using zvtest::Picture;

Bytes slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Flip {
    size_t at;      // byte flipped (XOR mask)
    BYTE mask;
    ULONG rowsKept; // rows from the top the damage cannot reach; kAsCut: those
                    // the file cut at the flipped byte keeps
};
constexpr ULONG kAsCut = 0xFFFFFFFF;

enum class Salvage {
    KeepsRows, // the reader salvages: rows before the damage, a note naming the rest
    AsToday,   // the reader's own rules already fill a damaged file: the same picture either way
};

struct Case {
    std::string name;
    FOURCC fcc;
    Bytes file;
    Salvage salvage;
    bool opensToday[4]; // cut at 10%, 50%, 90%, 99%
    bool flipOpensToday;
    Flip flip;
};

constexpr double kCuts[4] = {0.10, 0.50, 0.90, 0.99};

// MAKI: flag A (1000 bytes, 10 a band of 4 rows) from byte 96. A byte with
// fewer than 4 set bits flipped whole asks for more flag B than there is.
Flip makiFlip(const Bytes& f)
{
    size_t k = 500;
    while (std::popcount(f[96 + k]) > 3) ++k;
    return {96 + k, 0xFF, static_cast<ULONG>(4 * (k / 10))};
}

ULONG le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | ULONG{b[at + 3]} << 24; }
int le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }

// MAG: a byte in the middle of flag A, after the identification block (up
// to its 0x1A) and the 32-byte header record; F flag bits make one line.
Flip magFlip(const Bytes& f)
{
    size_t header = static_cast<size_t>(std::find(f.begin() + 8, f.end(), BYTE{0x1A}) - f.begin()) + 1;
    const bool full = f[header + 3] & 0x80;
    const int unit = full ? 4 : 8, mask = 0xFFF & ~(unit - 1);
    const int W = (le16(f, header + 8) & mask) - (le16(f, header + 4) & mask) + unit;
    const size_t flagA = header + le32(f, header + 12), flagB = header + le32(f, header + 16);
    size_t k = (flagB - flagA) / 2;
    while (std::popcount(f[flagA + k]) > 3) ++k;
    const ULONG line = static_cast<ULONG>(k * 8 / static_cast<size_t>(W / unit));
    const bool line200 = !full && (f[header + 3] & 1);
    return {flagA + k, 0xFF, line200 ? 2 * line : line};
}

// PIC2: the top byte of the first block's size, which then runs past the
// end of the file; its data is whole, so every row survives.
Flip pic2Flip(const Bytes& f, ULONG height) { return {pic2write::be32(f, 106) + 4, 0x40, height}; }

// PNG: a byte in the middle of the first IDAT's data; the checksum no longer
// matches. What comes before it in the compressed stream decodes as before.
Flip pngFlip(const Bytes& f)
{
    size_t at = 8;
    while (at + 8 <= f.size() && std::memcmp(f.data() + at + 4, "IDAT", 4) != 0)
        at += 12 + (ULONG{f[at]} << 24 | ULONG{f[at + 1]} << 16 | ULONG{f[at + 2]} << 8 | f[at + 3]);
    ULONG length = ULONG{f[at]} << 24 | ULONG{f[at + 1]} << 16 | ULONG{f[at + 2]} << 8 | f[at + 3];
    return {at + 8 + length / 2, 0x55, kAsCut};
}

Bytes written(FOURCC fcc, ULONG cx, ULONG cy, USHORT bits)
{
    robust::Bitmap bmp = robust::makeBitmap(cx, cy, bits, cx);
    return zvtest::writePicture(fcc, bmp.header, bmp.bits);
}

Bytes writtenPic2(int kind)
{
    pic2write::Settings settings;
    settings.put(pic2write::keys().compression, kind);
    return written(pic2test::kPic2, 120, 64, 24);
}

std::vector<Case> cases()
{
    const std::filesystem::path samples = std::filesystem::path(ZV_SOURCE_DIR) / "samples";
    const FOURCC maki = fourcc("MAKI"), mag = fourcc("MAG "), pic = fourcc("PICJ"), jpeg = fourcc("JPEG"),
                 png = fourcc("PNG ");
    std::vector<Case> out;
    Bytes card = slurp(samples / "testcard.mki");
    out.push_back({"MAKI testcard", maki, card, Salvage::KeepsRows, {false, false, false, false}, false, makiFlip(card)});
    Bytes magCard = slurp(samples / "testcard-mag.mag"), mag8 = written(mag, 150, 90, 8);
    out.push_back({"MAG testcard", mag, magCard, Salvage::KeepsRows, {false, false, true, true}, false, magFlip(magCard)});
    out.push_back({"MAG 8-bit", mag, mag8, Salvage::KeepsRows, {false, true, true, true}, false, magFlip(mag8)});
    Bytes picCard = slurp(samples / "testcard-pic.pic");
    out.push_back({"PIC testcard", pic, picCard, Salvage::AsToday, {true, true, true, true}, true, {picCard.size() / 2, 0x10, 0}});
    const char* kinds[] = {"P2SS", "P2SF", "P2BM", "P2BI"}; // by their CompressionFormat values
    for (int kind = 0; kind < 4; ++kind) {
        Bytes file = writtenPic2(kind);
        out.push_back({std::string("PIC2 ") + kinds[kind], pic2test::kPic2, file, Salvage::KeepsRows,
                       {false, false, false, false}, false, pic2Flip(file, 64)});
    }
    Bytes photo = written(jpeg, 128, 96, 24);
    out.push_back({"JPEG", jpeg, photo, Salvage::AsToday, {false, true, true, true}, true, {photo.size() / 2, 0x10, 0}});
    for (USHORT bits : {USHORT{24}, USHORT{4}}) {
        Bytes file = written(png, 99, 66, bits);
        out.push_back({"PNG " + std::to_string(bits) + "-bit", png, file, Salvage::KeepsRows,
                       {false, false, false, false}, false, pngFlip(file)});
    }
    return out;
}

struct Read {
    bool opened;
    Picture pic;
    std::vector<std::string> notes;
};

Read readWith(const Case& c, const Bytes& file, ULONG flags)
{
    Read r;
    r.opened = zvtest::readPictureWith(file, c.fcc, flags, r.pic, &r.notes);
    return r;
}

std::string joined(const std::vector<std::string>& notes)
{
    std::string all;
    for (const std::string& n : notes) all += "\n  " + n;
    return all;
}

// A salvaged picture: the clean picture's header, a note, and every row
// before rowsKept as in the clean picture; where asked, every row before the
// first one the notes name too. Returns the rows the notes claim intact.
ULONG expectSalvaged(const Read& damaged, const Picture& clean, ULONG rowsKept, bool claimHolds)
{
    EXPECT_TRUE(damaged.opened);
    if (!damaged.opened) return 0;
    EXPECT_EQ(std::memcmp(&damaged.pic.header, &clean.header, sizeof clean.header), 0) << "header differs";
    EXPECT_FALSE(damaged.notes.empty()) << "no damage note";
    const ULONG height = clean.header.mmXDIBHeader.BMPInfoHeader2.cy;
    const ULONG claimed = robust::rowsClaimedIntact(damaged.notes, height);
    const ULONG equal = robust::equalRowsFromTop(damaged.pic, clean);
    EXPECT_GE(equal, std::min(rowsKept, height)) << "rows before the damage differ" << joined(damaged.notes);
    if (claimHolds) {
        EXPECT_GE(equal, claimed) << "a row the notes call intact differs" << joined(damaged.notes);
    }
    return claimed;
}

TEST(Salvaging, CutAndFlippedFilesWithAndWithoutTheRequest)
{
    unsetenv("MMBASE");
    for (const Case& c : cases()) {
        if (!robust::installed(c.fcc)) continue;
        SCOPED_TRACE(c.name + " (" + std::to_string(c.file.size()) + " bytes)");
        ASSERT_GT(c.file.size(), 100u);
        Read whole = readWith(c, c.file, MMIO_ZV_SALVAGE);
        ASSERT_TRUE(whole.opened);
        EXPECT_TRUE(whole.notes.empty()) << "an undamaged file has no damage note" << joined(whole.notes);
        const Picture& clean = whole.pic;
        const ULONG height = clean.header.mmXDIBHeader.BMPInfoHeader2.cy;
        ULONG claimedBefore = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t cut = static_cast<size_t>(static_cast<double>(c.file.size()) * kCuts[i]);
            SCOPED_TRACE("cut at " + std::to_string(cut));
            Bytes kept(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(cut));
            Read today = readWith(c, kept, 0), salvaged = readWith(c, kept, MMIO_ZV_SALVAGE);
            EXPECT_EQ(today.opened, c.opensToday[i]);
            if (c.salvage == Salvage::AsToday) {
                EXPECT_EQ(salvaged.opened, today.opened);
                EXPECT_EQ(salvaged.pic.bits, today.pic.bits);
                EXPECT_EQ(salvaged.notes, today.notes);
                continue;
            }
            ULONG claimed = expectSalvaged(salvaged, clean, 0, true);
            EXPECT_GE(claimed, claimedBefore) << "a longer file keeps fewer rows" << joined(salvaged.notes);
            if (i >= 2) {
                EXPECT_GT(claimed, 0u) << "nothing kept of most of the file" << joined(salvaged.notes);
            }
            EXPECT_LT(claimed, height) << "the lost rows are not named" << joined(salvaged.notes);
            claimedBefore = claimed;
        }
        SCOPED_TRACE("byte " + std::to_string(c.flip.at) + " flipped");
        Bytes flipped = c.file;
        flipped.at(c.flip.at) ^= c.flip.mask;
        Read today = readWith(c, flipped, 0), salvaged = readWith(c, flipped, MMIO_ZV_SALVAGE);
        EXPECT_EQ(today.opened, c.flipOpensToday);
        if (c.salvage == Salvage::AsToday) {
            EXPECT_EQ(salvaged.opened, today.opened);
            EXPECT_EQ(salvaged.pic.bits, today.pic.bits);
            continue;
        }
        // A flipped byte shows only where the data no longer adds up, often
        // further on: the notes can say where that was, not where it began.
        ULONG rowsKept = c.flip.rowsKept;
        if (rowsKept == kAsCut) {
            Read cut = readWith(c, Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.flip.at)),
                                MMIO_ZV_SALVAGE);
            rowsKept = robust::rowsClaimedIntact(cut.notes, height);
            EXPECT_GT(rowsKept, 0u);
        }
        expectSalvaged(salvaged, clean, rowsKept, false);
    }
}

// The notes of a MAKI cut to 99% (the last 172 bytes of pixel data gone).
TEST(Salvaging, NoteNamesTheMissingRows)
{
    Bytes card = slurp(std::filesystem::path(ZV_SOURCE_DIR) / "samples/testcard.mki");
    card.resize(card.size() * 99 / 100);
    Picture pic;
    std::vector<std::string> notes;
    ASSERT_TRUE(zvtest::readPictureWith(card, fourcc("MAKI"), MMIO_ZV_SALVAGE, pic, &notes));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("the pixel data ends early: rows ", 0), 0u) << notes[0];
    EXPECT_EQ(notes[0].substr(notes[0].size() - 12), "-399 missing") << notes[0];
}

// A header that cannot be read is still a failure, salvage or not.
TEST(Salvaging, CutHeaderStillFails)
{
    struct {
        const char* format;
        Bytes file;
    } heads[] = {
        {"MAKI", slurp(std::filesystem::path(ZV_SOURCE_DIR) / "samples/testcard.mki")},
        {"MAG ", slurp(std::filesystem::path(ZV_SOURCE_DIR) / "samples/testcard-mag.mag")},
        {"PIC2", slurp(std::filesystem::path(ZV_SOURCE_DIR) / "samples/testcard-pic2.p2")},
        {"PNG ", written(fourcc("PNG "), 20, 10, 8)},
    };
    for (auto& h : heads) {
        if (!robust::installed(fourcc(h.format))) continue;
        SCOPED_TRACE(h.format);
        for (size_t cut : {size_t{0}, size_t{9}, size_t{40}}) {
            Bytes kept(h.file.begin(), h.file.begin() + static_cast<std::ptrdiff_t>(std::min(cut, h.file.size())));
            Picture pic;
            EXPECT_FALSE(zvtest::readPictureWith(kept, fourcc(h.format), MMIO_ZV_SALVAGE, pic)) << "cut at " << cut;
        }
    }
}

// ---- inputs found by fuzzing ----

Bytes sample(const char* name) { return slurp(std::filesystem::path(ZV_SOURCE_DIR) / "samples" / name); }
Bytes fixture(const char* name) { return slurp(std::filesystem::path(ZV_SOURCE_DIR) / "tests/data/salvage" / name); }

void setLe32(Bytes& b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The MAG testcard with pad unused bytes after flag A (the flag B offset and
// the pixel offset moved up) or after flag B (the pixel offset moved up).
Bytes magWithUnusedBytes(const Bytes& card, size_t pad, bool afterFlagB)
{
    const size_t header = static_cast<size_t>(std::find(card.begin() + 8, card.end(), BYTE{0x1A}) - card.begin()) + 1;
    const ULONG flagB = le32(card, header + 16), pixels = le32(card, header + 24);
    Bytes out = card;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(header + (afterFlagB ? pixels : flagB)), pad, BYTE{0x5A});
    if (!afterFlagB) setLe32(out, header + 16, flagB + static_cast<ULONG>(pad));
    setLe32(out, header + 24, pixels + static_cast<ULONG>(pad));
    return out;
}

// A file cut inside the unused bytes of a stream was only cut: its offsets
// are right, the next stream is not read from those bytes, and every row
// above the first one the notes name is the undamaged picture's.
TEST(Salvaging, MagCutInsideUnusedStoredBytesKeepsTheRowsBeforeTheDamage)
{
    const Bytes card = sample("testcard-mag.mag");
    Picture clean;
    ASSERT_TRUE(zvtest::readPicture(card, fourcc("MAG "), clean));
    for (bool afterFlagB : {false, true})
        for (size_t pad : {size_t{2}, size_t{16}, size_t{200}}) {
            const Bytes padded = magWithUnusedBytes(card, pad, afterFlagB);
            SCOPED_TRACE(std::to_string(pad) + " bytes after flag " + (afterFlagB ? "B" : "A"));
            Picture whole;
            ASSERT_TRUE(zvtest::readPicture(padded, fourcc("MAG "), whole));
            ASSERT_EQ(whole.bits, clean.bits);
            const size_t header = static_cast<size_t>(std::find(card.begin() + 8, card.end(), BYTE{0x1A}) - card.begin()) + 1;
            const size_t from = header + le32(padded, header + (afterFlagB ? 24 : 16)) - pad;
            for (size_t cut = from; cut <= from + pad; cut += std::max<size_t>(1, pad / 16)) {
                Read r = readWith({"", fourcc("MAG "), {}, Salvage::KeepsRows, {}, false, {}},
                                  Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(cut)), MMIO_ZV_SALVAGE);
                if (!r.opened) continue;
                EXPECT_GE(robust::equalRowsFromTop(r.pic, clean), robust::rowsClaimedIntact(r.notes, 400))
                    << "cut at " << cut << joined(r.notes);
            }
        }
}

// A salvaged MAG shows colour 0 from the first row it lost, wherever the
// file ends (flag A, flag B, the pixel data), with one note saying so.
TEST(Salvaging, MagFillsTheMissingRowsWithColourZeroInOneNote)
{
    const Bytes card = sample("testcard-mag.mag");
    const size_t header = static_cast<size_t>(std::find(card.begin() + 8, card.end(), BYTE{0x1A}) - card.begin()) + 1;
    Picture clean;
    ASSERT_TRUE(zvtest::readPicture(card, fourcc("MAG "), clean));
    const struct {
        const char* name;
        size_t cut;
        const char* note;
    } cases[] = {
        {"in flag A", header + (le32(card, header + 12) + le32(card, header + 16)) / 2, "the flag data ends early: rows "},
        {"in flag B", header + (le32(card, header + 16) + le32(card, header + 24)) / 2, "the flag data ends early: rows "},
        {"in the pixel data", (header + le32(card, header + 24) + card.size()) / 2, "the pixel data ends early: rows "},
        {"one byte short", card.size() - 1, "the pixel data ends early: row"},
    };
    const size_t stride = clean.bits.size() / 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic;
        std::vector<std::string> notes;
        ASSERT_TRUE(zvtest::readPictureWith(Bytes(card.begin(), card.begin() + static_cast<std::ptrdiff_t>(c.cut)),
                                            fourcc("MAG "), MMIO_ZV_SALVAGE, pic, &notes));
        ASSERT_EQ(notes.size(), 1u) << joined(notes);
        EXPECT_EQ(notes[0].rfind(c.note, 0), 0u) << notes[0];
        const ULONG first = robust::rowsClaimedIntact(notes, 400);
        EXPECT_GE(robust::equalRowsFromTop(pic, clean), first) << notes[0];
        // Bottom-up: the rows from the first lost one are the bitmap's first bytes.
        const auto lost = pic.bits.begin() + static_cast<std::ptrdiff_t>((400 - first) * stride);
        EXPECT_TRUE(std::all_of(pic.bits.begin(), lost, [](BYTE b) { return b == 0; })) << notes[0];
    }
}

// PIC2 inputs that read without damage read to the same picture with
// salvage: where the plain walk of the block chain goes on (a zero tag read
// as the end, a tag of any four bytes), salvage goes on too.
TEST(Salvaging, Pic2InputsThatReadCleanlyReadTheSameWithSalvage)
{
    const Bytes inputs[] = {slurp(std::filesystem::path(ZV_SOURCE_DIR) / "fuzz/corpus/pic2-cov-16af3e7ff197"),
                            fixture("pic2-all-016a7aa34cac")};
    for (const Bytes& input : inputs) {
        Read plain = readWith({"", pic2test::kPic2, {}, Salvage::KeepsRows, {}, false, {}}, input, 0);
        Read salvaged = readWith({"", pic2test::kPic2, {}, Salvage::KeepsRows, {}, false, {}}, input, MMIO_ZV_SALVAGE);
        ASSERT_TRUE(plain.opened);
        EXPECT_TRUE(plain.notes.empty()) << joined(plain.notes);
        ASSERT_TRUE(salvaged.opened);
        EXPECT_EQ(salvaged.pic.bits, plain.pic.bits);
        EXPECT_TRUE(salvaged.notes.empty()) << joined(salvaged.notes);
    }
}

// Cut PIC2 files keep every row above the first one the notes name. Where
// the chain breaks off, blocks after the cut may be lost and could have
// covered any row: the notes say so, and the rows they name are those of the
// blocks the file holds (the uncut file with its chain ended after the cut
// block).
TEST(Salvaging, Pic2CutChainsKeepTheRowsOfTheBlocksTheFileHolds)
{
    const struct {
        const char* name;
        size_t cut;
        size_t chainEndsAt; // 0: the chain reaches its end mark
    } cases[] = {
        {"pic2-chain-a021084c5db8", 2063, 0}, // a coder that reads far past its block's size
        {"pic2-chain-84d7c9f97b3a", 926, 1440},
        {"pic2-chain-de3df664117f", 404, 450},
        {"pic2-chain-cut-in-end-mark", 451, 450}, // a coder that reads past its block's end mark
    };
    const Case format{"", pic2test::kPic2, {}, Salvage::KeepsRows, {}, false, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = fixture(c.name);
        ASSERT_GT(file.size(), c.cut);
        const Read cut = readWith(format, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.cut)), MMIO_ZV_SALVAGE);
        ASSERT_TRUE(cut.opened);
        const bool blocksLost = std::any_of(cut.notes.begin(), cut.notes.end(), [](const std::string& n) {
            return n.find("blocks after it, if any, are lost") != std::string::npos;
        });
        EXPECT_EQ(blocksLost, c.chainEndsAt != 0) << joined(cut.notes);
        if (c.chainEndsAt) std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(c.chainEndsAt), 4, BYTE{0});
        const Read reference = readWith(format, file, 0);
        ASSERT_TRUE(reference.opened);
        const ULONG height = reference.pic.header.mmXDIBHeader.BMPInfoHeader2.cy;
        const ULONG claimed = robust::rowsClaimedIntact(cut.notes, height);
        EXPECT_GT(claimed, 0u) << joined(cut.notes);
        EXPECT_GE(robust::equalRowsFromTop(cut.pic, reference.pic), claimed) << joined(cut.notes);
    }
}

} // namespace
