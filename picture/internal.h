// Pieces shared by the picture library's sources; not installed.
#ifndef ZARVEL_PICTURE_INTERNAL_H
#define ZARVEL_PICTURE_INTERNAL_H

#include <zarvel/picture.h>
#include <zarvel/settings.h>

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

// What a header tells of any bitmap (16- and 32-bit ones too); throws
// Error for geometry no bitmap has.
Info headerInfo(const MMIMAGEHEADER& header, FOURCC fcc);
// The picture a header describes, for top-down pictures (palette bitmaps
// and 24-bit); throws Error for geometry no bitmap has.
Info describe(const MMIMAGEHEADER& header, FOURCC fcc);
Picture fromBitmap(const Info& info, const MMIMAGEHEADER& header, const BYTE* bits);
// Palette pictures become 4- or 8-bit bitmaps, the depths the writers take.
Bitmap toBitmap(const Picture& pic);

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
