// A small PIC writer for test fixtures: the byte-oriented head (leading
// bytes, magic, comment, filler), the header bits, and the bit stream of
// lengths, colours (raw, cache hits and misses) and chains.
#ifndef ZARVEL_TEST_PICWRITER_H
#define ZARVEL_TEST_PICWRITER_H

#include "mmio_helpers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

struct PicHead {
    std::string leading;      // bytes before "PIC"
    std::string comment;      // without its 0x1A
    std::string filler;       // bytes between 0x1A and 0x00, none of them 0x00
    BYTE reserved = 0;        // must be 0 in a valid file
    unsigned mode = 0;
    unsigned type = 0;
    unsigned depth = 4;
    unsigned width = 8;
    unsigned height = 8;
};

// Chain steps, each moving one row down.
enum class PicStep { DownLeft, Down, DownRight, Left2, Right2 };

class PicWriter {
public:
    explicit PicWriter(const PicHead& head);

    PicWriter& bits(uint64_t value, unsigned n); // n up to 64, most significant first
    // Type-15 extension: the two ignored words, the aspect bytes, and for
    // palette depths the component width.
    PicWriter& type15(unsigned vertical, unsigned horizontal, int componentBits = -1);
    PicWriter& length(uint64_t n);               // n >= 1
    PicWriter& color(uint32_t field, unsigned fieldBits); // raw colour or palette index
    PicWriter& miss(uint32_t field, unsigned fieldBits);  // cache: not cached, raw colour follows
    PicWriter& hit(unsigned slot);                         // cache: slot 0-127
    PicWriter& noChain();
    PicWriter& step(PicStep s);                            // one chain step
    PicWriter& chain(const std::vector<PicStep>& steps);  // chain bit, steps, end code

    size_t bitCount() const { return bitCount_; }
    // The file; a partial last byte is padded with zero bits.
    Bytes bytes() const;

private:
    Bytes head_;
    std::vector<BYTE> stream_;
    size_t bitCount_ = 0;
};

// Encodes a raster of colour fields (palette indices, or raw fields of
// fieldBits bits) as change points wherever a pixel differs from the one
// before it in raster order (the picture starts at colour 0), with the
// colour cache when useCache, and with chains down the rows when useChains.
void picEncodeRaster(PicWriter& w, unsigned width, unsigned height, const std::vector<uint32_t>& fields,
                     unsigned fieldBits, bool useCache, bool useChains);

} // namespace zvtest

#endif
