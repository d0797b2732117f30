// Reading pictures through MMIO, from files or memory: the header first
// (MMIOM_ZV_PEEKHEADER, or a read OPEN where a library does not answer it),
// the limit checked, then the pixels, decoded once.
#include "internal.h"

#include <zarvel/zvrt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace zarvel {

namespace {

// Where a picture comes from: a path, or bytes over the "MEM " storage.
struct Source {
    std::string path;
    Bytes bytes;
    bool inMemory = false;
    MMIOINFO info(FOURCC fcc) const
    {
        MMIOINFO i{};
        i.fccIOProc = fcc;
        i.ulTranslate = kTranslate;
        if (inMemory) {
            i.pchBuffer = reinterpret_cast<CHAR*>(const_cast<uint8_t*>(bytes.data));
            i.cchBuffer = static_cast<LONG>(bytes.size);
        }
        return i;
    }
    const char* name() const { return inMemory ? nullptr : path.c_str(); }
};

Source fileSource(const std::string& path) { return Source{path, {}, false}; }
Source memorySource(Bytes bytes) { return Source{{}, bytes, true}; }

FOURCC identifySource(const Source& src)
{
    // Nothing to identify; the JPEG IOProc would also complain on stderr.
    if (src.inMemory && (src.bytes.size == 0 || src.bytes.size > kMaxBitmap)) return 0;
    MMIOINFO info = src.info(0);
    FOURCC fcc = 0;
    if (mmioIdentifyFile(src.name(), src.inMemory ? &info : nullptr, &fcc) != 0) return 0;
    return fcc;
}

// A JPEG whose frame has four components (CMYK, or Adobe's YCCK), which the
// JPEG IOProc does not take: it deserves a reason of its own.
bool isFourComponentJpeg(const uint8_t* p, size_t n)
{
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= n && p[at] == 0xFF) {
        uint8_t marker = p[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return length >= 8 && at + 9 < n && p[at + 9] == 4;
        if (marker == 0xDA || length < 2) return false;
        at += 2 + length;
    }
    return false;
}

bool isFourComponentJpeg(const Source& src)
{
    if (src.inMemory) return isFourComponentJpeg(src.bytes.data, src.bytes.size);
    std::vector<uint8_t> head(64 << 10);
    std::FILE* f = std::fopen(src.path.c_str(), "rb");
    if (!f) return false;
    size_t got = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
    return isFourComponentJpeg(head.data(), got);
}

std::string unidentified(const Source& src)
{
    if (isFourComponentJpeg(src))
        return "a CMYK JPEG, which is not supported: the JPEG reader takes greyscale and colour (YCbCr, RGB) JPEGs";
    return "not a picture in any installed format";
}

FOURCC formatOf(const Source& src, FOURCC given)
{
    if (src.inMemory && src.bytes.size > kMaxBitmap) throw Error("file larger than 2 GiB");
    FOURCC fcc = given ? given : identifySource(src);
    if (!fcc && !src.inMemory && ::access(src.path.c_str(), R_OK) != 0) throw Error(std::strerror(errno), errno);
    if (!fcc) throw Error(unidentified(src));
    return fcc;
}

std::vector<std::string> damageNotes(HMMIO h, const std::vector<Text>& texts);

// What a salvaging read of the source says of its damage, "; " between
// the notes; empty when it says nothing or fails too. Asked only once a
// plain open failed without a reason, to give one.
std::string damageOf(const Source& src, FOURCC fcc)
{
    MMIOINFO info = src.info(fcc);
    Handle h(mmioOpen(src.name(), &info, MMIO_READ | MMIO_ZV_SALVAGE));
    if (!h) return {};
    std::vector<BYTE> chunk(1 << 16);
    while (mmioRead(h.get(), chunk.data(), static_cast<LONG>(chunk.size())) > 0) {
    }
    std::string text;
    for (const std::string& note : damageNotes(h.get(), getTexts(h.get()))) text += (text.empty() ? "" : "; ") + note;
    return text;
}

Handle openSource(const Source& src, FOURCC fcc, bool salvage)
{
    MMIOINFO info = src.info(fcc);
    HMMIO h = mmioOpen(src.name(), &info, MMIO_READ | (salvage ? MMIO_ZV_SALVAGE : 0));
    if (h) return Handle(h);
    std::string failed = "cannot be read as " + labelOf(fcc) + ": ";
    std::string why = reasonOf(info.ulErrorRet);
    bool noMemory = info.ulErrorRet == MMIOERR_OUTOFMEMORY || info.ulErrorRet == MMIOERR_OUT_OF_MEMORY;
    if (!why.empty()) throw Error(failed + why, noMemory ? ENOMEM : 0);
    std::string damage = salvage ? std::string() : damageOf(src, fcc);
    if (damage.empty()) throw Error(failed + "damaged or unsupported file");
    throw Error(failed + damage, 0, true);
}

MMIMAGEHEADER headerOf(HMMIO h)
{
    MMIMAGEHEADER header{};
    if (mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) != MMIMAGEHEADER_LENGTH)
        throw Error("the " + labelOf(mmioGetInfo(h)->fccIOProc) + " IOProc gave no picture header");
    return header;
}

