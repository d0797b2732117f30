// The byte sources containers read: a file, memory, a slice of another.
#include "container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zvbox {

namespace {

// Owns the descriptor and closes it when the last reference goes. The size is the one taken at
// opening, so bytes appended later are not seen.
class FileSource final : public Source {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, void* dst, size_t n) const override
    {
        if (offset >= size_) return 0;
        // Cannot wrap, as the offset is already known to be below size_.
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
        size_t got = 0;
        while (got < n) {
            // pread leaves the descriptor's file position alone, so readers of the same source do
            // not disturb each other.
            ssize_t k = ::pread(fd_, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(offset + got));
            if (k < 0 && errno == EINTR) continue;
            // An error or an early end of file gives a short count, not a failure; callers must
            // compare it with what they asked for.
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        return got;
    }

private:
    int fd_;
    uint64_t size_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    size_t readAt(uint64_t offset, void* dst, size_t n) const override
    {
        if (offset >= bytes_.size()) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
        std::copy_n(bytes_.data() + offset, n, static_cast<uint8_t*>(dst));
        return n;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Holds a reference to its base, which therefore lives as long as the slice. In a 50-byte slice at
// 100, reading 20 bytes at 40 gives 10 bytes from the base's 140.
class SliceSource final : public Source {
public:
    SliceSource(SourcePtr base, uint64_t offset, uint64_t length)
        : base_(std::move(base)), offset_(offset), length_(length) {}
    uint64_t size() const override { return length_; }
    size_t readAt(uint64_t offset, void* dst, size_t n) const override
    {
        if (offset >= length_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
        return base_->readAt(offset_ + offset, dst, n);
    }

private:
    SourcePtr base_;
    uint64_t offset_, length_;
};

} // namespace

SourcePtr fileSource(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    // Tests the opened descriptor rather than the path, so the type and size belong to the very
    // file that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

SourcePtr memorySource(std::vector<uint8_t> bytes) { return std::make_shared<MemorySource>(std::move(bytes)); }

SourcePtr sliceSource(SourcePtr base, uint64_t offset, uint64_t length)
{
    uint64_t size = base->size();
    if (offset > size) offset = size;
    // Subtracting avoids the overflow that offset + length could have. With 1000 bytes, offset 900
    // and length 200 give 100; an offset past the end gives an empty slice.
    length = std::min(length, size - offset);
    return std::make_shared<SliceSource>(std::move(base), offset, length);
}

} // namespace zvbox
