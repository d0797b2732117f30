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

// A raw image read whole from a stream.
Picture parseRaw(const std::string& path, const std::vector<BYTE>& bytes, ReadMode mode)
{
    Picture pic;
    pic.format = kRawImage;
    if (bytes.size() < kRawHeader) failShorterThanHeader(path);
    std::memcpy(&pic.header, bytes.data(), sizeof(pic.header));
    checkRawHeader(path, pic.header, bytes.size() - kRawHeader);
    if (mode != ReadMode::HeaderOnly) pic.bits.assign(bytes.begin() + kRawHeader, bytes.end());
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

} // namespace

struct RawFileBits {
    int fd = -1;
    std::string path;
    MMIMAGEHEADER header{};
    uint64_t size = 0; // bitmap bytes, after the header
    ~RawFileBits()
    {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Checks, once the bitmap has been read, that the file still ends where it
// did when its header was checked (it may change while it is read).
void checkReadWhole(const RawFileBits& f, uint64_t got)
{
    BYTE extra = 0;
    if (got == f.size) got += readUpTo(f.fd, &extra, 1, kRawHeader + f.size, f.path);
    checkRawHeader(f.path, f.header, got);
}

// The bitmap into out, which holds f.size bytes.
void readWhole(const RawFileBits& f, BYTE* out) { checkReadWhole(f, readUpTo(f.fd, out, f.size, kRawHeader, f.path)); }

// The bitmap a slice at a time, each slice handed to take(data, n).
template <typename Take> void readSlices(const RawFileBits& f, Take take)
{
    constexpr size_t kSlice = size_t{256} << 10; // stays in the processor's cache between read and write
    std::unique_ptr<BYTE[]> slice(new BYTE[kSlice]);
    uint64_t done = 0;
    while (done < f.size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kSlice, f.size - done));
        size_t got = readUpTo(f.fd, slice.get(), want, kRawHeader + done, f.path);
        if (got < want) checkRawHeader(f.path, f.header, done + got);
        take(slice.get(), want);
        done += want;
    }
    checkReadWhole(f, done);
}

// Bitmap bytes of the picture, held or left in its file.
uint64_t bitmapBytes(const Picture& pic) { return pic.inFile ? pic.inFile->size : pic.bits.size(); }

// The bitmap handed to put(data, n): whole when held, slice by slice from
// the file when left there.
template <typename Put> void putBitmap(const Picture& pic, Put put)
{
    if (pic.inFile)
        readSlices(*pic.inFile, put);
    else if (!pic.bits.empty())
        put(pic.bits.data(), pic.bits.size());
}

// A raw image file: the header first, then the bitmap read straight into
// the picture's own buffer, left in the file (Streamed), or not read at all
// (HeaderOnly).
Picture readRawFile(const std::string& path, ReadMode mode)
{
    auto file = std::make_shared<RawFileBits>();
    file->path = path;
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) throw Failure(path, errnoText());
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) throw Failure(path, errnoText());
    Picture pic;
    pic.format = kRawImage;
    if (readUpTo(file->fd, reinterpret_cast<BYTE*>(&pic.header), kRawHeader, 0, path) < kRawHeader)
        failShorterThanHeader(path);
    uint64_t held = static_cast<uint64_t>(std::max<off_t>(st.st_size, kRawHeader)) - kRawHeader;
    file->header = pic.header;
    file->size = checkRawHeader(path, pic.header, held);
    if (mode == ReadMode::HeaderOnly) return pic;
    if (mode == ReadMode::Streamed) {
        pic.inFile = std::move(file);
        return pic;
    }
    pic.bits.resize(file->size);
    readWhole(*file, pic.bits.data());
    return pic;
}

void writeRaw(const std::string& path, const Picture& pic)
{
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) throw Failure(path, errnoText());
    bool ok = std::fwrite(&pic.header, 1, sizeof(pic.header), f.get()) == sizeof(pic.header);
    putBitmap(pic, [&](const BYTE* data, size_t n) { ok = ok && std::fwrite(data, 1, n, f.get()) == n; });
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

