// The JPEG library's instance record, libjpeg error manager and option keys,
// shared by its message handling (jpeg.cpp) and its exported data (jpegsub.cpp).
#ifndef ZARVEL_JPEG_ZVJPEG_H
#define ZARVEL_JPEG_ZVJPEG_H

#include "frame.h"

#include <zarvel/profile.h>

#include <csetjmp>
#include <cstdio>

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

// Frees everything a libjpeg object and its owner hold: 0, or -1 when
// closing the owner's inner file failed.
int jpg_release(j_common_ptr cinfo);

// libjpeg's error manager with the way back into the IOProc. cinfo->err
// points at pub; the owner and the release function are found from there.
struct JpegErrorManager {
    jpeg_error_mgr pub;
    int (*release)(j_common_ptr cinfo);
    IOProcContext* owner;   // null while only identifying
    void (*standardEmit)(j_common_ptr cinfo, int level); // libjpeg's own emit_message
    std::jmp_buf recovery;  // error_exit longjmps here
    unsigned char warned[32]; // bit per libjpeg message code already given as a note
};

// One open JPEG file. The record is plain data: libjpeg leaves by longjmp,
// so nothing in it may need a destructor. image lives in cinfo's permanent
// pool and goes with jpeg_destroy; the record itself is freed by jpg_release.
struct IOProcContext : zv::FrameContext {
    j_common_ptr cinfo;     // jpeg_decompress_struct (read) or jpeg_compress_struct (write)
    JpegErrorManager err;
    ULONG stride;           // bytes per bitmap row
    ProfileHandle* profile; // open only while the options are read
};

} // namespace zvjpeg

#endif
