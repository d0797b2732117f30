// zvpicture: whole pictures in and out of MMIO for the integrations (the
// gdk-pixbuf loader, the Qt plug-in, the Python module). Pictures are read
// and written only through mmioOpen and the messages, so every format is
// decoded by its installed IOProc; this library only reshapes the bitmap
// between MMIO's bottom-up rows and the top-down rows toolkits use.
#ifndef ZARVEL_TOOLS_ZVPICTURE_H
#define ZARVEL_TOOLS_ZVPICTURE_H

#include <zarvel/mmio.h>

#include "tool_texts.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zvpicture {

// Any failure; what() is a one-line reason without the file name.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

// What the header tells without decoding the bitmap.
struct Info {
    FOURCC format = 0;
    uint32_t width = 0, height = 0;
    unsigned bitCount = 0; // 1, 2, 4, 8: palette picture; 24: direct colour
    unsigned colours = 0;  // palette entries; 0 for direct colour
};

// A decoded picture. Rows run top-down without padding: one palette index
// per pixel for palette pictures, R, G, B per pixel for direct colour.
struct Picture {
    Info info;
    std::vector<Colour> palette;
    std::vector<uint8_t> pixels;
    // Texts and damage notes (key "Note") as GETTEXTS gave them after the
    // bitmap; writing stores the texts (not the notes) with SETTEXTS.
    std::vector<zvtools::Text> texts;
    bool indexed() const { return !palette.empty(); }
};

struct Format {
    FOURCC fcc = 0;
    std::string label;     // the FourCC without trailing blanks ("MAG")
    std::string name;      // the IOProc's format name
    std::string extension; // default extension, lower case ("mag")
    bool canRead = false;
    bool canWrite = false;
};

// Bytes of a picture held in memory; the caller keeps them alive.
struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Installed format IOProcs, in identification order.
std::vector<Format> formats();
// A format named by extension, label or FourCC, any case ("p2", "PIC2").
// Returns 0 when no installed format has that name.
FOURCC formatByName(const std::string& name);
// The format a file name's extension stands for; 0 when none.
FOURCC formatByExtension(const std::string& path);
std::string labelOf(FOURCC fcc);
// The IOProc's GETFORMATNAME text; empty when it gives none.
std::string formatName(MMFORMATINFO& info);
// Whether the format's writer takes bitmaps of that bit count (1, 4, 8, 24).
bool writerTakes(FOURCC fcc, unsigned bitCount);

// MMIO identification; 0 when no installed format recognises the bytes.
FOURCC identify(Bytes bytes);
FOURCC identifyFile(const std::string& path);

// Header only. fcc 0 identifies the format. Throws Error.
Info readInfo(Bytes bytes, FOURCC fcc = 0);
Info readInfoFile(const std::string& path, FOURCC fcc = 0);
// The whole picture. fcc 0 identifies the format. Throws Error.
Picture read(Bytes bytes, FOURCC fcc = 0);
Picture readFile(const std::string& path, FOURCC fcc = 0);

// Top-down R, G, B rows of any picture.
std::vector<uint8_t> toRgb(const Picture& pic);

// Format options as zvconv's --set takes them, KEY -> VALUE for the
// format written ("Comment" -> "text"); keys are checked against the keys
// the format's module exports.
using Options = std::map<std::string, std::string>;

// Writes through MMIO (open with fcc, SETHEADER, SETTEXTS, WRITE, CLOSE).
// Palette pictures of 1 or 2 bits are written as 4-bit. A text whose key is
// also an option gives way to the option. Throws Error.
void writeFile(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options = {});
std::vector<uint8_t> write(FOURCC fcc, const Picture& pic, const Options& options = {});

} // namespace zvpicture

#endif
