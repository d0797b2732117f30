// The Qt plug-in through QImageReader and QImageWriter, found on
// QT_PLUGIN_PATH in the build tree: every sample by content and by suffix,
// pixels against zvconv's decoding, writing MAG and PIC2, texts both ways,
// colour reduction for MAG, damaged files; size, format and texts answered
// from the header, pictures decoded once, bombs refused before allocation.
#include "bombs.h"
#include "counting_ioproc.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Built during static initialisation, before main creates the application object; a QString needs
// none.
const QString kSamples = ZV_SAMPLES_DIR;

// The key also becomes the test name suffix in the instantiation below, so each one must be unique
// and hold only letters, digits or underscores.
struct Sample {
    const char* file;
    const char* key; // the plug-in's format key
    // Decides the expected QImage format and whether the sample is also written as MAG.
    bool indexed;
};
const Sample kSampleTable[] = {
    {"testcard.mki", "mki", true},
    {"testcard-mag.mag", "mag", true},
    {"testcard-pic.pic", "zvpic", false},
    {"testcard-pic2.p2", "p2", false},
};

// Gives an empty array when the file cannot be opened, so a missing sample shows up as a failed
// check in the caller.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// zvconv's decoding of a sample, through the PNG it writes (read by Qt's own PNG reader).
QImage zvconvImage(const QString& sample, const QTemporaryDir& dir)
{
    // The shell sees both paths in single quotes, so blanks in them do no harm, but a path must
    // not hold a single quote itself.
    std::string command = std::string(ZVCONV_PATH) + " convert '" + sample.toStdString() + "' --to png --out-dir '" +
                          dir.path().toStdString() + "' >/dev/null";
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. If the command fails
    // there is no PNG, the returned image is null and the caller's comparison fails too.
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Strips only the last suffix: "testcard-mag.mag" gives "testcard-mag", and the PNG is looked
    // up under that name.
    QString base = QFileInfo(sample).completeBaseName();
    return QImage(dir.filePath(base + ".png")).convertToFormat(QImage::Format_RGB32);
}

// googletest makes a new fixture for each test and parameter, so each has its own directory,
// removed when the fixture is destroyed.
class QtSample : public ::testing::TestWithParam<Sample> {
protected:
    QString path() const { return kSamples + "/" + GetParam().file; }
    QTemporaryDir dir;
};

TEST_P(QtSample, BySuffixEqualsZvconv)
{
    QImageReader reader(path());
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.format(), GetParam().indexed ? QImage::Format_Indexed8 : QImage::Format_RGB32);
    // Both sides are brought to RGB32, so palette pictures are compared by the colours shown and
    // not by index or palette order.
    EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), zvconvImage(path(), dir));
}

TEST_P(QtSample, ByContentAndOptionsFromTheHeader)
{
    QByteArray bytes = fileBytes(path());
    QBuffer buffer(&bytes);
    // A buffer has no file name, so only the content can lead Qt to the right plug-in.
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), QByteArray(GetParam().key));
    // Size and image format are asked before read(), so answering them must leave the device
    // usable for the decoding that follows.
    EXPECT_EQ(reader.size(), QSize(640, 400));
    EXPECT_EQ(reader.imageFormat(), GetParam().indexed ? QImage::Format_Indexed8 : QImage::Format_RGB32);
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    // Compared without conversion: reading by content and reading by name must agree in format as
    // well as in pixels.
    EXPECT_EQ(image, QImage(path()));
    if (GetParam().indexed) {
        EXPECT_GE(image.colorCount(), 2);
    }
}

// The two indexed samples are written in both formats, the two RGB samples only as PIC2. Each copy
// must return exactly the source's colours.
TEST_P(QtSample, WritesMagAndPic2AndReadsThemBack)
{
    QImage source(path());
    ASSERT_FALSE(source.isNull());
    for (const char* key : {"mag", "p2"}) {
        if (std::string(key) == "mag" && !GetParam().indexed) continue; // MAG holds palette pictures only
        QString out = dir.filePath(QString("copy.") + key);
        QImageWriter writer(out, key);
        ASSERT_TRUE(writer.write(source)) << key << ": " << writer.errorString().toStdString();
        // The reader gets only the file name, so the written file has to be recognised again
        // without being told its format.
        QImageReader reader(out);
        EXPECT_EQ(reader.format(), QByteArray(key));
        QImage back = reader.read();
        ASSERT_FALSE(back.isNull()) << key << ": " << reader.errorString().toStdString();
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32)) << key;
    }
}

