// Runtime services the format libraries initialise at load.
#include <zarvel/zvrt.h>

#include <malloc.h>

extern "C" {

LONG ZarvelRuntimeInit(void) { return 0; }

void ZarvelRuntimeTerm(void) {}

void ZarvelHeapMin(void) { malloc_trim(0); }

} // extern "C"
