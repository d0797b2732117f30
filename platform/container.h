// Containers: archives and disk images whose members the container storage
// systems serve as files. Private to the host layer.
#ifndef ZARVEL_PLATFORM_CONTAINER_H
#define ZARVEL_PLATFORM_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zvbox {

// Bytes that can be read at any offset: a file, a member held in memory,
// a slice of either, or a disk image's sectors.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Bytes copied to dst (fewer only at the end or on a read error).
    virtual size_t readAt(uint64_t offset, void* dst, size_t n) const = 0;
    // n bytes at offset, or false.
    bool readExact(uint64_t offset, void* dst, size_t n) const { return readAt(offset, dst, n) == n; }
};
using SourcePtr = std::shared_ptr<const Source>;

SourcePtr fileSource(const std::string& path); // null when it cannot be opened
SourcePtr memorySource(std::vector<uint8_t> bytes);
SourcePtr sliceSource(SourcePtr base, uint64_t offset, uint64_t length);

// Damage found while reading a container, told to the caller.
using Notes = std::vector<std::string>;

struct Entry {
    std::string name;    // UTF-8 path inside the container, '/'-separated
    uint64_t size = 0;   // declared size
    bool directory = false;
    uint64_t locator = 0; // the reader's own (a start cluster, a header index)
};

class Container {
public:
    virtual ~Container() = default;
    // Every entry, depth first; each() returns false to stop.
    virtual void list(const std::function<bool(const Entry&)>& each, Notes& notes) const = 0;
    // The bytes of a file entry, at most limit of them; null with a note
    // when the entry cannot be read or is larger than the limit.
    virtual SourcePtr extract(const Entry& entry, uint64_t limit, Notes& notes) const = 0;
    virtual uint32_t fourcc() const = 0; // the storage system serving its members
};

// The container these bytes hold, recognised by content; null when none.
std::unique_ptr<Container> openContainer(SourcePtr bytes, Notes& notes);
std::unique_ptr<Container> openArchive(SourcePtr bytes);  // libarchive's formats
std::unique_ptr<Container> openDiskImage(SourcePtr bytes, Notes& notes);

// Largest member served: ZARVEL_MAX_MEMBER_BYTES or 256 MiB.
uint64_t memberLimit();
// The note on a member refused for its size.
std::string overLimitNote(const std::string& name, uint64_t limit);
// Containers inside containers, the outermost file counted.
constexpr int kMaxDepth = 4;

// A member name as a safe relative path: Shift-JIS (or UTF-8) bytes to
// UTF-8 with bytes of no UTF-8 form as %XX; "..", "." and empty parts,
// leading '/', drive letters and NUL dropped. Adds a note when it changed
// anything but the encoding.
std::string memberPath(const std::string& raw, bool sjisOnly, Notes& notes);

} // namespace zvbox

#endif
