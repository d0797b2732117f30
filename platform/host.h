// Private interface between the parts of the host layer: the handle record,
// the IOProc registry with the format-module loader, and the two built-in
// storage systems.
#ifndef ZARVEL_PLATFORM_HOST_H
#define ZARVEL_PLATFORM_HOST_H

#include <zarvel/mmio.h>
#include <zarvel/os2.h>

#include <functional>
#include <string>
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

// Where the format modules come from: files opened with dlopen
// (modules_dl.cpp), or the program's static table of built-in modules
// (modules_static.cpp, for platforms without dlopen).
struct ModuleImage {
    HMODULE handle;
    ZVINITTERM initTerm; // may be null
    PMMIOPROC proc;      // null when the module exports no IOProc
    std::string name;    // for diagnostics
};
// Offers each module found to take(), in load order; a module take()
// refuses is closed again.
void openModules(const std::function<bool(const ModuleImage&)>& take);
// Exported symbol of a module (0: the main program), or null.
void* moduleSymbol(HMODULE module, const char* name);
// A module the source knows serves fcc before the registry lists it; 0 when
// modules are known only once loaded.
HMODULE moduleServing(FOURCC fcc);
void debugNote(const std::string& name, const char* why);

// GETFORMATINFO of a storage system.
MMRESULT storageFormatInfo(FOURCC fcc, MMPARAM lParam1);
MMRESULT dosStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);
MMRESULT memStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);

// The container storage systems ("ARC ", "DSK "): members of archives and
// disk images named CONTAINER+PATH (container_storage.cpp).
MMRESULT archiveStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);
MMRESULT diskStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2);
// The storage system of the member a compound name names; 0 for a name
// that is a file or names no member.
FOURCC containerStorageFor(const char* name);

// True when info describes a memory file for "MEM ".
bool describesMemory(const MMIOINFO* info);

} // namespace zvhost

#endif