// The last argument names the instances by key, as in Samples/QtSample.BySuffixEqualsZvconv/mki,
// instead of by number.
INSTANTIATE_TEST_SUITE_P(Samples, QtSample, ::testing::ValuesIn(kSampleTable),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(QtPlugin, ListsItsFormats)
{
    QList<QByteArray> readable = QImageReader::supportedImageFormats();
    QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    // MKI is in the readable list only; the last check below keeps it from being offered for
    // writing.
    for (const char* key : {"mki", "mag", "zvpic", "p2"}) EXPECT_TRUE(readable.contains(key)) << key;
    EXPECT_TRUE(writable.contains("mag"));
    EXPECT_TRUE(writable.contains("p2"));
    EXPECT_FALSE(writable.contains("mki"));
}

TEST(QtPlugin, DamagedFilesReportAnError)
{
    QByteArray mag = fileBytes(kSamples + "/testcard-mag.mag"), p2 = fileBytes(kSamples + "/testcard-pic2.p2");
    QByteArray zeroed = mag;
    // Bytes 32 to 95 become zero while the length and the first 32 bytes stay as they were, so
    // this case differs from a cut file.
    zeroed.replace(32, 64, QByteArray(64, '\0'));
    const std::pair<const char*, QByteArray> damaged[] = {
        {"mag header cut", mag.left(60)},
        {"mag header zeroed", zeroed},
        {"pic2 header cut", p2.left(100)},
    };
    for (const auto& [name, bytes] : damaged) {
        // QBuffer wants a pointer to a mutable array and the table is const, hence the copy.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        // The format is named so that the failure comes from reading the file and not from failing
        // to recognise it.
        QImageReader reader(&buffer, "mag");
        // rfind with position 0 tests for a prefix. The format has to be changed before the first
        // read.
        if (std::string(name).rfind("pic2", 0) == 0) reader.setFormat("p2");
        EXPECT_TRUE(reader.read().isNull()) << name;
        // UnknownError is the value a reader starts with, so any other value shows that the
        // failure was really reported.
        EXPECT_NE(reader.error(), QImageReader::UnknownError) << name;
        EXPECT_FALSE(reader.errorString().isEmpty()) << name;
    }
}

// Takes the bytes by value because QBuffer needs a mutable array that lives until read() is done.
// Without a key the format is found from the content; failure gives a null image.
QImage readBytes(QByteArray bytes, const char* key = nullptr)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, key);
    return reader.read();
}

// Encodes into memory, with one optional text set on the writer. A failed write is reported here,
// and the caller still gets whatever bytes were produced.
QByteArray writeBytes(const QImage& image, const char* key, const std::pair<const char*, const char*>* given = nullptr)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, key);
    if (given) writer.setText(given->first, QString::fromUtf8(given->second));
    EXPECT_TRUE(writer.write(image)) << key << ": " << writer.errorString().toStdString();
    return out;
}

TEST(QtPlugin, RgbToMagIsReducedToAPalette)
{
    QImage rgb(96, 64, QImage::Format_RGB32);
    // The steps of 255/95 and 255/63 exceed one, so no two pixels share a colour: 96 x 64 = 6144
    // colours, far more than a palette of 256 can hold.
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) rgb.setPixel(x, y, qRgb(x * 255 / 95, y * 255 / 63, 100));
    QImage back = readBytes(writeBytes(rgb, "mag"));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.format(), QImage::Format_Indexed8);
    EXPECT_LE(back.colorCount(), 256);
    double error = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            QRgb a = rgb.pixel(x, y), b = back.pixel(x, y);
            error += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    // The mean difference per channel: the sum is divided by 3 x 96 x 64 = 18432, so it has to
    // stay below 73728.
    EXPECT_LT(error / (3.0 * rgb.width() * rgb.height()), 4.0);
    QImage few(8, 8, QImage::Format_RGB32); // few colours: exactly the same pixels
    few.fill(qRgb(1, 2, 3));
    // One pixel out of 64 has the second colour, so a reduction that dropped rare colours would be
    // noticed.
    few.setPixel(3, 4, qRgb(250, 128, 7));
    EXPECT_EQ(readBytes(writeBytes(few, "mag")).convertToFormat(QImage::Format_RGB32), few);
}

