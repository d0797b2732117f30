// Qt's MAG write of a photo-like 24-bit picture (bench/photo.h): QImageWriter
// through the zarvel plug-in, which reduces the colours first. Prints the
// median of five writes in seconds. Run with QT_PLUGIN_PATH and
// ZARVEL_IOPROC_PATH set to the build tree's (as test_qt does).
#include "photo.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    int side = argc > 1 ? std::atoi(argv[1]) : 4096;
    std::vector<uint8_t> bits = zvbench::photoBits(unsigned(side), unsigned(side));
    size_t stride = ZarvelRowBytes(unsigned(side), 24);
    QImage image(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y) {
        const uint8_t* row = bits.data() + stride * size_t(side - 1 - y);
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) line[x] = qRgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
    }
    std::vector<double> seconds;
    for (int i = 0; i < 5; ++i) {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "mag");
        auto start = std::chrono::steady_clock::now();
        if (!writer.write(image)) {
            std::fprintf(stderr, "qt_mag_write: %s\n", writer.errorString().toUtf8().constData());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%d x %d MAG write through Qt: %.3f s (median of 5)\n", side, side, seconds[2]);
    return 0;
}
