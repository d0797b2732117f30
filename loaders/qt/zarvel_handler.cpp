#include "zarvel_handler.h"

#include <zarvel/picture.h>
#ifdef ZV_HAVE_REDUCE
#include <zarvel/reduce.h>
#endif

#include <QColor>
#include <QIODevice>
#include <QImage>
#include <QLoggingCategory>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcZarvel, "zarvel.imageformats")

namespace {

// Colour reduction for palette-only writers, where the plug-in links it.
zarvel::FitOptions fitOptions()
{
    zarvel::FitOptions o;
#ifdef ZV_HAVE_REDUCE
    o.reducer = zvtools::reduceColours;
#endif
    return o;
}

// A format the plug-in offers, under its key: the desktop formats of the
// installed modules, as each describes itself.
struct Key {
    QByteArray key;
    FOURCC fcc;
    // False makes write() refuse the format before it converts anything.
    bool writes;
};

const std::vector<Key>& keys()
{
    static const std::vector<Key> offered = [] {
        std::vector<Key> out;
        for (const zarvel::Format& f : zarvel::formats())
            if (f.desktop && f.canRead) out.push_back({QByteArray::fromStdString(f.key), f.fcc, f.canWrite});
        return out;
    }();
    return offered;
}

// Enough leading bytes for every IOProc's identification.
constexpr qint64 kIdentifyBytes = 64 * 1024;

const Key* byKey(const QByteArray& key)
{
    for (const Key& k : keys())
        if (key == k.key) return &k;
    return nullptr;
}

const Key* byFourcc(FOURCC fcc)
{
    for (const Key& k : keys())
        if (fcc == k.fcc) return &k;
    return nullptr;
}

zarvel::Bytes bytesOf(const QByteArray& data)
{
    return {reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size())};
}

// The whole file without consuming it, for answers from the header.
QByteArray peekAll(QIODevice* device)
{
    // A sequential device has no meaningful size or position, so only the bytes that have already
    // arrived count there.
    qint64 size = device->isSequential() ? device->bytesAvailable() : device->size() - device->pos();
    // The size is an upper limit: for a 1000-byte file 65536 bytes are requested and peek returns
    // 1000.
    return device->peek(qMax<qint64>(size, kIdentifyBytes));
}

// What decode() holds beside the bitmap: an Indexed8 image, or the RGB888
// rows and the RGB32 image made of them; rows padded to 4 bytes.
uint64_t imageBytes(const zarvel::Info& info)
{
    auto rows = [&](uint64_t bytesPerPixel) { return (info.width * bytesPerPixel + 3) / 4 * 4 * info.height; };
    return info.colours ? rows(1) : rows(3) + rows(4);
}

// The picture decoded into the QImage itself: palette indices into an
// Indexed8 image, direct colour into RGB888 rows then RGB32. `pic` gets its
// texts and notes.
QImage decode(zarvel::Reader& reader, zarvel::Picture& pic)
{
    const zarvel::Info& info = reader.info();
    int w = static_cast<int>(info.width), h = static_cast<int>(info.height);
    bool indexed = info.colours != 0;
    QImage image(w, h, indexed ? QImage::Format_Indexed8 : QImage::Format_RGB888);
    if (image.isNull()) return image;
    pic = reader.readInto(indexed ? zarvel::Layout::Indexed : zarvel::Layout::Rgb, image.bits(),
                          static_cast<size_t>(image.bytesPerLine()));
    if (!indexed) return image.convertToFormat(QImage::Format_RGB32);
    QList<QRgb> colours;
    for (const zarvel::Colour& c : pic.info.palette) colours.append(qRgb(c.r, c.g, c.b));
    image.setColorTable(colours);
    return image;
}

// The file's texts as QImage text keys, a key that comes more than once
// (and the damage notes, key "Note") with its values joined by newlines.
void setTexts(QImage& image, const zarvel::Picture& pic)
{
    for (const zarvel::Text& t : pic.info.texts) {
        QString key = QString::fromLatin1(t.key), value = QString::fromStdString(zarvel::toUtf8(t));
        QString before = image.text(key);
        image.setText(key, before.isEmpty() ? value : before + "\n" + value);
    }
}

