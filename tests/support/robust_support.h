// Shared pieces of the robustness tests: a storage system that fails on
// request, and pictures of every installed format made by the project's own
// writers (or fixture writers for the read-only formats).
#ifndef ZARVEL_TEST_ROBUST_SUPPORT_H
#define ZARVEL_TEST_ROBUST_SUPPORT_H

#include "mmio_helpers.h"

#include <string>
#include <vector>

namespace robust {

using zvtest::Bytes;

// "RFLT": one in-memory file per process; writes fail once writeLimit bytes
// have been stored, reads end (or fail) at readLimit, CLOSE may fail.
constexpr FOURCC kFaultStorage = mmioFOURCC('R', 'F', 'L', 'T');

struct Faults {
    long long writeLimit = -1; // bytes a write may still store; -1: no limit
    bool shortWrite = false;   // at writeLimit: store what fits and answer that count, not -1
    long long readLimit = -1;  // bytes of the file a read may deliver; -1: all
    bool readLimitIsError = false; // at readLimit: -1 (read error) instead of 0 (end of file)
    bool failClose = false;
};

struct FaultFile {
    Bytes data;
    Faults faults;
    int opens = 0;
    int closes = 0;
};
FaultFile& faultFile();
// Installs "RFLT" (idempotent) and empties the file.
void installFaultStorage();

// Writes header + bits with format fcc into the fault file; CLOSE's result
// as a signed value, or 1 when OPEN or SETHEADER failed.
LONG writeThroughFaults(FOURCC fcc, const MMIMAGEHEADER& header, const Bytes& bits);
// Opens the fault file's bytes with format fcc and reads the whole picture.
bool readThroughFaults(FOURCC fcc, zvtest::Picture& pic);
// The same with extra OPEN flags (MMIO_ZV_SALVAGE), keeping the notes.
bool readThroughFaults(FOURCC fcc, ULONG openFlags, zvtest::Picture& pic, std::vector<std::string>* notes);

bool installed(FOURCC fcc);

// A bitmap of cx x cy at bitCount with a palette, filled from seed.
struct Bitmap {
    MMIMAGEHEADER header;
    Bytes bits;
};
Bitmap makeBitmap(ULONG cx, ULONG cy, USHORT bitCount, unsigned seed);

struct Sample {
    std::string name;
    FOURCC fcc;
    Bytes file;
};
// A few different pictures of every installed reading format.
std::vector<Sample> samplePictures();

// The rows (from the top) a salvaged picture claims intact: all when it has
// no note, else the first row a note names as missing or incomplete ("row
// N", "rows N-M"), 0 when its notes name no rows.
ULONG rowsClaimedIntact(const std::vector<std::string>& notes, ULONG height);
// Rows from the top in which two bitmaps of the same geometry agree.
ULONG equalRowsFromTop(const zvtest::Picture& a, const zvtest::Picture& b);

} // namespace robust

#endif
