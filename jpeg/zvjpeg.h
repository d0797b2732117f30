// The JPEG library's instance record, libjpeg error manager and option keys,
// shared by its hooks (jpeg.cpp), its coder (jpegsrc.cpp, jpegread.cpp,
// jpegwrite.cpp) and its exported data (jpegsub.cpp).
#ifndef ZARVEL_JPEG_ZVJPEG_H
#define ZARVEL_JPEG_ZVJPEG_H

#include "frame.h"

#include <zarvel/profile.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>

extern "C" {
ZV_API extern ProfileKey JPEGCompressionQualityKey;
ZV_API extern ProfileKey JPEGCompressionColorSpaceKey;
ZV_API extern ProfileKey JPEGProgressiveCompressionKey;
ZV_API extern ProfileKey JPEGQuantizeDecompressKey;
ZV_API extern ProfileKey JPEGQuantizeUseSysPaletteKey;
ZV_API extern ProfileKey JPEGQuantizeColorNumberKey;
ZV_API extern ProfileKey JPEGQuantizeUseTwoPassMethodKey;
ZV_API extern ProfileKey JPEGQuantizeDitherMethodKey;
ZV_API extern ProfileKey* JPEGKeyList[8];
ZV_API extern const char JPEGApplicationKey[];
ZV_API extern const LONG JPEGNKeys;
}

namespace zvjpeg {

struct IOProcContext;

// Frees what a libjpeg object holds (the frame's release hook calls it): the
// profile its options came from, the object's pools, the object itself.
// The instance, its bitmap and its inner file are the frame's to free.
void jpg_release(j_common_ptr cinfo);

// libjpeg's error manager with the way back into the IOProc. cinfo->err
// points at pub; the owner and the release function are found from there.
struct JpegErrorManager {
    jpeg_error_mgr pub;
    void (*release)(j_common_ptr cinfo);
    IOProcContext* owner;   // error_exit longjmps to the owner's recovery point
    void (*standardEmit)(j_common_ptr cinfo, int level); // libjpeg's own emit_message
    unsigned char warned[32]; // bit per libjpeg message code already given as a note
};

// One open JPEG file. The record is plain data: libjpeg leaves by longjmp,
// so nothing in it may need a destructor. image comes from the frame.
struct IOProcContext : zv::FrameContext {
    j_common_ptr cinfo;     // jpeg_decompress_struct (read) or jpeg_compress_struct (write)
    JpegErrorManager err;
    ULONG stride;           // bytes per bitmap row
    ProfileHandle* profile; // open only while the options are read
};

constexpr size_t kIoBufferSize = 4096;
constexpr size_t kHeaderSearchBytes = 256;
constexpr JOCTET kSoiByte = 0xD8; // second byte of the start-of-image marker

// Every function from the frame's recovery point down to libjpeg's
// error_exit holds only trivially destructible locals.

// ---- libjpeg's managers (jpegsrc.cpp) ----
void initErrorManager(JpegErrorManager* err, IOProcContext* owner, j_common_ptr cinfo);
// Working memory libjpeg may take for whole-image buffers (progressive
// coefficients, two-pass quantization): the same bound as the bitmap.
void limitWorkingMemory(j_common_ptr cinfo);
int profileInt(IOProcContext* ctx, ProfileKey& key);
// A value from the profile stored in a libjpeg enum field as the integer it
// is, without forming an enum value here; libjpeg judges it.
template <typename Enum>
void storeEnum(Enum* field, int value)
{
    static_assert(sizeof(Enum) == sizeof(int), "libjpeg enums are int-sized");
    std::memcpy(field, &value, sizeof value);
}
void installSource(j_decompress_ptr cinfo, HMMIO file);
// Moves the source to an absolute offset of the inner file: within the
// buffer when the last fill holds it, else by seeking.
void jpg_reposition(j_decompress_ptr cinfo, size_t offset);
// The start-of-image marker may follow up to 254 bytes of other data; the
// first fill starts at offset 0 of the file.
bool jpg_find_header(j_decompress_ptr cinfo);

// ---- reading (jpegread.cpp) ----
void swapRedBlue(BYTE* row, JDIMENSION width);
// The header OPEN gives, without starting the decompressor (which reads
// every scan of a progressive file): no bitmap, so no limit but the header's.
bool peekPicture(IOProcContext* ctx, j_decompress_ptr cinfo);
// The whole picture into header and image; false when the file is no
// picture this library reads (libjpeg errors jump back instead).
bool decodePicture(IOProcContext* ctx, j_decompress_ptr cinfo);

// ---- writing (jpegwrite.cpp) ----
void startWriter(IOProcContext* ctx, j_compress_ptr cinfo);
// SETHEADER's format step: parameters, options, bitmap. False when the
// bitmap would exceed the picture limit.
bool acceptHeader(IOProcContext* ctx, j_compress_ptr cinfo, const MMIMAGEHEADER* header);
// The whole bitmap, top row first, into the inner file.
void encodePicture(IOProcContext* ctx, j_compress_ptr cinfo);

} // namespace zvjpeg

#endif
