// The built-in storage systems: "DOS " over POSIX files and "MEM " over a
// caller's memory (a fixed buffer, or a growable MMMEMFILE).
#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Serves open, read, write, seek and close messages for two kinds of storage, files and memory,
// through one dispatching procedure each. Both keep the current position in the handle's
// lDiskOffset, within 0..INT32_MAX. File handles also hold a descriptor and state in aulInfo and,
// when opened only for reading, usually a read buffer in pExtraInfoStruct, which turns seeks into
// plain arithmetic. Memory handles describe their bytes through pchBuffer and cchBuffer. Failures
// leave a code in ulErrorRet, and some file failures also record errno per thread.
constexpr int64_t kMaxOffset = INT32_MAX; // positions are LONG

// aulInfo slots of a storage handle.
enum : size_t { kSlotFd = 0, kSlotState = 1 };
// A separate state is needed because 0 is a valid descriptor and cannot mean "not open".
enum : ULONG { kStateNone = 0, kStateOpen = 1 };

PMMIOINFO infoOf(PVOID p) { return static_cast<PMMIOINFO>(p); }

// The system's reason for the last failed "DOS " open, write or close of this
// thread: the format IOProcs above report only that writing failed.
thread_local int g_lastSystemError = 0;

MMRESULT failWithErrno(PMMIOINFO info, ULONG code, int err)
{
    // The caller passes errno in, so a later system call cannot change what is recorded.
    g_lastSystemError = err;
    info->ulErrorRet = code;
    return MMIO_ERROR;
}

MMRESULT fail(PMMIOINFO info, ULONG code)
{
    info->ulErrorRet = code;
    return MMIO_ERROR;
}

MMRESULT unsupported(PMMIOINFO info)
{
    // The code is both stored and returned, unlike in fail(), which returns MMIO_ERROR.
    if (info) info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE);
    return MMIOERR_UNSUPPORTED_MESSAGE;
}

// Byte counts arrive as MMPARAM; anything outside 0..INT32_MAX is refused.
bool validCount(MMPARAM buffer, MMPARAM count)
{
    // A null buffer is accepted only with a count of 0.
    return count >= 0 && count <= kMaxOffset && (buffer || count == 0);
}

// ---- "DOS " ----

ULONG errnoCode(int err, ULONG fallback)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return MMIOERR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return MMIOERR_ACCESS_DENIED;
    case ENOMEM:
        return MMIOERR_OUT_OF_MEMORY;
    default:
        return fallback;
    }
}

// No access flag means read-only. MMIO_CREATE alone becomes O_RDWR | O_CREAT | O_TRUNC, while
// MMIO_WRITE with MMIO_CREATE stays write-only.
int openFlagsFor(ULONG flags)
{
    int access = O_RDONLY;
    if ((flags & MMIO_READWRITE) || ((flags & MMIO_READ) && (flags & MMIO_WRITE)))
        access = O_RDWR; // asked for both: the file must be readable too
    else if (flags & MMIO_WRITE)
        access = O_WRONLY;
    if (flags & MMIO_CREATE) {
        if (access == O_RDONLY) access = O_RDWR; // truncation needs write access
        access |= O_CREAT | O_TRUNC;
    }
    return access | O_CLOEXEC;
}

int dosFd(PMMIOINFO info) { return static_cast<int>(info->aulInfo[kSlotFd]); }

// A handle that only reads a regular file reads it through a buffer of the
// file's bytes at offsets [start, start + count): a small file takes one
// read(2) whole, and reads, seeks and the identification of every format
// library over its first bytes then cost no system call. The position is
// the handle's (lDiskOffset); the descriptor's own offset is not used.
constexpr size_t kReadBufferSize = 64 * 1024;
// Record and data are one allocation, so a single free releases both. A count of 0 means nothing
// is buffered yet.
struct DosReadBuffer {
    int64_t fileSize; // at open: the end for SEEK_END and for reads
    int64_t start;
    size_t count;
    size_t capacity;  // bytes of data, which follow the record
    BYTE* data() { return reinterpret_cast<BYTE*>(this + 1); }
};

// Null means the handle is unbuffered; dosRead and dosSeek choose their path by it.
DosReadBuffer* readBuffer(PMMIOINFO info) { return static_cast<DosReadBuffer*>(info->pExtraInfoStruct); }

bool readsOnly(ULONG flags)
{
    // Must agree with openFlagsFor: these are the flags that give write access. A handle that
    // could write would leave its own buffer stale.
    return !(flags & (MMIO_WRITE | MMIO_READWRITE | MMIO_CREATE));
}

