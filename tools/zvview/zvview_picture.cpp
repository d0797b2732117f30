/*
 * Decodes picture files through the zarvel library into Shown, the record the window displays and
 * saves from, and writes such a record back to disk. loadShown() opens a reader, checks the size
 * limit from the header, decodes, builds the display image, derives the stored grid from it and
 * gathers texts and damage; thumbnailOf() takes the same first steps but keeps only a small image.
 * The decoded picture stays in Shown, so savePicture() works from the full data. Loading pictures
 * and walking containers turn exceptions into an error text, a note or a null image, while saving
 * throws.
 */
#include "zvview_picture.h"

#include <zarvel/members.h>

#ifdef ZV_HAVE_REDUCE
#include <zarvel/reduce.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zvview {

namespace {

QString utf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

zarvel::ReadOptions viewerOptions()
{
    zarvel::ReadOptions o;
    o.limits = zarvel::Limits::forViewer();
    o.salvage = true;
    return o;
}

// What the viewer holds besides the decoded bitmap: its image, and a second
// one of the stored grid when the picture is stretched.
uint64_t imageBytes(const zarvel::Info& info)
{
    // Indexed8 takes one byte a pixel and RGB32 four; the factor 2 counts display and stored. A
    // 640 x 400 picture with 24 bits gives 640 * 400 * 4 * 2 = 2,048,000 bytes. The cast makes the
    // product 64-bit, so large header sizes do not wrap at 32 bits.
    uint64_t perPixel = info.bitCount <= 8 ? 1 : 4;
    return uint64_t(info.width) * info.height * perPixel * 2;
}

// The bitmap, the viewer's images and the copy between them must fit the
// viewers' limit; refused from the header, before anything is allocated.
void checkHostLimit(const zarvel::Info& info)
{
    std::string over = zarvel::overLimit(info, zarvel::Limits::forViewer(), imageBytes(info));
    if (!over.empty()) throw zarvel::Error(over);
}

// Splits the texts by key: those named "Note" go to notes, the others to texts together with their
// key. Damage is appended, so loadShown() can add the container's notes after it.
void takeDetails(Shown& s, const zarvel::Picture& pic)
{
    s.format = utf8(zarvel::labelOf(pic.info.format));
    s.bitCount = pic.info.bitCount;
    s.colours = pic.info.colours;
    for (const zarvel::Colour& c : pic.info.palette) s.palette.append(qRgb(c.r, c.g, c.b));
    for (const zarvel::Text& t : pic.info.texts) {
        if (t.key == "Note")
            s.notes.append(utf8(zarvel::toUtf8(t)));
        else
            s.texts.append({utf8(t.key), utf8(zarvel::toUtf8(t))});
    }
    for (const std::string& d : pic.damage) s.damage.append(utf8(d));
}

} // namespace

QImage imageOf(const zarvel::Picture& pic)
{
    int w = int(pic.info.width), h = int(pic.info.height);
    if (pic.indexed()) {
        QImage image(w, h, QImage::Format_Indexed8);
        if (image.isNull()) return image;
        QList<QRgb> colours;
        for (const zarvel::Colour& c : pic.info.palette) colours.append(qRgb(c.r, c.g, c.b));
        image.setColorTable(colours);
        // Copied row by row because QImage pads each scan line to a multiple of four bytes, while
        // the decoded rows are packed: a row 5 pixels wide is 5 bytes here and 8 in the image.
        for (int y = 0; y < h; ++y) std::memcpy(image.scanLine(y), pic.pixels.data() + size_t(y) * w, size_t(w));
        return image;
    }
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull()) return image;
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = pic.pixels.data() + size_t(y) * w * 3;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) out[x] = qRgb(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
    }
    return image;
}

QImage unstretched(const QImage& display, int storedWidth, int storedHeight)
{
    int w = display.width(), h = display.height();
    // A stored size of zero or one equal to the display leaves nothing to undo; the returned image
    // then shares its pixels with display.
    if (storedWidth <= 0 || storedHeight <= 0 || (storedWidth == w && storedHeight == h)) return display;
    if (storedWidth > w || storedHeight > h) return display.scaled(storedWidth, storedHeight);
    QImage out(storedWidth, storedHeight, display.format());
    if (out.isNull()) return display;
    out.setColorTable(display.colorTable());
    int bytes = display.depth() / 8;
    for (int y = 0; y < storedHeight; ++y) {
        // Rounds up to find the first display row that shows stored row y. When 3 stored rows are
        // shown as 5, the display repeats them as 0 0 1 1 2, and y = 0, 1, 2 give (0+2)/3 = 0,
        // (5+2)/3 = 2 and (10+2)/3 = 4. Rounding down would give 1 for y = 1, still a copy of row
        // 0.
        int sy = int((int64_t(y) * h + storedHeight - 1) / storedHeight);
        const uchar* in = display.constScanLine(qMin(sy, h - 1));
        uchar* row = out.scanLine(y);
        for (int x = 0; x < storedWidth; ++x) {
            int sx = qMin(int((int64_t(x) * w + storedWidth - 1) / storedWidth), w - 1);
            std::memcpy(row + x * bytes, in + sx * bytes, size_t(bytes));
        }
    }
    return out;
}

