// Reading and writing whole pictures through MMIO, the way an application
// does, and the raw MMIO image (.mmim) beside it.
#include "zvconv.h"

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

namespace zvconv {

namespace {

// The same ceiling bounds bitmaps (bitmapSize, readUntilEnd) and streamed input (readStream),
// which is what lets the casts of their sizes to LONG stay non-negative.
constexpr uint64_t kMaxBitmap = 0x7FFFFFFF; // what a LONG count of READ can reach
// Asks the IOProc to exchange headers and bitmap data in the standard bitmap form instead of the
// file's native one; reading and writing use the same flags.
constexpr ULONG kTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;

// Drops the result of fclose, so it suits early exits through an exception; writeRaw takes the
// pointer back and closes the file itself to see whether the last flush worked.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes the handle when an exception leaves a reader or writer. Like FileCloser it drops the
// result, so writeThroughMmio releases the handle before its own close.
struct HandleCloser {
    void operator()(MmioHandleRecord* h) const { mmioClose(h, 0); }
};
using Handle = std::unique_ptr<MmioHandleRecord, HandleCloser>;

// Reads errno at the moment of the call, so it has to come before anything that may change errno,
// such as close.
std::string errnoText() { return std::strerror(errno); }

bool isBitCount(unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32; }

void requireRegularFile(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file passes.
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
    // The length field serves as the signature of a raw image, so it is checked before the
    // geometry fields are used.
    if (header.ulHeaderLength != MMIMAGEHEADER_LENGTH)
        throw Failure(path, "not a raw MMIO image: header length " + std::to_string(header.ulHeaderLength) +
                                " instead of 1116");
    // The size must match exactly. A 10x4 picture at 24 bits has a stride of 32 and needs 128
    // bytes: 127 are reported as cut short, 129 as too many.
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
    // Must come before the copy and the subtraction below: with fewer bytes, memcpy would read
    // past the vector and the unsigned difference would wrap to a huge count.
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
        // pread takes its position as an argument, so the header, the slices and the probe past
        // the end don't depend on the descriptor's own offset. One request is capped at 1 GiB; the
        // loop gathers the rest.
        ssize_t got = ::pread(fd, out + total, std::min<size_t>(n - total, size_t{1} << 30),
                              static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(path, "read error: " + errnoText());
        // The end of the file is not an error here: the caller gets a short count and decides what
        // it means.
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

} // namespace

// Owns the open descriptor of a raw image whose bitmap stays on disk. It is held through a shared
// pointer, so copies of a Picture share it and the last one closes it; copying the struct itself
// would close the descriptor twice.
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
    // Asks for one byte past the expected end. If the file has grown, got becomes size + 1 and
    // checkRawHeader reports too many bytes; if the bitmap came up short, the probe is skipped and
    // the same check reports it cut short.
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
        // The last slice may be smaller: a bitmap of 600 KiB goes out as 256, 256 and 88 KiB.
        size_t want = static_cast<size_t>(std::min<uint64_t>(kSlice, f.size - done));
        size_t got = readUpTo(f.fd, slice.get(), want, kRawHeader + done, f.path);
        // This call throws whenever it is reached, because done + got is below f.size. So take
        // receives full slices and no stale buffer contents.
        if (got < want) checkRawHeader(f.path, f.header, done + got);
        take(slice.get(), want);
        done += want;
    }
    // Growth of the file shows up only after every slice has been handed over, so a consumer's
    // output counts as good only once readSlices has returned.
    checkReadWhole(f, done);
}

// Bitmap bytes of the picture, held or left in its file.
uint64_t bitmapBytes(const Picture& pic) { return pic.inFile ? pic.inFile->size : pic.bits.size(); }

// The bitmap handed to put(data, n): whole when held, slice by slice from
// the file when left there.
template <typename Put> void putBitmap(const Picture& pic, Put put)
{
    // A bitmap left in its file takes precedence over bits. An empty held bitmap leads to no call
    // of put at all, so put doesn't have to handle a zero length.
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
    // Created before the open so that each throw below closes the descriptor through the
    // destructor.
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
    // The maximum keeps the unsigned subtraction from wrapping if the size reported by fstat is
    // below the header's, as when the file grew after that call. A file of 2000 bytes holds 2000 -
    // 1116 = 884 bitmap bytes.
    uint64_t held = static_cast<uint64_t>(std::max<off_t>(st.st_size, kRawHeader)) - kRawHeader;
    file->header = pic.header;
    // Comparing the header with the file's real length comes before the resize below, so a header
    // that claims a huge bitmap costs no memory unless the file holds that much.
    file->size = checkRawHeader(path, pic.header, held);
    if (mode == ReadMode::HeaderOnly) return pic;
    if (mode == ReadMode::Streamed) {
        // The picture now keeps the descriptor open, and later reads go through it instead of
        // opening the path again.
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
    // After the first failed write the && skips further writes, though the remaining slices are
    // still read. If reading the source throws, the File deleter closes the output.
    putBitmap(pic, [&](const BYTE* data, size_t n) { ok = ok && std::fwrite(data, 1, n, f.get()) == n; });
    // Released first so that the deleter doesn't close the file a second time. fclose flushes the
    // buffered tail, so a full disk may show up only in its result.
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
    // A path that cannot be examined counts as no stream; readPicture then goes on to
    // identifyFormat, which reports the reason.
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::vector<BYTE> readStream(const std::string& path)
{
    int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(path, errnoText());
    std::vector<BYTE> bytes;
    for (;;) {
        // Tested before each read, including the one that finds the end, so a returned vector
        // holds at most kMaxBitmap bytes and describe can store its length in a LONG.
        if (bytes.size() > kMaxBitmap) {
            if (fd != STDIN_FILENO) ::close(fd);
            throw Failure(path, "more than 2 GiB of input");
        }
        size_t at = bytes.size();
        bytes.resize(at + (1 << 16));
        ssize_t n = ::read(fd, bytes.data() + at, 1 << 16);
        // Cuts the 64 KiB extension back to what arrived. A failed read counts as 0, so an
        // interrupted one leaves no padding behind before it is retried.
        bytes.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            std::string why = errnoText();
            if (fd != STDIN_FILENO) ::close(fd);
            throw Failure(path, "read error: " + why);
        }
        if (n == 0) break;
    }
    if (fd != STDIN_FILENO) ::close(fd);
    return bytes;
}

// An MMIOINFO describing the bytes as a memory file, or an empty one.
MMIOINFO describe(const std::vector<BYTE>* memory)
{
    MMIOINFO info{};
    if (memory) {
        // The structure points into the vector without copying, so the vector must stay alive and
        // unchanged in size while a handle opened from it is in use. The const_cast is there
        // because the field is not const.
        info.pchBuffer = reinterpret_cast<CHAR*>(const_cast<BYTE*>(memory->data()));
        info.cchBuffer = static_cast<LONG>(memory->size());
    }
    return info;
}

FOURCC identifyBytes(const std::string& path, const std::vector<BYTE>& bytes, FOURCC from)
{
    // A format given by the caller skips identification. Unlike identifyFormat, this function
    // doesn't look at an extension, since a stream has no dependable name.
    if (from) return from;
    MMIOINFO info = describe(&bytes);
    FOURCC fcc = 0;
    if (mmioIdentifyFile(nullptr, &info, &fcc) != 0 || fcc == 0)
        throw Failure(path, "not a picture in any installed format");
    return fcc;
}

// ---- through MMIO ----

// The header's bitmap size where its geometry is sound and within the
// READ count's reach, else 0.
uint64_t expectedSize(const MMIMAGEHEADER& header)
{
    // Turns an unusable geometry into 0 instead of an error: readThroughMmio uses the result just
    // as a reservation hint when it takes whatever the picture delivers.
    try {
        return bitmapSize(header, {});
    } catch (const Failure&) {
        return 0;
    }
}

std::string reasonOf(ULONG code)
{
    switch (code) {
    case MMIOERR_FILE_NOT_FOUND: return "file not found";
    case MMIOERR_ACCESS_DENIED: return "access denied";
    case MMIOERR_OUT_OF_MEMORY:
    case MMIOERR_OUTOFMEMORY: return "out of memory";
    case MMIOERR_NO_IOPROC: return "format not installed";
    case MMIOERR_READ_FAILED: return "read error";
    case MMIOERR_WRITE_FAILED: return "write error";
    // An empty string tells the caller to use its own wording for codes not listed here.
    default: return {};
    }
}

// memory: the whole file when it was read from a stream, else null.
Handle openForReading(const std::string& path, FOURCC fcc, const std::vector<BYTE>* memory)
{
    MMIOINFO info = describe(memory);
    info.fccIOProc = fcc;
    info.ulTranslate = kTranslate;
    // With a null name MMIO works on the buffer described in info. When the open fails there is no
    // handle to ask, so the error code is taken from info.
    HMMIO h = mmioOpen(memory ? nullptr : path.c_str(), &info, MMIO_READ);
    if (!h) {
        std::string why = reasonOf(info.ulErrorRet);
        throw Failure(path, "cannot be read as " + formatLabel(fcc) + ": " +
                                (why.empty() ? "damaged or unsupported file" : why));
    }
    return Handle(h);
}

MMIMAGEHEADER headerOf(HMMIO h, const std::string& path, FOURCC fcc)
{
    MMIMAGEHEADER header{};
    MMRESULT got = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header));
    // The IOProc answers with the number of header bytes it stored; any other count is treated as
    // having no header.
    if (got != MMIMAGEHEADER_LENGTH) throw Failure(path, "the " + formatLabel(fcc) + " IOProc gave no picture header");
    return header;
}

