// PIC2 ("P2DT") pictures: the instance record of ZVPIC2 and the coder.
//
// A file is a 124-byte header, an optional palette, a comment and a chain of
// blocks; picture blocks carry a rectangle in one of four encodings. The
// reader decodes every block into a bottom-up 24-bit bitmap; the writer
// emits one block in the chosen encoding at depth 24.
#ifndef ZARVEL_PIC2LIB_H
#define ZARVEL_PIC2LIB_H

#include "frame.h"

#include <zarvel/bmmio.h>
#include <zarvel/profile.h>

#include <cstdint>

namespace zvpic2 {

#pragma pack(push, 1)
// The file header, field by field as stored (numbers here in host order).
struct PIC2Header {
    char magic[4];
    char author[18];
    char name[8];
    char crlf1[2];
    char title[30];
    char crlf2[2];
    char saver[30];
    char crlf3[2];
    BYTE endOfText;
    BYTE zero;
    USHORT flags;
    USHORT sequenceNumber;
    ULONG time;
    ULONG dataOffset;
    SHORT depth;
    SHORT aspectX;
    SHORT aspectY;
    SHORT width;
    SHORT height;
    ULONG reserved;
};

// The header of every picture block (numbers in host order).
struct PIC2BlockHeader {
    char tag[4];
    ULONG size;
    USHORT flags;
    SHORT width;
    SHORT height;
    SHORT x;
    SHORT y;
    ULONG transparentValue;
    ULONG reserved;
};
#pragma pack(pop)
static_assert(sizeof(PIC2Header) == 124, "PIC2 file header is 124 bytes");
static_assert(sizeof(PIC2BlockHeader) == 26, "PIC2 block header is 26 bytes");

constexpr LONG kHeaderSize = 124;
constexpr LONG kBlockHeaderSize = 26;
constexpr USHORT kHeaderHasPalette = 0x1;
constexpr USHORT kBlockTransparent = 0x1;
constexpr LONG kMaxSide = 32767;   // width and height are signed 16-bit
constexpr LONG kLongRun = 1023;    // P2SF run-length escape
constexpr int kBlockKinds = 4;
// Block-table index of each kind, also the "CompressionFormat" values.
enum BlockKind { kP2SS = 0, kP2SF = 1, kP2BM = 2, kP2BI = 3 };
extern const char kBlockTags[kBlockKinds][5];


struct IOProcContext;
// Reading: delivers the next row of the block (index, or -2 at its end).
// Writing: takes the row the caller filled, hands out the buffer for the
// next one and answers its index, or -2 when the block is complete.
using RowProc = LONG (*)(IOProcContext* ctx, ULONG** row);

struct IOProcContext : zv::FrameContext {
    uint64_t bitBuffer; // bit reader: unread bits from the top; writer: collected bits at the bottom
    LONG bitCount;      // bits held in bitBuffer
    LONG pendingOnes;   // P2SS encoder: 1 bits held back for a carry
    BYTE heldZero;      // P2SS encoder: a 0 bit is held back ahead of them
    PIC2Header* fileHeader;
    PIC2BlockHeader* blockHeader;
    LONG paletteCount;
    ULONG paletteKind;
    BYTE palette[768];
    char* comment;      // read from the file, or the comment to write
    BYTE writing;
    LONG nextBlock;     // from the base offset
    LONG blockStart;    // from the base offset
    LONG extentX;
    LONG extentY;
    LONG rowIndex;
    BYTE* blockStorage; // the block working storage, null when no block is open
    ULONG* prevRow;
    ULONG* curRow;
    ULONG* nextRow;
    SHORT* marks;
    SHORT* nextMarks;
    SHORT* counts;
    SHORT* nextCounts;
    SHORT* afterCounts;
    ULONG* cache;       // 16384 pixel values
    USHORT* cacheHead;  // 512 bucket heads
    void* model;        // 32768 bytes: P2SS table or statistics, P2SF chain-code buffer
    LONG runLength;     // P2SF: run counter; P2SS: range A
    LONG chainCount;    // P2SF encoder: buffered chain codes; P2SS encoder: code value V
    LONG longRun;       // P2SF decoder: long-run counter; P2SS decoder: V; P2SS encoder: pass
    BYTE hitContext;    // P2SS: context of the cache-hit flag
    RowProc rowProc;
    LONG base;          // file offset of the magic
    char* fileName;     // writing: the name given to OPEN
    BmmioStream* stream;
    LONG aspectX;
    LONG aspectY;
    LONG stride;
    LONG outWidth;
    LONG outHeight;
    LONG width;
    LONG height;
    ProfileHandle* profile;
    LONG compression;   // writing: block-table index of the kind written
    int64_t fileLength; // reading: bytes from the base offset to the end of the file
    LONG rowsPlaced;    // reading: bitmap rows the open block has placed so far
    BYTE ranToEnd;      // salvage: a block was taken to run to the end of the file
    BYTE sizeUnknown;   // salvage: the open picture block's size is damaged; its coder tells where it ends
};

[[noreturn]] inline void pic2_fail(IOProcContext* ctx) { zv::unwind(ctx); }

// Component width b of a depth, the largest component value.
inline int componentBits(LONG depth) { return static_cast<int>(depth / 3); }

// Swapped order: the two upper components trade places.
inline ULONG pic2_swap(ULONG v, int b)
{
    if (b == 0) return v;
    ULONG m = (ULONG(1) << b) - 1;
    ULONG low = v & m, mid = (v >> b) & m, top = (v >> (2 * b)) & m;
    ULONG above = b * 3 < 32 ? v & ~((ULONG(1) << (3 * b)) - 1) : 0;
    return above | (mid << (2 * b)) | (top << b) | low;
}

// ---- instance set-up and release (pic2lib.cpp) ----
void pic2_init_info(IOProcContext* ctx);
void pic2_release(IOProcContext* ctx);

// ---- stream access; every failure unwinds ----
void pic2_read_bytes(IOProcContext* ctx, void* dst, ULONG n);
ULONG pic2_read_u32(IOProcContext* ctx);
USHORT pic2_read_u16(IOProcContext* ctx);
void pic2_seek(IOProcContext* ctx, LONG offset); // from the base offset
LONG pic2_tell(IOProcContext* ctx);             // from the base offset
void pic2_write_bytes(IOProcContext* ctx, const void* src, ULONG n);
void pic2_write_u32(IOProcContext* ctx, ULONG v);
void pic2_write_u16(IOProcContext* ctx, USHORT v);

// Numbers of the file, most significant byte first.
inline ULONG be32(const BYTE* p) { return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3]; }
inline USHORT be16(const BYTE* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
// Bytes a pixel of an uncompressed block takes at a depth.
inline LONG bytesPerPixel(LONG depth) { return (depth + 7) / 8; }

// ---- reading: the file header and the block walk (pic2walk.cpp) ----
// Locates "P2DT" within the first fill; false when it is not there.
bool pic2_find_signature(IOProcContext* ctx);
// ctx->fileLength from the base offset to the end; the read position stays.
void pic2_measure_file(IOProcContext* ctx);
void pic2_read_header(IOProcContext* ctx);
// 1 picture block (header read), 0 end of the chain, 2 unknown kind, -1 writing.
LONG pic2_first_block(IOProcContext* ctx);
LONG pic2_next_block(IOProcContext* ctx);
// Calls visit for every picture block of the walk.
template <typename Visit>
void pic2_walk_blocks(IOProcContext* ctx, Visit visit)
{
    for (LONG answer = pic2_first_block(ctx); answer == 1 || answer == 2; answer = pic2_next_block(ctx))
        if (answer == 1) visit();
}
// Without salvage: fails when the open block's data cannot be in the file.
void pic2_check_block(IOProcContext* ctx);
// Salvage, after a block was decoded (whole or not): where the walk goes on.
void pic2_resynchronise(IOProcContext* ctx, bool decodedWhole);

// ---- reading: the pixels (pic2read.cpp) ----
// The first half of OPEN: signature, header, size (a bitmap beyond
// maxBitmapBytes fails), the image header and the check pass over the
// block headers. No bitmap. A header peek (peeking) keeps what the pass
// read up to a damaged or cut block, so that it needs no more of the file
// than the header and what lies before the damage.
void pic2_read_head(IOProcContext* ctx, uint64_t maxBitmapBytes, bool peeking = false);
// The second half: bitmap and decode pass.
void pic2_read_pixels(IOProcContext* ctx);

// ---- blocks, both directions ----
void pic2_alloc_buffer(IOProcContext* ctx, LONG width);
void pic2_free_buffer(IOProcContext* ctx);
void pic2_rotate(IOProcContext* ctx);
// Calls rowProc; at -2 finishes the block (writing: its header) and frees it.
LONG pic2_get_row(IOProcContext* ctx, ULONG** row);
int pic2_block_kind(const char* tag); // block-table index, or -1

// Read set-ups of the row routines (pic2read.cpp, pic2sf.cpp, pic2ss.cpp).
void pic2_setup_raw_read(IOProcContext* ctx);
void pic2_setup_p2sf_read(IOProcContext* ctx);
void pic2_setup_p2ss_read(IOProcContext* ctx);

// ---- writing (pic2write.cpp) ----
// Starts a block; *row gets the buffer for row 0. 0, or 2 for an unknown tag.
LONG pic2_start_block(IOProcContext* ctx, ULONG** row, LONG x, LONG y, LONG width, LONG height,
                      const char* tag, const ULONG* transparent);
// The whole file from the bitmap at CLOSE (header composed by SETHEADER).
void pic2_write_picture(IOProcContext* ctx);
// Fills the 8-byte name field from the name given to OPEN.
void pic2_name_field(char field[8], const char* fileName);
// The same for a name without folders (a given "FileName" text, Shift-JIS).
void pic2_base_name_field(char field[8], const char* name);
// Fills a text field from a NUL-terminated string (null: all spaces).
void pic2_text_field(char* field, size_t width, const char* text);

// Write set-ups (pic2write.cpp, pic2sf.cpp, pic2ss.cpp); each hands out row 0.
void pic2_setup_raw_write(IOProcContext* ctx, ULONG** row);
void pic2_setup_p2sf_write(IOProcContext* ctx, ULONG** row);
void pic2_setup_p2ss_write(IOProcContext* ctx, ULONG** row);

// Marks of the look-ahead row: 1 where a pixel differs from its left
// neighbour (nextRow[-1] for column 0), else 0.
void pic2_compute_next_marks(IOProcContext* ctx, LONG width);

} // namespace zvpic2

// Settings keys of the PIC2 library (exported data, pic2sub.cpp).
ZV_EXPORT ProfileKey PIC2AuthorKey;
ZV_EXPORT ProfileKey PIC2TitleKey;
ZV_EXPORT ProfileKey PIC2SequenceNumberKey;
ZV_EXPORT ProfileKey PIC2CommentKey;
ZV_EXPORT ProfileKey PIC2CompressionFormatKey;
ZV_EXPORT ProfileKey* PIC2KeyList[5];
ZV_EXPORT const char PIC2ApplicationKey[];
ZV_EXPORT const LONG PIC2NKeys;

#endif