// No buffer (and the unbuffered path) when memory is short.
void attachReadBuffer(PMMIOINFO info, const struct stat& st)
{
    // Pipes and devices have no fixed size and may not support pread, so they keep the unbuffered
    // path.
    if (!readsOnly(info->ulFlags) || !S_ISREG(st.st_mode)) return;
    int64_t size = static_cast<int64_t>(st.st_size);
    // A 100-byte file gets 100 bytes, a 1 MB file 65536, and an empty file 1.
    size_t capacity = size < static_cast<int64_t>(kReadBufferSize) ? static_cast<size_t>(std::max<int64_t>(size, 1))
                                                                   : kReadBufferSize;
    auto* b = static_cast<DosReadBuffer*>(std::malloc(sizeof(DosReadBuffer) + capacity));
    if (!b) return;
    *b = DosReadBuffer{size, 0, 0, capacity};
    info->pExtraInfoStruct = b;
}

void detachReadBuffer(PMMIOINFO info)
{
    std::free(readBuffer(info));
    // Cleared so that the handle never points to freed memory.
    info->pExtraInfoStruct = nullptr;
}

// pread(2) until n bytes, the end of the file, or an error (-1).
ssize_t readAt(int fd, BYTE* dst, size_t n, int64_t at)
{
    size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own offset alone, so the position in the handle is the
        // only one that counts here.
        ssize_t k = ::pread(fd, dst + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
        if (k < 0 && errno == EINTR) continue;
        // Bytes already read are not reported when a later pread fails.
        if (k < 0) return -1;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

// Copies what the buffer holds at pos; the bytes copied.
size_t takeBuffered(DosReadBuffer* b, int64_t pos, BYTE* dst, size_t n)
{
    // A position outside the buffered range yields 0, which makes the caller refill.
    if (pos < b->start || pos >= b->start + static_cast<int64_t>(b->count)) return 0;
    size_t at = static_cast<size_t>(pos - b->start);
    size_t k = std::min(n, b->count - at);
    std::memcpy(dst, b->data() + at, k);
    return k;
}

// Reads end at the size the file had at open.
MMRESULT bufferedRead(PMMIOINFO info, DosReadBuffer* b, BYTE* dst, size_t want)
{
    // Takes what is buffered, then fetches the rest. In a 100000-byte file with bytes 0..65535
    // buffered, reading 1000 at 65000 copies 536, refills 34464 bytes from 65536 and copies the
    // other 464; the position becomes 66000.
    const int64_t pos = info->lDiskOffset;
    if (pos >= b->fileSize) return 0;
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), b->fileSize - pos));
    size_t got = takeBuffered(b, pos, dst, want);
    if (got < want) {
        const int64_t at = pos + static_cast<int64_t>(got);
        const size_t left = want - got;
        ssize_t k;
        if (left > b->capacity) { // large reads go straight to the caller
            // The buffer is not touched here, so its start and count remain true.
            k = readAt(dosFd(info), dst + got, left, at);
        } else {
            k = readAt(dosFd(info), b->data(), static_cast<size_t>(std::min<int64_t>(int64_t(b->capacity), b->fileSize - at)), at);
            b->start = at;
            // A failed refill may already have overwritten part of the data, so the old contents
            // must no longer count as valid.
            b->count = k > 0 ? static_cast<size_t>(k) : 0;
            if (k > 0) k = static_cast<ssize_t>(takeBuffered(b, at, dst + got, left));
        }
        // The position is advanced only after this, so a failed read leaves it where it was.
        if (k < 0) return fail(info, MMIOERR_READ_FAILED);
        got += static_cast<size_t>(k);
    }
    info->lDiskOffset = static_cast<LONG>(pos + static_cast<int64_t>(got));
    return static_cast<MMRESULT>(got);
}

MMRESULT bufferedSeek(PMMIOINFO info, DosReadBuffer* b, MMPARAM offset, int whence)
{
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? info->lDiskOffset : b->fileSize;
    // A target past the end of the file is allowed; a read there returns 0.
    int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0 || target > kMaxOffset) return fail(info, MMIOERR_SEEK_FAILED);
    info->lDiskOffset = static_cast<LONG>(target);
    return static_cast<MMRESULT>(target);
}

void setDiskOffset(PMMIOINFO info, off_t pos)
{
    // LONG cannot hold larger positions, so they are reported as the maximum.
    info->lDiskOffset = static_cast<LONG>(pos > kMaxOffset ? kMaxOffset : pos);
}

