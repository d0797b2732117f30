// PIC format tail: the format name and language resources.
#include "pic.h"

ZV_FORMAT_RESOURCES("PICJ", "PIC Image", 437, 81, 17, 1)

static_assert(sizeof(zvNameResource) == 19, "PIC name table is 19 bytes");
