/* The host's multimedia file I/O service (MMIO): types, records, message
 * numbers, flags, error codes and the application/IOProc interface.
 *
 * Records with a fixed byte layout keep it exactly (pinned below). Message
 * parameters and results are pointer-sized so that a pointer passes through
 * lParam1/lParam2. */
#ifndef ZARVEL_MMIO_H
#define ZARVEL_MMIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZV_EXTERN_C extern "C"
#else
#define ZV_EXTERN_C extern
#endif
#define ZV_API __attribute__((visibility("default")))
/* Exported symbol of a shared library or format module. */
#define ZV_EXPORT ZV_EXTERN_C ZV_API

typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef char CHAR;
typedef char* PSZ;
typedef void* PVOID;
typedef LONG* PLONG;
typedef ULONG FOURCC;
typedef FOURCC* PFOURCC;

/* Message parameters and results: pointer-sized. */
typedef intptr_t MMPARAM;
typedef intptr_t MMRESULT;

/* FourCC: four characters in file order as one little-endian 32-bit value. */
#define mmioFOURCC(a, b, c, d)                                              \
    ((FOURCC)(BYTE)(a) | ((FOURCC)(BYTE)(b) << 8) | ((FOURCC)(BYTE)(c) << 16) | \
     ((FOURCC)(BYTE)(d) << 24))

#define FOURCC_DOS mmioFOURCC('D', 'O', 'S', ' ')
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')
#define FOURCC_PALB mmioFOURCC('P', 'A', 'L', 'B')
#define FOURCC_RGBB mmioFOURCC('R', 'G', 'B', 'B')

typedef struct MmioHandleRecord* HMMIO;

typedef MMRESULT (*PMMIOPROC)(PVOID pmmioinfo, USHORT usMsg, MMPARAM lParam1, MMPARAM lParam2);

/* ---- results ---- */
#define MMIO_SUCCESS 0
#define MMIO_ERROR (-1)
#define MMIOERR_UNSUPPORTED_MESSAGE (-2)

/* ---- error codes (ulErrorRet) ---- */
#define MMIOERR_BASE 5000
#define MMIOERR_INVALID_HANDLE 5001
#define MMIOERR_INVALID_PARAMETER 5002
#define MMIOERR_FILE_NOT_FOUND 5003
#define MMIOERR_OPEN_FAILED 5004
#define MMIOERR_READ_FAILED 5005
#define MMIOERR_WRITE_FAILED 5006
#define MMIOERR_SEEK_FAILED 5007
#define MMIOERR_CLOSE_FAILED 5008
#define MMIOERR_NO_IOPROC 5009
#define MMIOERR_UNKNOWN_FORMAT 5010
#define MMIOERR_OUT_OF_MEMORY 5011
#define MMIOERR_ACCESS_DENIED 5012
#define MMIOERR_INVALID_BUFFER_LENGTH 6510
#define MMIOERR_INVALID_STRUCTURE 6524
#define MMIOERR_DELETE_FAILED 6533
#define MMIOERR_OUTOFMEMORY 6534

/* ---- open flags (ulFlags) ---- */
#define MMIO_CREATE 0x00000001UL
#define MMIO_CTOCFIRST 0x00000002UL
#define MMIO_READ 0x00000004UL
#define MMIO_WRITE 0x00000008UL
#define MMIO_READWRITE 0x00000010UL
#define MMIO_COMPAT 0x00000020UL
#define MMIO_EXCLUSIVE 0x00000040UL
#define MMIO_DENYWRITE 0x00000080UL
#define MMIO_DENYREAD 0x00000100UL
#define MMIO_DENYNONE 0x00000200UL
#define MMIO_ALLOCBUF 0x00000400UL
#define MMIO_DELETE 0x00000800UL
#define MMIO_NOIDENTIFY 0x00040000UL

/* ---- translation (ulTranslate) ---- */
#define MMIO_TRANSLATEDATA 0x00000001UL
#define MMIO_TRANSLATEHEADER 0x00000002UL

/* ---- mmioClose flags / CLOSE lParam1 ---- */
#define MMIO_FHOPEN 0x0001UL /* leave the inner file open */

