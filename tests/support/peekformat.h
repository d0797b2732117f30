// "TPEK": a test format library that answers MMIOM_ZV_PEEKHEADER and counts
// what it is asked. Files: "TPEK", cx, cy (u32 LE), bit count (u16 LE),
// then the bitmap exactly as READ delivers it. Built into tests, and as a
// loadable module (ZV_PEEK_ONLY) whose OPEN always fails, so that a tool
// that shows such a file's header cannot have decoded it.
#ifndef ZARVEL_TEST_PEEKFORMAT_H
#define ZARVEL_TEST_PEEKFORMAT_H

#include <zarvel/mmio.h>

#include <cstddef>
#include <vector>

namespace peekformat {

using Bytes = std::vector<BYTE>;

constexpr FOURCC kPeek = mmioFOURCC('T', 'P', 'E', 'K');
constexpr size_t kHead = 14;

struct Counts {
    bool answersPeek = true; // false: MMIOERR_UNSUPPORTED_MESSAGE, as older libraries
    int peeks = 0, opens = 0, reads = 0;
    ULONG openFlags = 0; // of the last OPEN
};
extern Counts counts;

// The header and bitmapBytes bytes of 0x11.
Bytes makeFile(ULONG cx, ULONG cy, USHORT bits, size_t bitmapBytes);
MMRESULT entry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2);

} // namespace peekformat

#endif
