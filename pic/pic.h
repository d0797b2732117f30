// PIC reader: instance record and coder operations shared by the message
// hooks (pic.cpp) and the coder (piclib.cpp).
#ifndef ZARVEL_PIC_H
#define ZARVEL_PIC_H

#include "frame.h"

#include <zarvel/bmmio.h>

#include <cstdint>
#include <type_traits>

namespace zvpic {

constexpr int kPicCacheSlots = 128;

// Bit reader over the buffered stream: up to 64 bits held in a register,
// next bit in the most significant position, the bits below `avail` zero.
struct PicBitReader {
    uint64_t reg;
    ULONG avail;
    ULONG eof; // the stream ran dry: every further byte reads as 0x00
};

struct PicCacheSlot {
    ULONG value;
    BYTE next;
    BYTE prev;
};

struct IOProcContext : zv::FrameContext {
    BmmioStream* stream;
    PicBitReader bits;
    ULONG mode;
    ULONG machineType;
    ULONG depth;
    ULONG width;  // source size
    ULONG height;
    ULONG outWidth;
    ULONG outHeight;
    LONG aspectH; // relative width and height of a source pixel
    LONG aspectV;
    ULONG greenBits;
    ULONG redBits;
    ULONG blueBits;
    ULONG extraBits;
    ULONG rgbOrder;     // type 3: red is read first
    ULONG paletteImage; // pixel colours are palette indices
    ULONG useCache;
    ULONG wideStride;   // type-1 mode bit 1 (no effect on the layout)
    ULONG colors;       // 2^depth
    PicCacheSlot cache[kPicCacheSlots];
    ULONG cacheCurrent;
    // Raster order, width x height entries of mapEntryBytes: 0 for no
    // change, otherwise the colour taking effect there with the entry's top
    // bit set. Two-byte entries (every colour field fits in 15 bits) hold the
    // palette index or colour field, four-byte entries the packed colour.
    void* changeMap;
    ULONG mapEntryBytes;
    ULONG* fieldColours; // two-byte maps: the colour of every field value when not shared, while rendering
    const ULONG* colourTable; // two-byte maps: the colours in use (fieldColours, or a layout's shared table)
    BYTE* wideRow;       // stretched wider: one rendered source row, while rendering
    ULONG* wideColumns;  // the source column of every output pixel (in wideRow's block)
    ULONG widePeriod;    // 8-bit: output pixels after which the columns repeat, one advance on; 0 when above 16
    ULONG wideAdvance;   // source pixels of one period
    BYTE wideShuffle[16]; // the source column of each output pixel of a period, relative to its start
    BYTE* rowBuffer;     // large bitmaps not stretched wider: one rendered row, while rendering
    ULONG bytesPerPixel;
    ULONG stride;
    ULONG rowPadding;
    char* comment;      // NUL-terminated
    ULONG commentLength;
    ULONG filledAtEnd;  // the picture data ended before the picture did: the rest is colour 0
};
static_assert(std::is_trivial_v<IOProcContext>, "the frame allocates the record zero-filled");

BYTE pic_expand_bits(ULONG value, ULONG bits);
ULONG pic_read_bits(IOProcContext* ctx, ULONG n);
// Moves the stream past the magic; false when it is not there (find unwinds).
bool pic_has_magic(IOProcContext* ctx);
void pic_find_magic(IOProcContext* ctx);
void pic_read_comment(IOProcContext* ctx);
void pic_read_header(IOProcContext* ctx);
void pic_cache_init(IOProcContext* ctx);
void pic_apply_mm_comment(IOProcContext* ctx);
void pic_output_size(IOProcContext* ctx);
void pic_set_image_header(IOProcContext* ctx);
void pic_decode(IOProcContext* ctx);
void pic_create_mmimage(IOProcContext* ctx, ULONG rowPadding);
void pic_release(IOProcContext* ctx);

} // namespace zvpic

#endif
