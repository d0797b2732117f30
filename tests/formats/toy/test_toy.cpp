// The toy format, known only by its own folder, in every host: zvconv, and
// where they are built the Qt plug-in and the gdk-pixbuf loader here; the
// Python module and the Pillow plug-in in test_toy.py. Each finds the
// format's name, extension, MIME type and limit in the module itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// GLib before Qt, whose "signals" keyword would clash with a GLib field.
#ifdef ZV_TOY_GDKPIXBUF
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif
#ifdef ZV_TOY_QT
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#endif

namespace {

using Bytes = std::string;

// 3 x 2 pixels: the grey levels 0, 50, 100 over 150, 200, 250.
const Bytes kToy = std::string("ZVTOY1\x03\x02", 8) + std::string("\x00\x32\x64\x96\xc8\xfa", 6);

// The status stays -1 when the command could not be started or was ended by a signal, so it cannot
// be mistaken for an exit code.
struct Outcome {
    int status = -1;
    std::string output; // standard output and error
};

// Reads the pipe to its end before pclose, so a command with much output cannot block on a full
// pipe while pclose waits for it.
Outcome run(const std::string& command)
{
    Outcome r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Quotes the program's path but not args; callers quote the paths inside args themselves.
Outcome zvconv(const std::string& args) { return run(std::string("'") + ZVCONV_PATH + "' " + args); }

Bytes slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later command reads it.
void spit(const std::string& path, const Bytes& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class Toy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array; dir then copies
        // the resulting name.
        char pattern[] = "/tmp/zvtoy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        toy = dir + "/grey.toy";
        spit(toy, kToy);
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string dir, toy;
};

TEST_F(Toy, Zvconv)
{
    Outcome formats = zvconv("formats");
    ASSERT_EQ(formats.status, 0) << formats.output;
    EXPECT_NE(formats.output.find("\nTOY    toy          yes  yes   image/x-zarvel-toy ZTOY   Toy Image\n"),
              std::string::npos)
        << formats.output;
    Outcome info = zvconv("info '" + toy + "'");
    // Six magic bytes, two for the size and six pixels make the 14 bytes.
    EXPECT_EQ(info.output, toy + " TOY 3x2 8-bit 256 colours 14 bytes\n");

    // There and back through PNG, the format named by extension, name and FourCC.
    ASSERT_EQ(zvconv("--from toy '" + toy + "' '" + dir + "/grey.png'").status, 0);
    // The output name ends in .bin, so the format has to come from the FourCC given to --to.
    Outcome back = zvconv("'" + dir + "/grey.png' '" + dir + "/back.bin' --to ZTOY");
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(slurp(dir + "/back.bin"), kToy);

    // The limit its descriptor states, before anything is decoded.
    Outcome big = zvconv("'" ZV_SAMPLES_DIR "/testcard.mki' '" + dir + "/card.toy'");
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.output, "zvconv: " ZV_SAMPLES_DIR "/testcard.mki: TOY stores at most 255 x 255; the picture is 640 x 400\n");
}

#ifdef ZV_TOY_QT
TEST_F(Toy, Qt)
{
    QImageReader reader(QString::fromStdString(toy));
    EXPECT_EQ(reader.format(), QByteArray("toy"));
    EXPECT_EQ(reader.size(), QSize(3, 2));
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    // Pixel (2, 0) is the third level, 0x64, and (0, 1) the fourth, 0x96; rows read upside down
    // would give 250 and 0.
    EXPECT_EQ(qGray(image.pixel(2, 0)), 100);
    EXPECT_EQ(qGray(image.pixel(0, 1)), 150);

    QBuffer written;
    written.open(QIODevice::WriteOnly);
    QImageWriter writer(&written, "toy");
    ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    EXPECT_EQ(written.data().toStdString(), kToy);
}
#endif

#ifdef ZV_TOY_GDKPIXBUF
TEST_F(Toy, GdkPixbuf)
{
    bool listed = false;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        gchar** types = gdk_pixbuf_format_get_mime_types(format);
        gchar** extensions = gdk_pixbuf_format_get_extensions(format);
        if (g_strv_contains(types, "image/x-zarvel-toy") && g_strv_contains(extensions, "toy")) listed = true;
        g_strfreev(types);
        g_strfreev(extensions);
    }
    // Only the list itself is freed: the formats in it stay gdk-pixbuf's, while the two string
    // arrays above were copies owned here.
    g_slist_free(formats);
    EXPECT_TRUE(listed) << "the loader's table lacks the toy's MIME type or extension";

    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-zarvel-toy", &error);
    ASSERT_NE(loader, nullptr) << (error ? error->message : "");
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kToy.data()), kToy.size(), &error));
    // Closing tells the loader that the data is complete, so a picture decoded only at the end
    // exists before it is asked for below.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << (error ? error->message : "");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 3);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
    // Rows lie rowstride bytes apart, which may be more than 3 x 3; at three bytes a pixel, index
    // 6 is the last pixel's red.
    const guchar* row1 = gdk_pixbuf_get_pixels(pixbuf) + gdk_pixbuf_get_rowstride(pixbuf);
    EXPECT_EQ(row1[3 * 2], 250);
    // The loader holds the reference to pixbuf and the test took none of its own, so pixbuf must
    // not be used after this.
    g_object_unref(loader);
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef ZV_TOY_QT
    // Lives until main returns, so the Qt test has its application object; it also removes Qt's
    // own arguments before GoogleTest parses the rest.
    QGuiApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