Info infoOf(const MMIMAGEHEADER& header, FOURCC fcc, std::vector<Text> texts)
{
    Info info = headerInfo(header, fcc);
    info.texts = std::move(texts);
    return info;
}

// MMIOM_ZV_PEEKHEADER with room for the texts; false when the library does
// not answer it (or refuses), for the caller to fall back to OPEN.
bool askPeek(PMMIOPROC proc, FOURCC fcc, ZVPEEKINFO& peek, HMMIO storage, std::vector<BYTE>& texts)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    peek.hmmio = storage;
    peek.pTexts = texts.empty() ? nullptr : texts.data();
    peek.cbTexts = static_cast<ULONG>(texts.size());
    if (storage && mmioSeek(storage, 0, SEEK_SET) != 0) return false;
    return proc(&info, MMIOM_ZV_PEEKHEADER, reinterpret_cast<MMPARAM>(&peek), 0) == 0;
}

bool peekHeader(const Source& src, FOURCC fcc, Info& out, MMIMAGEHEADER& header)
{
    PMMIOPROC proc = mmioFindIOProc(fcc);
    if (!proc) return false;
    Handle storage;
    if (src.inMemory) {
        MMIOINFO mem = src.info(FOURCC_MEM);
        mem.ulTranslate = 0;
        storage.reset(mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY));
        if (!storage) return false;
    }
    ZVPEEKINFO peek{};
    peek.cbSize = sizeof(peek);
    peek.pszFileName = src.name();
    std::vector<BYTE> texts(4096);
    if (!askPeek(proc, fcc, peek, storage.get(), texts)) return false;
    if (peek.cbTextsNeeded > texts.size()) {
        if (peek.cbTextsNeeded > (16u << 20)) return false;
        texts.assign(peek.cbTextsNeeded, 0);
        if (!askPeek(proc, fcc, peek, storage.get(), texts)) return false;
    }
    size_t listed = std::min<size_t>(peek.cbTextsNeeded, texts.size());
    out = infoOf(peek.mmImageHeader, fcc, parseTextList(texts.data(), listed));
    header = peek.mmImageHeader;
    out.textsMayBeIncomplete = (peek.ulFlags & ZVPEEK_TEXTS_PARTIAL) != 0;
    return true;
}

[[noreturn]] void failShort(uint64_t got, uint64_t size)
{
    throw Error("the picture delivered " + std::to_string(got) + " of " + std::to_string(size) + " bitmap bytes");
}

