// The plug-in: formats mki, mag, zvpic (PIC; "pic" is another plug-in's
// key, so .pic files are claimed by content only) and p2.
#include "zarvel_handler.h"

#include <QImageIOPlugin>

class ZarvelPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "zarvel.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

namespace {

bool isOurKey(const QByteArray& format)
{
    return format == "mki" || format == "mag" || format == "zvpic" || format == "p2";
}

} // namespace

QImageIOPlugin::Capabilities ZarvelPlugin::capabilities(QIODevice* device, const QByteArray& format) const
{
    if (isOurKey(format)) {
        Capabilities caps = CanRead;
        if (ZarvelHandler::writes(format)) caps |= CanWrite;
        return caps;
    }
    // No key, or a key such as "pic" from a file name: by content only.
    if (!device || !device->isOpen() || !device->isReadable()) return {};
    if (!format.isEmpty() && format != "pic") return {};
    return ZarvelHandler::formatOf(device).isEmpty() ? Capabilities() : Capabilities(CanRead);
}

QImageIOHandler* ZarvelPlugin::create(QIODevice* device, const QByteArray& format) const
{
    auto* handler = new ZarvelHandler;
    handler->setDevice(device);
    QByteArray key = isOurKey(format) ? format : ZarvelHandler::formatOf(device);
    handler->setFormat(key.isEmpty() ? format : key);
    return handler;
}

#include "zarvel_plugin.moc"
