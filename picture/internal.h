// Pieces shared by the picture library's sources; not installed.
#ifndef ZARVEL_PICTURE_INTERNAL_H
#define ZARVEL_PICTURE_INTERNAL_H

#include <zarvel/picture.h>
#include <zarvel/settings.h>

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

// What a header tells of any bitmap (16- and 32-bit ones too); throws
// Error for geometry no bitmap has.
Info headerInfo(const MMIMAGEHEADER& header, FOURCC fcc);
// The picture a header describes, for top-down pictures (palette bitmaps
// and 24-bit); throws Error for geometry no bitmap has.
Info describe(const MMIMAGEHEADER& header, FOURCC fcc);
Picture fromBitmap(const Info& info, const MMIMAGEHEADER& header, const BYTE* bits);
// Palette pictures become 4- or 8-bit bitmaps, the depths the writers take.
Bitmap toBitmap(const Picture& pic);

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