/* ---- mmioInstallIOProc flags ---- */
#define MMIO_INSTALLPROC 0x00000001UL
#define MMIO_REMOVEPROC 0x00000002UL
#define MMIO_FINDPROC 0x00000004UL

/* ---- seek origins ---- */
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

/* ---- messages ---- */
#define MMIOM_START 0x0E00
#define MMIOM_CLOSE (MMIOM_START + 3)
#define MMIOM_OPEN (MMIOM_START + 4)
#define MMIOM_READ (MMIOM_START + 5)
#define MMIOM_SEEK (MMIOM_START + 6)
#define MMIOM_WRITE (MMIOM_START + 7)
#define MMIOM_IDENTIFYFILE (MMIOM_START + 8)
#define MMIOM_GETHEADER (MMIOM_START + 9)
#define MMIOM_SETHEADER (MMIOM_START + 10)
#define MMIOM_QUERYHEADERLENGTH (MMIOM_START + 11)
#define MMIOM_GETFORMATNAME (MMIOM_START + 12)
#define MMIOM_GETFORMATINFO (MMIOM_START + 13)
#define MMIOM_QUERYIMAGECOUNT (MMIOM_START + 40)

/* ---- the project's own messages ----
 * Numbers from MMIOM_USER up are private to this system; every format
 * library answers them, the specified messages above are unchanged by them.
 *
 * MMIOM_ZV_GETTEXTS (lParam1: buffer or 0, lParam2: its length in bytes)
 *   The picture's texts and damage notes as a text list (below). With
 *   lParam1 0 the result is the length the list needs (at least
 *   ZVTEXT_END_LENGTH). Otherwise a buffer of at least that length receives
 *   the list and the result is its length; a shorter buffer receives nothing,
 *   ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH and the result is 0. On a read
 *   instance the list holds what the file holds; on a write instance, the
 *   texts given by MMIOM_ZV_SETTEXTS. -1 without an instance.
 * MMIOM_ZV_SETTEXTS (lParam1: a text list, lParam2: its length in bytes)
 *   On a write instance before CLOSE: the texts the writer stores, each given
 *   key replacing the settings file's value for it (an empty value too);
 *   keys the format cannot store are ignored. Replaces texts given before.
 *   Result 0; -1 on a read instance or without one; -1 with ulErrorRet =
 *   MMIOERR_INVALID_STRUCTURE for a list that is not well formed. Libraries
 *   that do not write answer MMIOERR_UNSUPPORTED_MESSAGE, as after a read
 *   OPEN for any message they do not handle.
 *
 * Text list: records one after another, each starting on a multiple of 4
 * bytes from the start of the list:
 *   offset 0   ULONG cbKey      key length in bytes, 1..ZVTEXT_MAX_KEY, no NUL
 *   offset 4   ULONG cbValue    value length in bytes
 *   offset 8   ULONG ulCodePage encoding of the value: ZVTEXT_CP_SJIS (the
 *                               file's Shift-JIS bytes as stored), _UTF8,
 *                               _LATIN1, _ASCII, or 0 when unknown
 *   offset 12  key bytes (printable ASCII), one NUL,
 *              value bytes as stored in the file, one NUL,
 *              zero bytes up to the next multiple of 4
 * ended by a record of ZVTEXT_END_LENGTH zero bytes (cbKey 0). Numbers are
 * little-endian. Keys: "Author", "Title", "Comment", "Saver", "Name",
 * "SequenceNumber", "Time", "Machine", "Aspect", and "Note" for a damage
 * note (an ASCII sentence: data that ended early and was filled, a warning
 * of libjpeg in its own words, a geometry taken as unknown). A key may come
 * more than once (one "Comment" per JPEG COM marker). Empty fields of a file
 * are left out. */
#define MMIOM_USER 0x8000
#define MMIOM_ZV_GETTEXTS (MMIOM_USER + 1)
#define MMIOM_ZV_SETTEXTS (MMIOM_USER + 2)

