// Qt image I/O handler for the installed desktop formats (MAKI, MAG, PIC,
// PIC2), decoded and encoded by their format IOProcs through the picture
// library; each under the key its module gives (PIC's is "zvpic": "pic" is
// another plug-in's).
// Size, image format and texts are answered from the header; read()
// checks the bitmap against the viewer limit and decodes once.
#ifndef ZARVEL_LOADERS_QT_HANDLER_H
#define ZARVEL_LOADERS_QT_HANDLER_H

#include <QImageIOHandler>

#include <memory>
#include <string>

namespace zarvel {
class Reader;
}

class ZarvelHandler : public QImageIOHandler {
public:
    ZarvelHandler();
    ~ZarvelHandler() override;
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;

    // The Qt format key of the picture the device holds; empty when none of ours.
    static QByteArray formatOf(QIODevice* device);
    // Whether a key names one of our formats; whether we write it.
    static bool isKey(const QByteArray& key);
    // Whether a file name's suffix is one our formats share with other
    // software's formats ("pic"): such files are claimed by content only.
    static bool isSharedExtension(const QByteArray& suffix);
    static bool writes(const QByteArray& key);

private:
    // The picture on the device with its header read, made once from the
    // device's bytes (peeked, not consumed); null when it cannot be read.
    zarvel::Reader* reader() const;

    QString description_; // "Key: text" pairs from QImageWriter::setText
    mutable bool opened_ = false;
    mutable QByteArray bytes_; // what the reader reads, kept while it lives
    mutable bool whole_ = false; // bytes_ holds the whole picture file, not only its first bytes
    mutable std::unique_ptr<zarvel::Reader> reader_;
    mutable std::string openError_;
};

#endif
