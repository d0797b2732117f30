// The IOProc message frame shared by every format library: instance record,
// unwind helpers, message dispatch with the format's hooks (and the recovery
// point of the libraries that leave by longjmp), and the format-description
// answers from the module's resources.
#ifndef ZARVEL_FRAME_H
#define ZARVEL_FRAME_H

#include <zarvel/mmio.h>
#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <csetjmp>
#include <cstddef>

namespace zv {

// Thrown by unwind(); caught by the message handler that runs coder code.
struct Unwind {};
// Thrown where an allocation fails: the open then fails with
// MMIOERR_OUTOFMEMORY, so that hosts say "out of memory", not "damaged".
struct OutOfMemory : Unwind {};

struct FormatOps;

// One text of a picture (GETTEXTS) or given to a writer (SETTEXTS): an ASCII
// key and the value's bytes with a NUL behind them (not counted in length).
struct FrameText {
    char* key;
    BYTE* value;
    ULONG length;
    ULONG codePage; // ZVTEXT_CP_*, 0 unknown
};

// The instance's texts in the order they were added, or its options; owned,
// freed by frameReleaseTexts (releaseInstance calls it).
struct FrameTexts {
    FrameText* items;
    ULONG count;
    ULONG capacity;
};

// Common fields of every library's IOProcContext. A library's own record
// derives from it; the frame allocates it zero-filled (a large block of the
// runtime's) with the size the library gives, so the derived record must be
// trivially constructible and destructible.
struct FrameContext {
    std::jmp_buf recovery; // libjpeg/libpng error callbacks longjmp here (frameRecoverAtContext); own coders throw Unwind
    LONG position;         // offset into the bitmap for READ, SEEK, WRITE
    ULONG headerSet;       // write mode: SETHEADER accepted a header
    HMMIO file;            // inner file; 0 when closed or detached
    ULONG imageSize;       // bitmap bytes
    BYTE* image;           // bitmap, owned
    MMIMAGEHEADER header;  // decoded, or copied by SETHEADER
    ULONG written;         // write mode: furthest offset ever written
    ULONG openFlags;       // ulFlags of the OPEN that made the instance
    const FormatOps* ops;  // the library's hooks (release); null when none
    FrameTexts texts;      // read: the file's texts and notes; write: the texts given
    ULONG damageNotes;     // bit n: the n-th note is a damage note (QUERYDAMAGE)
    ULONG droppedNotes;    // notes left out beyond the bound
    ULONG countNote;       // 1 + index of the note that counts them; 0 while there is none
    FrameTexts options;    // write: the format options given for this file (SETOPTIONS)
};

// The instance was opened for writing (MMIO_WRITE without MMIO_READ; READ
// takes precedence when both are set).
inline bool isWriteInstance(const FrameContext* ctx)
{
    return (ctx->openFlags & MMIO_WRITE) && !(ctx->openFlags & MMIO_READ);
}

[[noreturn]] void unwind(FrameContext* ctx);
// Zero-filled; buffers of 2 MiB and more are offered to transparent huge
// pages (frameAdviseHugePages), so allocImageOrUnwind's bitmaps are too.
void* allocOrUnwind(FrameContext* ctx, size_t n);
char* strdupOrUnwind(FrameContext* ctx, const char* text);
// Bitmaps and whole-picture work buffers, from the runtime's large-block
// allocator (ZarvelLargeAlloc): recently freed blocks are reused while warm,
// large ones are offered to huge pages. The plain form's content is
// undefined (for buffers written whole before they are read); the zeroed
// form clears only what is not fresh memory. Free with freeLarge.
void* allocLargeOrUnwind(FrameContext* ctx, size_t n);
void* allocLargeZeroedOrUnwind(FrameContext* ctx, size_t n);
// Frees a block of allocLargeOrUnwind and nulls the pointer; null is ignored.
void freeLargeBlock(void* p);
template <typename T>
void freeLarge(T*& p)
{
    freeLargeBlock(p);
    p = nullptr;
}

// Bytes of text (length n) that fit into width bytes without cutting a
// two-byte Shift-JIS character: width, or one byte less when byte width - 1
// would be a lead byte whose second byte is cut off.
size_t sjisFitLength(const char* text, size_t n, size_t width);
// Frees what the library's release hook frees, then image (a large block),
// closes file
// (mmioClose(file, 0)) when not 0, frees the record, trims the heap.
// Result: the close result, 0 when no file was attached.
USHORT releaseInstance(FrameContext* ctx);

// What a format library supplies. Hooks unwind on failure.
struct FormatOps {
    FOURCC fourcc;
    ULONG formatFlags;          // MMFORMATINFO ulFlags: 0x41 read-only, 0x43 writing
    char extension[5];          // default extension, NUL-terminated
    size_t contextSize;         // sizeof the library's IOProcContext
    ULONG writeBitCounts;       // (1 << n) for each cBitCount n SETHEADER accepts; 0 = read-only
    bool getHeaderWhileWriting; // GETHEADER answers on a write instance (MAG)
    bool closeWithoutHeaderOk;  // write CLOSE without a header: encode nothing, result 0 (MAG)
    void (*init)(FrameContext* ctx);                          // after allocation; may be null
    // Header test of IDENTIFYFILE: false when the file is not the format's.
    // Declining returns false rather than unwinding: identification asks
    // every library in turn, and an exception for each costs more than the
    // test. An unwind (a damaged file of the format) declines too.
    bool (*identify)(FrameContext* ctx);
    void (*decode)(FrameContext* ctx);                        // OPEN for reading
    void (*writeSetup)(FrameContext* ctx, const char* name);  // OPEN for writing; may be null
    void (*acceptHeader)(FrameContext* ctx, const MMIMAGEHEADER* hdr); // SETHEADER step: stride, imageSize, image
    void (*encode)(FrameContext* ctx);                        // write CLOSE: whole file to ctx->file
    void (*release)(FrameContext* ctx);                       // frees the library's own buffers; may be null
    // PEEKHEADER: the header OPEN would give and the texts before the pixel
    // data, read as far as the header goes, whatever the picture limit; no
    // bitmap. Null: the message is not answered.
    void (*peek)(FrameContext* ctx);
    ULONG peekFlags; // ZVPEEK_TEXTS_PARTIAL when texts may follow the pixel data
    // QUERYSTOREDSIZE: the stored grid of a decoded picture the reader
    // stretched. Null: the header's size.
    void (*storedSize)(const FrameContext* ctx, ULONG* cx, ULONG* cy);
    // For the libraries whose coders leave by longjmp (libjpeg, libpng):
    // runs step(data) with the library's recovery point set, and answers
    // false when the library jumped back to it, else what step answers.
    // Every hook runs through it. Between the recovery point and the jump
    // no object with a destructor may live; a hook may still unwind (throw)
    // from its own code. Null: the hooks only unwind.
    bool (*recover)(FrameContext* ctx, bool (*step)(void* data), void* data);
    ULONG rules; // kRule* bits: where the library's message handling differs from the frame's
    // GETFORMATNAME and GETFORMATINFO answered by a library without format
    // resources. Null: from the resources.
    MMRESULT (*describe)(USHORT msg, MMPARAM lParam1, MMPARAM lParam2);
};

// The message rules of the PNG library, where they differ from the frame's.
enum FrameRule : ULONG {
    // GETHEADER and QUERYIMAGECOUNT answer -1 without an instance; SETHEADER
    // answers 0 without one (or without an MMIOINFO).
    kRuleInstanceRequired = 1,
    // SETHEADER needs MMIO_TRANSLATEDATA and MMIO_WRITE (else 0), checks the
    // length before the format, and takes every accepted header: each
    // replaces the bitmap. When the bitmap cannot be made (acceptHeader
    // unwinds) the instance stays: ulErrorRet 6534, result -1.
    kRuleHeaderReplaced = 2,
    // WRITE needs MMIO_WRITE in ulFlags too.
    kRuleWriteNeedsWriteFlag = 4,
    // A forwarded message's result comes back as it is, without
    // mmioGetLastError; without an inner file ulErrorRet is -2 and the result -1.
    kRuleForwardAsItComes = 8,
    // A write CLOSE whose inner close failed gives that close's result.
    kRuleCloseResultAsItIs = 16,
};

// A recover hook for libraries whose error callbacks longjmp to
// ctx->recovery.
bool frameRecoverAtContext(FrameContext* ctx, bool (*step)(void* data), void* data);

// ---- texts and damage notes (MMIOM_ZV_GETTEXTS, MMIOM_ZV_SETTEXTS) ----

// Appends a copy of a text; an empty value is left out. Never unwinds (the
// libjpeg and libpng callbacks use it): false when memory is short.
bool frameAddText(FrameContext* ctx, const char* key, const void* value, size_t length, ULONG codePage);
void frameAddTextOrUnwind(FrameContext* ctx, const char* key, const void* value, size_t length, ULONG codePage);
// A fixed-width text field: trailing spaces and NULs are padding, not text.
void frameAddFieldOrUnwind(FrameContext* ctx, const char* key, const void* field, size_t width, ULONG codePage);
// A damage note under "Note"; the same text twice is kept once, and at most
// kMaxNotes are kept. Notes beyond that are counted, and the list's last note
// then says how many were left out. Never unwinds.
constexpr ULONG kMaxNotes = 16;
static_assert(kMaxNotes + 1 <= 32, "one bit of damageNotes a note, the count of those left out too");
bool frameAddNote(FrameContext* ctx, const char* text);
// A note under "Note" that is not damage: a remark on a whole file.
bool frameAddRemark(FrameContext* ctx, const char* text);
// Counts a note its library chose to leave out (a repeat of one it gave).
bool frameDropNote(FrameContext* ctx);
// The first text under key, or null.
const FrameText* frameFindText(const FrameContext* ctx, const char* key);
// Frees the texts and the options.
void frameReleaseTexts(FrameContext* ctx);
// The value in UTF-8 (malloc'd, NUL-terminated, *length without the NUL),
// converted from its code page with iconv; an unknown code page is taken as
// UTF-8 when well formed, else as Shift-JIS. Null when it cannot be converted.
// Never unwinds.
char* frameTextToUtf8(const FrameText& text, size_t* length);
bool frameTextIsAscii(const FrameText& text);
// The value in Shift-JIS for the formats that store it: UTF-8 and Latin-1
// values are converted (characters CP932 lacks transliterated), others are
// taken as they are. Malloc'd and NUL-terminated; null when memory is short.
char* frameTextToSjis(const FrameText& text, size_t* length);
// GETTEXTS: the list in the caller's buffer (query-length form with buffer 0).
MMRESULT frameGetTexts(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM length);
// SETTEXTS on a write instance: the given list replaces the texts held.
MMRESULT frameSetTexts(FrameContext* ctx, PMMIOINFO info, MMPARAM list, MMPARAM length);

// ---- format options of one write (MMIOM_ZV_SETOPTIONS) ----

// SETOPTIONS on a write instance before SETHEADER: the given list replaces
// the options held.
MMRESULT frameSetOptions(FrameContext* ctx, PMMIOINFO info, MMPARAM list, MMPARAM length);
// Options were given for this file: the library reads them even when the
// settings file cannot be opened.
bool frameHasOptions(const FrameContext* ctx);
// A format option as the library reads it, in ZarvelProfGetValue's terms:
// the value given with SETOPTIONS for the key, else the profile's (the key's
// default when profile is null). A given text stays valid until the
// instance is released; the profile's lives in its value buffer.
intptr_t frameOptionValue(const FrameContext* ctx, ProfileHandle* profile, ProfileKey* key);

// ---- salvage of damaged pictures (MMIO_ZV_SALVAGE) ----

// The read OPEN asked the reader to keep what it decoded of damaged data.
inline bool salvageRequested(const FrameContext* ctx)
{
    return !isWriteInstance(ctx) && (ctx->openFlags & MMIO_ZV_SALVAGE);
}
// A damage note "<what>: rows <first>-<last> missing" (picture rows, 0 at
// the top; "row <first>" when only one). Never unwinds.
bool frameNoteMissingRows(FrameContext* ctx, const char* what, ULONG first, ULONG last);
// A damage note from a printf format. Never unwinds.
bool frameNotef(FrameContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

constexpr ULONG bitCountMask(unsigned n) { return 1UL << n; }

// A zero-filled instance of ops.contextSize bytes with ops recorded and
// ops.init run; null when allocation (or init) fails.
FrameContext* newInstance(const FormatOps& ops);
// The one place where a bitmap is checked against the picture limit.
// Bytes per bitmap row: cx * bitCount bits rounded up to a multiple of 4 bytes.
// Sets imageSize = stride * cy and allocates image (a large block,
// zero-filled unless the caller writes every byte itself); unwinds when
// the bitmap would exceed framePictureByteLimit() or (OutOfMemory) cannot
// be allocated. Returns the stride.
ULONG allocImageOrUnwind(FrameContext* ctx, ULONG cx, ULONG cy, unsigned bitCount, bool zeroed = true);
// The same for the libraries that leave by longjmp: false where
// allocImageOrUnwind unwinds (image and imageSize then unchanged), errno
// EFBIG over the limit, ENOMEM when the memory is not there.
bool frameAllocImage(FrameContext* ctx, ULONG cx, ULONG cy, unsigned bitCount, bool zeroed, ULONG* stride);
// Largest bitmap a decoder allocates: 1 GiB, or ZARVEL_MAX_PICTURE_BYTES (a
// positive decimal byte count), never above 0x7FFFFFFF.
unsigned long long framePictureByteLimit();
// Offers the whole 2 MiB pages inside a large, not yet touched buffer to the
// kernel's transparent huge pages: a bitmap of tens of megabytes then costs
// a few page faults instead of one per 4 KiB.
void frameAdviseHugePages(void* buffer, size_t size);

// The whole message handling for the libraries built on hooks alone.
MMRESULT frameEntry(const FormatOps& ops, PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);

// ---- building blocks of frameEntry ----

// Storage system, inner open and delete request. Returns the inner handle,
// or 0 with *result set: 0 for a completed delete request, -1 on failure.
HMMIO frameInnerOpen(PMMIOINFO info, const char* name, MMRESULT* result);
// Write-mode CLOSE before encoding: bytes beyond the furthest offset ever
// written become 0; the result is 2 when the caller left the bitmap short,
// else 0.
MMRESULT frameCompleteBitmap(FrameContext* ctx);
// Translation checks and position arithmetic on the instance's image.
MMRESULT frameRead(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM count);
MMRESULT frameSeek(FrameContext* ctx, PMMIOINFO info, MMPARAM offset, MMPARAM origin);
MMRESULT frameWrite(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM count);
MMRESULT frameGetHeader(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM length);
MMRESULT frameQueryHeaderLength(PMMIOINFO info);
MMRESULT frameQueryImageCount(MMPARAM countPtr);
// Forwarding to the inner file: with consultLastError, a 0 result stores
// mmioGetLastError(file) in ulErrorRet. Without an inner file: -2 / -2.
MMRESULT frameForward(FrameContext* ctx, PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2, bool consultLastError);
// IDENTIFYFILE shell: both 0 gives -1; a name is opened with 0x40084 and
// closed after; test(handle, data) decides. A given handle is left open.
MMRESULT frameIdentify(MMPARAM lParam1, MMPARAM lParam2, bool (*test)(HMMIO handle, void* data), void* data);
// PEEKHEADER shell: lParam1 is the ZVPEEKINFO; its file name is opened
// with 0x40084 and closed after, its handle is used as it is (as
// IDENTIFYFILE does). peek(handle, record, data) fills the record.
MMRESULT framePeek(MMPARAM lParam1, bool (*peek)(HMMIO handle, PZVPEEKINFO record, const void* data), const void* data);
// The answer of a peek from an instance that read the header: its header
// and texts into the record, flags in ulFlags. False when the texts cannot
// be laid out.
bool frameAnswerPeek(const FrameContext* ctx, PZVPEEKINFO record, ULONG flags);
// Format description from the module's resources 7000 and 7500.
MMRESULT frameGetFormatName(FOURCC fcc, MMPARAM buffer, MMPARAM length);
MMRESULT frameGetFormatInfo(const FormatOps& ops, MMPARAM formatInfo);

// Module start-up: stores the handle, initialises the runtime at load.
ULONG frameInitTerm(HMODULE hmod, ULONG flag);
HMODULE frameModuleHandle();

} // namespace zv

// A module's exported name. Where every format module is linked into one
// program (the WebAssembly build), ZV_MODULE_NAME prefixes each module's
// entry points and resource table so that they do not clash.
#define ZV_CAT_(a, b) a##_##b
#define ZV_CAT(a, b) ZV_CAT_(a, b)
#ifdef ZV_MODULE_NAME
#define ZV_MODULE_SYMBOL(name) ZV_CAT(ZV_MODULE_NAME, name)
#else
#define ZV_MODULE_SYMBOL(name) name
#endif

// Defines the module's exported IOProc_Entry and start-up entry over ops.
#define ZV_IOPROC_MODULE(ops)                                                                           \
    ZV_EXPORT MMRESULT ZV_MODULE_SYMBOL(IOProc_Entry)(PVOID pmmioinfo, USHORT msg, MMPARAM l1, MMPARAM l2) \
    {                                                                                                   \
        return zv::frameEntry((ops), pmmioinfo, msg, l1, l2);                                           \
    }                                                                                                   \
    ZV_EXPORT ULONG ZV_MODULE_SYMBOL(ZarvelInitTerm)(HMODULE hmod, ULONG flag)                          \
    {                                                                                                   \
        return zv::frameInitTerm(hmod, flag);                                                           \
    }

// Defines the module's resource table: the name table (resource 7000: the
// FourCC, the NUL-terminated name, the end marker of 4 zero bytes and an
// empty name) and the language record (resource 7500: code page, country,
// language, sublanguage as 16-bit little-endian values).
// Example: ZV_FORMAT_RESOURCES("MAKI", "MAKI Image", 437, 81, 17, 1)
#define ZV_FORMAT_RESOURCES(fourccText, nameLiteral, codePage, country, language, sublanguage) \
    static const char zvNameResource[] = fourccText nameLiteral "\0" "\0\0\0\0";              \
    static const BYTE zvLanguageResource[8] = {                                               \
        (BYTE)((codePage) & 0xFF), (BYTE)((codePage) >> 8), (BYTE)((country) & 0xFF),         \
        (BYTE)((country) >> 8), (BYTE)((language) & 0xFF), (BYTE)((language) >> 8),           \
        (BYTE)((sublanguage) & 0xFF), (BYTE)((sublanguage) >> 8)};                            \
    ZV_EXPORT const ZVRESOURCE ZV_MODULE_SYMBOL(ZarvelResourceTable)[] = {                    \
        {RT_RCDATA, 7000, sizeof(zvNameResource), (const BYTE*)zvNameResource},                \
        {RT_RCDATA, 7500, sizeof(zvLanguageResource), zvLanguageResource},                     \
        {0, 0, 0, nullptr}};

#endif
