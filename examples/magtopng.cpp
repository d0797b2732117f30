// magtopng: a MAG picture to PNG through the picture library, header first.
//
//   c++ -std=c++20 magtopng.cpp $(pkg-config --cflags --libs zarvel-picture) -o magtopng
//   ./magtopng in.mag out.png
#include <zarvel/picture.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) return std::fprintf(stderr, "usage: magtopng IN.mag OUT.png\n"), 2;
    try {
        zarvel::ReadOptions options;
        options.format = zarvel::formatByName("mag");
        options.limits = zarvel::Limits::forConverter();
        zarvel::Reader reader = zarvel::Reader::open(argv[1], options); // the header only
        std::printf("%u x %u, %u-bit\n", reader.info().width, reader.info().height, reader.info().bitCount);
        zarvel::Picture picture = reader.read(); // decoded once, with its texts
        zarvel::writeFile(argv[2], zarvel::formatByName("png"), picture);
    } catch (const zarvel::Error& e) {
        return std::fprintf(stderr, "magtopng: %s\n", e.what()), 1;
    }
    return 0;
}
