/* Runtime services the format libraries initialise at load, and the
 * standard 256-colour palette. */
#ifndef ZARVEL_ZVRT_H
#define ZARVEL_ZVRT_H

#include <zarvel/mmio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 256 entries of red, green, blue. */
ZV_API extern const BYTE ZarvelStdPalette[768];

/* Runtime services (memory, strings, non-local exits): 0 on success. */
ZV_API LONG ZarvelRuntimeInit(void);
ZV_API void ZarvelRuntimeTerm(void);
/* Lets the heap return unused memory to the system. */
ZV_API void ZarvelHeapMin(void);

#ifdef __cplusplus
}
#endif

#endif
