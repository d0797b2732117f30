// Pictures in and out for zvconv: through the picture library for every
// installed format, and the raw MMIO image (.mmim), zvconv's own dump of a
// bitmap exactly as READ delivers it, beside it.
#include "zvconv.h"

#include <zarvel/members.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace zvconv {

namespace {

constexpr uint64_t kMaxBitmap = 0x7FFFFFFF; // what a LONG count of READ can reach

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string errnoText() { return std::strerror(errno); }

void requireRegularFile(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw Failure(path, errnoText());
    if (S_ISDIR(st.st_mode)) throw Failure(path, "is a directory");
    if (!S_ISREG(st.st_mode)) throw Failure(path, "not a regular file");
}

// Identification cannot tell an unreadable file from a file of no format:
// report why the file cannot be opened first.
void requireOpenable(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(path, errnoText());
    ::close(fd);
}

bool hasRawExtension(const std::string& path) { return formatByExtension(path) == kRawImage; }

// ---- raw MMIO image ----

constexpr uint64_t kRawHeader = sizeof(MMIMAGEHEADER);

void failShorterThanHeader(const std::string& path)
{
    throw Failure(path, "not a raw MMIO image: shorter than its 1116-byte header");
}

// The header's bitmap size, checked against the bitmap bytes the file holds.
uint64_t checkRawHeader(const std::string& path, const MMIMAGEHEADER& header, uint64_t got)
{
    if (header.ulHeaderLength != MMIMAGEHEADER_LENGTH)
        throw Failure(path, "not a raw MMIO image: header length " + std::to_string(header.ulHeaderLength) +
                                " instead of 1116");
    uint64_t size = bitmapSize(header, path);
    if (got < size)
        throw Failure(path, "raw MMIO image cut short: bitmap of " + std::to_string(got) + " bytes, the header needs " +
                                std::to_string(size));
    if (got > size)
        throw Failure(path, "raw MMIO image holds more bytes than its header's bitmap (" + std::to_string(size) + ")");
    return size;
}

void requireStorable(const std::string& shown, FOURCC storeIn, uint32_t width, uint32_t height)
{
    if (!storeIn || storeIn == kRawImage) return;
    std::string why = zarvel::storeRefusal(storeIn, width, height);
    if (!why.empty()) throw Failure(shown, why);
}

// A raw image's picture: its header and what the header tells, refused
// before its bitmap is read when storeIn cannot store its size.
Picture rawPicture(const std::string& path, const MMIMAGEHEADER& header, FOURCC storeIn)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    requireStorable(path, storeIn, b.cx, b.cy);
    Picture pic;
    pic.layout = zarvel::Layout::Mmio;
    pic.header = header;
    try {
        pic.info = zarvel::headerInfo(header, kRawImage);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
    return pic;
}

// A raw image read whole from a stream.
Picture parseRaw(const std::string& path, const std::vector<BYTE>& bytes, ReadMode mode, FOURCC storeIn)
{
    if (bytes.size() < kRawHeader) failShorterThanHeader(path);
    MMIMAGEHEADER header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    checkRawHeader(path, header, bytes.size() - kRawHeader);
    Picture pic = rawPicture(path, header, storeIn);
    if (mode != ReadMode::HeaderOnly) pic.pixels.assign(bytes.begin() + kRawHeader, bytes.end());
    return pic;
}

// Bytes read at the file's offset until n are in or the file ends.
size_t readUpTo(int fd, BYTE* out, size_t n, uint64_t offset, const std::string& path)
{
    size_t total = 0;
    while (total < n) {
        ssize_t got = ::pread(fd, out + total, std::min<size_t>(n - total, size_t{1} << 30),
                              static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(path, "read error: " + errnoText());
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

// Checks, once the bitmap has been read, that the file still ends where it
// did when its header was checked (it may change while it is read).
void checkReadWhole(int fd, const std::string& path, const MMIMAGEHEADER& header, uint64_t size, uint64_t got)
{
    BYTE extra = 0;
    if (got == size) got += readUpTo(fd, &extra, 1, kRawHeader + size, path);
    checkRawHeader(path, header, got);
}

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// A raw image file: the header first, then the bitmap read straight into
// the picture's own buffer, or not read at all (HeaderOnly).
Picture readRawFile(const std::string& path, ReadMode mode, FOURCC storeIn)
{
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw Failure(path, errnoText());
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) throw Failure(path, errnoText());
    MMIMAGEHEADER header;
    if (readUpTo(file.fd, reinterpret_cast<BYTE*>(&header), kRawHeader, 0, path) < kRawHeader)
        failShorterThanHeader(path);
    uint64_t held = static_cast<uint64_t>(std::max<off_t>(st.st_size, kRawHeader)) - kRawHeader;
    uint64_t size = checkRawHeader(path, header, held);
    Picture pic = rawPicture(path, header, storeIn);
    if (mode == ReadMode::HeaderOnly) return pic;
    pic.pixels.resize(size);
    checkReadWhole(file.fd, path, header, size, readUpTo(file.fd, pic.pixels.data(), size, kRawHeader, path));
    return pic;
}

// The picture as MMIO carries it: the raw image holds the header and the
// bitmap exactly as READ delivers them.
Picture asBitmap(const std::string& path, const Picture& pic)
{
    if (pic.layout == zarvel::Layout::Mmio) return pic; // the pictures zvconv reads are
    try {
        return zarvel::convert(pic, zarvel::Layout::Mmio);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
}

void writeRaw(const std::string& path, const Picture& pic)
{
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) throw Failure(path, errnoText());
    Picture bitmap = asBitmap(path, pic);
    bool ok = std::fwrite(&bitmap.header, 1, sizeof(bitmap.header), f.get()) == sizeof(bitmap.header);
    size_t n = bitmap.pixels.size();
    ok = ok && (n == 0 || std::fwrite(bitmap.pixels.data(), 1, n, f.get()) == n);
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) ok = false;
    if (!ok) throw Failure(path, "cannot write: " + errnoText());
}

// ---- sources that are not files on disk ----

// Standard input ("-"), a FIFO or a device: read whole into memory.
bool isStream(const std::string& path)
{
    if (path == "-") return true;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A stream read a step at a time: the first bytes identify it, the header
// is peeked from what is in, and the rest is buffered only when a decode
// needs it, and only up to a cap.
class StreamInput {
public:
    explicit StreamInput(const std::string& path) : path_(path)
    {
        fd_ = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw Failure(path, errnoText());
    }
    ~StreamInput()
    {
        if (fd_ != STDIN_FILENO) ::close(fd_);
    }
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    // Reads until `want` bytes are held or the stream ends.
    void fill(uint64_t want)
    {
        while (!ended_ && bytes_.size() < want) {
            size_t at = bytes_.size(), step = static_cast<size_t>(std::min<uint64_t>(want - at, 1 << 20));
            bytes_.resize(at + step);
            ssize_t n = ::read(fd_, bytes_.data() + at, step);
            bytes_.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Failure(displayName(path_), "read error: " + errnoText());
            ended_ = n == 0;
        }
    }
    // Every byte, refusing a stream longer than `most`.
    void fillAll(uint64_t most, const std::string& why)
    {
        fill(most + 1);
        if (bytes_.size() > most) throw Failure(displayName(path_), "more than " + zarvel::humanBytes(most) + " of input" + why);
    }
    // Bytes past those held, read and counted, not kept (up to `most`).
    uint64_t countRest(uint64_t most)
    {
        uint64_t total = bytes_.size();
        std::vector<BYTE> chunk(1 << 16);
        while (!ended_ && total <= most) {
            ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Failure(displayName(path_), "read error: " + errnoText());
            ended_ = n == 0;
            total += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
        }
        return total;
    }
    const std::vector<BYTE>& bytes() const { return bytes_; }
    zarvel::Bytes view() const { return {bytes_.data(), bytes_.size()}; }
    bool ended() const { return ended_; }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<BYTE> bytes_;
    bool ended_ = false;
};

constexpr uint64_t kIdentifyBytes = uint64_t{1} << 20; // every format's mark lies within

// The stream's format from its first bytes: a device of zeros is no picture
// after a megabyte, not after 2 GiB.
FOURCC identifyStream(const std::string& shown, StreamInput& in, FOURCC from)
{
    in.fill(64 << 10);
    if (in.bytes().empty()) throw Failure(shown, "no data: the input is empty");
    if (from) return from;
    FOURCC fcc = zarvel::identify(in.view());
    if (!fcc && !in.ended()) {
        in.fill(kIdentifyBytes);
        fcc = zarvel::identify(in.view());
    }
    if (fcc == 0) throw Failure(shown, zarvel::unidentifiedReason(in.view()));
    return fcc;
}

// ---- through the picture library ----

Picture readThroughLibrary(zarvel::Reader reader, ReadMode mode)
{
    if (mode != ReadMode::HeaderOnly) return reader.read();
    Picture pic;
    pic.layout = zarvel::Layout::Mmio;
    pic.header = reader.header();
    pic.info = reader.info();
    return pic;
}

Picture readThroughLibrary(const std::string& shown, const std::string& path, FOURCC fcc, ReadMode mode,
                           const zarvel::Limits& limits, const std::vector<BYTE>* memory, FOURCC storeIn)
{
    zarvel::ReadOptions options;
    options.format = fcc;
    options.salvage = mode != ReadMode::HeaderOnly && textPolicy().salvage;
    options.layout = zarvel::Layout::Mmio;
    options.everyByte = mode == ReadMode::AllDelivered;
    if (mode != ReadMode::HeaderOnly) options.limits = limits;
    try {
        zarvel::Reader reader = memory ? zarvel::Reader::open({memory->data(), memory->size()}, options)
                                       : zarvel::Reader::open(path, options);
        requireStorable(shown, storeIn, reader.info().width, reader.info().height);
        return readThroughLibrary(std::move(reader), mode);
    } catch (const zarvel::Error& e) {
        throw Failure(shown, std::string(e.what()) + (e.salvageable() ? " (--salvage keeps what the file holds)" : ""));
    }
}

std::vector<std::string> g_writeWarnings; // of the last writes, until taken

std::vector<BYTE> encodeRaw(const Picture& pic)
{
    Picture bitmap = asBitmap({}, pic);
    std::vector<BYTE> out(sizeof(bitmap.header) + bitmap.pixels.size());
    std::memcpy(out.data(), &bitmap.header, sizeof(bitmap.header));
    std::copy(bitmap.pixels.begin(), bitmap.pixels.end(), out.begin() + sizeof(bitmap.header));
    return out;
}

} // namespace

std::vector<BYTE> encodePicture(const std::string& name, FOURCC to, const Picture& pic)
{
    if (to == kRawImage) return encodeRaw(pic);
    try {
        return zarvel::writeNamed(name, to, pic, runOptions(to), &g_writeWarnings);
    } catch (const zarvel::Error& e) {
        throw Failure(name, e.what());
    }
}

uint64_t bitmapSize(const MMIMAGEHEADER& header, const std::string& file)
{
    try {
        return zarvel::bitmapSize(header);
    } catch (const zarvel::Error& e) {
        throw Failure(file, e.what());
    }
}

// A picture inside a container: what the container's reader noticed on
// the way to it (a cut cluster chain, a member cut short) is a warning.
void warnMemberNotes(const std::string& path)
{
    for (const std::string& note : zarvel::memberNotes()) warn(path, note);
}

FOURCC identifyFormat(const std::string& path, FOURCC from)
{
    if (zarvel::isMember(path)) {
        warnMemberNotes(path);
    } else {
        requireRegularFile(path);
        if (from) requireOpenable(path); // identification names why a file cannot be read
    }
    if (from) return from;
    if (hasRawExtension(path)) return kRawImage;
    return 0; // the picture library identifies the file as it opens it, reading a small one once
}

namespace {

// The most of a stream a read buffers: what a picture under the limit can
// take (its bitmap, and room for the file's own headers and texts), never
// more than MMIO reaches.
uint64_t streamCap(const zarvel::Limits& limits)
{
    uint64_t most = limits.maxBitmapBytes ? limits.maxBitmapBytes : kMaxBitmap;
    return std::min<uint64_t>(most + most / 64 + (uint64_t{1} << 20), kMaxBitmap);
}

// info of a stream: the header from the first bytes, more read only while
// the peek cannot answer from them.
Picture headerOfStream(const std::string& shown, const std::string& path, FOURCC fcc, StreamInput& in, FOURCC storeIn)
{
    for (;;) {
        try {
            return readThroughLibrary(shown, path, fcc, ReadMode::HeaderOnly, {}, &in.bytes(), storeIn);
        } catch (const Failure&) {
            if (in.ended() || in.bytes().size() >= kMaxBitmap) throw;
        }
        in.fill(in.bytes().size() * 4);
    }
}

// A picture over the limit is refused from the header in the first bytes,
// before the rest of the stream is buffered.
void refuseOverLimit(const std::string& shown, FOURCC fcc, const StreamInput& in, const zarvel::Limits& limits)
{
    std::string over;
    try {
        over = zarvel::overLimit(zarvel::peek(in.view(), {fcc}), limits);
    } catch (const zarvel::Error&) {
        return; // the header needs more of the file: the read checks it
    }
    if (!over.empty()) throw Failure(shown, over);
}

Picture readStream(const std::string& path, FOURCC from, ReadMode mode, const zarvel::Limits& limits, FOURCC storeIn)
{
    std::string shown = displayName(path);
    StreamInput in(path);
    FOURCC fcc = identifyStream(shown, in, from);
    uint64_t cap = streamCap(limits);
    std::string why = ", more than a picture under the limit takes (" + limits.setBy + ")";
    Picture pic;
    if (fcc == kRawImage) {
        in.fillAll(cap, why);
        pic = parseRaw(shown, in.bytes(), mode, storeIn);
    } else if (mode == ReadMode::HeaderOnly) {
        pic = headerOfStream(shown, path, fcc, in, storeIn);
    } else {
        refuseOverLimit(shown, fcc, in, limits);
        in.fillAll(cap, why);
        pic = readThroughLibrary(shown, path, fcc, mode, limits, &in.bytes(), storeIn);
    }
    pic.streamBytes = mode == ReadMode::HeaderOnly ? in.countRest(kMaxBitmap) : in.bytes().size();
    return pic;
}

} // namespace

Picture readPicture(const std::string& path, FOURCC from, ReadMode mode, const zarvel::Limits& limits, FOURCC storeIn)
{
    std::string shown = displayName(path);
    Picture pic;
    if (isStream(path)) {
        pic = readStream(path, from, mode, limits, storeIn);
    } else {
        FOURCC fcc = identifyFormat(path, from);
        if (fcc == kRawImage) {
            pic = readRawFile(path, mode, storeIn);
        } else {
            pic = readThroughLibrary(path, path, fcc, mode, limits, nullptr, storeIn);
        }
    }
    return pic;
}

std::vector<std::string> takeWriteWarnings() { return std::exchange(g_writeWarnings, {}); }

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

void writePicture(const std::string& path, FOURCC to, const Picture& pic)
{
    if (to == kRawImage) return writeRaw(path, pic);
    try {
        zarvel::writeFile(path, to, pic, runOptions(to), &g_writeWarnings);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
}

void writePictureReleasing(const std::string& path, FOURCC to, Picture& pic)
{
    if (to == kRawImage) return writeRaw(path, pic);
    try {
        zarvel::writeFileReleasing(path, to, std::move(pic), runOptions(to), &g_writeWarnings);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
}

} // namespace zvconv
