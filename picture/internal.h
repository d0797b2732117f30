// Pieces shared by the picture library's sources; not installed.
#ifndef ZARVEL_PICTURE_INTERNAL_H
#define ZARVEL_PICTURE_INTERNAL_H

#include <zarvel/picture.h>
#include <zarvel/settings.h>

#include <array>
#include <memory>
#include <vector>

namespace zarvel {

constexpr ULONG kTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
constexpr uint64_t kMaxBitmap = 0x7FFFFFFF; // what one LONG count of READ reaches

struct HandleCloser {
    void operator()(MmioHandleRecord* h) const { mmioClose(h, 0); }
};
using Handle = std::unique_ptr<MmioHandleRecord, HandleCloser>;

struct MemFile {
    MMMEMFILE mem{};
    ~MemFile() { std::free(mem.data); }
    MemFile() = default;
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
};

// An MMIO error's reason, or `otherwise` when the code has none.
std::string reasonOr(ULONG code, const std::string& otherwise);

// The picture a header describes, for top-down pictures (palette bitmaps
// and 24-bit); throws Error for geometry no bitmap has.
Info describe(const MMIMAGEHEADER& header, FOURCC fcc);

using RgbaTable = std::array<std::array<uint8_t, 4>, 256>;

// Rows of one layout (and, for Mmio, bit count) turned into rows of
// another: Indexed, Rgb, Rgba top-down rows or Mmio bitmap rows of `toBits`.
struct RowSource {
    RowSource(Layout layout, unsigned bits, uint32_t width, const std::vector<Colour>& palette);
    static RowSource of(const Picture& pic);
    // One row at `in` into `out` (ZarvelRowBytes(width, toBits) bytes for
    // Mmio, else width pixels of the layout). Throws Error when the layout
    // has no such form (Indexed from direct colour).
    void convert(const BYTE* in, Layout to, unsigned toBits, uint8_t* out) const;
    Layout layout;
    unsigned bits;
    uint32_t width;
    unsigned colours = 0;
    RgbaTable lut{};
    // 4-bit rows: both pixels of each byte as R, G, B, A, so that a byte
    // costs what an 8-bit pixel does.
    std::vector<std::array<uint8_t, 8>> pairs;
};

// Bytes of a top-down picture of the layout; throws Error past 8 GiB.
uint64_t pixelBytes(const Info& info, Layout layout);
// The bit count a picture is written with: its own in the Mmio layout,
// 4 or 8 for Indexed (the depths the writers take), else 24.
unsigned writtenBits(const Picture& pic);
// The image header of a bitmap of `bits` bits for the picture's size and palette.
MMIMAGEHEADER imageHeader(const Info& info, unsigned bits);
// Throws Error when the pixels do not match the picture's size and layout.
void checkPixels(const Picture& pic);

// The options of one write as the writer of fcc takes them (each key
// checked against the keys its module exports, values as the profile
// stores them); throws Error.
std::vector<Setting> checkedOptions(FOURCC fcc, const Options& options);
// Every key of the writer of fcc at its default, for a write that must not
// depend on the user's settings.
std::vector<Setting> defaultOptions(FOURCC fcc);
// SETOPTIONS on a write handle (nothing is sent without options); throws
// Error when the writer refuses them.
void setOptions(HMMIO h, FOURCC fcc, const std::vector<Setting>& options);
// checkWriterSettings with the options checked; the warnings for stored
// values the writer takes with the format's meaning go to `warnings`.
void checkStoredSettings(FOURCC fcc, const std::vector<Setting>& options, std::vector<std::string>* warnings);

} // namespace zarvel

#endif
