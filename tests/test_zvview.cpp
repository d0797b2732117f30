// The viewer's picture model: what it shows, what it refuses, how it saves.
#include "zvview_picture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <random>

namespace {

// Loads sample pictures, and copies damaged on purpose, into the viewer's model and checks the
// images, details and error texts it gives. The saving tests write a loaded picture to a temporary
// folder and either compare the file with the library's own output, load it again, or make sure a
// failure left nothing. The samples themselves are only read.
const QString kSamples = QStringLiteral(ZV_SAMPLES_DIR);

// A file that cannot be opened gives an empty array, so comparing two results does not prove that
// either file exists.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the full path for loadShown. The file is closed on return, so the bytes are on disk
// before the caller reads them; dir must outlive that use.
QString writeBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

TEST(ZvviewShown, EverySampleShowsWithItsDetails)
{
    for (const char* name : {"testcard-mag.mag", "testcard-pic.pic", "testcard-pic2.p2", "testcard.mki"}) {
        SCOPED_TRACE(name);
        zvview::Shown s = zvview::loadShown(kSamples + "/" + name);
        ASSERT_TRUE(s.ok()) << s.error.toStdString();
        EXPECT_EQ(s.display.size(), QSize(640, 400));
        // Equal to the display size: none of these samples is stretched for showing.
        EXPECT_EQ(s.stored.size(), QSize(640, 400));
        EXPECT_FALSE(s.format.isEmpty());
        EXPECT_TRUE(s.damage.isEmpty());
        // A palette is there exactly when a pixel has 8 bits or fewer.
        EXPECT_EQ(s.palette.isEmpty(), s.bitCount > 8);
    }
}

// The bombs are refused from its header, naming the limit; a cut
// file shows what it holds, with the damage named.
TEST(ZvviewShown, BombRefusedCutFileSalvaged)
{
    QTemporaryDir dir;
    QByteArray bomb = bytesOf(kSamples + "/testcard-pic2.p2");
    // Sets two 16-bit header fields to 18000, high byte first: 18000 is 0x4650, so 0x46 goes to at
    // and 0x50 to at + 1. The file stays small while its header claims a huge picture.
    for (int at : {116, 118}) bomb[at] = char(18000 >> 8), bomb[at + 1] = char(18000 & 0xFF);
    zvview::Shown refused = zvview::loadShown(writeBytes(dir, "bomb.p2", bomb));
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.indexOf("limit"), -1) << refused.error.toStdString();
    EXPECT_TRUE(refused.display.isNull());

    // 244 MiB of bitmap is under the limit; with the viewer's own images it is not.
    zvview::Shown tooLarge = zvview::loadShown(QStringLiteral(ZV_TEST_DATA_DIR "/pic-16000x16000-8bit.pic"));
    EXPECT_FALSE(tooLarge.ok());
    // A different word from the bomb's "limit", which tells the two refusals apart.
    EXPECT_NE(tooLarge.error.indexOf("host"), -1) << tooLarge.error.toStdString();

    QByteArray card = bytesOf(kSamples + "/testcard-mag.mag");
    // Two thirds of the file keep the header, so the picture has its full size although part of
    // its data is gone.
    zvview::Shown cut = zvview::loadShown(writeBytes(dir, "cut.mag", card.left(card.size() * 2 / 3)));
    ASSERT_TRUE(cut.ok()) << cut.error.toStdString();
    EXPECT_EQ(cut.display.size(), QSize(640, 400));
    EXPECT_FALSE(cut.damage.isEmpty());

    zvview::Shown missing = zvview::loadShown(dir.filePath("none.mag"));
    EXPECT_FALSE(missing.ok());
}