struct SampleTexts {
    const char* file;
    std::vector<std::pair<const char*, const char*>> texts; // some of the file's texts
};

TEST(QtPlugin, ReadImagesCarryTheFilesTexts)
{
    const SampleTexts table[] = {
        {"testcard-mag.mag", {{"Author", "zarvel"}, {"Comment", "zarvel test card, 640x400, 16 colours"}}},
        {"testcard-pic2.p2", {{"Author", "zarvel"}, {"Title", "zarvel test card"}, {"Aspect", "1:1"}}},
        {"testcard-pic.pic", {{"Comment", "zarvel test card"}}},
        {"testcard.mki", {}},
    };
    for (const SampleTexts& row : table) {
        QImage image(kSamples + "/" + row.file);
        ASSERT_FALSE(image.isNull()) << row.file;
        for (const auto& [key, value] : row.texts) EXPECT_EQ(image.text(key).toStdString(), value) << row.file;
        // An undamaged file must not carry a note; the cut file at the end of this test must.
        EXPECT_TRUE(image.text("Note").isEmpty()) << row.file;
        if (row.texts.empty()) {
            EXPECT_TRUE(image.textKeys().isEmpty()) << row.file;
        }
    }
    QByteArray mag = fileBytes(kSamples + "/testcard-mag.mag");
    // Losing just the last byte must still give a picture, with the loss told in its Note text.
    QImage cut = readBytes(mag.left(mag.size() - 1), "mag");
    ASSERT_FALSE(cut.isNull());
    EXPECT_TRUE(cut.text("Note").contains("ends early")) << cut.text("Note").toStdString();
}

// A viewer shows the rows a cut picture still holds, the loss as a note.
TEST(QtPlugin, CutPictureShowsTheRowsItHoldsWithANote)
{
    QByteArray p2 = fileBytes(kSamples + "/testcard-pic2.p2");
    QImage whole = readBytes(p2, "p2"), cut = readBytes(p2.left(p2.size() / 2), "p2");
    ASSERT_FALSE(cut.isNull());
    ASSERT_EQ(cut.size(), whole.size());
    QString note = cut.text("Note");
    int at = note.indexOf("rows ");
    ASSERT_GE(at, 0) << note.toStdString();
    // Takes the number between "rows " and the dash: "rows 120-399" gives 120. Text that is no
    // number gives 0 and fails the next check.
    int first = note.mid(at + 5).section('-', 0, 0).toInt();
    // Zero would also let the loop below pass without comparing a single row.
    ASSERT_GT(first, 0) << note.toStdString();
    // Rows before the first one named in the note must equal the whole picture's. They are
    // compared singly so that a failure names its row; later rows are left unchecked.
    for (int y = 0; y < first; ++y)
        ASSERT_EQ(cut.copy(0, y, cut.width(), 1), whole.copy(0, y, whole.width(), 1)) << "row " << y;
}

struct WrittenTexts {
    const char* key;
    std::pair<const char*, const char*> writerText; // QImageWriter::setText, wins over the image's
    std::vector<std::pair<const char*, const char*>> expected;
};

