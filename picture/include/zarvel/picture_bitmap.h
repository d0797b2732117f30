// The picture library one level down, for tools that work on MMIO bitmaps
// as such (the converter, dumps): the image header and the bottom-up rows
// padded to 4 bytes exactly as READ delivers them and WRITE takes them.
// Included by picture.h.
#ifndef ZARVEL_PICTURE_BITMAP_H
#define ZARVEL_PICTURE_BITMAP_H

#include <zarvel/picture.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace zarvel {

// Storage of bitmap bytes: sizing leaves them uncleared, as every byte is
// then filled by READ or a file read before it is used, and buffers of
// 2 MiB and more start on a 2 MiB boundary and are offered to transparent
// huge pages, so a large bitmap costs a few page faults, not one per 4 KiB.
// Throws Error("out of memory") when the system gives none.
void* allocateBitmapBytes(size_t n);
template <typename T> struct BitmapAllocator {
    using value_type = T;
    BitmapAllocator() = default;
    template <typename U> BitmapAllocator(const BitmapAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateBitmapBytes(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    friend bool operator==(const BitmapAllocator&, const BitmapAllocator&) { return true; }
};
using BitmapBytes = std::vector<BYTE, BitmapAllocator<BYTE>>;

// A picture as MMIO carries it.
class Bitmap {
public:
    MMIMAGEHEADER header{};
    BitmapBytes bits;
    FOURCC format = 0;       // the format it was read with
    std::vector<Text> texts; // texts and damage notes (GETTEXTS)
    std::vector<std::string> damage; // the notes that say the file is damaged (not remarks)
};

// Bytes per row of a bottom-up bitmap: cx * bitCount bits padded to 4 bytes.
uint64_t strideOf(uint64_t cx, unsigned bitCount);
// Bitmap bytes the header's geometry needs; throws Error when the geometry
// is not one a bitmap can have or the bitmap passes 2 GiB.
uint64_t bitmapSize(const MMIMAGEHEADER& header);
// Colours in the palette: cclrUsed when it fits the bit count, else 2^bits;
// 0 for direct colour.
unsigned paletteSize(const MMIMAGEHEADER& header);
// Text for an MMIO error code; empty when the code has none.
std::string reasonOf(ULONG code);

// Throws Error when the settings hold a value for the writer of fcc that
// no file can be written with (JPEG's CompressionColorSpace 4), naming the
// key, before the writer fails with a reason of its own. A key the write's
// options give is not looked up. Every write checks this first, and warns
// of a stored value outside the key's range that the format gives a
// meaning to (PIC2's SequenceNumber 70000: its low 16 bits).
void checkWriterSettings(FOURCC fcc, const Options& options = {});

// The pixels of a palette or 24-bit bitmap as top-down R, G, B, A rows
// (alpha 255) in one pass, for hosts that hand RGBA to a toolkit or a
// browser: `out` holds the bitmap's height in rows `stride` bytes apart, at
// least width x 4. An index past a short palette shows its last entry.
// Throws Error for other bit counts, a stride too small, or bits shorter
// than the header's geometry needs.
void toRgba(const Bitmap& bitmap, uint8_t* out, size_t stride);

// A bitmap handed to a writer: its header, its size, and its bytes given
// to `put` in order, whole or piece by piece (a bitmap left in its file).
struct BitmapSource {
    const MMIMAGEHEADER* header = nullptr;
    uint64_t size = 0;
    std::function<void(const std::function<void(const BYTE*, size_t)>& put)> pieces;
};
BitmapSource sourceOf(const Bitmap& bitmap);

// Writes through MMIO: open for writing with fcc, SETHEADER, SETTEXTS when
// there are texts (notes and keys in `options` left out), WRITE, CLOSE,
// with writeFile's rules for texts, settings and failures.
// writeBitmapFile leaves a failed file for the caller; encodeBitmap gives
// the file's bytes, `name` being the file name a format may record (PIC2
// keeps its base name; empty for none). Throws Error.
void writeBitmapFile(const std::string& path, FOURCC fcc, const BitmapSource& bitmap, const std::vector<Text>& texts,
                     const Options& options = {}, std::vector<std::string>* warnings = nullptr);
std::vector<BYTE> encodeBitmap(const std::string& name, FOURCC fcc, const BitmapSource& bitmap,
                               const std::vector<Text>& texts, const Options& options = {},
                               std::vector<std::string>* warnings = nullptr);

// The bitmap reduced to a palette of at most options.reduce.colours colours
// (4 bits for 16 or fewer, else 8), exact when it has that few. Throws Error.
Bitmap reduceBitmap(Bitmap bitmap, const FitOptions& options);
// The bitmap as the writer of fcc can store it: itself when the writer
// takes its bit count (and options.always is not set) or when it is 1-bit
// and no reduction was asked; else reduced to a palette. Throws Error.
Bitmap fitBitmap(FOURCC fcc, Bitmap bitmap, const FitOptions& options);

} // namespace zarvel

#endif