/* MMIOM_ZV_PEEKHEADER (lParam1: PZVPEEKINFO, lParam2: 0)
 *   Sent without an instance, as IDENTIFYFILE is: the picture's image header
 *   as a read OPEN would give it (size after any stretching, bit count,
 *   palette where the file's header holds it, cbImageSize / ulMemSize of the
 *   bitmap), and the texts that sit before the pixel data, found by reading
 *   only as far as the header goes; no bitmap is allocated or decoded, so
 *   the picture-size limit does not apply (the caller checks ulMemSize). A
 *   palette that the decoder chooses from the pixels (JPEG's own colour
 *   reduction) is left 0. The file is pszFileName, or, when that is 0, the
 *   open storage-system handle hmmio (read from its current start as
 *   IDENTIFYFILE reads it). Result 0
 *   with the record filled; MMIO_ERROR when the file is not of the format or
 *   its header is damaged, with ulErrorRet set where a reason is known.
 *   Libraries that do not answer it return MMIOERR_UNSUPPORTED_MESSAGE; the
 *   caller then falls back to a read OPEN and GETHEADER. */
#define MMIOM_ZV_PEEKHEADER (MMIOM_USER + 3)

/* MMIOM_ZV_QUERYDAMAGE (lParam1: 0, lParam2: 0)
 *   Which of the instance's "Note" texts say that the file is damaged: bit n
 *   of the result is set when the n-th "Note" of the MMIOM_ZV_GETTEXTS list
 *   (counted from 0) is a damage note. The other notes are remarks on a
 *   whole file (a geometry taken as unknown). 0 when no note is damage; -1
 *   without an instance. */
#define MMIOM_ZV_QUERYDAMAGE (MMIOM_USER + 4)

/* MMIOM_ZV_SETOPTIONS (lParam1: an option list, lParam2: its length in bytes)
 *   On a write instance, after OPEN and before SETHEADER: format options for
 *   this one file. Each option's value stands in for the settings file's
 *   value of that key (of the library's own application) wherever the
 *   library reads its options (MAG at CLOSE, PIC2 and JPEG at SETHEADER),
 *   also when no settings file can be opened; keys the library does not
 *   read are ignored. Neither the settings file nor MMBASE is read or
 *   changed for it, and other instances never see the options. A text given
 *   with MMIOM_ZV_SETTEXTS for the same key still wins. Replaces options
 *   given before. Result 0; -1 on a read instance or without one; -1 with
 *   ulErrorRet = MMIOERR_INVALID_STRUCTURE for a list that is not well formed
 *   or comes after SETHEADER accepted a header. Libraries that do not write
 *   answer MMIOERR_UNSUPPORTED_MESSAGE.
 *
 * Option list: entries "KEY=VALUE", each ended by one NUL, the list ended by
 * an empty entry (one more NUL); lParam2 counts every byte, the last NUL
 * included. KEY: 1 to ZVTEXT_MAX_KEY printable ASCII characters, no '=',
 * compared exactly as the settings file compares keys. VALUE: the bytes the
 * settings file would hold (decimal text for an integer key, read as the
 * profile reads it; Shift-JIS bytes for a text), shorter than the profile's
 * value buffer (PROFILE_VALUE_BUFSIZE of zarvel/profile.h), no NUL. A key
 * may come once. */
#define MMIOM_ZV_SETOPTIONS (MMIOM_USER + 5)

/* MMIOM_ZV_QUERYSTOREDSIZE (lParam1: ULONG[2], lParam2: 0)
 *   The pixel grid the file stores, before the reader stretched it to the
 *   display aspect (PIC's pixel aspect, PIC2's aspect terms, MAG's 200-line
 *   pictures): width and height into lParam1[0] and lParam1[1]. Result 0; a
 *   read instance of a format that never stretches gives the header's size.
 *   -1 without a read instance. */
#define MMIOM_ZV_QUERYSTOREDSIZE (MMIOM_USER + 9)

/* Open flag of a read OPEN, set by callers that ask for salvage: a reader
 * that meets damaged or cut pixel data keeps what it decoded, fills the rest
 * visibly (colour 0, or the format's own fill) and adds a "Note" text saying
 * what was lost ("the pixel data ends early: rows 396-399 missing", rows
 * counted from 0 at the top), instead of failing. A header that cannot be
 * read still fails. No flag of MMIO uses the bit; without it every reader
 * behaves as the formats' rules say. */
#define MMIO_ZV_SALVAGE 0x01000000UL

