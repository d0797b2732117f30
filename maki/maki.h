// MAKI reader: instance record and coder operations shared by the message
// hooks (maki.cpp) and the decoder (makilib.cpp).
#ifndef ZARVEL_MAKI_H
#define ZARVEL_MAKI_H

#include "frame.h"

#include <type_traits>

constexpr int kMakiWidth = 640;
constexpr int kMakiHeight = 400;
constexpr size_t kMakiFlagASize = 1000;
constexpr size_t kMakiReadBufferSize = 8192;
constexpr ULONG kMakiImageSize = kMakiWidth / 2 * kMakiHeight; // 4 bits per pixel, rows need no padding
constexpr size_t kMakiPairMarkBytes = kMakiImageSize / 8; // one bit per pixel pair

struct IOProcContext : zv::FrameContext {
    ULONG variantB;     // signature "MAKI01B": XOR rows 4 apart, else 2
    ULONG flagBSize;
    ULONG pixelASize;
    ULONG pixelBSize;
    BYTE flagA[kMakiFlagASize];
    ULONG flagARead;    // bytes of flag A read: all of them, or with salvage as many as the file holds
    BYTE* flagB;        // flagBSize bytes
    BYTE* pixels;       // pixelASize + pixelBSize bytes
    ULONG flagBRead;    // bytes of flag B and of pixel data read: all of them,
    ULONG pixelsRead;   // or with salvage as many as the file holds
    BYTE readBuffer[kMakiReadBufferSize];
    BYTE* readCursor;
    LONG readCount;
    BYTE pairMarks[kMakiPairMarkBytes]; // pairs that take a pixel byte
};
static_assert(std::is_trivial_v<IOProcContext>, "the frame allocates the record zero-filled");

// Reads the signature: false when it is not MAKI's (the check unwinds).
bool MAKIHasSignature(IOProcContext* ctx);
void MAKICheckSignature(IOProcContext* ctx);
void MAKIReadBytes(IOProcContext* ctx, void* destination, size_t n);
void MAKIReadHeader(IOProcContext* ctx);
void MAKISetHeaderValues(IOProcContext* ctx);
// Flag A, flag B and the pixel data.
void MAKIReadData(IOProcContext* ctx);
// With salvage, rows past the damage are colour 0 and a note names them.
void MAKIDecode(IOProcContext* ctx);
void MAKIRelease(IOProcContext* ctx);

#endif
