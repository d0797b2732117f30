// MAG ("MAKI02  ") pictures: the instance record of ZVMAG and the coder.
#ifndef ZARVEL_MAGLIB_H
#define ZARVEL_MAGLIB_H

#include "frame.h"

#include <zarvel/bmmio.h>
#include <zarvel/profile.h>

#include <cstddef>
#include <cstdint>

namespace zvmag {

// The 32-byte header record behind the identification block, as read.
struct MAGHeader {
    BYTE headerStart;
    BYTE machineCode;
    BYTE machineFlags;
    BYTE screenMode;
    SHORT startX;
    SHORT startY;
    SHORT endX; // inclusive
    SHORT endY; // inclusive
    ULONG flagAOffset;
    ULONG flagBOffset;
    ULONG flagBSize;
    ULONG pixelOffset;
    ULONG pixelSize;
};
static_assert(sizeof(MAGHeader) == 32, "MAG header record is 32 bytes");

constexpr size_t kMagicLength = 8;
constexpr BYTE kScreen200Lines = 0x01;
constexpr BYTE kScreen256Colours = 0x80;
constexpr LONG kMaxCoordinate = 4095;

struct IOProcContext : zv::FrameContext {
    MAGHeader magHeader;
    LONG line200;      // a 16-colour picture whose stored lines show twice
    BYTE* flagA;
    BYTE* flagB;
    BYTE* flagLine;
    BYTE* rawFlags;    // writer: flag bytes of the whole picture
    LONG colours;      // 16 or 256
    LONG alignedWidth; // W: pixels per stored line
    LONG height;       // stored lines
    LONG width;        // picture pixels per line
    LONG stride;       // bytes per bitmap row
    LONG firstColumn;  // reader: stored column of the picture's first column
    BmmioStream* stream;
    BYTE* workPixels;  // one byte per pixel, W per line, top line first
    ProfileHandle* profile;
    char* author;
    char* comment;
    BYTE* idText;      // reader: the identification block's free text (bytes 8 up to the 0x1A)
    ULONG idTextLength;
    LONG pixelsShort;  // reader: literal pixels were read past the end of the file
    LONG shortFromLine; // reader: the line of the first such pixel
    uint64_t flagARead; // reader: bytes of flag A and flag B the file held (all
    uint64_t flagBRead; // of them unless salvage was asked for)
    LONG flagLines;    // reader: stored lines whose flags are all there
    LONG refersAbove;  // reader (salvage): a flag copied pixels from before the first
    LONG aboveFromLine; // stored line; the line of the first such unit
    LONG missingFrom;  // reader (salvage): the first stored line the file no longer holds
};

// The identification block's free text kept for the texts: at most this
// many bytes (the rest is skipped as before).
constexpr ULONG kMaxIdText = 65536;

// Pixels per stored-line unit: 16 colours align lines to 8 pixels, 256
// colours to 4 (one flag byte covers two 2-byte units in both cases).
constexpr LONG lineUnit(LONG colours) { return colours == 256 ? 4 : 8; }

// Reading. Each unwinds on failure.
// Reads the magic: false when it is not MAG's (the check unwinds).
bool MAGHasMagic(IOProcContext* ctx);
void MAGCheckMagic(IOProcContext* ctx);
// Identification block, header record, palette and geometry.
void MAGReadHeader(IOProcContext* ctx);
void MAGDecode16(IOProcContext* ctx, BYTE* workPixels);
void MAGDecode256(IOProcContext* ctx, BYTE* workPixels);
// Magic, identification block, header record and palette (file at its
// start): the geometry and ctx->header as the whole picture gives them.
void MAGReadHead(IOProcContext* ctx);
// The rest after MAGReadHead: flags and pixel data into the bitmap.
void MAGReadPixels(IOProcContext* ctx);

// Writing: the whole file to ctx->file from the bitmap in ctx->image
// (geometry from SETHEADER). comment may be null. A failed write unwinds.
void MAGEncode16(IOProcContext* ctx, const char* author, const char* comment);
void MAGEncode256(IOProcContext* ctx, const char* author, const char* comment);

} // namespace zvmag

// Option keys of the MAG settings (exported data).
ZV_EXPORT ProfileKey MAGAuthorKey;
ZV_EXPORT ProfileKey MAGCommentKey;
ZV_EXPORT const char MAGApplicationKey[];
ZV_EXPORT const LONG MAGNKeys;
ZV_EXPORT ProfileKey* MAGKeyList[2];

#endif