MMRESULT dosDelete(PMMIOINFO info, const char* name)
{
    if (::unlink(name) != 0) return fail(info, errnoCode(errno, MMIOERR_DELETE_FAILED));
    return 0;
}

MMRESULT dosOpen(PMMIOINFO info, const char* name)
{
    // Reset before anything can fail, so that closing a handle whose open failed or only deleted
    // does nothing.
    info->aulInfo[kSlotState] = kStateNone;
    info->lDiskOffset = 0;
    info->pExtraInfoStruct = nullptr;
    if (!name || !*name) return fail(info, MMIOERR_INVALID_PARAMETER);
    // Deleting opens nothing: the state stays kStateNone even on success.
    if (info->ulFlags & MMIO_DELETE) return dosDelete(info, name);
    int fd = ::open(name, openFlagsFor(info->ulFlags), 0666);
    if (fd < 0) return failWithErrno(info, errnoCode(errno, MMIOERR_OPEN_FAILED), errno);
    struct stat st{};
    // A directory can be opened read-only, so it has to be refused here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(info, MMIOERR_OPEN_FAILED);
    }
    info->aulInfo[kSlotFd] = static_cast<ULONG>(fd);
    info->aulInfo[kSlotState] = kStateOpen;
    // Comes last, once the descriptor is known to be usable; if no buffer can be had, the open
    // still succeeds.
    attachReadBuffer(info, st);
    return 0;
}

bool dosIsOpen(PMMIOINFO info) { return info->aulInfo[kSlotState] == kStateOpen; }