// Fills bits to the size the caller has given it. Short reads are continued, a negative count is
// an error, and an early end is reported with the number of bytes that did arrive. The size comes
// from bitmapSize, so the remainder fits a LONG.
void readExactly(HMMIO h, BitmapBytes& bits, const std::string& path)
{
    size_t total = 0;
    while (total < bits.size()) {
        LONG n = mmioRead(h, bits.data() + total, static_cast<LONG>(bits.size() - total));
        if (n < 0) throw Failure(path, "read error after " + std::to_string(total) + " bitmap bytes");
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    if (total != bits.size())
        throw Failure(path, "the picture delivered " + std::to_string(total) + " of " + std::to_string(bits.size()) +
                                " bitmap bytes");
}

void readUntilEnd(HMMIO h, BitmapBytes& bits, uint64_t expected, const std::string& path)
{
    constexpr size_t kChunk = 1 << 16;
    // The extra chunk covers the last read, which finds the end. With 100000 bytes expected,
    // 165536 are reserved; after 65536 and 34464 bytes the final resize asks for exactly 165536
    // and nothing moves.
    bits.reserve(expected + kChunk); // a picture that delivers its bitmap is read without moving it
    for (;;) {
        if (bits.size() + kChunk > kMaxBitmap) throw Failure(path, "the picture delivers more than 2 GiB");
        size_t at = bits.size();
        bits.resize(at + kChunk);
        LONG n = mmioRead(h, bits.data() + at, static_cast<LONG>(kChunk));
        if (n < 0) throw Failure(path, "read error after " + std::to_string(at) + " bitmap bytes");
        bits.resize(at + static_cast<size_t>(n));
        if (n == 0) return;
    }
}

// Takes the header first, then the texts, then as much of the bitmap as mode asks for. The handle
// is closed on return or on a throw, so a memory file needs to live only as long as this call.
Picture readThroughMmio(const std::string& path, FOURCC fcc, ReadMode mode, const std::vector<BYTE>* memory)
{
    Handle h = openForReading(path, fcc, memory);
    Picture pic;
    pic.format = fcc;
    pic.header = headerOf(h.get(), path, fcc);
    pic.texts = zvtools::getTexts(h.get());
    if (mode == ReadMode::HeaderOnly) {
        // Called for its checks alone: a picture with an impossible geometry fails even when just
        // its header is wanted.
        bitmapSize(pic.header, path);
    } else if (mode == ReadMode::AllDelivered) {
        readUntilEnd(h.get(), pic.bits, expectedSize(pic.header), path);
    } else {
        pic.bits.resize(bitmapSize(pic.header, path));
        readExactly(h.get(), pic.bits, path);
    }
    return pic;
}

std::string setHeaderRefusal(ULONG code, FOURCC fcc, const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    std::string label = formatLabel(fcc);
    // The IOProc's way of saying that the format has no room for this geometry or bit count, so
    // the message names both.
    if (code == MMIOERR_INVALID_STRUCTURE)
        return label + " cannot store this picture (" + std::to_string(b.cx) + "x" + std::to_string(b.cy) + ", " +
               std::to_string(b.cBitCount) + "-bit)";
    if (code == MMIOERR_OUTOFMEMORY) return "out of memory for the " + label + " bitmap";
    return "the " + label + " IOProc refused the picture header";
}

// info may already describe a memory file to write into.
void writeThroughMmio(const std::string& path, FOURCC fcc, const Picture& pic, MMIOINFO info = {})
{
    info.fccIOProc = fcc;
    info.ulTranslate = kTranslate;
    HMMIO raw = mmioOpen(path.c_str(), &info, MMIO_WRITE | MMIO_CREATE);
    if (!raw) {
        std::string why = reasonOf(info.ulErrorRet);
        throw Failure(path, "cannot create the " + formatLabel(fcc) + " file" + (why.empty() ? "" : ": " + why));
    }
    Handle h(raw);
    // A copy, because the message takes a non-const pointer and the caller's picture must stay as
    // it is.
    MMIMAGEHEADER header = pic.header;
    if (mmioSendMessage(raw, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) !=
        MMIMAGEHEADER_LENGTH)
        throw Failure(path, setHeaderRefusal(mmioGetInfo(raw)->ulErrorRet, fcc, pic.header));
    std::vector<zvtools::Text> texts = textsToCarry(pic);
    if (!texts.empty() && !zvtools::setTexts(raw, texts))
        throw Failure(path, "the " + formatLabel(fcc) + " IOProc refused the picture's texts");
    const uint64_t total = bitmapBytes(pic);
    uint64_t taken = 0;
    putBitmap(pic, [&](const BYTE* data, size_t n) {
        LONG got = mmioWrite(raw, const_cast<BYTE*>(data), static_cast<LONG>(n));
        if (got != static_cast<LONG>(n))
            throw Failure(path, "the " + formatLabel(fcc) + " IOProc took " +
                                    std::to_string(got < 0 ? got : static_cast<int64_t>(taken) + got) + " of " +
                                    std::to_string(total) + " bitmap bytes");
        taken += n;
    });
    // The close is part of writing: an IOProc may report a failure only here, so its result is
    // checked. Releasing the handle first prevents a second close by the deleter.
    SHORT result = static_cast<SHORT>(mmioClose(h.release(), 0));
    if (result == 2) throw Failure(path, "the " + formatLabel(fcc) + " IOProc reported short bitmap data");
    if (result != 0) throw Failure(path, "the " + formatLabel(fcc) + " IOProc failed to write the file");
}

// Builds in memory the same bytes that writeRaw puts into a file: the header followed directly by
// the bitmap.
std::vector<BYTE> encodeRaw(const Picture& pic)
{
    std::vector<BYTE> out(sizeof(pic.header) + bitmapBytes(pic));
    std::memcpy(out.data(), &pic.header, sizeof(pic.header));
    BYTE* at = out.data() + sizeof(pic.header);
    // copy_n returns the position after the copied bytes, so successive slices land one behind the
    // other.
    putBitmap(pic, [&](const BYTE* data, size_t n) { at = std::copy_n(data, n, at); });
    return out;
}

// Frees the block that the memory file's writer left in mem.data, also when writing throws;
// freeing the initial null pointer does nothing.
struct MemFile {
    MMMEMFILE mem{};
    ~MemFile() { std::free(mem.data); }
};

} // namespace

