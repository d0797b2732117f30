// The container storage systems: compound names resolved to a member's
// bytes, served read-only like a file; and the listing of a container.
#include "container.h"
#include "host.h"

#include <zarvel/containers.h>

#include <sys/stat.h>

#include <algorithm>
#include <list>

namespace zvbox {

namespace {

// A file's identity: a cache entry of a file changed since is not used.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

bool stampOf(const std::string& path, FileStamp* stamp)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *stamp = {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return true;
}

// What a compound name (or a prefix of one) resolved to.
struct Resolved {
    SourcePtr bytes;
    uint32_t fourcc = 0; // the storage system of the innermost container
    int depth = 0;       // containers passed through
    Notes notes;
};

// The last few members resolved on this thread: identification and
// decoding open the same member, and the members of a nested archive share
// the archive's bytes.
struct CacheEntry {
    std::string name;
    FileStamp stamp;
    Resolved value;
};
constexpr size_t kCacheEntries = 4;
thread_local std::list<CacheEntry> t_cache;
thread_local std::string t_lastNotes;

const Resolved* cached(const std::string& name, const FileStamp& stamp)
{
    for (auto it = t_cache.begin(); it != t_cache.end(); ++it) {
        if (it->name != name || !(it->stamp == stamp)) continue;
        t_cache.splice(t_cache.begin(), t_cache, it);
        return &t_cache.front().value;
    }
    return nullptr;
}

void remember(const std::string& name, const FileStamp& stamp, const Resolved& value)
{
    t_cache.push_front({name, stamp, value});
    if (t_cache.size() > kCacheEntries) t_cache.pop_back();
}

// Where the real file ends in a compound name: the longest prefix before a
// '+' that is a regular file; npos when there is none.
size_t realFileEnd(const std::string& name, FileStamp* stamp)
{
    for (size_t at = name.rfind('+'); at != std::string::npos && at > 0; at = name.rfind('+', at - 1)) {
        if (stampOf(name.substr(0, at), stamp)) return at;
        if (at == 0) break;
    }
    return std::string::npos;
}

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b, size_t n)
{
    if (a.size() < n || b.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// A container opened and listed once; what the members of one container
// opened in a row share.
struct Index {
    std::shared_ptr<Container> container;
    std::vector<Entry> entries; // files only
};
struct IndexEntry {
    std::string name;
    FileStamp stamp;
    std::shared_ptr<const Index> index;
};
thread_local std::list<IndexEntry> t_indexes;

// The container a source holds at this depth (1 for the real file).
std::unique_ptr<Container> containerAt(const SourcePtr& bytes, int depth, Notes& notes)
{
    if (depth > kMaxDepth) {
        notes.push_back("containers nest deeper than " + std::to_string(kMaxDepth));
        return nullptr;
    }
    return openContainer(bytes, notes);
}

// The index of the container named `name` (a file or compound name) whose
// bytes are given; null when they hold none. The listing's own notes are
// for listings: opening a member tells only what concerns it.
std::shared_ptr<const Index> indexOf(const std::string& name, const FileStamp& stamp, const SourcePtr& bytes, int depth,
                                     Notes& notes)
{
    for (auto it = t_indexes.begin(); it != t_indexes.end(); ++it) {
        if (it->name != name || !(it->stamp == stamp)) continue;
        t_indexes.splice(t_indexes.begin(), t_indexes, it);
        return t_indexes.front().index;
    }
    auto index = std::make_shared<Index>();
    index->container = containerAt(bytes, depth, notes);
    if (!index->container) return nullptr;
    Notes listing;
    index->container->list([&](const Entry& e) {
        if (!e.directory) index->entries.push_back(e);
        return true;
    }, listing);
    t_indexes.push_front({name, stamp, index});
    if (t_indexes.size() > kCacheEntries) t_indexes.pop_back();
    return index;
}

// The member `rest` names or begins with (then followed by '+'): the longest
// such name, exact before any match ignoring ASCII case.
bool findMember(const Index& index, const std::string& rest, Entry* found)
{
    int best = -1; // 2: exact, 1: ignoring case
    for (const Entry& e : index.entries) {
        if (e.name.size() > rest.size()) continue;
        if (e.name.size() < rest.size() && rest[e.name.size()] != '+') continue;
        int quality = rest.compare(0, e.name.size(), e.name) == 0 ? 2
                      : sameIgnoringAsciiCase(rest, e.name, e.name.size()) ? 1 : 0;
        if (quality && (e.name.size() > found->name.size() || (e.name.size() == found->name.size() && quality > best))) {
            *found = e;
            best = quality;
        }
    }
    return best > 0;
}

// One step: the member of the container that `rest` begins with; rest keeps
// what follows it.
SourcePtr step(const Index& index, std::string* rest, uint64_t limit, Notes& notes)
{
    Entry member;
    if (!findMember(index, *rest, &member)) return nullptr;
    SourcePtr bytes = index.container->extract(member, limit, notes);
    *rest = member.name.size() < rest->size() ? rest->substr(member.name.size() + 1) : std::string();
    return bytes;
}

std::string joined(const Notes& notes)
{
    std::string text;
    for (const std::string& n : notes) text += n + "\n";
    return text;
}

// Resolves a compound name to the member's bytes; false when it names
// nothing. Every prefix that resolved is remembered, and the work starts
// from the longest one remembered.
bool resolveOnce(const std::string& name, Resolved* out);

// The notes of each resolution are kept for mmioZvMemberNotes.
bool resolve(const std::string& name, Resolved* out)
{
    bool found = resolveOnce(name, out);
    t_lastNotes = joined(out->notes);
    return found;
}

bool resolveOnce(const std::string& name, Resolved* out)
{
    FileStamp stamp;
    size_t end = realFileEnd(name, &stamp);
    if (end == std::string::npos) return false;
    Resolved r;
    size_t from = end;
    for (size_t at = name.size(); at > end; at = name.rfind('+', at - 1)) {
        if (const Resolved* hit = cached(name.substr(0, at), stamp)) {
            r = *hit;
            from = at;
            break;
        }
    }
    if (from == end) r.bytes = fileSource(name.substr(0, end));
    std::string rest = from < name.size() ? name.substr(from + 1) : std::string();
    const uint64_t limit = memberLimit();
    while (r.bytes && !rest.empty()) {
        auto index = indexOf(name.substr(0, name.size() - rest.size() - 1), stamp, r.bytes, r.depth + 1, r.notes);
        if (!index) return out->notes = std::move(r.notes), false;
        r.fourcc = index->container->fourcc();
        r.depth += 1;
        r.bytes = step(*index, &rest, limit, r.notes);
        if (r.bytes) remember(name.substr(0, name.size() - rest.size() - (rest.empty() ? 0 : 1)), stamp, r);
    }
    if (!r.bytes || r.depth == 0) return out->notes = std::move(r.notes), false;
    *out = std::move(r);
    return true;
}

// ---- the IOProc ----

SourcePtr* memberOf(PMMIOINFO info) { return static_cast<SourcePtr*>(info->pExtraInfoStruct); }

MMRESULT fail(PMMIOINFO info, ULONG code)
{
    info->ulErrorRet = code;
    return MMIO_ERROR;
}

MMRESULT open(PMMIOINFO info, const char* name)
{
    info->lDiskOffset = 0;
    info->pExtraInfoStruct = nullptr;
    if (!name) return fail(info, MMIOERR_INVALID_PARAMETER);
    if (info->ulFlags & (MMIO_WRITE | MMIO_READWRITE | MMIO_CREATE | MMIO_DELETE))
        return fail(info, MMIOERR_ACCESS_DENIED);
    Resolved r;
    if (!resolve(name, &r)) return fail(info, MMIOERR_FILE_NOT_FOUND);
    info->pExtraInfoStruct = new SourcePtr(std::move(r.bytes));
    return 0;
}

MMRESULT read(PMMIOINFO info, MMPARAM buffer, MMPARAM count)
{
    SourcePtr* m = memberOf(info);
    if (!m) return fail(info, MMIOERR_INVALID_HANDLE);
    if (count < 0 || count > INT32_MAX || (!buffer && count)) return fail(info, MMIOERR_INVALID_PARAMETER);
    size_t n = (*m)->readAt(static_cast<uint64_t>(info->lDiskOffset), reinterpret_cast<void*>(buffer), static_cast<size_t>(count));
    n = std::min<size_t>(n, static_cast<size_t>(INT32_MAX - info->lDiskOffset));
    info->lDiskOffset += static_cast<LONG>(n);
    return static_cast<MMRESULT>(n);
}

MMRESULT seek(PMMIOINFO info, MMPARAM offset, MMPARAM origin)
{
    SourcePtr* m = memberOf(info);
    if (!m) return fail(info, MMIOERR_INVALID_HANDLE);
    int64_t base;
    switch (static_cast<SHORT>(origin & 0xFFFF)) {
    case 0: base = 0; break;
    case 1: base = info->lDiskOffset; break;
    case 2: base = static_cast<int64_t>((*m)->size()); break;
    default: return fail(info, MMIOERR_INVALID_PARAMETER);
    }
    int64_t target = base + static_cast<int64_t>(offset);
    if (offset < INT32_MIN || offset > INT32_MAX || target < 0 || target > INT32_MAX) return fail(info, MMIOERR_SEEK_FAILED);
    info->lDiskOffset = static_cast<LONG>(target);
    return static_cast<MMRESULT>(target);
}

MMRESULT close(PMMIOINFO info)
{
    delete memberOf(info);
    info->pExtraInfoStruct = nullptr;
    return 0;
}

MMRESULT serve(FOURCC fcc, PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    if (msg == MMIOM_GETFORMATINFO) return zvhost::storageFormatInfo(fcc, lParam1);
    auto info = static_cast<PMMIOINFO>(pmmioinfo);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN: return open(info, reinterpret_cast<const char*>(lParam1));
    case MMIOM_CLOSE: return close(info);
    case MMIOM_READ: return read(info, lParam1, lParam2);
    case MMIOM_SEEK: return seek(info, lParam1, lParam2);
    case MMIOM_WRITE: return fail(info, MMIOERR_ACCESS_DENIED);
    default: info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE); return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

// The container a plain or compound name holds, with the depth of its bytes.
std::unique_ptr<Container> containerNamed(const std::string& name, Notes& notes)
{
    FileStamp stamp;
    if (stampOf(name, &stamp)) return containerAt(fileSource(name), 1, notes);
    Resolved r;
    if (!resolve(name, &r)) return nullptr;
    notes = r.notes;
    return containerAt(r.bytes, r.depth + 1, notes);
}

} // namespace

} // namespace zvbox

namespace zvhost {

MMRESULT archiveStorageProc(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    try {
        return zvbox::serve(FOURCC_ARC, info, msg, l1, l2);
    } catch (...) {
        if (info && msg != MMIOM_GETFORMATINFO) static_cast<PMMIOINFO>(info)->ulErrorRet = MMIOERR_OUT_OF_MEMORY;
        return MMIO_ERROR;
    }
}

MMRESULT diskStorageProc(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    try {
        return zvbox::serve(FOURCC_DSK, info, msg, l1, l2);
    } catch (...) {
        if (info && msg != MMIOM_GETFORMATINFO) static_cast<PMMIOINFO>(info)->ulErrorRet = MMIOERR_OUT_OF_MEMORY;
        return MMIO_ERROR;
    }
}

FOURCC containerStorageFor(const char* name)
{
    if (!name) return 0;
    try {
        std::string n(name);
        zvbox::FileStamp stamp;
        if (n.find('+') == std::string::npos || zvbox::stampOf(n, &stamp)) return 0;
        zvbox::Resolved r;
        return zvbox::resolve(n, &r) ? r.fourcc : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace zvhost

extern "C" {

ULONG mmioZvListContainer(const char* pszName, PFNZVMEMBER pfnEach, PFNZVNOTE pfnNote, void* data)
{
    if (!pszName || !pfnEach) return MMIOERR_INVALID_PARAMETER;
    try {
        zvbox::Notes notes;
        struct stat st{};
        bool exists = ::stat(pszName, &st) == 0 || zvhost::containerStorageFor(pszName);
        auto c = zvbox::containerNamed(pszName, notes);
        if (c) {
            c->list([&](const zvbox::Entry& e) {
                ZVMEMBER m{e.name.c_str(), e.size, e.directory ? 1 : 0};
                return pfnEach(&m, data) != 0;
            }, notes);
        }
        if (pfnNote)
            for (const std::string& n : notes) pfnNote(n.c_str(), data);
        if (!c) return exists ? MMIOERR_UNKNOWN_FORMAT : MMIOERR_FILE_NOT_FOUND;
        return 0;
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
}

const char* mmioZvMemberNotes(void) { return zvbox::t_lastNotes.c_str(); }

}
