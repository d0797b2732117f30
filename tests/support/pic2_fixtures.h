// PIC2 files built byte by byte for the tests: header, palette, comment,
// blocks and end marker; bit streams for P2SF data; a symbol-level
// arithmetic coder for P2SS data; a storage system that fails on request.
#ifndef ZARVEL_TEST_PIC2_FIXTURES_H
#define ZARVEL_TEST_PIC2_FIXTURES_H

#include <zarvel/mmio.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pic2test {

using Bytes = std::vector<BYTE>;

constexpr FOURCC kPic2 = mmioFOURCC('P', 'I', 'C', '2');

void put16(Bytes& out, uint32_t v);
void put32(Bytes& out, uint32_t v);

struct Block {
    std::string tag = "P2BM";
    USHORT flags = 0;
    SHORT width = 1, height = 1, x = 0, y = 0;
    ULONG transparentValue = 0;
    Bytes data;          // behind the 26-byte header (or behind tag and size for other kinds)
    long sizeDelta = 0;  // added to the true size
    bool pictureHeader = true;
};

struct File {
    size_t prefix = 0;   // bytes in front of the magic
    SHORT depth = 24, aspectX = 1, aspectY = 1, width = 1, height = 1;
    USHORT flags = 0;
    BYTE paletteKind = 0;
    SHORT paletteCount = 0;
    Bytes paletteEntries;
    std::string comment;
    long dataOffsetDelta = 0; // added to the true offset of the first block
    std::vector<Block> blocks;
    Bytes endMarker = Bytes(8, 0);
    Bytes build() const;
};

// A block of uncompressed pixels of one depth (1..24), rows top first.
Block rawBlock(const std::vector<ULONG>& values, SHORT width, SHORT height, LONG depth, bool littleEndian = false);

// Bits appended most significant first; finish pads the last byte with 0s.
struct BitSink {
    Bytes bytes;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t v, int k);
    void run(uint32_t length); // P2SF run-length code of a stored length
    Bytes finish();            // pads a partial last byte
    Bytes flushBits();         // always one more byte: the partial one, or a 0 byte
};

// The P2SS code of a sequence of (context, bit) symbols, with the
// probabilities given, coded one bit at a time with carry propagation.
struct SymbolCoder {
    std::array<USHORT, 128> p{};
    SymbolCoder();
    void symbol(int bit, int context);
    void magnitude(int n, int base);
    Bytes finish(); // probability values followed by the code, closed as the writer does
private:
    uint32_t a = 0xFFFF, v = 0;
    long pending = 0;
    bool held = false;
    BitSink out;
    void emit(int bit);
};

// The block data the writer must produce for a 24-bit picture (0xRRGGBB,
// top row first), each coded directly from the format's rules.
Bytes referenceP2sf(const std::vector<ULONG>& pixels, int width, int height);
Bytes referenceP2ss(const std::vector<ULONG>& pixels, int width, int height);

// A storage system over one growable memory file whose writes fail once
// failAfter bytes are written, and whose seeks fail when failSeeks is set.
struct FailingStorage {
    Bytes data;
    long failAfter = -1; // -1: never
    bool failSeeks = false;
    long written = 0;
};
constexpr FOURCC kFailingStorage = mmioFOURCC('P', '2', 'F', 'S');
FailingStorage& failingStorage();
void installFailingStorage();

// The bitmap of a 24-bit picture (bottom-up rows) from top-first 0xRRGGBB values.
Bytes bitmap24(const std::vector<ULONG>& topFirst, ULONG width, ULONG height);
// 0xRRGGBB of pixel (x, y), y from the top, of a decoded 24-bit bitmap.
ULONG pixelAt(const Bytes& bits, ULONG width, ULONG height, ULONG x, ULONG y);

} // namespace pic2test

#endif
