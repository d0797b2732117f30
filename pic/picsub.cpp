// PIC format tail: the format name and language resources.
#include "pic.h"
#include "zv_format.h"

ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "PIC Image", 437, 81, 17, 1)

static_assert(sizeof(zvNameResource) == 19, "PIC name table is 19 bytes");
