// qtinfo PICTURE...: what Qt's image readers make of each picture (format,
// size, pixel format), as any Qt application would open it.
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        QImageReader reader(QString::fromLocal8Bit(argv[i]));
        QByteArray format = reader.format(); // known before reading only
        QImage image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr, "qtinfo: %s: %s\n", argv[i], qPrintable(reader.errorString()));
            failed = 1;
            continue;
        }
        std::printf("%s: %s %dx%d %s\n", argv[i], format.constData(), image.width(), image.height(),
                    image.format() == QImage::Format_Indexed8 ? "indexed" : "rgb");
    }
    return failed;
}