std::vector<BYTE> encodePicture(const std::string& name, FOURCC to, const Picture& pic)
{
    if (to == kRawImage) return encodeRaw(pic);
    MemFile file;
    MMIOINFO info{};
    // This marker in cchBuffer says that pchBuffer points to an MMMEMFILE and not to a plain
    // buffer. info is passed on by value, but the pointer inside still leads to file.mem, so the
    // result arrives here.
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&file.mem);
    writeThroughMmio(name, to, pic, info);
    // Copied after writeThroughMmio has closed its handle, when the data and size are final;
    // MemFile then frees the original.
    return std::vector<BYTE>(file.mem.data, file.mem.data + file.mem.size);
}

void* allocateBitmapBytes(size_t n)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    if (n < kHugePage) {
        // malloc(0) may return null, which would look like exhausted memory, so at least one byte
        // is requested.
        void* p = std::malloc(n ? n : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // aligned_alloc wants a multiple of the alignment, so 5 MiB becomes 6 MiB; the advice below
    // covers the 4 MiB made of whole huge pages within n. The advice is only a hint, so its result
    // is ignored. Blocks from either branch are released with free.
    void* p = std::aligned_alloc(kHugePage, (n + kHugePage - 1) / kHugePage * kHugePage);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, n / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return p;
}

// Rows are padded to whole 32-bit words: 33 pixels at 1 bit give (33 + 31) / 32 * 4 = 8 bytes. The
// 64-bit width keeps the product from overflowing for any 32-bit cx.
uint64_t strideOf(uint64_t cx, unsigned bitCount) { return (cx * bitCount + 31) / 32 * 4; }

uint64_t bitmapSize(const MMIMAGEHEADER& header, const std::string& file)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cx == 0 || b.cy == 0)
        throw Failure(file, "picture of " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + " pixels");
    if (!isBitCount(b.cBitCount)) throw Failure(file, "unsupported bit count " + std::to_string(b.cBitCount));
    uint64_t stride = strideOf(b.cx, b.cBitCount);
    // Dividing the limit avoids an oversized product, and cy is known not to be 0 by now. With a
    // stride of 120000 and 20000 rows, 2147483647 / 20000 = 107374 is less than the stride, so the
    // bitmap is refused.
    if (stride > kMaxBitmap / b.cy) throw Failure(file, "bitmap larger than 2 GiB");
    return stride * b.cy;
}