MMRESULT dosRead(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!dosIsOpen(info)) return fail(info, MMIOERR_INVALID_HANDLE);
    if (!validCount(buffer, count)) return fail(info, MMIOERR_INVALID_PARAMETER);
    if (DosReadBuffer* b = readBuffer(info))
        return bufferedRead(info, b, reinterpret_cast<BYTE*>(buffer), static_cast<size_t>(count));
    auto* dst = reinterpret_cast<char*>(buffer);
    size_t want = static_cast<size_t>(count), got = 0;
    // read may deliver less than asked, as pipes often do, so it is repeated until the count is
    // met or the end is reached. A short result therefore means end of file.
    while (got < want) {
        ssize_t n = ::read(dosFd(info), dst + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(info, MMIOERR_READ_FAILED);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // On this path the kernel's offset is the real position, and the handle gets a copy of it.
    setDiskOffset(info, ::lseek(dosFd(info), 0, SEEK_CUR));
    return static_cast<MMRESULT>(got);
}

MMRESULT dosWrite(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!dosIsOpen(info)) return fail(info, MMIOERR_INVALID_HANDLE);
    if (!validCount(buffer, count)) return fail(info, MMIOERR_INVALID_PARAMETER);
    const auto* src = reinterpret_cast<const char*>(buffer);
    size_t want = static_cast<size_t>(count), done = 0;
    while (done < want) {
        ssize_t n = ::write(dosFd(info), src + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno; it is recorded as a full disk so that the loop
        // ends with a reason.
        if (n <= 0) return failWithErrno(info, MMIOERR_WRITE_FAILED, n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    setDiskOffset(info, ::lseek(dosFd(info), 0, SEEK_CUR));
    return static_cast<MMRESULT>(done);
}

MMRESULT dosSeek(PMMIOINFO info, MMPARAM offset, MMPARAM origin)
{
    if (!dosIsOpen(info)) return fail(info, MMIOERR_INVALID_HANDLE);
    int whence;
    // Only the low 16 bits of the origin count.
    switch (static_cast<SHORT>(origin & 0xFFFF)) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (DosReadBuffer* b = readBuffer(info)) return bufferedSeek(info, b, offset, whence);
    // Remembered so that a seek beyond what LONG can express can be undone below.
    off_t here = ::lseek(dosFd(info), 0, SEEK_CUR);
    off_t pos = ::lseek(dosFd(info), static_cast<off_t>(offset), whence);
    if (pos < 0) return fail(info, MMIOERR_SEEK_FAILED);
    if (pos > kMaxOffset) {
        ::lseek(dosFd(info), here, SEEK_SET);
        return fail(info, MMIOERR_SEEK_FAILED);
    }
    setDiskOffset(info, pos);
    return static_cast<MMRESULT>(pos);
}

MMRESULT dosClose(PMMIOINFO info)
{
    if (!dosIsOpen(info)) return 0;
    // Marked closed before close(2) is tried, so even after a failure a second close does nothing
    // and cannot hit a descriptor number reused elsewhere.
    info->aulInfo[kSlotState] = kStateNone;
    detachReadBuffer(info);
    if (::close(dosFd(info)) != 0) return failWithErrno(info, MMIOERR_CLOSE_FAILED, errno);
    return 0;
}

// ---- "MEM " ----

bool isMemFile(PMMIOINFO info) { return info->cchBuffer == MMIO_MEMFILE; }
// Valid only when isMemFile holds; otherwise pchBuffer points to the bytes themselves.
MMMEMFILE* memFile(PMMIOINFO info) { return reinterpret_cast<MMMEMFILE*>(info->pchBuffer); }

size_t memSize(PMMIOINFO info)
{
    return isMemFile(info) ? memFile(info)->size : static_cast<size_t>(info->cchBuffer);
}

BYTE* memData(PMMIOINFO info)
{
    return isMemFile(info) ? memFile(info)->data : reinterpret_cast<BYTE*>(info->pchBuffer);
}

// The later calls rely on this check at open: size never above capacity, and null data only when
// there is no room at all.
bool memDescriptionValid(PMMIOINFO info)
{
    if (isMemFile(info)) {
        const MMMEMFILE* mf = memFile(info);
        return mf && mf->size <= mf->capacity && (mf->data || mf->capacity == 0);
    }
    return info->cchBuffer >= 0 && (info->pchBuffer || info->cchBuffer == 0);
}

MMRESULT memOpen(PMMIOINFO info)
{
    info->lDiskOffset = 0;
    if (!memDescriptionValid(info)) return fail(info, MMIOERR_INVALID_PARAMETER);
    // Creating empties a growable file but keeps its allocation for reuse. A fixed buffer is left
    // as it is.
    if (isMemFile(info) && (info->ulFlags & MMIO_CREATE) && !(info->ulFlags & MMIO_DELETE))
        memFile(info)->size = 0;
    return 0;
}

MMRESULT memRead(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!validCount(buffer, count)) return fail(info, MMIOERR_INVALID_PARAMETER);
    size_t pos = static_cast<size_t>(info->lDiskOffset), size = memSize(info);
    // A position at or past the end gives 0 bytes. With size 10, position 8 and count 5, n becomes
    // 2 and the position 10.
    size_t n = pos < size ? size - pos : 0;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    // A growable file may be larger than LONG can address; this keeps the position within range.
    if (n > static_cast<size_t>(kMaxOffset) - pos) n = static_cast<size_t>(kMaxOffset) - pos;
    // Skipped for 0 bytes, when either pointer may be null.
    if (n) std::memcpy(reinterpret_cast<void*>(buffer), memData(info) + pos, n);
    info->lDiskOffset += static_cast<LONG>(n);
    return static_cast<MMRESULT>(n);
}

// Makes room for end bytes; the gap between the old size and pos reads as 0.
bool memFileReserve(MMMEMFILE* mf, size_t end)
{
    if (end <= mf->capacity) return true;
    // Doubling keeps many small writes cheap: capacity 0 and end 1000 give 256, 512, 1024. Near
    // the top of size_t, end itself is taken instead of overflowing.
    size_t cap = mf->capacity < 256 ? 256 : mf->capacity;
    while (cap < end) cap = cap > SIZE_MAX / 2 ? end : cap * 2;
    // data must be null or come from malloc or realloc. On failure the old block and both fields
    // stay as they were.
    auto* data = static_cast<BYTE*>(std::realloc(mf->data, cap));
    if (!data) return false;
    mf->data = data;
    mf->capacity = cap;
    return true;
}

MMRESULT memFileWrite(PMMIOINFO info, const BYTE* src, size_t n)
{
    MMMEMFILE* mf = memFile(info);
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    // The sum is formed in 64 bits, and the check comes before any change to the file.
    if (static_cast<int64_t>(pos) + static_cast<int64_t>(n) > kMaxOffset) return fail(info, MMIOERR_WRITE_FAILED);
    size_t end = pos + n;
    if (!memFileReserve(mf, end)) return fail(info, MMIOERR_OUT_OF_MEMORY);
    // Bytes past size may be left over from before a truncation or uninitialised. With size 10 and
    // position 20, a 5-byte write zeroes 10..19 and makes the size 25.
    if (pos > mf->size) std::memset(mf->data + mf->size, 0, pos - mf->size);
    if (n) std::memcpy(mf->data + pos, src, n);
    if (end > mf->size) mf->size = end;
    info->lDiskOffset = static_cast<LONG>(end);
    return static_cast<MMRESULT>(n);
}

MMRESULT memFixedWrite(PMMIOINFO info, const BYTE* src, size_t n)
{
    size_t pos = static_cast<size_t>(info->lDiskOffset), size = memSize(info);
    size_t fit = pos < size ? size - pos : 0;
    if (fit > n) fit = n;
    if (fit) std::memcpy(memData(info) + pos, src, fit);
    info->lDiskOffset += static_cast<LONG>(fit);
    // A write that does not fit stores what it can and returns that count, not MMIO_ERROR; only
    // ulErrorRet tells the cause. With size 10 and position 8, writing 5 returns 2.
    if (fit < n) info->ulErrorRet = MMIOERR_WRITE_FAILED;
    return static_cast<MMRESULT>(fit);
}

MMRESULT memWrite(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    if (!validCount(buffer, count)) return fail(info, MMIOERR_INVALID_PARAMETER);
    const auto* src = reinterpret_cast<const BYTE*>(buffer);
    if (isMemFile(info)) return memFileWrite(info, src, static_cast<size_t>(count));
    return memFixedWrite(info, src, static_cast<size_t>(count));
}

MMRESULT memSeek(PMMIOINFO info, MMPARAM offset, MMPARAM origin)
{
    int64_t base;
    switch (static_cast<SHORT>(origin & 0xFFFF)) {
    case 0: base = 0; break;
    case 1: base = info->lDiskOffset; break;
    // For a growable file this is the size now, including earlier writes, not the capacity.
    case 2: base = static_cast<int64_t>(memSize(info)); break;
    default: return fail(info, MMIOERR_INVALID_PARAMETER);
    }
    // Bounding the offset first keeps the 64-bit addition below from overflowing on extreme
    // values.
    if (offset < -kMaxOffset - 1 || offset > kMaxOffset) return fail(info, MMIOERR_SEEK_FAILED);
    int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0 || target > kMaxOffset) return fail(info, MMIOERR_SEEK_FAILED);
    info->lDiskOffset = static_cast<LONG>(target);
    return static_cast<MMRESULT>(target);
}

} // namespace

