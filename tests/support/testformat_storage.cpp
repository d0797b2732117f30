// "FLT ": a storage system over one in-memory file, with failures on request.
#include "testformat.h"

#include <algorithm>
#include <cstring>

namespace testformat {

namespace {

MMRESULT storageOpen(PMMIOINFO info)
{
    Storage& s = storage();
    // A refused open is not counted, so no close is expected for it in liveHandles.
    if (s.failOpen) {
        info->ulErrorRet = MMIOERR_OPEN_FAILED;
        return MMIO_ERROR;
    }
    ++s.opens;
    info->lDiskOffset = 0;
    // Without MMIO_CREATE the earlier bytes stay, which is how a test places a file here before
    // opening it. A delete request leaves them too.
    if ((info->ulFlags & MMIO_CREATE) && !(info->ulFlags & MMIO_DELETE)) s.data.clear();
    return 0;
}

MMRESULT storageRead(PMMIOINFO info, BYTE* dst, LONG n)
{
    const Bytes& data = storage().data;
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    // At or past the end nothing is taken, which also keeps the subtraction from wrapping. With 80
    // bytes stored, position 76 and n = 10, take is 4.
    size_t take = pos < data.size() ? std::min(data.size() - pos, static_cast<size_t>(n)) : 0;
    if (take) std::memcpy(dst, data.data() + pos, take);
    info->lDiskOffset += static_cast<LONG>(take);
    return static_cast<MMRESULT>(take);
}

MMRESULT storageWrite(PMMIOINFO info, const BYTE* src, LONG n)
{
    Storage& s = storage();
    if (s.failWrites) {
        info->ulErrorRet = MMIOERR_WRITE_FAILED;
        return MMIO_ERROR;
    }
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    // Writing past the end fills the gap with zeros; writing inside the data keeps its length.
    if (s.data.size() < pos + n) s.data.resize(pos + n);
    if (n) std::memcpy(s.data.data() + pos, src, static_cast<size_t>(n));
    info->lDiskOffset += n;
    return n;
}

MMRESULT storageSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    // The sum is made in 64 bits so that two LONG values cannot overflow. Any origin other than
    // SET and CUR counts from the end, and a refused target leaves lDiskOffset as it was.
    int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? info->lDiskOffset : static_cast<int64_t>(storage().data.size());
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return MMIO_ERROR;
    info->lDiskOffset = static_cast<LONG>(target);
    return info->lDiskOffset;
}

MMRESULT storageFormatInfo(MMPARAM p)
{
    auto* fi = reinterpret_cast<PMMFORMATINFO>(p);
    *fi = MMFORMATINFO{};
    fi->ulStructLen = sizeof(MMFORMATINFO);
    fi->fccIOProc = kFaultStorage;
    fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
    return 0;
}

} // namespace

Storage& storage()
{
    static Storage s;
    return s;
}

MMRESULT faultStorageEntry(PVOID p, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    if (msg == MMIOM_GETFORMATINFO) return storageFormatInfo(l1);
    auto* info = static_cast<PMMIOINFO>(p);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN: return storageOpen(info);
    // Counted even when closeResult reports a failure, so a failing close still balances its open.
    case MMIOM_CLOSE: ++storage().closes; return storage().closeResult;
    case MMIOM_READ: return storageRead(info, reinterpret_cast<BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_WRITE: return storageWrite(info, reinterpret_cast<const BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_SEEK: return storageSeek(info, static_cast<LONG>(l1), static_cast<LONG>(l2));
    default: info->ulErrorRet = storage().otherError; return storage().otherResult;
    }
}

} // namespace testformat
