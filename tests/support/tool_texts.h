// The picture library's text lists under the name the text tests use.
#ifndef ZARVEL_TESTS_TOOL_TEXTS_H
#define ZARVEL_TESTS_TOOL_TEXTS_H

#include <zarvel/texts.h>

namespace zvtools = zarvel;

#endif