// The header's texts as "Key: text" pairs separated by blank lines, the
// form QImageReader::text() takes them in; a key that comes more than once
// with its values joined by newlines.
QString descriptionOf(const std::vector<zarvel::Text>& texts)
{
    QStringList keys;
    QMap<QString, QString> values;
    for (const zarvel::Text& t : texts) {
        QString key = QString::fromLatin1(t.key), value = QString::fromStdString(zarvel::toUtf8(t));
        if (!values.contains(key)) keys.append(key);
        values[key] = values.contains(key) ? values[key] + "\n" + value : value;
    }
    QStringList pairs;
    for (const QString& key : keys) pairs.append(key + ": " + values[key]);
    return pairs.join(QStringLiteral("\n\n"));
}

// The keys of "Key: text" pairs separated by blank lines, as QImageWriter::setText gives them.
QMap<QString, QString> descriptionTexts(const QString& description)
{
    QMap<QString, QString> texts;
    for (const QString& pair : description.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        qsizetype colon = pair.indexOf(QLatin1Char(':'));
        // Rejects a pair without a colon (-1) or without a key (0). Only the first colon divides,
        // so "Title: A: B" gives "Title" the value "A: B"; a repeated key keeps its last value.
        if (colon > 0) texts[pair.left(colon).trimmed()] = pair.mid(colon + 1).trimmed();
    }
    return texts;
}

// The texts the writers store, from the image's text keys; the writer's
// own texts (QImageWriter::setText) win.
std::vector<zarvel::Text> textsToWrite(const QImage& image, const QString& description)
{
    QMap<QString, QString> given = descriptionTexts(description);
    std::vector<zarvel::Text> texts;
    for (const char* key : {"Author", "Title", "Comment"}) {
        QString value = given.value(key, image.text(key));
        if (!value.isEmpty()) texts.push_back({key, value.toStdString(), ZVTEXT_CP_UTF8});
    }
    return texts;
}

zarvel::Picture pictureOf(const QImage& image)
{
    zarvel::Picture pic;
    pic.info.width = static_cast<uint32_t>(image.width());
    pic.info.height = static_cast<uint32_t>(image.height());
    bool indexed = image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
                   image.format() == QImage::Format_MonoLSB || image.format() == QImage::Format_Grayscale8;
    QImage src = image.convertToFormat(indexed ? QImage::Format_Indexed8 : QImage::Format_RGB888);
    pic.info.bitCount = indexed ? 8 : 24;
    pic.layout = indexed ? zarvel::Layout::Indexed : zarvel::Layout::Rgb;
    for (QRgb c : src.colorTable())
        pic.info.palette.push_back({uint8_t(qRed(c)), uint8_t(qGreen(c)), uint8_t(qBlue(c))});
    if (indexed && pic.info.palette.size() <= 16) pic.info.bitCount = 4;
    pic.info.colours = static_cast<unsigned>(pic.info.palette.size());
    size_t row = size_t(src.width()) * (indexed ? 1 : 3);
    for (int y = 0; y < src.height(); ++y)
        pic.pixels.insert(pic.pixels.end(), src.constScanLine(y), src.constScanLine(y) + row);
    return pic;
}

} // namespace

QByteArray ZarvelHandler::formatOf(QIODevice* device)
{
    if (!device) return {};
    const Key* k = byFourcc(zarvel::identify(bytesOf(device->peek(kIdentifyBytes))));
    return k ? QByteArray(k->key) : QByteArray();
}

bool ZarvelHandler::isKey(const QByteArray& key) { return byKey(key) != nullptr; }

bool ZarvelHandler::isSharedExtension(const QByteArray& suffix)
{
    static const std::vector<QByteArray> shared = [] {
        std::vector<QByteArray> out;
        for (const zarvel::Format& f : zarvel::formats())
            if (f.desktop)
                for (const std::string& e : f.sharedExtensions) out.push_back(QByteArray::fromStdString(e));
        return out;
    }();
    return std::find(shared.begin(), shared.end(), suffix) != shared.end();
}

