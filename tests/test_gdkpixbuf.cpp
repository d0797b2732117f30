// The gdk-pixbuf loader through gdk-pixbuf's own API, with the build tree's
// loader cache (GDK_PIXBUF_MODULE_FILE) and MIME database (XDG_DATA_DIRS):
// every sample by file and in small increments, against zvconv's decoding;
// the files' texts and damage notes as pixbuf options; the size prepared
// from the header, pictures decoded once, bombs refused before allocation.
#include "bombs.h"
#include "counting_ioproc.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The directory comes from the build, so the tests don't depend on where they are started.
const std::string kSamples = ZV_SAMPLES_DIR;
// Four formats holding a picture of the same size, so one set of checks for 640 x 400 fits them
// all.
const char* const kSampleNames[] = {"testcard.mki", "testcard-mag.mag", "testcard-pic.pic", "testcard-pic2.p2"};

// Owns one reference and drops it at the end of the scope. It must not be copied, as both copies
// would drop the same reference.
struct PixbufRef {
    GdkPixbuf* p = nullptr;
    ~PixbufRef() { if (p) g_object_unref(p); }
};

// Frees the error if one was set. Its pointer starts as null, which GLib requires of an error
// location passed to a call.
struct ErrorRef {
    GError* e = nullptr;
    ~ErrorRef() { if (e) g_error_free(e); }
};

// A file that can't be opened gives an empty vector and no error.
Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// mkdtemp replaces the six X characters in place, so dir then holds the real name. An empty string
// means failure, which callers check before they build paths from it.
std::string tempDir()
{
    std::string dir = ::testing::TempDir() + "zvpixbuf-XXXXXX";
    return ::mkdtemp(dir.data()) ? dir : std::string();
}

int run(const std::string& command) { return std::system(command.c_str()); }

// RGB rows without padding, so pictures of any rowstride compare.
Bytes rgbRows(GdkPixbuf* p)
{
    Bytes out;
    // n is the distance between pixels, 3 or 4 bytes, but only the first three are copied, so a
    // picture with alpha compares by colour alone.
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), n = gdk_pixbuf_get_n_channels(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) out.push_back(px[y * gdk_pixbuf_get_rowstride(p) + x * n + c]);
    return out;
}

// zvconv's decoding of a sample, through the PNG it writes.
Bytes zvconvRgb(const std::string& sample, const std::string& dir)
{
    // zvconv names its output after the sample without the last extension: testcard-pic2.p2
    // becomes testcard-pic2.png.
    std::string base = sample.substr(0, sample.rfind('.'));
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(run(std::string(ZVCONV_PATH) + " convert '" + kSamples + "/" + sample + "' --to png --out-dir '" + dir +
                  "' >/dev/null"),
              0);
    ErrorRef err;
    PixbufRef png{gdk_pixbuf_new_from_file((dir + "/" + base + ".png").c_str(), &err.e)};
    EXPECT_NE(png.p, nullptr) << (err.e ? err.e->message : "");
    // An empty result differs from any real picture, so the caller's comparison fails instead of
    // reading a null pixbuf.
    return png.p ? rgbRows(png.p) : Bytes{};
}

// What the loader's signals reported during one load. The sizes are those of the latest signal,
// the counters show whether there was more than one.
struct Incremental {
    int prepared = 0, updates = 0;
    int preparedWidth = 0, preparedHeight = 0;
    int updatedArea = 0;
};

void onSizePrepared(GdkPixbufLoader*, int width, int height, gpointer data)
{
    auto* seen = static_cast<Incremental*>(data);
    ++seen->prepared;
    seen->preparedWidth = width;
    seen->preparedHeight = height;
}

void onAreaUpdated(GdkPixbufLoader*, int, int, int width, int height, gpointer data)
{
    auto* seen = static_cast<Incremental*>(data);
    ++seen->updates;
    seen->updatedArea = width * height;
}

