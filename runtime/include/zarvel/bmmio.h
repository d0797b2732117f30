/* Buffered byte stream over an MMIO handle, in the manner of a buffered file
 * stream. The MAG, PIC and PIC2 coders read and write their files through it;
 * bmmioGetc/bmmioPutc are expanded in place over the record's fields. */
#ifndef ZARVEL_BMMIO_H
#define ZARVEL_BMMIO_H

#include <zarvel/mmio.h>

#define BMMIO_BUFSIZE 8192
#define BMMIO_READ 1
#define BMMIO_WRITE 2

typedef struct BmmioStream {
    HMMIO handle;           /* not owned */
    LONG count;             /* read: unread bytes; write: free bytes */
    BYTE* cursor;           /* next byte to consume or to fill */
    ULONG mode;             /* BMMIO_READ or BMMIO_WRITE */
    BYTE buffer[BMMIO_BUFSIZE];
    LONG total;             /* read: file offset just past the last fill */
    LONG lastFill;          /* read: bytes the last fill delivered */
    LONG pushCount;         /* bytes held in pushBack, 0..4 */
    BYTE pushBack[4];
} BmmioStream;

#ifdef __cplusplus
extern "C" {
#endif

ZV_API BmmioStream* bmmioAttach(HMMIO handle, ULONG mode);
ZV_API void bmmioDetach(BmmioStream* s);
ZV_API LONG bmmioFill(BmmioStream* s);
ZV_API LONG bmmioAdjust(BmmioStream* s, LONG offset);
ZV_API LONG bmmioRead(void* dst, ULONG n, BmmioStream* s);
ZV_API LONG bmmioFGetc(BmmioStream* s);
ZV_API LONG bmmioSeek(BmmioStream* s, LONG offset, LONG origin);
ZV_API LONG bmmioTell(BmmioStream* s);
ZV_API LONG bmmioFlush(BmmioStream* s);
ZV_API LONG bmmioWrite(const void* src, ULONG n, BmmioStream* s);
ZV_API LONG bmmioFPutc(LONG c, BmmioStream* s);
ZV_API LONG bmmioUnGetc(BmmioStream* s, LONG c);

#ifdef __cplusplus
}
#endif

/* One byte 0..255, or -1 at end of file / on a read error. */
static inline LONG bmmioGetc(BmmioStream* s)
{
    if (s->pushCount > 0) {
        --s->pushCount;
        return s->pushBack[s->pushCount];
    }
    if (--s->count >= 0)
        return *s->cursor++;
    s->count = 0;
    return bmmioFGetc(s);
}

/* 1, or -1 when a full buffer could not be written out. */
static inline LONG bmmioPutc(LONG c, BmmioStream* s)
{
    if (--s->count >= 0) {
        *s->cursor++ = (BYTE)c;
        return 1;
    }
    s->count = 0;
    return bmmioFPutc(c, s);
}

#endif
