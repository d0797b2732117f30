// A picture as the viewer shows it: decoded once through the picture
// library (salvaging what a damaged file holds, as viewers do), at its
// display aspect and on the grid the file stores, with its details.
#ifndef ZVVIEW_PICTURE_H
#define ZVVIEW_PICTURE_H

#include <zarvel/picture.h>

#include <QImage>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

namespace zvview {

struct Shown {
    QString path;
    QString error;  // why the picture cannot be shown; empty when it is
    QImage display; // at the display aspect (PIC's stretch, MAG's 200 lines)
    QImage stored;  // the pixels as the file stores them
    QString format; // the format's name
    unsigned bitCount = 0, colours = 0;
    QList<QRgb> palette;
    QList<QPair<QString, QString>> texts; // key, value; notes left out
    QStringList notes;                    // every note of the reader
    QStringList damage;                   // the notes that say the file is damaged
    std::shared_ptr<const zarvel::Picture> picture; // for saving
    bool ok() const { return error.isEmpty(); }
};

// Never throws: a picture that cannot be shown has its reason in error.
Shown loadShown(const QString& path);
// The picture scaled to fit side x side, for the thumbnail strip; a null
// image when the file cannot be read.
QImage thumbnailOf(const QString& path, int side);
// The toolkit's image of a decoded picture (indexed or 32-bit RGB).
QImage imageOf(const zarvel::Picture& pic);
// Column and row picks that give back the stored grid of a stretched
// picture: each stored pixel's first copy.
QImage unstretched(const QImage& display, int storedWidth, int storedHeight);
// Whether a file name has the extension of an installed picture format.
bool looksLikePicture(const QString& path);
// The pictures inside an archive or disk image (nested ones too), by the
// compound names that open them; empty when the file is no container.
QStringList picturesInside(const QString& path, QStringList* notes = nullptr);
// The extensions of the installed formats that read, for the file dialog.
QStringList pictureExtensions();

} // namespace zvview

#endif

namespace zvview {

// How a picture with more colours than the destination holds is reduced,
// as zvconv's --colors and --dither choose it.
struct Reduction {
    unsigned colours = 256;
    bool dither = true;
};

// A format the viewer saves in: its file dialog filter ("MAG (*.mag)") and
// default extension; every installed writer, in the installed order.
struct SaveFormat {
    QString filter;
    QString extension;
};
QList<SaveFormat> saveFormats();

// Whether the destination format must reduce the picture's colours.
bool needsReduction(const Shown& shown, const QString& path);
// Writes the shown picture to path in the format its extension names, with
// its texts, reduced as asked where the format needs it; replaces path only
// once the whole file is written. Throws zarvel::Error.
void savePicture(const Shown& shown, const QString& path, const Reduction& reduction);

} // namespace zvview