// READ until n bytes are in or the picture answers 0; the bytes read.
size_t readSome(HMMIO h, BYTE* out, size_t n, uint64_t before)
{
    size_t total = 0;
    while (total < n) {
        LONG got = mmioRead(h, out + total, static_cast<LONG>(n - total));
        if (got < 0) throw Error("read error after " + std::to_string(before + total) + " bitmap bytes");
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

void readExactly(HMMIO h, BYTE* bits, size_t size)
{
    size_t got = readSome(h, bits, size, 0);
    if (got != size) failShort(got, size);
}

void readUntilEnd(HMMIO h, BitmapBytes& bits, uint64_t expected)
{
    constexpr size_t kChunk = 1 << 16;
    bits.reserve(expected + kChunk); // a picture that delivers its bitmap is read without moving it
    for (;;) {
        if (bits.size() + kChunk > kMaxBitmap) throw Error("the picture delivers more than 2 GiB");
        size_t at = bits.size();
        bits.resize(at + kChunk);
        LONG n = mmioRead(h, bits.data() + at, static_cast<LONG>(kChunk));
        if (n < 0) throw Error("read error after " + std::to_string(at) + " bitmap bytes");
        bits.resize(at + static_cast<size_t>(n));
        if (n == 0) return;
    }
}

// The bitmap READ delivers, bottom row first, a slice of rows at a time,
// each row converted into the top-down `out`: no copy of the whole bitmap.
void readRows(HMMIO h, const MMIMAGEHEADER& header, const Info& info, Layout layout, uint8_t* out, size_t stride)
{
    constexpr uint64_t kSlice = uint64_t{256} << 10; // stays in the processor's cache between read and convert
    RowSource rows(Layout::Mmio, info.bitCount, info.width, info.palette);
    const uint64_t rowBytes = ZarvelRowBytes(info.width, info.bitCount), size = bitmapSize(header);
    const uint32_t perSlice = static_cast<uint32_t>(std::clamp<uint64_t>(kSlice / rowBytes, 1, info.height));
    BitmapBytes slice(rowBytes * perSlice);
    uint64_t done = 0;
    for (uint32_t y = 0; y < info.height; y += perSlice) {
        uint32_t n = std::min(perSlice, info.height - y);
        size_t got = readSome(h, slice.data(), rowBytes * n, done);
        done += got;
        if (got != rowBytes * n) failShort(done, size);
        for (uint32_t i = 0; i < n; ++i)
            rows.convert(slice.data() + rowBytes * i, layout, 0, out + uint64_t(info.height - 1 - y - i) * stride);
    }
}

// The damage notes among the texts; every note when the library cannot say
// which notes are damage.
std::vector<std::string> damageNotes(HMMIO h, const std::vector<Text>& texts)
{
    MMRESULT mask = mmioSendMessage(h, MMIOM_ZV_QUERYDAMAGE, 0, 0);
    std::vector<std::string> out;
    unsigned n = 0;
    for (const Text& t : texts) {
        if (t.key != "Note") continue;
        if (mask < 0 || (n < 32 && (static_cast<uint64_t>(mask) >> n & 1))) out.push_back(t.value);
        ++n;
    }
    return out;
}

// The pixel grid the file stores, before the reader stretched it to the
// display aspect; the decoded size where the library does not say.
void setStoredSize(HMMIO h, Info& info)
{
    ULONG size[2] = {info.width, info.height};
    if (mmioSendMessage(h, MMIOM_ZV_QUERYSTOREDSIZE, reinterpret_cast<MMPARAM>(size), 0) != 0 || !size[0] || !size[1]) {
        size[0] = info.width;
        size[1] = info.height;
    }
    info.storedWidth = size[0];
    info.storedHeight = size[1];
}

// A small regular file read whole, in one read: identification, the header
// peek and the decode then work from memory, with no further system calls.
// False (nothing read) for anything else, which is then read by its name.
constexpr off_t kSmallFile = off_t{1} << 20;

bool readSmallFile(const std::string& path, std::vector<uint8_t>& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kSmallFile;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size) + 1); // one more: a file that grew is read by its name
        ok = ::read(fd, out.data(), out.size()) == st.st_size;
        out.resize(ok ? static_cast<size_t>(st.st_size) : 0);
    }
    ::close(fd);
    return ok;
}

} // namespace