TEST(QtPlugin, ImageTextsAndWriterTextsAreWritten)
{
    // An indexed sample, so the same image can go to both the MAG and the PIC2 writer.
    QImage image(kSamples + "/testcard-mag.mag");
    ASSERT_FALSE(image.isNull());
    image.setText("Author", QString::fromUtf8("山田"));
    image.setText("Title", QString::fromUtf8("題名"));
    image.setText("Comment", "from the image");
    image.setText("Machine", "not written"); // only Author, Title and Comment are taken
    // MAG is expected to give back no title, although the image has one. In each row the writer's
    // text replaces the image's text of the same key.
    const WrittenTexts table[] = {
        {"mag", {"Comment", "from the writer"}, {{"Author", "山田"}, {"Comment", "from the writer"}, {"Title", ""}}},
        {"p2", {"Author", "作者"}, {{"Author", "作者"}, {"Title", "題名"}, {"Comment", "from the image"}}},
    };
    for (const WrittenTexts& row : table) {
        QImage back = readBytes(writeBytes(image, row.key, &row.writerText));
        ASSERT_FALSE(back.isNull()) << row.key;
        for (const auto& [key, value] : row.expected)
            EXPECT_EQ(back.text(key).toStdString(), value) << row.key << " " << key;
        // Excludes only the value set above, so a Machine text from another source would not fail
        // the test.
        EXPECT_NE(back.text("Machine").toStdString(), "not written") << row.key;
    }
}

// What the plug-in logs (the reasons of its refusals), while one lives.
class LogCollector {
public:
    // Keeps the handler it replaces for the destructor to put back, so collectors must end in the
    // reverse order of their creation.
    LogCollector() { previous_ = qInstallMessageHandler(&LogCollector::collect); }
    ~LogCollector() { qInstallMessageHandler(previous_); }
    static QString all() { return logged().join('\n'); }

private:
    // Static, because Qt's message handler is a plain function with no pointer to an object.
    static QStringList& logged()
    {
        static QStringList messages;
        return messages;
    }
    // Takes messages of any type and does not pass them on, so they are not printed by the
    // previous handler meanwhile.
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message) { logged().append(message); }
    QtMessageHandler previous_;
};

struct HeaderCase {
    const char* file;
    FOURCC fcc;
    QImage::Format format;
    const char* key; // a text the header holds, with its value
    const char* value;
};

TEST(QtHeader, SizeFormatAndTextsComeFromTheHeaderAndReadDecodesOnce)
{
    const HeaderCase table[] = {
        {"testcard-mag.mag", mmioFOURCC('M', 'A', 'G', ' '), QImage::Format_Indexed8, "Comment",
         "zarvel test card, 640x400, 16 colours"},
        {"testcard-pic2.p2", mmioFOURCC('P', 'I', 'C', '2'), QImage::Format_RGB32, "Title", "zarvel test card"},
        {"testcard-pic.pic", mmioFOURCC('P', 'I', 'C', 'J'), QImage::Format_RGB32, "Comment", "zarvel test card"},
    };
    for (const HeaderCase& row : table) {
        SCOPED_TRACE(row.file);
        QString path = kSamples + "/" + row.file;
        // The skip leaves the whole test, not just this row. It comes before install, so no
        // counting procedure stays behind.
        if (!zvcount::peekAnswered(row.fcc, path.toUtf8().constData()))
            GTEST_SKIP() << "the installed format modules answer no header peek: answers fall back to decoding";
        ASSERT_TRUE(zvcount::install(row.fcc));
        QByteArray bytes = fileBytes(path);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        EXPECT_EQ(reader.size(), QSize(640, 400));
        EXPECT_EQ(reader.imageFormat(), row.format);
        EXPECT_EQ(reader.text(row.key).toStdString(), row.value);
        // Has to come before read(): up to here the answers may have cost peeks but no decoding.
        EXPECT_EQ(zvcount::counts().decodes, 0);
        EXPECT_GE(zvcount::counts().peeks, 1);
        QImage image = reader.read();
        EXPECT_FALSE(image.isNull());
        // Exactly one: the earlier questions must not make read() decode the picture again.
        EXPECT_EQ(zvcount::counts().decodes, 1);
        EXPECT_EQ(image.size(), QSize(640, 400));
        // Undoes this row's install. The checks in between are EXPECTs, so this line is reached
        // even when one of them fails.
        zvcount::remove(row.fcc);
    }
}