namespace zvhost {

MMRESULT storageFormatInfo(FOURCC fcc, MMPARAM lParam1)
{
    auto* fi = reinterpret_cast<PMMFORMATINFO>(lParam1);
    if (!fi) return MMIO_ERROR;
    // Fields not set below read as 0.
    std::memset(fi, 0, sizeof(*fi));
    fi->ulStructLen = sizeof(MMFORMATINFO);
    fi->fccIOProc = fcc;
    fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
    return 0;
}

bool describesMemory(const MMIOINFO* info)
{
    // A null buffer of size 0 does not count as memory here, although memOpen would accept it.
    return info && (info->pchBuffer != nullptr || info->cchBuffer == MMIO_MEMFILE);
}

MMRESULT dosStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    // Answered before the handle is checked, because this query needs none.
    if (msg == MMIOM_GETFORMATINFO) return storageFormatInfo(FOURCC_DOS, lParam1);
    PMMIOINFO info = infoOf(pmmioinfo);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    // The parameters change meaning with the message: a name for open, buffer and count for read
    // and write, offset and origin for seek.
    case MMIOM_OPEN: return dosOpen(info, reinterpret_cast<const char*>(lParam1));
    case MMIOM_CLOSE: return dosClose(info);
    case MMIOM_READ: return dosRead(info, lParam1, lParam2);
    case MMIOM_WRITE: return dosWrite(info, lParam1, lParam2);
    case MMIOM_SEEK: return dosSeek(info, lParam1, lParam2);
    default: return unsupported(info);
    }
}

MMRESULT memStorageProc(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    if (msg == MMIOM_GETFORMATINFO) return storageFormatInfo(FOURCC_MEM, lParam1);
    PMMIOINFO info = infoOf(pmmioinfo);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN: return memOpen(info);
    // Nothing to release: the memory stays the caller's, including what writes have grown.
    case MMIOM_CLOSE: return 0;
    case MMIOM_READ: return memRead(info, lParam1, lParam2);
    case MMIOM_WRITE: return memWrite(info, lParam1, lParam2);
    case MMIOM_SEEK: return memSeek(info, lParam1, lParam2);
    default: return unsupported(info);
    }
}

} // namespace zvhost

extern "C" {

// Successful calls do not reset the value, so clear it before an operation whose failure is to be
// explained, and read it on the same thread.
int mmioZvSystemError(void) { return g_lastSystemError; }
void mmioZvClearSystemError(void) { g_lastSystemError = 0; }

}
