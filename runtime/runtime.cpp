// Runtime services the format libraries initialise at load.
#include <zarvel/zvrt.h>

extern "C" {

LONG ZarvelRuntimeInit(void) { return 0; }

void ZarvelRuntimeTerm(void) {}

} // extern "C"
