// MAKI format tail: the format name and language resources.
#include "maki.h"
#include "zv_format.h"

ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "MAKI Image", 437, 81, 17, 1)

static_assert(sizeof(zvNameResource) == 20, "MAKI name table is 20 bytes");
