/* Runtime services the format libraries initialise at load, and the
 * standard 256-colour palette. */
#ifndef ZARVEL_ZVRT_H
#define ZARVEL_ZVRT_H

#include <zarvel/mmio.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 256 entries of red, green, blue. */
ZV_API extern const BYTE ZarvelStdPalette[768];

/* Runtime services (memory, strings, non-local exits): 0 on success. */
ZV_API LONG ZarvelRuntimeInit(void);
ZV_API void ZarvelRuntimeTerm(void);
/* Largest bitmap a reader accepts: ZARVEL_MAX_PICTURE_BYTES (a positive
 * decimal byte count) or `otherwise`, never above 0x7FFFFFFF; `otherwise`
 * too when the value is no such count (the picture library refuses it). */
ZV_API unsigned long long ZarvelPictureByteLimit(unsigned long long otherwise);
/* A byte limit as ZARVEL_MAX_PICTURE_BYTES takes it: decimal digits only,
 * 1 or more; above 0x7FFFFFFF counts as 0x7FFFFFFF. 0 when text is one,
 * -1 otherwise (empty, 0, a sign, a fraction, an exponent, other bytes, or
 * more than 64 bits). */
ZV_API int ZarvelParsePictureByteLimit(const char* text, unsigned long long* value);
/* Lets the heap return unused memory to the system (every release ends
 * with it). The large blocks below are not part of the heap: up to
 * ZarvelHeapReserve() bytes of freed ones stay mapped for the next picture. */
ZV_API void ZarvelHeapMin(void);
/* Bytes of freed large blocks kept for reuse: ZARVEL_HEAP_RESERVE (a decimal
 * byte count; 0 keeps none) or the default, 64 MiB. Read once. */
ZV_API size_t ZarvelHeapReserve(void);
/* A block of n bytes for a bitmap or whole-picture work buffer, 64-byte
 * aligned; cleared when zeroed is not 0, otherwise of undefined content.
 * Large blocks are separate mappings offered to transparent huge pages.
 * Null when out of memory. Free with ZarvelLargeFree (null is ignored). */
ZV_API void* ZarvelLargeAlloc(size_t n, int zeroed);
ZV_API void ZarvelLargeFree(void* p);

/* Bytes per row of a bitmap: cx pixels of bitCount bits padded to 4 bytes. */
ZV_API unsigned long long ZarvelRowBytes(unsigned long long cx, unsigned bitCount);
/* Fills the fields of an image header that every bitmap sets: the lengths,
 * the media type, the pel format (PALB up to 8 bits, else RGBB), one plane,
 * no compression, the geometry and bit count, cclrUsed = colours, and
 * ulMemSize = cbImage = bytes. Other fields are left as they are. */
ZV_API void ZarvelImageHeader(MMIMAGEHEADER* header, ULONG cx, ULONG cy, USHORT bitCount, ULONG colours,
                              ULONG bytes);

#ifdef __cplusplus
}
#endif

#endif
