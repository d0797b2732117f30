// Stands in front of a loaded format library and counts what a host asks of
// it: read OPENs (each decodes the whole picture) and header peeks. IOProcs
// installed with mmioInstallIOProc are consulted before the loaded libraries,
// so every open by identification or by FourCC in this process comes here
// first and is passed on unchanged.
#ifndef ZARVEL_TESTS_SUPPORT_COUNTING_IOPROC_H
#define ZARVEL_TESTS_SUPPORT_COUNTING_IOPROC_H

#include <zarvel/mmio.h>
#include <zarvel/os2.h>

namespace zvcount {

struct Counts {
    int decodes = 0;     // read OPENs that succeeded
    int peeks = 0;       // header peeks answered
    int unsupported = 0; // header peeks the library does not answer
};

inline Counts& counts()
{
    static Counts c;
    return c;
}

inline PMMIOPROC& original()
{
    static PMMIOPROC entry = nullptr;
    return entry;
}

inline MMRESULT countingEntry(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    MMRESULT result = original()(info, msg, l1, l2);
    auto* mmio = static_cast<PMMIOINFO>(info);
    bool writing = mmio && (mmio->ulFlags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    if (msg == MMIOM_OPEN && !writing && result == 0) ++counts().decodes;
    if (msg == MMIOM_ZV_PEEKHEADER) {
        if (result == MMIOERR_UNSUPPORTED_MESSAGE)
            ++counts().unsupported;
        else
            ++counts().peeks;
    }
    return result;
}

// Wraps the loaded library of fcc; false when it is not loaded.
inline bool install(FOURCC fcc)
{
    HMODULE module = DosQueryModuleByFourCC(fcc);
    auto* entry = module ? reinterpret_cast<PMMIOPROC>(DosQueryProcAddr(module, "IOProc_Entry")) : nullptr;
    if (!entry) return false;
    original() = entry;
    counts() = {};
    mmioInstallIOProc(fcc, countingEntry, MMIO_INSTALLPROC);
    return true;
}

inline void remove(FOURCC fcc) { mmioInstallIOProc(fcc, nullptr, MMIO_REMOVEPROC); }

// Whether the library of fcc answers the header peek at all, asked of it
// directly for a file it reads; hosts fall back to a decoding OPEN where it
// does not, so tests that prove a host decodes nothing need it.
inline bool peekAnswered(FOURCC fcc, const char* path)
{
    PMMIOPROC proc = mmioFindIOProc(fcc);
    if (!proc) return false;
    MMIOINFO info{};
    info.fccIOProc = fcc;
    ZVPEEKINFO peek{};
    peek.cbSize = sizeof(peek);
    peek.pszFileName = path;
    return proc(&info, MMIOM_ZV_PEEKHEADER, reinterpret_cast<MMPARAM>(&peek), 0) != MMIOERR_UNSUPPORTED_MESSAGE;
}

} // namespace zvcount

#endif