unsigned paletteSize(const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    if (b.cBitCount == 0 || b.cBitCount > 8) return 0;
    unsigned full = 1u << b.cBitCount;
    // An unset or oversized colour count means the full palette: at 4 bits, 10 gives 10 entries,
    // while 0 or 300 gives 16. Above 8 bits there is no palette.
    return b.cclrUsed > 0 && b.cclrUsed <= full ? b.cclrUsed : full;
}

FOURCC identifyFormat(const std::string& path, FOURCC from)
{
    // Both file checks run even when the caller names the format, so a missing or unreadable file
    // is reported as such.
    requireRegularFile(path);
    requireOpenable(path);
    if (from) return from;
    // The extension decides before the installed IOProcs are asked, so a damaged raw image gets
    // the specific messages of checkRawHeader.
    if (hasRawExtension(path)) return kRawImage;
    FOURCC fcc = 0;
    if (mmioIdentifyFile(path.c_str(), nullptr, &fcc) != 0 || fcc == 0)
        throw Failure(path, "not a picture in any installed format");
    return fcc;
}

// The texts of the picture's damage notes, as the library printed them.
std::vector<std::string> noteTexts(const Picture& pic)
{
    std::vector<std::string> texts;
    for (const zvtools::Text& t : pic.texts)
        if (t.key == "Note") texts.push_back(t.value);
    return texts;
}