Shown loadShown(const QString& path)
{
    Shown s;
    s.path = path;
    try {
        zarvel::Reader reader = zarvel::Reader::open(path.toStdString(), viewerOptions());
        checkHostLimit(reader.info());
        auto pic = std::make_shared<zarvel::Picture>(reader.read());
        s.display = imageOf(*pic);
        if (s.display.isNull()) throw zarvel::Error("out of memory");
        s.stored = unstretched(s.display, int(pic->info.storedWidth), int(pic->info.storedHeight));
        takeDetails(s, *pic);
        // Damage of the archive or disk image the picture was read from.
        if (zarvel::isMember(path.toStdString()))
            for (const std::string& note : zarvel::memberNotes()) s.damage.append(utf8(note)), s.notes.append(utf8(note));
        // Set last, so a load that failed on the way leaves picture null and the save functions
        // see that there is nothing to write.
        s.picture = std::move(pic);
    } catch (const std::bad_alloc&) {
        s.error = QStringLiteral("out of memory");
    } catch (const std::exception& e) {
        s.error = utf8(e.what());
    }
    return s;
}

// Runs in pool threads, so it handles only QImage, not QPixmap, and touches no window state.
// Smaller pictures are not enlarged; 640 x 400 at side 96 becomes 96 x 60. Conversion to RGB32
// comes before scaling because smoothing blends colours, which palette indices cannot express.
QImage thumbnailOf(const QString& path, int side)
{
    try {
        zarvel::Reader reader = zarvel::Reader::open(path.toStdString(), viewerOptions());
        checkHostLimit(reader.info());
        QImage image = imageOf(reader.read());
        if (image.width() <= side && image.height() <= side) return image.convertToFormat(QImage::Format_RGB32);
        return image.convertToFormat(QImage::Format_RGB32).scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception&) {
        return {};
    }
}

bool looksLikePicture(const QString& path) { return zarvel::formatByExtension(path.toStdString()) != 0; }

// Names found before a failure are kept: an exception midway adds a note, if the caller wants
// notes, and the list so far is returned.
QStringList picturesInside(const QString& path, QStringList* notes)
{
    QStringList found;
    try {
        if (!zarvel::isContainer(path.toStdString())) return found;
        zarvel::walkContainer(
            path.toStdString(),
            [&found](const std::string& name) {
                found.append(utf8(name));
                return true;
            },
            [notes](const std::string& note) {
                if (notes) notes->append(utf8(note));
            });
    } catch (const std::exception& e) {
        if (notes) notes->append(utf8(e.what()));
    }
    return found;
}

QStringList pictureExtensions()
{
    QStringList out;
    for (const zarvel::Format& f : zarvel::formats())
        if (f.canRead)
            for (const std::string& e : f.extensions) out.append("*." + utf8(e));
    return out;
}

} // namespace zvview

namespace zvview {

namespace {

FOURCC writerFor(const QString& path)
{
    // An unknown extension gives 0, which matches no writer and so ends in the exception.
    FOURCC fcc = zarvel::formatByExtension(path.toStdString());
    for (const zarvel::Format& f : zarvel::formats())
        if (f.fcc == fcc && f.canWrite) return fcc;
    throw zarvel::Error("no installed format writes '" + QFileInfo(path).suffix().toStdString() + "' files");
}

} // namespace

QList<SaveFormat> saveFormats()
{
    QList<SaveFormat> out;
    for (const zarvel::Format& f : zarvel::formats()) {
        if (!f.canWrite || f.extensions.empty()) continue;
        QStringList globs;
        for (const std::string& e : f.extensions) globs.append("*." + utf8(e));
        out.append({utf8(f.label) + " (" + globs.join(' ') + ")", utf8(f.extensions.front())});
    }
    return out;
}

bool needsReduction(const Shown& shown, const QString& path)
{
    if (!shown.picture) return false;
    FOURCC fcc = zarvel::formatByExtension(path.toStdString());
    // False for an unknown extension as well: savePicture() then reports it, and the user is not
    // asked about colours first.
    return fcc && !zarvel::writerTakes(fcc, shown.picture->info.bitCount);
}

void savePicture(const Shown& shown, const QString& path, const Reduction& reduction)
{
    if (!shown.picture) throw zarvel::Error("no picture to save");
    FOURCC fcc = writerFor(path);
    zarvel::FitOptions fit;
    fit.reduce.colours = reduction.colours;
    fit.reduce.dither = reduction.dither ? zarvel::Dither::FloydSteinberg : zarvel::Dither::None;
#ifdef ZV_HAVE_REDUCE
    fit.reducer = zvtools::reduceColours;
#endif
    zarvel::Picture fitted = zarvel::fit(fcc, *shown.picture, fit);
    // Written under its own name in a private folder beside the destination
    // (PIC2 records the file's name), then renamed over it, so a failed
    // save never leaves half a file in its place.
    QFileInfo dest(path);
    // The same folder normally means the same file system, which rename() needs to replace the
    // file in one step. QTemporaryDir deletes the folder and what is left in it when dir goes out
    // of scope, after a throw too.
    QTemporaryDir dir(dest.absoluteDir().filePath(".zvview-XXXXXX"));
    if (!dir.isValid()) throw zarvel::Error("cannot write in " + dest.absolutePath().toStdString() + ": " + dir.errorString().toStdString());
    QString temp = dir.filePath(dest.fileName());
    zarvel::writeFile(temp.toStdString(), fcc, fitted);
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(dest.absoluteFilePath()).constData()) != 0) {
        // Saved first, since building the message could change errno.
        int err = errno;
        throw zarvel::Error(std::string("cannot replace the file: ") + std::strerror(err), err);
    }
}

} // namespace zvview
