// The Qt plug-in through QImageReader and QImageWriter, found on
// QT_PLUGIN_PATH in the build tree: every sample by content and by suffix,
// pixels against zvconv's decoding, writing MAG and PIC2, damaged files.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace {

const QString kSamples = ZV_SAMPLES_DIR;

struct Sample {
    const char* file;
    const char* key; // the plug-in's format key
    bool indexed;
};
const Sample kSampleTable[] = {
    {"testcard.mki", "mki", true},
    {"testcard-mag.mag", "mag", true},
    {"testcard-pic.pic", "zvpic", false},
    {"testcard-pic2.p2", "p2", false},
};

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// zvconv's decoding of a sample, through the PNG it writes (read by Qt's own PNG reader).
QImage zvconvImage(const QString& sample, const QTemporaryDir& dir)
{
    std::string command = std::string(ZVCONV_PATH) + " convert '" + sample.toStdString() + "' --to png --out-dir '" +
                          dir.path().toStdString() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    QString base = QFileInfo(sample).completeBaseName();
    return QImage(dir.filePath(base + ".png")).convertToFormat(QImage::Format_RGB32);
}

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
    EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), zvconvImage(path(), dir));
}

TEST_P(QtSample, ByContentAndOptionsFromTheHeader)
{
    QByteArray bytes = fileBytes(path());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), QByteArray(GetParam().key));
    EXPECT_EQ(reader.size(), QSize(640, 400));
    EXPECT_EQ(reader.imageFormat(), GetParam().indexed ? QImage::Format_Indexed8 : QImage::Format_RGB32);
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image, QImage(path()));
    if (GetParam().indexed) {
        EXPECT_GE(image.colorCount(), 2);
    }
}

TEST_P(QtSample, WritesMagAndPic2AndReadsThemBack)
{
    QImage source(path());
    ASSERT_FALSE(source.isNull());
    for (const char* key : {"mag", "p2"}) {
        if (std::string(key) == "mag" && !GetParam().indexed) continue; // MAG holds palette pictures only
        QString out = dir.filePath(QString("copy.") + key);
        QImageWriter writer(out, key);
        ASSERT_TRUE(writer.write(source)) << key << ": " << writer.errorString().toStdString();
        QImageReader reader(out);
        EXPECT_EQ(reader.format(), QByteArray(key));
        QImage back = reader.read();
        ASSERT_FALSE(back.isNull()) << key << ": " << reader.errorString().toStdString();
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, QtSample, ::testing::ValuesIn(kSampleTable),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(QtPlugin, ListsItsFormats)
{
    QList<QByteArray> readable = QImageReader::supportedImageFormats();
    QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    for (const char* key : {"mki", "mag", "zvpic", "p2"}) EXPECT_TRUE(readable.contains(key)) << key;
    EXPECT_TRUE(writable.contains("mag"));
    EXPECT_TRUE(writable.contains("p2"));
    EXPECT_FALSE(writable.contains("mki"));
}

TEST(QtPlugin, DamagedFilesReportAnError)
{
    QByteArray mag = fileBytes(kSamples + "/testcard-mag.mag"), p2 = fileBytes(kSamples + "/testcard-pic2.p2");
    QByteArray zeroed = mag;
    zeroed.replace(32, 64, QByteArray(64, '\0'));
    const std::pair<const char*, QByteArray> damaged[] = {
        {"mag header cut", mag.left(60)},
        {"mag header zeroed", zeroed},
        {"pic2 cut in half", p2.left(p2.size() / 2)},
    };
    for (const auto& [name, bytes] : damaged) {
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "mag");
        if (std::string(name).rfind("pic2", 0) == 0) reader.setFormat("p2");
        EXPECT_TRUE(reader.read().isNull()) << name;
        EXPECT_NE(reader.error(), QImageReader::UnknownError) << name;
        EXPECT_FALSE(reader.errorString().isEmpty()) << name;
    }
}

TEST(QtPlugin, RgbToMagIsRefused)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImage rgb(8, 8, QImage::Format_RGB32);
    rgb.fill(Qt::red);
    QImageWriter writer(&buffer, "mag");
    EXPECT_FALSE(writer.write(rgb));
    EXPECT_FALSE(writer.errorString().isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