Picture readPicture(const std::string& path, FOURCC from, ReadMode mode)
{
    std::string shown = displayName(path);
    // Set up before any library can print, and its destructor puts standard error back on each way
    // out. If reading throws before dropLines, no line is held back.
    LibraryMessages messages(shown);
    if (isStream(path)) {
        // Gets the path as given, because readStream recognises standard input by "-"; the steps
        // after it take the display name for their messages.
        std::vector<BYTE> bytes = readStream(path);
        FOURCC fcc = identifyBytes(shown, bytes, from);
        if (fcc == kRawImage) return parseRaw(shown, bytes, mode);
        Picture pic = readThroughMmio(shown, fcc, mode, &bytes);
        // The notes travel with the picture as texts, so the identical lines the library printed
        // are kept from appearing a second time.
        messages.dropLines(noteTexts(pic));
        return pic;
    }
    FOURCC fcc = identifyFormat(path, from);
    if (fcc == kRawImage) return readRawFile(path, mode);
    Picture pic = readThroughMmio(path, fcc, mode, nullptr);
    messages.dropLines(noteTexts(pic));
    return pic;
}

// Brings a bitmap left in its file into memory, for callers that need pic.bits; a picture already
// held is left alone.
void loadBits(Picture& pic)
{
    if (!pic.inFile) return;
    pic.bits.resize(pic.inFile->size);
    readWhole(*pic.inFile, pic.bits.data());
    // Dropped only after the read has been checked. From here on bitmapBytes and putBitmap use
    // bits, and the descriptor closes once no other copy of the picture shares it.
    pic.inFile.reset();
}

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

// Writes directly to path, so a failure can leave a partial file there; writeDestination therefore
// passes a temporary name and renames the result.
void writePicture(const std::string& path, FOURCC to, const Picture& pic)
{
    if (to == kRawImage)
        writeRaw(path, pic);
    else
        writeThroughMmio(path, to, pic);
}

} // namespace zvconv
