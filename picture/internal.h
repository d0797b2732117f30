// Pieces shared by the picture library's sources; not installed.
#ifndef ZARVEL_PICTURE_INTERNAL_H
#define ZARVEL_PICTURE_INTERNAL_H

#include <zarvel/picture.h>
#include <zarvel/settings.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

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

// The format modules find their settings through MMBASE, which a write with
// options points at a private copy for its duration. Every call into the
// modules holds this guard: shared for reads and plain writes, exclusive for
// a write with options, so that no other thread's OPEN or CLOSE meets the
// copy (or MMBASE while it changes). Only the outermost guard of a thread
// locks; the ones nested inside it (a writer asked what it takes during a
// write) go through.
class SettingsGuard {
public:
    explicit SettingsGuard(bool exclusive);
    ~SettingsGuard();
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

private:
    std::unique_lock<std::shared_mutex> exclusive_;
    std::shared_lock<std::shared_mutex> shared_;
};

// Format options in force while it lives: a private copy of the user's
// settings file with the options written into it, MMBASE pointing at it.
// Changes the process environment, so it holds the settings guard
// exclusively when there are options.
class ScopedOptions {
public:
    ScopedOptions(FOURCC fcc, const Options& options);
    ~ScopedOptions();
    ScopedOptions(const ScopedOptions&) = delete;
    ScopedOptions& operator=(const ScopedOptions&) = delete;

private:
    void restore();
    SettingsGuard guard_;
    SettingsCopy copy_;
    std::string savedMmbase_;
    bool hadMmbase_ = false;
};

} // namespace zarvel

#endif
