// A small writing format built on the frame, for the frame's tests, and a
// storage-system IOProc over one in-memory file that can be told to fail.
//
// File layout: "ZVTF", cx (u32 LE), cy (u32 LE), cBitCount (u16 LE), 0 (u16),
// then the bitmap bytes exactly as MMIO READ delivers them.
#ifndef ZARVEL_TEST_TESTFORMAT_H
#define ZARVEL_TEST_TESTFORMAT_H

#include <zarvel/mmio.h>

#include <string>
#include <vector>

namespace testformat {

using Bytes = std::vector<BYTE>;

// Answers GETHEADER with 0 on a write instance; CLOSE without a header fails.
constexpr FOURCC kStrict = mmioFOURCC('T', 'S', 'T', 'W');
// Answers GETHEADER on a write instance; CLOSE without a header encodes nothing.
constexpr FOURCC kLenient = mmioFOURCC('T', 'S', 'T', 'M');
constexpr FOURCC kFaultStorage = mmioFOURCC('F', 'L', 'T', ' ');
constexpr size_t kFileHeaderSize = 16;

struct Control {
    bool failDecode = false;
    bool failWriteSetup = false;
    bool failEncode = false;
    int liveInstances = 0;      // init minus release: 0 whenever no instance should exist
    std::string writeSetupName; // name the last write set-up saw
};
Control& control();

// The in-memory file behind the "FLT " storage system.
struct Storage {
    Bytes data;
    int opens = 0;
    int closes = 0;
    bool failOpen = false;
    USHORT closeResult = 0;
    bool failWrites = false;
    MMRESULT otherResult = MMIOERR_UNSUPPORTED_MESSAGE; // any other message
    ULONG otherError = 0;                               // ulErrorRet it sets
    int liveHandles() const { return opens - closes; }
};
Storage& storage();

// Installs both format IOProcs and the storage system; resets control and storage.
void installAndReset();
MMRESULT strictEntry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2);
MMRESULT faultStorageEntry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2);

Bytes makeFile(ULONG cx, ULONG cy, USHORT bitCount, const Bytes& bits);

} // namespace testformat

#endif