bool ZarvelHandler::writes(const QByteArray& key)
{
    const Key* k = byKey(key);
    return k && k->writes;
}

bool ZarvelHandler::canRead() const
{
    QByteArray key = formatOf(device());
    if (key.isEmpty()) return false;
    const_cast<ZarvelHandler*>(this)->setFormat(key);
    return true;
}

ZarvelHandler::ZarvelHandler() = default;
ZarvelHandler::~ZarvelHandler() = default;

zarvel::Reader* ZarvelHandler::reader() const
{
    if (opened_ || !device()) return reader_.get();
    opened_ = true;
    try {
        const Key* k = byKey(format());
        // A viewer shows what a damaged picture still holds, as Qt's own
        // plug-ins do for a cut JPEG or PNG; the note is a warning and a text.
        zarvel::ReadOptions options;
        options.format = k ? k->fcc : 0;
        options.salvage = true;
        // The header from the device's first bytes: 64 KiB, four times more
        // while the peek needs more, so that size() reads no pixels.
        for (qint64 want = kIdentifyBytes;; want *= 4) {
            bytes_ = device()->peek(want);
            whole_ = bytes_.size() < want;
            try {
                reader_ = std::make_unique<zarvel::Reader>(zarvel::Reader::open(bytesOf(bytes_), options));
                break;
            } catch (const zarvel::Error&) {
                if (whole_) throw;
            }
        }
    } catch (const std::exception& e) {
        openError_ = e.what();
    }
    return reader_.get();
}

bool ZarvelHandler::read(QImage* image)
{
    try {
        zarvel::Reader* r = reader();
        if (!r) throw zarvel::Error(openError_.empty() ? "no picture on the device" : openError_);
        std::string over = zarvel::overLimit(r->info(), zarvel::Limits::forViewer(), imageBytes(r->info()));
        if (!over.empty()) throw zarvel::Error(over);
        if (!whole_) { // the header came from the first bytes: the decode reads them all
            zarvel::ReadOptions options;
            options.format = r->info().format;
            options.salvage = true;
            bytes_ = peekAll(device());
            whole_ = true;
            reader_ = std::make_unique<zarvel::Reader>(zarvel::Reader::open(bytesOf(bytes_), options));
            r = reader_.get();
        }
        zarvel::Picture pic;
        QImage decoded = decode(*r, pic);
        device()->skip(bytes_.size()); // the picture is consumed as a whole
        reader_.reset();
        bytes_.clear();
        if (decoded.isNull()) return false;
        setTexts(decoded, pic);
        for (const std::string& note : pic.damage) qCWarning(lcZarvel, "damaged picture: %s", note.c_str());
        *image = decoded;
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcZarvel, "cannot read the picture: %s", e.what());
        return false;
    }
}

bool ZarvelHandler::write(const QImage& image)
{
    const Key* k = byKey(format());
    if (!k || !k->writes || image.isNull()) return false;
    try {
        zarvel::Picture pic = pictureOf(image);
        pic.info.texts = textsToWrite(image, description_);
        // MAG holds palette pictures only: others are reduced to 256 colours.
        std::vector<uint8_t> bytes = zarvel::write(k->fcc, zarvel::fit(k->fcc, std::move(pic), fitOptions()));
        return device()->write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
    } catch (const std::exception& e) {
        qCWarning(lcZarvel, "cannot write the picture: %s", e.what());
        return false;
    }
}

bool ZarvelHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == Description;
}

void ZarvelHandler::setOption(ImageOption option, const QVariant& value)
{
    if (option == Description) description_ = value.toString();
}

QVariant ZarvelHandler::option(ImageOption option) const
{
    const zarvel::Reader* r = supportsOption(option) ? reader() : nullptr;
    if (!r) return {};
    const zarvel::Info& info = r->info();
    if (option == Size) return QSize(int(info.width), int(info.height));
    if (option == ImageFormat) return info.bitCount <= 8 ? QImage::Format_Indexed8 : QImage::Format_RGB32;
    return descriptionOf(info.texts);
}
