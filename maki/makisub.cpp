// MAKI format tail: the format name and language resources.
#include "maki.h"

ZV_FORMAT_RESOURCES("MAKI", "MAKI Image", 437, 81, 17, 1)

static_assert(sizeof(zvNameResource) == 20, "MAKI name table is 20 bytes");