Picture fromLibrary(zarvel::Bitmap bitmap)
{
    Picture pic;
    static_cast<zarvel::Bitmap&>(pic) = std::move(bitmap);
    return pic;
}

Picture readThroughLibrary(zarvel::Reader reader, ReadMode mode)
{
    if (mode != ReadMode::HeaderOnly) return fromLibrary(reader.readBitmap(mode == ReadMode::AllDelivered));
    Picture pic;
    pic.format = reader.info().format;
    pic.header = reader.header();
    pic.texts = reader.info().texts;
    return pic;
}

void requireStorable(const std::string& shown, FOURCC storeIn, uint32_t width, uint32_t height)
{
    if (!storeIn || storeIn == kRawImage) return;
    std::string why = zarvel::storeRefusal(storeIn, width, height);
    if (!why.empty()) throw Failure(shown, why);
}

Picture readThroughLibrary(const std::string& shown, const std::string& path, FOURCC fcc, ReadMode mode,
                           const zarvel::Limits& limits, const std::vector<BYTE>* memory, FOURCC storeIn)
{
    zarvel::ReadOptions options{fcc, {}, mode != ReadMode::HeaderOnly && textPolicy().salvage};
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

zarvel::BitmapSource sourceOf(const Picture& pic)
{
    zarvel::BitmapSource src;
    src.header = &pic.header;
    src.size = bitmapBytes(pic);
    src.pieces = [&pic](const std::function<void(const BYTE*, size_t)>& put) { putBitmap(pic, put); };
    return src;
}

std::vector<BYTE> encodeRaw(const Picture& pic)
{
    std::vector<BYTE> out(sizeof(pic.header) + bitmapBytes(pic));
    std::memcpy(out.data(), &pic.header, sizeof(pic.header));
    BYTE* at = out.data() + sizeof(pic.header);
    putBitmap(pic, [&](const BYTE* data, size_t n) { at = std::copy_n(data, n, at); });
    return out;
}

} // namespace

std::vector<BYTE> encodePicture(const std::string& name, FOURCC to, const Picture& pic)
{
    if (to == kRawImage) return encodeRaw(pic);
    try {
        return zarvel::encodeBitmap(name, to, sourceOf(pic), textsToWrite(pic, to), runOptions(to), &g_writeWarnings);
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

FOURCC identifyFormat(const std::string& path, FOURCC from)
{
    if (!zarvel::isMember(path)) {
        requireRegularFile(path);
        requireOpenable(path);
    }
    if (from) return from;
    if (hasRawExtension(path)) return kRawImage;
    FOURCC fcc = zarvel::identifyFile(path);
    if (fcc == 0) throw Failure(path, zarvel::unidentifiedReason(path));
    return fcc;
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
        pic = parseRaw(shown, in.bytes(), mode);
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
            pic = readRawFile(path, mode);
        } else {
            pic = readThroughLibrary(path, path, fcc, mode, limits, nullptr, storeIn);
        }
    }
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    requireStorable(shown, storeIn, b.cx, b.cy); // a raw image: its header read, its bitmap not yet
    return pic;
}

void loadBits(Picture& pic)
{
    if (!pic.inFile) return;
    pic.bits.resize(pic.inFile->size);
    readWhole(*pic.inFile, pic.bits.data());
    pic.inFile.reset();
}

std::vector<std::string> takeWriteWarnings() { return std::exchange(g_writeWarnings, {}); }

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

void writePicture(const std::string& path, FOURCC to, const Picture& pic)
{
    if (to == kRawImage) return writeRaw(path, pic);
    try {
        zarvel::writeBitmapFile(path, to, sourceOf(pic), textsToWrite(pic, to), runOptions(to), &g_writeWarnings);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
}

} // namespace zvconv
