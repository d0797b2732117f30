// Private interface between the parts of the host layer: the handle record,
// the IOProc registry with the format-module loader, and the two built-in
// storage systems.
#ifndef ZARVEL_PLATFORM_HOST_H
#define ZARVEL_PLATFORM_HOST_H

#include <zarvel/mmio.h>
#include <zarvel/os2.h>

#include <vector>

struct MmioHandleRecord {
    MMIOINFO info;   // the record the IOProc works on
    PMMIOPROC proc;  // the IOProc below the handle
    ULONG magic;     // kHandleMagic while the handle is live
};

namespace zvhost {

constexpr ULONG kHandleMagic = 0x4F494D4DUL; // "MMIO"

struct ProcEntry {
    FOURCC fcc;
    PMMIOPROC proc;
    ULONG type;     // MMIO_IOPROC_FILEFORMAT or MMIO_IOPROC_STORAGESYSTEM
    HMODULE module; // 0 for built-in and application-installed IOProcs
};

// Lookup order: IOProcs installed by the application, loaded format modules,
// built-in storage systems.
PMMIOPROC findProc(FOURCC fcc);
// Format IOProcs in identification order.
std::vector<ProcEntry> formatProcs();
PMMIOPROC installProc(FOURCC fcc, PMMIOPROC proc, ULONG flags);
HMODULE moduleByFourCC(FOURCC fcc);

MMRESULT dosStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);
MMRESULT memStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);

// True when info describes a memory file for "MEM ".
bool describesMemory(const MMIOINFO* info);

} // namespace zvhost

#endif