typedef struct _ZVTEXTRECORD {
    ULONG cbKey;
    ULONG cbValue;
    ULONG ulCodePage;
    /* CHAR achKey[cbKey], NUL, BYTE abValue[cbValue], NUL, padding */
} ZVTEXTRECORD, *PZVTEXTRECORD;

#define ZVTEXT_END_LENGTH 12
#define ZVTEXT_MAX_KEY 79
#define ZVTEXT_CP_ASCII 367
#define ZVTEXT_CP_LATIN1 819
#define ZVTEXT_CP_SJIS 932
#define ZVTEXT_CP_UTF8 1208
/* Bytes of one record with the given key and value lengths. */
#define ZVTEXT_RECORD_LENGTH(cbKey, cbValue) ((12 + (cbKey) + 1 + (cbValue) + 1 + 3) & ~(size_t)3)

/* ---- media, IOProc types, capability flags ---- */
#define MMIO_MEDIATYPE_IMAGE 0x00000001UL
#define MMIO_IOPROC_STORAGESYSTEM 0x00000001UL
#define MMIO_IOPROC_FILEFORMAT 0x00000002UL
#define MMIO_CANREADTRANSLATED 0x00000001UL
#define MMIO_CANWRITETRANSLATED 0x00000002UL
#define MMIO_CANSEEKTRANSLATED 0x00000040UL

/* "MEM " storage: cchBuffer >= 0 gives a fixed buffer of that many bytes at
 * pchBuffer; cchBuffer == MMIO_MEMFILE makes pchBuffer point to an MMMEMFILE
 * that grows on writes (data is malloc'd; the caller frees it). */
#define MMIO_MEMFILE (-1)
typedef struct _MMMEMFILE {
    BYTE* data;
    size_t size;
    size_t capacity;
} MMMEMFILE;

typedef struct _MMIOINFO {
    ULONG ulFlags;          /* open flags */
    FOURCC fccIOProc;       /* IOProc to use */
    PMMIOPROC pIOProc;      /* or its entry */
    ULONG ulErrorRet;       /* detailed error code */
    LONG cchBuffer;         /* "MEM ": buffer length, or MMIO_MEMFILE */
    CHAR* pchBuffer;        /* "MEM ": buffer, or MMMEMFILE* */
    CHAR* pchNext;
    CHAR* pchEndRead;
    CHAR* pchEndWrite;
    LONG lBufOffset;
    LONG lDiskOffset;       /* storage IOProcs: current file offset */
    ULONG aulInfo[4];       /* storage IOProcs: private */
    LONG lLogicalFilePos;
    ULONG ulTranslate;      /* MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER */
    FOURCC fccChildIOProc;  /* storage system below a format IOProc */
    PVOID pExtraInfoStruct; /* the IOProc's instance */
    HMMIO hmmio;            /* the handle this record belongs to */
} MMIOINFO, *PMMIOINFO;

typedef struct _RGB2 {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
    BYTE fcOptions;
} RGB2;

typedef struct _BITMAPINFOHEADER2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed;
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
} BITMAPINFOHEADER2;

typedef struct _XDIBHDR_PREFIX {
    ULONG ulMemSize;
    ULONG ulPelFormat;
    USHORT usTransType;
    USHORT usPad;
    ULONG ulTransVal;
} XDIBHDR_PREFIX;

typedef struct _MMXDIBHEADER {
    XDIBHDR_PREFIX XDIBHeaderPrefix;
    BITMAPINFOHEADER2 BMPInfoHeader2;
} MMXDIBHEADER;

typedef struct _MMIMAGEHEADER {
    ULONG ulHeaderLength;
    ULONG ulContentType;
    ULONG ulMediaType;
    MMXDIBHEADER mmXDIBHeader;
    RGB2 bmiColors[256];
} MMIMAGEHEADER, *PMMIMAGEHEADER;

/* The record of MMIOM_ZV_PEEKHEADER. The caller sets cbSize, the file
 * (pszFileName or hmmio) and, for the texts, pTexts and cbTexts (0 and 0 to
 * skip them); the IOProc fills the rest. cbTextsNeeded is the length of the
 * whole text list (as MMIOM_ZV_GETTEXTS lays it out); when it is above
 * cbTexts nothing is copied into pTexts. ulFlags: ZVPEEK_TEXTS_PARTIAL when
 * the format keeps further texts after the pixel data, which only a read
 * OPEN finds. */
