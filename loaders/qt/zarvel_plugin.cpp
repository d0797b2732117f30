// The plug-in: the installed desktop formats under their modules' keys
// (mki, mag, zvpic, p2). zarvel.json, the metadata Qt reads before loading
// the plug-in, is made by the build from the same descriptors; a format it
// does not list is still read by content and written under its key. A key
// such as "pic" from a file name is claimed by content only.
#include "zarvel_handler.h"

#include <QImageIOPlugin>

class ZarvelPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "zarvel.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

QImageIOPlugin::Capabilities ZarvelPlugin::capabilities(QIODevice* device, const QByteArray& format) const
{
    if (ZarvelHandler::isKey(format)) {
        Capabilities caps = CanRead;
        if (ZarvelHandler::writes(format)) caps |= CanWrite;
        return caps;
    }
    // No key, or a key such as "pic" from a file name: by content only.
    if (!device || !device->isOpen() || !device->isReadable()) return {};
    if (!format.isEmpty() && !ZarvelHandler::isSharedExtension(format)) return {};
    return ZarvelHandler::formatOf(device).isEmpty() ? Capabilities() : Capabilities(CanRead);
}

QImageIOHandler* ZarvelPlugin::create(QIODevice* device, const QByteArray& format) const
{
    auto* handler = new ZarvelHandler;
    handler->setDevice(device);
    QByteArray key = ZarvelHandler::isKey(format) ? format : ZarvelHandler::formatOf(device);
    handler->setFormat(key.isEmpty() ? format : key);
    return handler;
}

#include "zarvel_plugin.moc"
