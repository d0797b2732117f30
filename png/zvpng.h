// The PNG library's instance record and the parts shared between its message
// handling (png.cpp), its reader (pngread.cpp) and its writer (pngwrite.cpp).
#ifndef ZARVEL_PNG_ZVPNG_H
#define ZARVEL_PNG_ZVPNG_H

#include "frame.h"

#include <png.h>

#include <cstdint>

namespace zvpng {

// One open PNG file. libpng's structures live from OPEN to the end of
// decoding (read) or to CLOSE (write); every pointer is freed by release().
// The recovery point is libpng's own jump buffer (png_jmpbuf), not the
// frame's recovery field.
struct IOProcContext : zv::FrameContext {
    png_structp png_ptr;  // read or write structure (write instance: isWriteInstance)
    png_infop info_ptr;
    png_bytepp rows;      // row-pointer array handed to libpng
    png_colorp palette;   // write palette
    BYTE* widened;        // 4-bit bitmap being built from a 2-bit one
    ULONG stride;         // bytes per bitmap row
    png_text pngTexts[3]; // writer: Author, Title, Comment given with SETTEXTS
    char* textValues[3];  // their UTF-8 values, owned
    int textCount;
    unsigned bitCount;    // reader: bits per pixel of the bitmap
    png_uint_32 rowsRead; // reader: rows of the current pass libpng has delivered
    int pass;             // reader: interlace pass being read
    int passes;
};

// libpng's default per-side limit (PNG_USER_WIDTH_MAX), set explicitly on
// both structures so that what this library writes it can read back.
constexpr png_uint_32 kMaxDimension = 1000000;

// Stride and size of a cx x cy bitmap of bitCount bits per pixel; false when
// it would exceed limit.
bool bitmapGeometry(uint64_t cx, uint64_t cy, unsigned bitCount, ULONG* stride, ULONG* size, uint64_t limit);

// A bitmap buffer (the runtime's large-block allocator, freed with
// zv::freeLarge), or null; zeroed for decoding, as libpng writes no row
// padding.
BYTE* allocBitmap(size_t size, bool zeroed);

// libpng's error and warning callbacks: libpng prints both on the host's
// error stream by default. An error leaves by longjmp to the recovery point
// (png_jmpbuf) and prints nothing; a reading instance keeps a warning as a
// remark (a note that is not damage), a writing one drops it.
[[noreturn]] void silentError(png_structp png, png_const_charp message);
void noteWarning(png_structp png, png_const_charp message);

// Frees what the instance owns besides image and file (the frame's release hook).
void releasePng(zv::FrameContext* ctx);

// Reader: creates the read structures; false when libpng cannot make them.
bool createReader(IOProcContext* ctx);
// Decodes the whole picture into header and image; false after a libpng error.
bool decodePicture(IOProcContext* ctx);
// Reads up to the first image data chunk: the header decodePicture gives
// (no bitmap, so no picture limit) and the texts before the pixel data.
bool peekPicture(IOProcContext* ctx);

// Writer: creates the write structures and attaches the inner file.
bool createWriter(IOProcContext* ctx);
// SETHEADER's bitmap for an accepted header; false when it cannot be allocated.
bool replaceBitmap(IOProcContext* ctx, const MMIMAGEHEADER* header);
// Encodes header and image into the inner file; false after a libpng error.
bool encodePicture(IOProcContext* ctx);

} // namespace zvpng

#endif