TEST(QtHeader, BombsAreRefusedFromTheHeaderNamingSizeAndLimit)
{
    for (const zvbombs::Bomb& bomb : zvbombs::bombs(kSamples.toStdString())) {
        SCOPED_TRACE(bomb.name);
        QByteArray bytes(reinterpret_cast<const char*>(bomb.bytes.data()), qsizetype(bomb.bytes.size()));
        QTemporaryDir dir;
        QString path = dir.filePath("bomb");
        // The peek check below takes a path, while the reader is given the same bytes in memory.
        zvbombs::writeFile(path.toStdString(), bomb.bytes);
        // The width tells the two kinds of bomb apart: 18000 means PIC2, anything else PIC.
        FOURCC fcc = bomb.width == 18000 ? mmioFOURCC('P', 'I', 'C', '2') : mmioFOURCC('P', 'I', 'C', 'J');
        if (!zvcount::peekAnswered(fcc, path.toUtf8().constData()))
            GTEST_SKIP() << "the installed format modules answer no header peek: the bomb would be decoded";
        long before = zvbombs::selfPeakKilobytes();
        // Declared before the reader and so destroyed after it; the refusal is logged while the
        // collector is in place.
        LogCollector log;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The size is still answered for a picture that read() then refuses.
        EXPECT_EQ(reader.size(), QSize(bomb.width, bomb.height));
        EXPECT_TRUE(reader.read().isNull());
        std::string needs = bomb.needs;
        EXPECT_NE(LogCollector::all().toStdString().find(needs), std::string::npos) << LogCollector::all().toStdString();
        EXPECT_NE(LogCollector::all().toStdString().find("limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)"), std::string::npos);
        EXPECT_LT(zvbombs::selfPeakKilobytes() - before, zvbombs::kRefusalKilobytes);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Qt takes its own options out of argc and argv first, and googletest then looks at what
    // remains. The object has to live until the tests are done.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Runs the test defined below main as well, since tests register themselves during static
    // initialisation.
    return RUN_ALL_TESTS();
}

namespace {

// A buffer that counts the bytes Qt reads from it.
class CountingBuffer : public QBuffer {
public:
    using QBuffer::QBuffer;
    // Sums up over the buffer's life; bytes read again after a seek count again.
    qint64 given = 0;

protected:
    qint64 readData(char* data, qint64 size) override
    {
        qint64 n = QBuffer::readData(data, size);
        // A failed read returns -1, which must not lower the count.
        given += qMax<qint64>(n, 0);
        return n;
    }
};

// size() of a 1024 x 1024 MAG of noise (over 1 MB) reads its first 64 KiB,
// not the pixels; read() then gives the picture.
TEST(QtHeader, SizeReadsOnlyTheFirstBytes)
{
    QImage noise(1024, 1024, QImage::Format_Indexed8);
    QList<QRgb> colours;
    // The red value alone makes the 256 colours distinct, so they fill the palette exactly and the
    // picture can come back unchanged.
    for (int i = 0; i < 256; ++i) colours.append(qRgb(i, 255 - i, i / 2));
    noise.setColorTable(colours);
    // A fixed start value gives the same picture on each run.
    uint32_t state = 5;
    // Each pixel is the top byte of a linear congruential generator's state; unsigned arithmetic
    // wraps at 32 bits. Noise hardly compresses, which keeps the file above 1 MiB.
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.scanLine(y)[x] = uchar((state = state * 1103515245u + 12345u) >> 24);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&out, "mag").write(noise));
    // Makes the limit below meaningful: 64 KiB is then less than a sixteenth of the file.
    ASSERT_GT(bytes.size(), 1 << 20);
    CountingBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, "mag");
    EXPECT_EQ(reader.size(), QSize(1024, 1024));
    // Checked before read(), which needs the pixels and goes far past 65536 bytes.
    EXPECT_LE(in.given, 64 << 10);
    QImage image = reader.read();
    EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), noise.convertToFormat(QImage::Format_RGB32));
}

} // namespace