struct Reader::State {
    std::vector<uint8_t> file; // a small file's bytes, read once; src views them
    Source src;
    ReadOptions options;
    FOURCC fcc = 0;
    Info info;
    Handle handle;               // the decoding OPEN, once made
    MMIMAGEHEADER header{};      // the header peeked, then the OPEN's
    std::vector<Text> openTexts; // GETTEXTS right after its header, for a library without a peek
    bool used = false;

    void openDecoder()
    {
        handle = openSource(src, fcc, options.salvage);
        header = headerOf(handle.get());
        openTexts = getTexts(handle.get());
    }
    // After READ: the texts (notes of data that ended early come then) and
    // which notes are damage; the decoder closed.
    void finish(Picture& pic)
    {
        pic.info.texts = getTexts(handle.get());
        pic.damage = damageNotes(handle.get(), pic.info.texts);
        setStoredSize(handle.get(), pic.info);
        info.storedWidth = pic.info.storedWidth; // in info() too
        info.storedHeight = pic.info.storedHeight;
        handle.reset();
    }
    void takeHandle()
    {
        if (used) throw Error("the picture was read already");
        used = true;
        if (!handle) openDecoder();
    }
};

namespace {

std::unique_ptr<Reader::State> openState(const Source& src, const ReadOptions& options,
                                         std::vector<uint8_t> file = {})
{
    auto s = std::make_unique<Reader::State>();
    s->file = std::move(file);
    s->src = s->file.empty() ? src : memorySource({s->file.data(), s->file.size()});
    s->options = options;
    s->fcc = formatOf(s->src, options.format);
    if (!peekHeader(s->src, s->fcc, s->info, s->header)) {
        s->openDecoder();
        s->info = infoOf(s->header, s->fcc, s->openTexts);
    }
    std::string over = overLimit(s->info, options.limits);
    if (!over.empty()) throw Error(over);
    return s;
}

} // namespace

std::string unidentifiedReason(const std::string& path) { return unidentified(fileSource(path)); }
std::string unidentifiedReason(Bytes bytes) { return unidentified(memorySource(bytes)); }

std::string reasonOr(ULONG code, const std::string& otherwise)
{
    std::string why = reasonOf(code);
    return why.empty() ? otherwise : why;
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
    default: return {};
    }
}

namespace {

Limits limitFromEnvironment(uint64_t otherwise)
{
    Limits limits{otherwise};
    const char* text = std::getenv(limits.setBy.c_str());
    if (!text) return limits;
    unsigned long long value = 0;
    if (ZarvelParsePictureByteLimit(text, &value) != 0)
        throw Error(limits.setBy + " is '" + text +
                    "': it takes a whole number of bytes, 1 or more (above 2147483647 counts as 2147483647)");
    limits.maxBitmapBytes = value;
    return limits;
}

} // namespace

Limits Limits::forConverter() { return limitFromEnvironment(1ULL << 30); }
Limits Limits::forViewer() { return limitFromEnvironment(256ULL << 20); }

std::string humanBytes(uint64_t bytes)
{
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < std::size(units)) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string number = text;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) number.resize(number.size() - 2);
    return number + " " + units[unit];
}

