// Damage notes of salvaged pictures: what was lost, in rows where known.
#include "frame.h"

#include <cstdarg>
#include <cstdio>

namespace zv {

bool frameNotef(FrameContext* ctx, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n <= 0 || frameAddNote(ctx, text);
}

bool frameNoteMissingRows(FrameContext* ctx, const char* what, ULONG first, ULONG last)
{
    if (first >= last) return frameNotef(ctx, "%s: row %lu missing", what, static_cast<unsigned long>(first));
    return frameNotef(ctx, "%s: rows %lu-%lu missing", what, static_cast<unsigned long>(first),
                      static_cast<unsigned long>(last));
}

} // namespace zv