// Feeds bytes to a loader `chunk` bytes at a time. Returns the pixbuf (a
// new reference) or null with *error set.
GdkPixbuf* loadInChunks(const Bytes& bytes, size_t chunk, Incremental* seen, GError** error, int scaleTo = 0)
{
    // The handlers are connected and the size set before the first write, since the header in that
    // write may already raise size-prepared.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), seen);
    g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), seen);
    // Keeps the 640 x 400 proportions: 160 gives 160 * 400 / 640 = 100.
    if (scaleTo) gdk_pixbuf_loader_set_size(loader, scaleTo, scaleTo * 400 / 640);
    bool ok = true;
    // Stops at the first refused chunk, so a set error is never passed to a second call.
    for (size_t at = 0; ok && at < bytes.size(); at += chunk)
        ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(chunk, bytes.size() - at), error);
    // The close must happen even after a failed write, so it stands before && ok. It then gets no
    // error location, because the first error is already stored there.
    ok = gdk_pixbuf_loader_close(loader, ok ? error : nullptr) && ok;
    GdkPixbuf* result = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf it returns, so a reference is taken before the loader's own is
    // dropped.
    if (result) g_object_ref(result);
    g_object_unref(loader);
    return result;
}

// Each test gets a directory of its own for converted pictures and thumbnails, removed afterwards
// even if the test failed.
class PixbufSample : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { dir = tempDir(); ASSERT_FALSE(dir.empty()); }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string path() const { return kSamples + "/" + GetParam(); }
    std::string dir;
};

TEST_P(PixbufSample, FromFileEqualsZvconv)
{
    ErrorRef err;
    PixbufRef pic{gdk_pixbuf_new_from_file(path().c_str(), &err.e)};
    ASSERT_NE(pic.p, nullptr) << err.e->message;
    EXPECT_EQ(gdk_pixbuf_get_width(pic.p), 640);
    EXPECT_EQ(gdk_pixbuf_get_height(pic.p), 400);
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pic.p));
    // Compared with == inside EXPECT_TRUE, so a mismatch doesn't print two vectors of 640 x 400 x
    // 3 = 768000 bytes.
    EXPECT_TRUE(rgbRows(pic.p) == zvconvRgb(GetParam(), dir));
}

// Pieces of 97 and 7 bytes split the file at places that have nothing to do with its structure.
// Whatever the size, the picture is announced once and delivered in a single update that covers
// its whole area.
TEST_P(PixbufSample, SmallIncrementsGiveTheSamePixelsAndOneUpdate)
{
    Bytes bytes = readBytes(path());
    for (size_t chunk : {size_t(1) << 20, size_t(97), size_t(7)}) {
        Incremental seen;
        ErrorRef err;
        PixbufRef pic{loadInChunks(bytes, chunk, &seen, &err.e)};
        ASSERT_NE(pic.p, nullptr) << "chunk " << chunk << ": " << err.e->message;
        EXPECT_EQ(seen.prepared, 1);
        EXPECT_EQ(seen.preparedWidth, 640);
        EXPECT_EQ(seen.preparedHeight, 400);
        EXPECT_EQ(seen.updates, 1);
        EXPECT_EQ(seen.updatedArea, 640 * 400);
        EXPECT_TRUE(rgbRows(pic.p) == zvconvRgb(GetParam(), dir)) << "chunk " << chunk;
    }
}

TEST_P(PixbufSample, SizeRequestScalesAndFileInfoNeedsNoDecoding)
{
    Incremental seen;
    ErrorRef err;
    PixbufRef pic{loadInChunks(readBytes(path()), 4096, &seen, &err.e, 160)};
    ASSERT_NE(pic.p, nullptr) << err.e->message;
    EXPECT_EQ(gdk_pixbuf_get_width(pic.p), 160);
    EXPECT_EQ(gdk_pixbuf_get_height(pic.p), 100);
    int w = 0, h = 0;
    // The format belongs to gdk-pixbuf and isn't freed, whereas the name is a copy the caller
    // frees. Only the answers are checked here; that no decoding takes place is counted in
    // FileInfoPeeksAndALoadDecodesOnce.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path().c_str(), &w, &h);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "zarvel");
    g_free(name);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
}

TEST_P(PixbufSample, ThumbnailerMakesAThumbnailThroughTheLoader)
{
    std::string out = dir + "/thumb.png";
    ASSERT_EQ(run(std::string(ZV_HOST_PRELOAD) + "gdk-pixbuf-thumbnailer -s 128 '" + path() + "' '" + out + "'"), 0);
    ErrorRef err;
    PixbufRef thumb{gdk_pixbuf_new_from_file(out.c_str(), &err.e)};
    ASSERT_NE(thumb.p, nullptr) << err.e->message;
    // The longer side becomes 128 and the other follows the proportions: 400 * 128 / 640 = 80.
    EXPECT_EQ(gdk_pixbuf_get_width(thumb.p), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(thumb.p), 80);
}

INSTANTIATE_TEST_SUITE_P(Samples, PixbufSample, ::testing::ValuesIn(kSampleNames));

