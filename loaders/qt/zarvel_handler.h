// Qt image I/O handler for MAKI, MAG, PIC and PIC2 pictures, decoded and
// encoded by the installed format IOProcs through MMIO.
#ifndef ZARVEL_LOADERS_QT_HANDLER_H
#define ZARVEL_LOADERS_QT_HANDLER_H

#include <QImageIOHandler>

class ZarvelHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;

    // The Qt format key of the picture the device holds; empty when none of ours.
    static QByteArray formatOf(QIODevice* device);
    // Whether a key names a format we write.
    static bool writes(const QByteArray& key);

private:
    QString description_; // "Key: text" pairs from QImageWriter::setText
};

#endif
