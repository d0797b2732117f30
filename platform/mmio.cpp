// The MMIO service: handles, IOProc choice and identification, the message
// wrappers and the application helpers.
#include "host.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

using zvhost::ProcEntry;

namespace {

HMMIO liveHandle(HMMIO h)
{
    return (h && h->magic == zvhost::kHandleMagic) ? h : nullptr;
}

MMRESULT send(HMMIO h, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    // The IOProc gets the handle's own record, not a copy, so an error code it stores in
    // ulErrorRet is what mmioGetLastError reports. Exceptions pass through; the callers catch
    // them.
    return h->proc(&h->info, msg, l1, l2);
}

void setError(PMMIOINFO info, ULONG code)
{
    if (info) info->ulErrorRet = code;
}

bool opensForChange(ULONG flags)
{
    return (flags & (MMIO_WRITE | MMIO_READWRITE | MMIO_CREATE | MMIO_DELETE)) != 0;
}

// Memory, a container's member for a compound name, or a file.
FOURCC storageFourCC(const MMIOINFO* info, const char* name)
{
    // A memory description outranks the name, which is then not looked at.
    if (zvhost::describesMemory(info)) return FOURCC_MEM;
    FOURCC member = zvhost::containerStorageFor(name);
    return member ? member : FOURCC_DOS;
}

// Opens the file at storage level for identification: the caller's memory
// description (if any), no IOProc named, no identification.
HMMIO openForIdentify(const char* name, const MMIOINFO* info, ULONG* error)
{
    MMIOINFO copy{};
    if (info) copy = *info;
    // Naming a storage FourCC makes chooseProc take its lookup branch, so this inner open cannot
    // start another identification. The changes go to a copy, and the caller's record stays as it
    // was.
    copy.pIOProc = nullptr;
    copy.fccIOProc = storageFourCC(info, name);
    copy.ulErrorRet = 0;
    copy.pExtraInfoStruct = nullptr;
    HMMIO h = mmioOpen(name, &copy, MMIO_READ | MMIO_DENYWRITE | MMIO_NOIDENTIFY);
    // The fallback keeps the error from being 0, which identify's callers would read as success
    // with an empty winner.
    if (!h) *error = copy.ulErrorRet ? copy.ulErrorRet : MMIOERR_OPEN_FAILED;
    return h;
}

// Asks each format IOProc in turn; each starts at offset 0 of the file.
bool identifyOver(HMMIO h, const char* name, ProcEntry* winner)
{
    for (const ProcEntry& e : zvhost::formatProcs()) {
        // The previous IOProc may have left the position anywhere. If the rewind fails, the search
        // ends and identify reports an unknown format.
        if (mmioSeek(h, 0, SEEK_SET) != 0) return false;
        // No handle is open for the format yet, hence the null record; the storage handle travels
        // in the second parameter. The first IOProc to answer 0 wins, so the order of formatProcs
        // decides between overlapping formats.
        if (e.proc(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<MMPARAM>(name), reinterpret_cast<MMPARAM>(h)) == 0) {
            *winner = e;
            return true;
        }
    }
    return false;
}

// 0 and the winner, or an error code. With keep, the storage handle of a
// recognised file is handed to the caller instead of being closed.
ULONG identify(const char* name, const MMIOINFO* info, ProcEntry* winner, HMMIO* keep = nullptr)
{
    ULONG error = 0;
    HMMIO h = openForIdentify(name, info, &error);
    if (!h) return error;
    bool found = identifyOver(h, name, winner);
    if (found && keep)
        *keep = h;
    else
        mmioClose(h, 0);
    // chooseProc tells this code apart from open errors: only an unknown format lets it fall back
    // to plain storage.
    return found ? 0 : MMIOERR_UNKNOWN_FORMAT;
}

// The storage handle that identified a named file, kept while the chosen
// IOProc's OPEN runs on this thread: its inner open of the same file for
// reading gets this handle, rewound, so that the file is opened, measured
// and read once for identification and decoding together.
struct ParkedFile {
    // Borrowed from the running open call and compared by content, not by address.
    const char* name;
    FOURCC fcc;
    // Set to null once an inner open takes the handle, which then belongs to that open; while it
    // is set, sendOpen must close it.
    HMMIO handle;
};
// Points into a sendOpen stack frame. Being per thread, it keeps an open of the same file on
// another thread from getting this handle.
thread_local ParkedFile* parked = nullptr;

bool matchesParked(const char* name, const MMIOINFO* info)
{
    return parked && parked->handle && name && !zvhost::describesMemory(info) && std::strcmp(name, parked->name) == 0;
}

// The parked handle for an open that asks for exactly its file and storage
// system for reading; it then looks as if opened with the caller's record.
HMMIO takeParked(const char* name, const MMIOINFO* info, ULONG flags)
{
    // The caller must name the storage FourCC and no IOProc of its own. An open that omits the
    // FourCC asks for identification and must not get the raw storage handle.
    if (!info || info->pIOProc || !matchesParked(name, info) || info->fccIOProc != parked->fcc ||
        opensForChange(flags) || (flags & MMIO_READWRITE))
        return nullptr;
    HMMIO h = parked->handle;
    // The rewind comes before the handle is unparked: if it fails, the handle is still parked for
    // sendOpen to close, and the caller goes on to an ordinary open.
    if (mmioSeek(h, 0, SEEK_SET) != 0) return nullptr;
    parked->handle = nullptr;
    // The caller's fields replace those of the identifying open, except for the IOProc and the
    // fields in which the storage IOProc may keep its state, which carry over from the open
    // handle. hmmio is set again because the caller's copy would hold another value.
    MMIOINFO fresh = *info;
    fresh.ulFlags = flags;
    fresh.ulErrorRet = 0;
    fresh.pIOProc = h->info.pIOProc;
    std::memcpy(fresh.aulInfo, h->info.aulInfo, sizeof fresh.aulInfo);
    fresh.lDiskOffset = h->info.lDiskOffset;
    fresh.pExtraInfoStruct = h->info.pExtraInfoStruct;
    fresh.hmmio = h;
    h->info = fresh;
    return h;
}

// The IOProc for a new handle; 0 and the entry, or an error code. The
// storage handle of a file identified by content goes to *identified.
ULONG chooseProc(const char* name, const MMIOINFO& info, ULONG flags, ProcEntry* chosen, HMMIO* identified)
{
    *chosen = ProcEntry{info.fccIOProc, info.pIOProc, 0, 0};
    // An IOProc given by the caller wins over a FourCC, and a FourCC over identification. Both are
    // settled without looking at the file's content.
    if (info.pIOProc) return 0;
    if (info.fccIOProc) {
        chosen->proc = zvhost::findProc(info.fccIOProc);
        return chosen->proc ? 0 : MMIOERR_NO_IOPROC;
    }
    // Opens that may change the file skip identification and get the storage system. So does a
    // read of a file no format recognises: identify gives MMIOERR_UNKNOWN_FORMAT, and a plain file
    // ends up with FOURCC_DOS.
    if (!(flags & MMIO_NOIDENTIFY) && !opensForChange(flags)) {
        // Only a named file's handle is kept for parking, as matchesParked never matches memory;
        // otherwise identify closes it.
        ULONG error = identify(name, &info, chosen, name && !zvhost::describesMemory(&info) ? identified : nullptr);
        if (error == 0) return 0;
        if (error != MMIOERR_UNKNOWN_FORMAT) return error;
    }
    chosen->fcc = storageFourCC(&info, name);
    chosen->proc = zvhost::findProc(chosen->fcc);
    return chosen->proc ? 0 : MMIOERR_NO_IOPROC;
}

void freeHandle(HMMIO h)
{
    h->magic = 0;
    delete h;
}

MmioHandleRecord* newHandle(const MMIOINFO* pmmioinfo, ULONG flags)
{
    auto* h = new (std::nothrow) MmioHandleRecord{};
    if (!h) return nullptr;
    // The copy comes first, so that the lines below can replace the caller's flags, old error code
    // and hmmio.
    if (pmmioinfo) h->info = *pmmioinfo;
    h->info.ulFlags = flags;
    h->info.ulErrorRet = 0;
    h->info.hmmio = h;
    h->magic = zvhost::kHandleMagic;
    return h;
}

bool attachProc(HMMIO h, const char* name, ULONG* error, HMMIO* identified)
{
    ProcEntry chosen{};
    // mmioOpen has no handler of its own, so an exception must stop here to stay inside the C
    // interface.
    try {
        *error = chooseProc(name, h->info, h->info.ulFlags, &chosen, identified);
    } catch (...) {
        *error = MMIOERR_OUT_OF_MEMORY;
    }
    // On failure no identifying handle is handed over, so openHandle has only the record to free.
    if (*error) return false;
    h->proc = chosen.proc;
    h->info.pIOProc = chosen.proc;
    // A caller that gave just an IOProc pointer may have left the FourCC 0; the record then stays
    // as it is.
    if (chosen.fcc) h->info.fccIOProc = chosen.fcc;
    return true;
}

// OPEN with the identifying storage handle parked for it; closed after
// when the IOProc did not take it.
bool sendOpen(HMMIO h, const char* name, ULONG* error, HMMIO identified)
{
    ParkedFile mine{name, identified ? identified->info.fccIOProc : 0, identified};
    // OPEN handlers can open further files, so parking nests. With nothing identified at this
    // level, the outer parked file stays visible to inner opens.
    ParkedFile* previous = parked;
    if (identified) parked = &mine;
    MMRESULT opened = MMIO_ERROR;
    try {
        opened = send(h, MMIOM_OPEN, reinterpret_cast<MMPARAM>(name), 0);
    } catch (...) {
    }
    // Restored after an exception too, because parked would otherwise point to a stack frame that
    // is gone.
    parked = previous;
    if (mine.handle) mmioClose(mine.handle, 0);
    if (opened == 0) return true;
    *error = h->info.ulErrorRet ? h->info.ulErrorRet : MMIOERR_OPEN_FAILED;
    return false;
}

HMMIO openHandle(const char* name, PMMIOINFO pmmioinfo, ULONG flags)
{
    HMMIO h = newHandle(pmmioinfo, flags);
    if (!h) {
        setError(pmmioinfo, MMIOERR_OUT_OF_MEMORY);
        return nullptr;
    }
    ULONG error = 0;
    HMMIO identified = nullptr;
    // MMIOM_OPEN is sent only once an IOProc is attached. On failure the record is freed without
    // MMIOM_CLOSE, and the error code goes to the caller's record, since there is no handle left
    // to ask.
    if (!attachProc(h, name, &error, &identified) || !sendOpen(h, name, &error, identified)) {
        freeHandle(h);
        setError(pmmioinfo, error);
        return nullptr;
    }
    return h;
}

// Helpers that answer 0 on success, else the handle's error code (or
// fallback when the IOProc left none).
ULONG lastErrorOr(HMMIO h, ULONG fallback)
{
    return h->info.ulErrorRet ? h->info.ulErrorRet : fallback;
}

} // namespace