typedef struct _ZVPEEKINFO {
    ULONG cbSize;
    ULONG ulFlags;
    const char* pszFileName;
    HMMIO hmmio;
    PVOID pTexts;
    ULONG cbTexts;
    ULONG cbTextsNeeded;
    MMIMAGEHEADER mmImageHeader;
} ZVPEEKINFO, *PZVPEEKINFO;
#define ZVPEEK_TEXTS_PARTIAL 0x00000001UL

/* A format library's description of itself, exported as data under the
 * name ZVFORMAT_DESCRIPTOR_SYMBOL (found with DosQueryProcAddr on the
 * module serving the FourCC). The build makes it from the format folder's
 * format.json; hosts take the name users see, the extensions, the MIME type,
 * the magic and the largest storable picture from it. MMIO's own answers
 * (GETFORMATINFO, GETFORMATNAME) are unchanged by it.
 *   pszName      the name users see and type ("PIC")
 *   pszKey       the key where a host's key space holds the name or the
 *                first extension for another format (Qt: "zvpic"); else the
 *                first extension
 *   papszExtensions  lower case, the default first; null-terminated
 *   papszSharedExtensions  those also used by other software for other
 *                formats: claimed by content only; null-terminated
 *   paMagic      cMagic byte strings, one of which starts the file at an
 *                offset from ulOffset to ulLastOffset
 *   ulMaxWidth, ulMaxHeight  the largest picture the format stores
 *   ulFlags      ZVFORMAT_DESKTOP: the desktop integrations offer the
 *                format (not JPEG and PNG, which the toolkits read) */
typedef struct _ZVFORMATMAGIC {
    ULONG ulOffset;
    ULONG ulLastOffset;
    ULONG cbValue;
    const BYTE* pbValue;
} ZVFORMATMAGIC;

typedef struct _ZVFORMATDESC {
    ULONG cbSize;
    FOURCC fccIOProc;
    const char* pszName;
    const char* pszKey;
    const char* pszDescription;
    const char* pszMimeType;
    const char* const* papszExtensions;
    const char* const* papszSharedExtensions;
    const ZVFORMATMAGIC* paMagic;
    ULONG cMagic;
    ULONG ulMaxWidth;
    ULONG ulMaxHeight;
    ULONG ulFlags;
} ZVFORMATDESC, *PZVFORMATDESC;
#define ZVFORMAT_DESKTOP 0x00000001UL
#define ZVFORMAT_DESCRIPTOR_SYMBOL "ZarvelFormatDescriptor"

typedef struct _MMFORMATINFO {
    ULONG ulStructLen;
    FOURCC fccIOProc;
    ULONG ulIOProcType;
    ULONG ulMediaType;
    ULONG ulFlags;
    CHAR szDefaultFormatExt[5];
    BYTE abPad[3];
    ULONG ulCodePage;
    ULONG ulLanguage;
    LONG lNameLength;
} MMFORMATINFO, *PMMFORMATINFO;

#define MMIMAGEHEADER_LENGTH 1116

#ifdef __cplusplus
static_assert(sizeof(RGB2) == 4, "RGB2 is 4 bytes");
static_assert(sizeof(BITMAPINFOHEADER2) == 64, "BITMAPINFOHEADER2 is 64 bytes");
static_assert(sizeof(MMIMAGEHEADER) == 1116, "MMIMAGEHEADER is 1116 bytes");
static_assert(offsetof(MMIMAGEHEADER, mmXDIBHeader) == 12, "XDIB prefix at 12");
static_assert(offsetof(MMIMAGEHEADER, mmXDIBHeader.BMPInfoHeader2) == 28, "BITMAPINFOHEADER2 at 28");
static_assert(offsetof(MMIMAGEHEADER, bmiColors) == 92, "palette at 92");
static_assert(sizeof(MMFORMATINFO) == 40, "MMFORMATINFO is 40 bytes");
static_assert(offsetof(MMFORMATINFO, ulCodePage) == 28, "code page at 28");
static_assert(sizeof(MMPARAM) == sizeof(void*), "message parameters hold a pointer");
static_assert(sizeof(ZVTEXTRECORD) == ZVTEXT_END_LENGTH, "a text record starts with 12 bytes");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- application interface ---- */