// A stretched picture's stored grid comes back exactly: PIC's 13 : 9 and
// 2 : 1 widening and MAG's doubled lines.
TEST(ZvviewShown, UnstretchedGivesTheStoredGridBack)
{
    // w and h are the stored grid, outW and outH the shown one. 67 columns at 13 : 9 would be 96.8
    // and are cut to 96, so widths that don't divide evenly are covered; the last case is not
    // stretched at all.
    struct Case {
        int w, h, outW, outH;
    } cases[] = {{9, 5, 13, 5}, {67, 5, 96, 5}, {8, 3, 8, 6}, {5, 3, 10, 3}, {7, 4, 7, 4}};
    // A fixed seed gives the same pixels in each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        QImage stored(c.w, c.h, QImage::Format_RGB32);
        // The alpha byte is set because RGB32 pixels are opaque; a random one could make equal
        // colours compare as different.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) stored.setPixel(x, y, rng() | 0xFF000000u);
        QImage shown(c.outW, c.outH, QImage::Format_RGB32);
        // Shown column x takes stored column x * w / outW, rounded down. For 9 to 13, columns 0
        // and 1 both show stored 0, 2 shows 1, and 3 and 4 show 2. As outW is never below w, each
        // stored column appears at least once and can be recovered.
        for (int y = 0; y < c.outH; ++y)
            for (int x = 0; x < c.outW; ++x) shown.setPixel(x, y, stored.pixel(x * c.w / c.outW, y * c.h / c.outH));
        EXPECT_EQ(zvview::unstretched(shown, c.w, c.h), stored) << c.w << "x" << c.h << " from " << c.outW << "x" << c.outH;
    }
}

// Saving writes what the library writes to that name (PIC2 records it),
// leaves nothing else behind, and reduces only where the format needs it.
TEST(ZvviewSave, SameFileAsTheLibraryWritesAndNothingElse)
{
    zvview::Shown mag = zvview::loadShown(kSamples + "/testcard-mag.mag");
    ASSERT_TRUE(mag.ok());
    for (const char* ext : {"png", "mag", "p2"}) {
        SCOPED_TRACE(ext);
        QTemporaryDir saved, direct;
        QString name = QString("CARD.") + ext;
        EXPECT_FALSE(zvview::needsReduction(mag, name));
        zvview::savePicture(mag, saved.filePath(name), {});
        FOURCC fcc = zarvel::formatByExtension(name.toStdString());
        zarvel::writeFile(direct.filePath(name).toStdString(), fcc, *mag.picture);
        QByteArray a = bytesOf(saved.filePath(name)), b = bytesOf(direct.filePath(name));
        if (name.endsWith(".p2")) // the time of writing, in seconds
            for (QByteArray* f : {&a, &b}) f->replace(102, 4, QByteArray(4, '\0'));
        EXPECT_EQ(a, b);
        // Hidden entries are listed too, so a leftover temporary would show. This also proves the
        // saved file exists, which comparing the bytes alone would not.
        EXPECT_EQ(QDir(saved.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{name});
    }
}

TEST(ZvviewSave, OffersEveryInstalledWriter)
{
    QStringList extensions;
    for (const zvview::SaveFormat& f : zvview::saveFormats()) extensions.append(f.extension);
    for (const char* e : {"png", "mag", "p2"}) EXPECT_TRUE(extensions.contains(e)) << e;
    EXPECT_FALSE(extensions.contains("mki")); // read-only
}

TEST(ZvviewSave, DirectColourToMagIsReducedWithItsTexts)
{
    zvview::Shown pic = zvview::loadShown(kSamples + "/testcard-pic.pic");
    ASSERT_TRUE(pic.ok());
    QTemporaryDir dir;
    QString path = dir.filePath("card.mag");
    ASSERT_TRUE(zvview::needsReduction(pic, path));
    // Asks for 16 colours, which is why the file read back has 4 bits per pixel.
    zvview::savePicture(pic, path, {16, false});
    zvview::Shown back = zvview::loadShown(path);
    ASSERT_TRUE(back.ok()) << back.error.toStdString();
    EXPECT_EQ(back.bitCount, 4u);
    EXPECT_LE(back.palette.size(), 16);
    bool comment = false;
    // The order of the texts doesn't matter; one matching pair is enough.
    for (const auto& [key, value] : back.texts) comment |= key == "Comment" && value == "zarvel test card";
    EXPECT_TRUE(comment);
}

TEST(ZvviewSave, FailuresLeaveNothing)
{
    zvview::Shown mag = zvview::loadShown(kSamples + "/testcard-mag.mag");
    ASSERT_TRUE(mag.ok());
    QTemporaryDir dir;
    // An extension no format has, and a folder that doesn't exist.
    for (const QString& path : {dir.filePath("card.xyz"), dir.filePath("no/such/folder/card.png")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(zvview::savePicture(mag, path, {}), zarvel::Error);
    }
    // Folders are listed as well, so the missing path must not have been created in part.
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

} // namespace