extern "C" {

HMMIO mmioOpen(const char* pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags)
{
    // Succeeds only while an IOProc's OPEN runs on this thread with its file parked; the handle
    // returned is then the one already open.
    if (HMMIO reused = takeParked(pszFileName, pmmioinfo, ulOpenFlags)) return reused;
    return openHandle(pszFileName, pmmioinfo, ulOpenFlags);
}

USHORT mmioClose(HMMIO hmmio, USHORT usFlags)
{
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIOERR_INVALID_HANDLE;
    MMRESULT r = MMIO_ERROR;
    try {
        r = send(h, MMIOM_CLOSE, usFlags, 0);
    } catch (...) {
    }
    // The record is freed even when the IOProc fails or throws, so the handle must not be used
    // again whatever the result.
    freeHandle(h);
    return static_cast<USHORT>(r);
}

LONG mmioRead(HMMIO hmmio, void* pchBuffer, LONG cBytes)
{
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIO_ERROR;
    // A null buffer is accepted only with a count of 0, and such an empty read still reaches the
    // IOProc.
    if (cBytes < 0 || (!pchBuffer && cBytes > 0)) {
        h->info.ulErrorRet = MMIOERR_INVALID_PARAMETER;
        return MMIO_ERROR;
    }
    try {
        return static_cast<LONG>(send(h, MMIOM_READ, reinterpret_cast<MMPARAM>(pchBuffer), cBytes));
    } catch (...) {
        return MMIO_ERROR;
    }
}

LONG mmioWrite(HMMIO hmmio, const void* pchBuffer, LONG cBytes)
{
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIO_ERROR;
    if (cBytes < 0 || (!pchBuffer && cBytes > 0)) {
        h->info.ulErrorRet = MMIOERR_INVALID_PARAMETER;
        return MMIO_ERROR;
    }
    // The open flags are not checked here; whether the handle may be written is left to the
    // IOProc.
    try {
        return static_cast<LONG>(send(h, MMIOM_WRITE, reinterpret_cast<MMPARAM>(pchBuffer), cBytes));
    } catch (...) {
        return MMIO_ERROR;
    }
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, LONG lOrigin)
{
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIO_ERROR;
    try {
        return static_cast<LONG>(send(h, MMIOM_SEEK, lOffset, lOrigin));
    } catch (...) {
        return MMIO_ERROR;
    }
}

MMRESULT mmioSendMessage(HMMIO hmmio, USHORT usMsg, MMPARAM lParam1, MMPARAM lParam2)
{
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIO_ERROR;
    try {
        // The message goes through unchecked. MMIOM_CLOSE sent this way does not free the record;
        // only mmioClose does that.
        return send(h, usMsg, lParam1, lParam2);
    } catch (...) {
        return MMIO_ERROR;
    }
}

ULONG mmioGetLastError(HMMIO hmmio)
{
    HMMIO h = liveHandle(hmmio);
    return h ? h->info.ulErrorRet : MMIOERR_INVALID_HANDLE;
}

PMMIOINFO mmioGetInfo(HMMIO hmmio)
{
    HMMIO h = liveHandle(hmmio);
    // Points into the handle, so it is valid until mmioClose. Changing pIOProc there does not
    // redirect messages, because send uses the separate proc field.
    return h ? &h->info : nullptr;
}

ULONG mmioIdentifyStorageSystem(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem)
{
    if (!pfccStorageSystem) return MMIOERR_INVALID_PARAMETER;
    *pfccStorageSystem = 0;
    if (zvhost::describesMemory(pmmioinfo)) {
        *pfccStorageSystem = FOURCC_MEM;
        return 0;
    }
    // Answers for the file being opened on this thread without going to the disk again.
    if (matchesParked(pszFileName, pmmioinfo)) {
        *pfccStorageSystem = parked->fcc;
        return 0;
    }
    struct stat st{};
    if (!pszFileName) return MMIOERR_FILE_NOT_FOUND;
    // Whatever exists under the full name counts as a plain file; the container reading is tried
    // only when stat fails.
    if (::stat(pszFileName, &st) != 0) {
        *pfccStorageSystem = zvhost::containerStorageFor(pszFileName);
        return *pfccStorageSystem ? 0 : MMIOERR_FILE_NOT_FOUND;
    }
    *pfccStorageSystem = FOURCC_DOS;
    return 0;
}

ULONG mmioDetermineSSIOProc(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem,
                            PSZ pszParsedRemainder)
{
    (void)pszParsedRemainder;
    if (!pfccStorageSystem) return MMIOERR_INVALID_PARAMETER;
    *pfccStorageSystem = 0;
    if (zvhost::describesMemory(pmmioinfo)) {
        *pfccStorageSystem = FOURCC_MEM;
        return 0;
    }
    // The file is not looked up, so a name that does not exist also gives FOURCC_DOS and 0, unlike
    // in mmioIdentifyStorageSystem.
    if (!pszFileName) return MMIOERR_INVALID_PARAMETER;
    *pfccStorageSystem = FOURCC_DOS;
    return 0;
}

PMMIOPROC mmioInstallIOProc(FOURCC fccIOProc, PMMIOPROC pIOProc, ULONG ulFlags)
{
    try {
        return zvhost::installProc(fccIOProc, pIOProc, ulFlags);
    } catch (...) {
        return nullptr;
    }
}

PMMIOPROC mmioFindIOProc(FOURCC fccIOProc)
{
    try {
        return zvhost::findProc(fccIOProc);
    } catch (...) {
        return nullptr;
    }
}

ULONG mmioIdentifyFile(const char* pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccIOProc)
{
    if (!pfccIOProc) return MMIOERR_INVALID_PARAMETER;
    *pfccIOProc = 0;
    try {
        ProcEntry winner{};
        // No keep argument, so the storage handle is closed before this returns.
        ULONG error = identify(pszFileName, pmmioinfo, &winner);
        if (error == 0) *pfccIOProc = winner.fcc;
        return error;
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
}

ULONG mmioQueryHeaderLength(HMMIO hmmio, PLONG plHeaderLength, ULONG ulReserved, ULONG ulFlags)
{
    (void)ulReserved;
    (void)ulFlags;
    if (plHeaderLength) *plHeaderLength = 0;
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIOERR_INVALID_HANDLE;
    if (!plHeaderLength) return MMIOERR_INVALID_PARAMETER;
    MMRESULT r = mmioSendMessage(h, MMIOM_QUERYHEADERLENGTH, 0, 0);
    // A length of 0 is a valid answer here, while headerMessage treats 0 bytes moved as a failure.
    if (r < 0) return lastErrorOr(h, MMIOERR_INVALID_PARAMETER);
    *plHeaderLength = static_cast<LONG>(r);
    return 0;
}

namespace {

// GETHEADER or SETHEADER: 0 and the bytes moved, or the handle's error code.
ULONG headerMessage(HMMIO hmmio, USHORT msg, PVOID pHeader, LONG lHeaderLength, PLONG plBytes)
{
    if (plBytes) *plBytes = 0;
    HMMIO h = liveHandle(hmmio);
    if (!h) return MMIOERR_INVALID_HANDLE;
    MMRESULT r = mmioSendMessage(h, msg, reinterpret_cast<MMPARAM>(pHeader), lHeaderLength);
    if (r <= 0) return lastErrorOr(h, MMIOERR_INVALID_STRUCTURE);
    if (plBytes) *plBytes = static_cast<LONG>(r);
    return 0;
}

} // namespace

ULONG mmioGetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesRead, ULONG ulReserved,
                    ULONG ulFlags)
{
    (void)ulReserved;
    (void)ulFlags;
    return headerMessage(hmmio, MMIOM_GETHEADER, pHeader, lHeaderLength, plBytesRead);
}

ULONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten, ULONG ulReserved,
                    ULONG ulFlags)
{
    (void)ulReserved;
    (void)ulFlags;
    return headerMessage(hmmio, MMIOM_SETHEADER, pHeader, lHeaderLength, plBytesWritten);
}