struct Damaged {
    const char* name;
    Bytes bytes;
};

std::vector<Damaged> damagedFiles()
{
    Bytes mag = readBytes(kSamples + "/testcard-mag.mag"), p2 = readBytes(kSamples + "/testcard-pic2.p2");
    Bytes zeroedHeader = mag;
    // Bytes 32 to 95 become 0 while the start and the length stay, so the file is still recognised
    // as MAG and fails only in its header.
    std::fill(zeroedHeader.begin() + 32, zeroedHeader.begin() + 96, 0);
    return {
        {"mag magic only", Bytes(mag.begin(), mag.begin() + 8)},
        {"mag header cut", Bytes(mag.begin(), mag.begin() + 60)},
        {"mag header zeroed", zeroedHeader},
        {"pic2 header cut", Bytes(p2.begin(), p2.begin() + 100)},
        {"pic magic and noise", {'P', 'I', 'C', 'x', 0x1A, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
}

TEST(PixbufDamaged, FailsWithTheReasonInAGError)
{
    // Five bytes at a time cut even the 8-byte magic in two, so the loader has to reach its
    // verdict over several writes or at the close.
    for (const Damaged& d : damagedFiles()) {
        Incremental seen;
        ErrorRef err;
        PixbufRef pic{loadInChunks(d.bytes, 5, &seen, &err.e)};
        EXPECT_EQ(pic.p, nullptr) << d.name;
        ASSERT_NE(err.e, nullptr) << d.name;
        EXPECT_NE(std::string(err.e->message), "") << d.name;
        // No pixels may be announced for a refused file. Whether a size was announced is left open
        // here.
        EXPECT_EQ(seen.updates, 0) << d.name;
    }
}

struct SampleOptions {
    const char* file;
    std::vector<std::pair<const char*, const char*>> options; // some of the file's texts
};

TEST(PixbufTexts, TheFilesTextsAreOptionsByFileAndByLoader)
{
    const SampleOptions table[] = {
        {"testcard-mag.mag", {{"Author", "zarvel"}, {"Comment", "zarvel test card, 640x400, 16 colours"}}},
        {"testcard-pic2.p2", {{"Author", "zarvel"}, {"Title", "zarvel test card"}, {"Aspect", "1:1"}}},
        {"testcard-pic.pic", {{"Comment", "zarvel test card"}, {"Machine", "machine type 15, mode 0"}}},
        {"testcard.mki", {}},
    };
    for (const SampleOptions& row : table) {
        SCOPED_TRACE(row.file);
        std::string path = kSamples + "/" + row.file;
        ErrorRef err;
        PixbufRef byFile{gdk_pixbuf_new_from_file(path.c_str(), &err.e)};
        Incremental seen;
        PixbufRef byLoader{loadInChunks(readBytes(path), 101, &seen, &err.e)};
        ASSERT_NE(byFile.p, nullptr);
        ASSERT_NE(byLoader.p, nullptr);
        for (GdkPixbuf* p : {byFile.p, byLoader.p}) {
            for (const auto& [key, value] : row.options) {
                const gchar* got = gdk_pixbuf_get_option(p, key);
                ASSERT_NE(got, nullptr) << key;
                EXPECT_STREQ(got, value) << key;
            }
            // An intact file must not carry a damage note.
            EXPECT_EQ(gdk_pixbuf_get_option(p, "Note"), nullptr);
            // The file's texts and nothing else (the loader adds "original-width" and "-height").
            GHashTable* all = gdk_pixbuf_get_options(p);
            GHashTableIter it;
            gpointer key = nullptr;
            size_t texts = 0;
            g_hash_table_iter_init(&it, all);
            // Adds 1 for each key that isn't one of the loader's own size entries.
            while (g_hash_table_iter_next(&it, &key, nullptr))
                texts += !g_str_has_prefix(static_cast<const char*>(key), "original-");
            g_hash_table_unref(all);
            // A row lists only some of a file's texts, so the count may be higher, except for the
            // sample that has none.
            if (row.options.empty()) {
                EXPECT_EQ(texts, 0u);
            } else {
                EXPECT_GE(texts, row.options.size());
            }
        }
    }
}

TEST(PixbufTexts, DataEndingEarlyGivesANoteOption)
{
    Bytes mag = readBytes(kSamples + "/testcard-mag.mag");
    // A single missing byte costs neither the picture nor its texts: the load succeeds, the note
    // says what happened and the Author is still there.
    mag.pop_back(); // into the last pixel data
    Incremental seen;
    ErrorRef err;
    PixbufRef pic{loadInChunks(mag, 4096, &seen, &err.e)};
    ASSERT_NE(pic.p, nullptr) << err.e->message;
    const gchar* note = gdk_pixbuf_get_option(pic.p, "Note");
    ASSERT_NE(note, nullptr);
    EXPECT_NE(std::string(note).find("ends early"), std::string::npos) << note;
    EXPECT_STREQ(gdk_pixbuf_get_option(pic.p, "Author"), "zarvel");
}

// A viewer shows the rows a cut picture still holds, the loss as a note.
TEST(PixbufDamaged, CutPictureShowsTheRowsItHoldsWithANote)
{
    Bytes p2 = readBytes(kSamples + "/testcard-pic2.p2");
    Incremental wholeSeen;
    // The undamaged picture is the reference for the rows that survive in the half file.
    PixbufRef whole{loadInChunks(p2, 4096, &wholeSeen, nullptr)};
    ASSERT_NE(whole.p, nullptr);
    Incremental seen;
    ErrorRef err;
    PixbufRef cut{loadInChunks(Bytes(p2.begin(), p2.begin() + p2.size() / 2), 4096, &seen, &err.e)};
    ASSERT_NE(cut.p, nullptr) << err.e->message;
    const gchar* note = gdk_pixbuf_get_option(cut.p, "Note");
    ASSERT_NE(note, nullptr);
    std::string text = note;
    size_t rows = text.find("rows ");
    ASSERT_NE(rows, std::string::npos) << text;
    // Takes the number that follows "rows " in the note as the first affected row. All rows before
    // it must equal the whole picture: with 200 that would be 200 x 640 x 3 = 384000 bytes.
    int first = std::stoi(text.substr(rows + 5));
    // With 0 the comparison below would cover no bytes and pass without showing anything.
    ASSERT_GT(first, 0) << text;
    Bytes a = rgbRows(whole.p), b = rgbRows(cut.p);
    size_t kept = size_t(first) * size_t(gdk_pixbuf_get_width(whole.p)) * 3;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(kept), b.begin())) << text;
}

// The name claims PNG while the content is PIC2, so the load succeeds only if the content decides.
TEST(PixbufDamaged, IdentifiedByContentNotByName)
{
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    Bytes p2 = readBytes(kSamples + "/testcard-pic2.p2");
    std::ofstream(dir + "/renamed.png", std::ios::binary).write(reinterpret_cast<const char*>(p2.data()), p2.size());
    ErrorRef err;
    PixbufRef pic{gdk_pixbuf_new_from_file((dir + "/renamed.png").c_str(), &err.e)};
    EXPECT_NE(pic.p, nullptr) << (err.e ? err.e->message : "");
    run("rm -rf '" + dir + "'");
}

constexpr FOURCC kPic2 = mmioFOURCC('P', 'I', 'C', '2');

TEST(PixbufHeader, FileInfoPeeksAndALoadDecodesOnce)
{
    std::string path = kSamples + "/testcard-pic2.p2";
    if (!zvcount::peekAnswered(kPic2, path.c_str()))
        GTEST_SKIP() << "the installed format modules answer no header peek: answers fall back to decoding";
    ASSERT_TRUE(zvcount::install(kPic2));
    int w = 0, h = 0;
    ASSERT_NE(gdk_pixbuf_get_file_info(path.c_str(), &w, &h), nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
    // Zero decodes and at least one peek show that the size came from the header alone.
    EXPECT_EQ(zvcount::counts().decodes, 0);
    EXPECT_GE(zvcount::counts().peeks, 1);
    Incremental seen;
    ErrorRef err;
    PixbufRef pic{loadInChunks(readBytes(path), 512, &seen, &err.e, 160)};
    ASSERT_NE(pic.p, nullptr) << err.e->message;
    // The signal carries the size in the file, and only the resulting pixbuf has the requested
    // width.
    EXPECT_EQ(seen.preparedWidth, 640);
    EXPECT_EQ(gdk_pixbuf_get_width(pic.p), 160);
    // The counter includes the file info call above, so announcing the size and scaling added no
    // second decode.
    EXPECT_EQ(zvcount::counts().decodes, 1);
    zvcount::remove(kPic2);
}

std::string needsText(const zvbombs::Bomb& bomb) { return bomb.needs; }

// The parameter is an index into the list of bombs. The picture is needed both as bytes, for the
// loader, and as a file, for the thumbnailer and the peek. A skip in SetUp leaves out the test
// body, but TearDown still removes the directory.
class PixbufBomb : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        bomb = zvbombs::bombs(kSamples)[GetParam()];
        dir = tempDir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/bomb";
        zvbombs::writeFile(path, bomb.bytes);
        // Must follow the order of the list: the first bomb is PIC2, the other two are read by the
        // PIC format.
        FOURCC fcc = GetParam() == 0 ? kPic2 : mmioFOURCC('P', 'I', 'C', 'J');
        if (!zvcount::peekAnswered(fcc, path.c_str()))
            GTEST_SKIP() << "the installed format modules answer no header peek: the bomb would be decoded";
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    zvbombs::Bomb bomb;
    std::string dir, path;
};

TEST_P(PixbufBomb, SizePreparedFromTheHeaderThenAGErrorNamingTheLimit)
{
    // A process's peak never falls, so the difference at the end is what this load added to it. A
    // bitmap allocated before the refusal would show there.
    long before = zvbombs::selfPeakKilobytes();
    Incremental seen;
    ErrorRef err;
    PixbufRef pic{loadInChunks(bomb.bytes, 1024, &seen, &err.e)};
    EXPECT_EQ(pic.p, nullptr);
    // The size is announced although the load is refused, because it is known from the header
    // before the limit stops the decoding.
    EXPECT_EQ(seen.prepared, 1);
    EXPECT_EQ(seen.preparedWidth, bomb.width);
    EXPECT_EQ(seen.preparedHeight, bomb.height);
    EXPECT_EQ(seen.updates, 0);
    ASSERT_NE(err.e, nullptr);
    std::string message = err.e->message;
    EXPECT_NE(message.find(needsText(bomb)), std::string::npos) << message;
    EXPECT_NE(message.find("limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)"), std::string::npos) << message;
    EXPECT_LT(zvbombs::selfPeakKilobytes() - before, zvbombs::kRefusalKilobytes);
}

// The thumbnailer's peak size for a picture, its standard error in errorPath.
zvbombs::Run thumbnail(const std::string& picture, const std::string& out, const std::string& errorPath)
{
    // env accepts leading NAME=value words as settings and runs the rest as a command, so the
    // preload prefix works as separate arguments without a shell. With an empty prefix, env simply
    // runs the thumbnailer.
    std::vector<std::string> args = {"env"};
    std::istringstream preload(ZV_HOST_PRELOAD);
    for (std::string word; preload >> word;) args.push_back(word);
    for (const char* a : {"gdk-pixbuf-thumbnailer", "-s", "128"}) args.push_back(a);
    args.push_back(picture);
    args.push_back(out);
    return zvbombs::runMeasured(args, errorPath);
}

TEST_P(PixbufBomb, TheThumbnailerRefusesItSmall)
{
    // Measured against the thumbnailer making a real thumbnail of the 640 x 400
    // card, since a sanitizer's runtime alone takes hundreds of megabytes.
    zvbombs::Run card = thumbnail(kSamples + "/testcard-pic2.p2", dir + "/card.png", dir + "/card.stderr");
    // If the plain card fails, its peak is no baseline and the comparison below would mean
    // nothing.
    ASSERT_EQ(card.status, 0);
    std::string out = dir + "/thumb.png";
    zvbombs::Run run = thumbnail(path, out, dir + "/stderr");
    EXPECT_NE(run.status, 0);
    // A refusal must leave no thumbnail file behind, not even an empty one.
    EXPECT_FALSE(std::ifstream(out).good());
    EXPECT_LT(run.peakKilobytes - card.peakKilobytes, zvbombs::kRefusalKilobytes);
    Bytes said = readBytes(dir + "/stderr");
    std::string message(said.begin(), said.end());
    EXPECT_NE(message.find(needsText(bomb)), std::string::npos) << message;
    EXPECT_NE(message.find("limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)"), std::string::npos) << message;
}

// The three values are the valid indices for SetUp, so a bomb added to the list is tested only
// once its index is added here.
INSTANTIATE_TEST_SUITE_P(Bombs, PixbufBomb, ::testing::Values(size_t(0), size_t(1), size_t(2)),
                         [](const auto& info) {
                             // The names appear in the test names, where googletest allows only
                             // letters, digits and underscores, and they must differ from one
                             // another.
                             return std::string(info.param == 0 ? "pic2" : info.param == 1 ? "pic" : "pic8AndPixbuf");
                         });

} // namespace