std::string overLimit(const Info& info, const Limits& limits, uint64_t hostBytes)
{
    const uint64_t most = limits.maxBitmapBytes;
    const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height) + " needs ";
    const std::string limit = ", above the limit of " + humanBytes(most) + " (" + limits.setBy + ")";
    if (!most) return {};
    if (info.bitmapBytes > most) return size + humanBytes(info.bitmapBytes) + limit;
    if (hostBytes <= most - info.bitmapBytes) return {};
    return size + humanBytes(info.bitmapBytes + hostBytes) + " (a bitmap of " + humanBytes(info.bitmapBytes) +
           " and " + humanBytes(hostBytes) + " for the host's picture)" + limit;
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::open(const std::string& path, const ReadOptions& options)
{
    std::vector<uint8_t> file;
    readSmallFile(path, file);
    return Reader(openState(fileSource(path), options, std::move(file)));
}

Reader Reader::open(Bytes bytes, const ReadOptions& options)
{
    return Reader(openState(memorySource(bytes), options));
}

const Info& Reader::info() const { return state_->info; }
const MMIMAGEHEADER& Reader::header() const { return state_->header; }

Picture Reader::read()
{
    State& s = *state_;
    s.takeHandle();
    Picture pic;
    pic.layout = s.options.layout;
    if (pic.layout == Layout::Mmio) {
        pic.header = s.header;
        pic.info = headerInfo(s.header, s.fcc);
        if (s.options.everyByte) {
            readUntilEnd(s.handle.get(), pic.pixels, pic.info.bitmapBytes);
        } else {
            pic.pixels.resize(pic.info.bitmapBytes);
            readExactly(s.handle.get(), pic.pixels.data(), pic.pixels.size());
        }
    } else {
        pic.info = describe(s.header, s.fcc);
        if (pic.layout == Layout::Indexed && !pic.info.colours) pic.layout = Layout::Rgb;
        pic.pixels.resize(pixelBytes(pic.info, pic.layout));
        readRows(s.handle.get(), s.header, pic.info, pic.layout, pic.pixels.data(), pic.stride());
    }
    s.finish(pic);
    return pic;
}

Picture Reader::readInto(Layout layout, uint8_t* out, size_t stride)
{
    State& s = *state_;
    if (layout == Layout::Mmio) throw Error("readInto takes the Indexed, Rgb or Rgba layout");
    if (stride / (layout == Layout::Rgba ? 4 : layout == Layout::Rgb ? 3 : 1) < s.info.width)
        throw Error("rows of " + std::to_string(stride) + " bytes are too short");
    s.takeHandle();
    Picture pic;
    pic.layout = layout;
    pic.info = describe(s.header, s.fcc); // the decoding OPEN's header, which `out` must hold
    if (pic.info.width != s.info.width || pic.info.height != s.info.height)
        throw Error("the decoder's picture is " + std::to_string(pic.info.width) + " x " +
                    std::to_string(pic.info.height) + ", not the " + std::to_string(s.info.width) + " x " +
                    std::to_string(s.info.height) + " its header gave");
    if (layout == Layout::Indexed && !pic.info.colours) throw Error("a direct-colour picture has no Indexed layout");
    readRows(s.handle.get(), s.header, pic.info, layout, out, stride);
    s.finish(pic);
    return pic;
}

Info peek(const std::string& path, const PeekOptions& options)
{
    ReadOptions read;
    read.format = options.format;
    return Reader::open(path, read).info();
}

Info peek(Bytes bytes, const PeekOptions& options)
{
    ReadOptions read;
    read.format = options.format;
    return Reader::open(bytes, read).info();
}

FOURCC identify(Bytes bytes) { return identifySource(memorySource(bytes)); }
FOURCC identifyFile(const std::string& path) { return identifySource(fileSource(path)); }


Picture read(Bytes bytes, const ReadOptions& options) { return Reader::open(bytes, options).read(); }
Picture readFile(const std::string& path, const ReadOptions& options) { return Reader::open(path, options).read(); }
Picture read(Bytes bytes, FOURCC fcc)
{
    ReadOptions options;
    options.format = fcc;
    return read(bytes, options);
}

Picture readFile(const std::string& path, FOURCC fcc)
{
    ReadOptions options;
    options.format = fcc;
    return readFile(path, options);
}

} // namespace zarvel