ULONG mmioQueryFormatCount(void)
{
    try {
        return static_cast<ULONG>(zvhost::formatProcs().size());
    } catch (...) {
        return 0;
    }
}

ULONG mmioGetFormats(PMMFORMATINFO pFormats, ULONG cMax)
{
    if (!pFormats) return 0;
    try {
        ULONG n = 0;
        for (const ProcEntry& e : zvhost::formatProcs()) {
            if (n >= cMax) break;
            MMFORMATINFO fi{};
            fi.ulStructLen = sizeof(MMFORMATINFO);
            // An IOProc that fails to describe itself is skipped without using a slot, so the
            // result can be smaller than mmioQueryFormatCount. With three formats and cMax 2, at
            // most two records are written.
            if (e.proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0) != 0) continue;
            pFormats[n++] = fi;
        }
        return n;
    } catch (...) {
        return 0;
    }
}

ULONG mmioGetFormatName(PMMFORMATINFO pmmformatinfo, PSZ pszFormatName, LONG lBufferLength, PLONG plBytesRead)
{
    if (plBytesRead) *plBytesRead = 0;
    if (!pmmformatinfo || lBufferLength < 0) return MMIOERR_INVALID_PARAMETER;
    try {
        // The lookup uses only the FourCC of the caller's record, and it finds storage systems as
        // well as formats.
        PMMIOPROC proc = zvhost::findProc(pmmformatinfo->fccIOProc);
        if (!proc) return MMIOERR_NO_IOPROC;
        MMRESULT r = proc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(pszFormatName), lBufferLength);
        if (r < 0) return MMIOERR_INVALID_PARAMETER;
        if (plBytesRead) *plBytesRead = static_cast<LONG>(r);
        return 0;
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
}

} // extern "C"
