// Pieces shared by the zvpicture sources; not installed.
#ifndef ZARVEL_TOOLS_ZVPICTURE_INTERNAL_H
#define ZARVEL_TOOLS_ZVPICTURE_INTERNAL_H

#include "zvpicture.h"

namespace zvpicture {

// An MMIO bitmap: the header and bottom-up rows padded to 4 bytes.
struct Bitmap {
    Info info;
    MMIMAGEHEADER header{};
    std::vector<uint8_t> bits;
};

// Text for an MMIO error code; `otherwise` when the code has none.
std::string reasonOf(ULONG code, const std::string& otherwise);

// The picture a header describes; throws Error for geometry no bitmap has.
Info describe(const MMIMAGEHEADER& header, FOURCC fcc);
// Bytes of the bottom-up bitmap of info's geometry (at most 2 GiB).
uint64_t bitmapSize(const Info& info);
Picture fromBitmap(const Info& info, const MMIMAGEHEADER& header, const std::vector<uint8_t>& bits);
Bitmap toBitmap(const Picture& pic);

// Format options in force while it lives: a private copy of the user's
// settings file with the options written into it, MMBASE pointing at it.
// Changes the process environment, so one writer at a time.
class ScopedOptions {
public:
    ScopedOptions(FOURCC fcc, const Options& options);
    ~ScopedOptions();
    ScopedOptions(const ScopedOptions&) = delete;
    ScopedOptions& operator=(const ScopedOptions&) = delete;

private:
    void restore();
    std::string dir_, file_, savedMmbase_;
    bool hadMmbase_ = false;
};

} // namespace zvpicture

#endif