/* Opens a file. With info->pIOProc or info->fccIOProc set, that IOProc;
 * otherwise, unless MMIO_NOIDENTIFY, the installed format IOProcs are asked
 * (IDENTIFYFILE) in turn and the first that answers 0 is used; otherwise the
 * storage system ("MEM " when info describes a memory file, else "DOS ").
 * Returns 0 on failure and stores the reason in info->ulErrorRet. */
ZV_API HMMIO mmioOpen(const char* pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags);
/* Sends CLOSE (lParam1 = usFlags) and frees the handle; returns CLOSE's result. */
ZV_API USHORT mmioClose(HMMIO hmmio, USHORT usFlags);
ZV_API LONG mmioRead(HMMIO hmmio, void* pchBuffer, LONG cBytes);
ZV_API LONG mmioWrite(HMMIO hmmio, const void* pchBuffer, LONG cBytes);
ZV_API LONG mmioSeek(HMMIO hmmio, LONG lOffset, LONG lOrigin);
ZV_API MMRESULT mmioSendMessage(HMMIO hmmio, USHORT usMsg, MMPARAM lParam1, MMPARAM lParam2);
ZV_API ULONG mmioGetLastError(HMMIO hmmio);
/* The handle's own MMIOINFO (the record its IOProc works on). */
ZV_API PMMIOINFO mmioGetInfo(HMMIO hmmio);

/* Storage system of a file: "MEM " for a memory description in info,
 * otherwise "DOS " when the file exists (Identify) or always (Determine).
 * Return 0 and the FourCC on success. */
ZV_API ULONG mmioIdentifyStorageSystem(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem);
ZV_API ULONG mmioDetermineSSIOProc(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem, PSZ pszParsedRemainder);

/* MMIO_INSTALLPROC / MMIO_REMOVEPROC / MMIO_FINDPROC. Installing returns the
 * IOProc; installing a FourCC again replaces the entry; find returns the
 * installed IOProc or null. IOProcs installed here are consulted before the
 * loaded format libraries with the same FourCC. */
ZV_API PMMIOPROC mmioInstallIOProc(FOURCC fccIOProc, PMMIOPROC pIOProc, ULONG ulFlags);

/* Identification across the installed format IOProcs: 0 and the FourCC of
 * the first that recognises the file, else an error code. */
ZV_API ULONG mmioIdentifyFile(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccIOProc);

/* Header helpers: 0 on success, else an error code (the handle's last error). */
ZV_API ULONG mmioQueryHeaderLength(HMMIO hmmio, PLONG plHeaderLength, ULONG ulReserved, ULONG ulFlags);
ZV_API ULONG mmioGetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesRead, ULONG ulReserved, ULONG ulFlags);
ZV_API ULONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten, ULONG ulReserved, ULONG ulFlags);

/* Format IOProcs: count, and up to cMax MMFORMATINFO records (GETFORMATINFO
 * of each installed format IOProc, in identification order). */
ZV_API ULONG mmioQueryFormatCount(void);
ZV_API ULONG mmioGetFormats(PMMFORMATINFO pFormats, ULONG cMax);
/* GETFORMATNAME of the IOProc named by pmmformatinfo->fccIOProc; the name is
 * copied without NUL, *plBytesRead = bytes copied. 0 on success. */
ZV_API ULONG mmioGetFormatName(PMMFORMATINFO pmmformatinfo, PSZ pszFormatName, LONG lBufferLength, PLONG plBytesRead);
/* Entry of an installed IOProc (format or storage), or null. */
ZV_API PMMIOPROC mmioFindIOProc(FOURCC fccIOProc);
/* The errno of this thread's last failed open, write or close of a "DOS " file,
 * 0 when none failed since it was cleared: a format IOProc that fails to
 * write reports only MMIO's code, the caller then names the system's reason. */
ZV_API int mmioZvSystemError(void);
ZV_API void mmioZvClearSystemError(void);

#ifdef __cplusplus
}
#endif

#endif
