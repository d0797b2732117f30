// Reading and writing whole pictures through MMIO, from files or memory.
#include "zvpicture.h"
#include "zvpicture_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zvpicture {

namespace {

// With both flags the IOProcs exchange standard image headers and bitmap data instead of their
// native layouts.
constexpr ULONG kTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
constexpr uint64_t kMaxBitmap = 0x7FFFFFFF; // what one LONG count of READ reaches

// Discards the result of the close, which suits reading and error paths; writeTo closes by hand
// because it needs that result.
struct HandleCloser {
    void operator()(MmioHandleRecord* h) const { mmioClose(h, 0); }
};
using Handle = std::unique_ptr<MmioHandleRecord, HandleCloser>;

// Must outlive the handle opened over it, since the storage grows through mem while writing.
struct MemFile {
    MMMEMFILE mem{};
    ~MemFile() { std::free(mem.data); }
};

// Where a picture comes from: a path, or bytes over the "MEM " storage.
struct Source {
    // When set, bytes is ignored. It points at the caller's string, which must live as long as the
    // Source.
    const std::string* path = nullptr;
    Bytes bytes;
    // Built afresh for every call, since mmioOpen reports its error back in the structure. For a
    // path the buffer fields stay zero.
    MMIOINFO info(FOURCC fcc) const
    {
        MMIOINFO i{};
        i.fccIOProc = fcc;
        i.ulTranslate = kTranslate;
        if (!path) {
            // The cast is only there because pchBuffer is not const; sources are opened with
            // MMIO_READ.
            i.pchBuffer = reinterpret_cast<CHAR*>(const_cast<uint8_t*>(bytes.data));
            i.cchBuffer = static_cast<LONG>(bytes.size);
        }
        return i;
    }
    const char* name() const { return path ? path->c_str() : nullptr; }
};

FOURCC identifySource(const Source& src)
{
    // Nothing to identify; the JPEG IOProc would also complain on stderr.
    if (!src.path && (src.bytes.size == 0 || src.bytes.size > kMaxBitmap)) return 0;
    MMIOINFO info = src.info(0);
    FOURCC fcc = 0;
    if (mmioIdentifyFile(src.name(), src.path ? nullptr : &info, &fcc) != 0) return 0;
    return fcc;
}

// Given a format, it opens with that one and skips identification; with 0 it identifies first. The
// checks are ordered for the sake of the message: size comes before identifySource, which would
// turn an oversized buffer into 0 and so into "not a picture".
Handle openSource(const Source& src, FOURCC fcc)
{
    if (!src.path && src.bytes.size > kMaxBitmap) throw Error("file larger than 2 GiB");
    if (!fcc) fcc = identifySource(src);
    // Identification gives 0 for an unreadable file as well as for an unknown format; access()
    // tells them apart and sets errno for the message.
    if (!fcc && src.path && ::access(src.path->c_str(), R_OK) != 0) throw Error(std::strerror(errno));
    if (!fcc) throw Error("not a picture in any installed format");
    MMIOINFO info = src.info(fcc);
    HMMIO h = mmioOpen(src.name(), &info, MMIO_READ);
    if (!h) throw Error("cannot be read as " + labelOf(fcc) + ": " + reasonOf(info.ulErrorRet, "damaged or unsupported file"));
    return Handle(h);
}

MMIMAGEHEADER headerOf(HMMIO h)
{
    MMIMAGEHEADER header{};
    if (mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) != MMIMAGEHEADER_LENGTH)
        throw Error("the " + labelOf(mmioGetInfo(h)->fccIOProc) + " IOProc gave no picture header");
    return header;
}

// The caller sizes the vector beforehand, and that size is the number of bytes demanded. A read
// may deliver less than asked, so the loop goes on until the vector is full or a read returns 0; a
// short total is an error, not a partial picture.
void readBitmap(HMMIO h, std::vector<uint8_t>& bits)
{
    size_t total = 0;
    while (total < bits.size()) {
        LONG n = mmioRead(h, bits.data() + total, static_cast<LONG>(bits.size() - total));
        if (n < 0) throw Error("read error after " + std::to_string(total) + " bitmap bytes");
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    if (total != bits.size())
        throw Error("the picture delivered " + std::to_string(total) + " of " + std::to_string(bits.size()) +
                    " bitmap bytes");
}

// Stops after the header, so no bitmap is read or allocated.
Info infoOf(const Source& src, FOURCC fcc)
{
    Handle h = openSource(src, fcc);
    return describe(headerOf(h.get()), mmioGetInfo(h.get())->fccIOProc);
}

Picture readSource(const Source& src, FOURCC fcc)
{
    Handle h = openSource(src, fcc);
    MMIMAGEHEADER header = headerOf(h.get());
    Info info = describe(header, mmioGetInfo(h.get())->fccIOProc);
    // describe() has already refused anything above the limit, so the allocation is bounded and
    // readBitmap's counts fit in a LONG.
    std::vector<uint8_t> bits(bitmapSize(info));
    readBitmap(h.get(), bits);
    Picture pic = fromBitmap(info, header, bits);
    pic.texts = zvtools::getTexts(h.get()); // after READ: notes of data that ended early come then
    return pic;
}

// The info is that of the bitmap offered, so a 1-bit picture is reported as 4-bit, the depth
// toBitmap gave it.
std::string setHeaderRefusal(ULONG code, FOURCC fcc, const Info& info)
{
    if (code == MMIOERR_INVALID_STRUCTURE)
        return labelOf(fcc) + " cannot store this picture (" + std::to_string(info.width) + "x" +
               std::to_string(info.height) + ", " + std::to_string(info.bitCount) + "-bit)";
    return "the " + labelOf(fcc) + " IOProc refused the picture header: " + reasonOf(code, "unknown reason");
}

// The picture's texts without its damage notes and without the keys the
// options set, which the caller gave for this very file.
std::vector<zvtools::Text> textsToWrite(const Picture& pic, const Options& options)
{
    std::vector<zvtools::Text> out;
    for (const zvtools::Text& t : pic.texts)
        if (t.key != "Note" && !options.count(t.key)) out.push_back(t);
    return out;
}

// SETHEADER, SETTEXTS (only when there are texts, so that a picture without
// them is written as before texts existed), WRITE and CLOSE on a handle
// opened for writing.
void writeTo(Handle h, FOURCC fcc, const Picture& pic, const Options& options)
{
    // Checks the picture too, so a malformed one throws before the IOProc is sent anything. The
    // handle is held by value: any throw from here on closes it during unwinding.
    Bitmap bmp = toBitmap(pic);
    if (mmioSendMessage(h.get(), MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&bmp.header), sizeof(bmp.header)) !=
        MMIMAGEHEADER_LENGTH)
        throw Error(setHeaderRefusal(mmioGetInfo(h.get())->ulErrorRet, fcc, bmp.info));
    std::vector<zvtools::Text> texts = textsToWrite(pic, options);
    if (!texts.empty() && !zvtools::setTexts(h.get(), texts))
        throw Error("the " + labelOf(fcc) + " IOProc refused the texts: " +
                    reasonOf(mmioGetInfo(h.get())->ulErrorRet, "unknown reason"));
    LONG n = mmioWrite(h.get(), bmp.bits.data(), static_cast<LONG>(bmp.bits.size()));
    if (n != static_cast<LONG>(bmp.bits.size()))
        throw Error("the " + labelOf(fcc) + " IOProc took " + std::to_string(n) + " of " +
                    std::to_string(bmp.bits.size()) + " bitmap bytes");
    // release() comes first so that the deleter does not close a second time. The result matters
    // because an IOProc may still have output to finish at CLOSE.
    SHORT result = static_cast<SHORT>(mmioClose(h.release(), 0));
    if (result != 0) throw Error("the " + labelOf(fcc) + " IOProc failed to write the file");
}

// Takes info by reference because it carries the memory buffer in for write() and the error code
// out for the message.
Handle openForWriting(const char* path, MMIOINFO& info, FOURCC fcc)
{
    info.fccIOProc = fcc;
    info.ulTranslate = kTranslate;
    HMMIO h = mmioOpen(path, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) throw Error("cannot create the " + labelOf(fcc) + " file: " + reasonOf(info.ulErrorRet, "format not writable"));
    return Handle(h);
}

// Runs before options are set up and before MMIO_CREATE, so an unwritable format never touches the
// target path.
void requireWritable(FOURCC fcc)
{
    for (const Format& f : formats())
        if (f.fcc == fcc && f.canWrite) return;
    throw Error("no installed format writes " + labelOf(fcc));
}

} // namespace

std::string reasonOf(ULONG code, const std::string& otherwise)
{
    switch (code) {
    case MMIOERR_FILE_NOT_FOUND: return "file not found";
    case MMIOERR_ACCESS_DENIED: return "access denied";
    case MMIOERR_OUT_OF_MEMORY:
    case MMIOERR_OUTOFMEMORY: return "out of memory";
    case MMIOERR_NO_IOPROC: return "format not installed";
    case MMIOERR_READ_FAILED: return "read error";
    case MMIOERR_WRITE_FAILED: return "write error";
    case MMIOERR_INVALID_STRUCTURE: return "invalid picture structure";
    default: return otherwise;
    }
}

// These six only choose the kind of source. An fcc of 0 leaves the format to identification, and
// the path's address is used only during the call.
FOURCC identify(Bytes bytes) { return identifySource(Source{nullptr, bytes}); }
FOURCC identifyFile(const std::string& path) { return identifySource(Source{&path, {}}); }
Info readInfo(Bytes bytes, FOURCC fcc) { return infoOf(Source{nullptr, bytes}, fcc); }
Info readInfoFile(const std::string& path, FOURCC fcc) { return infoOf(Source{&path, {}}, fcc); }
Picture read(Bytes bytes, FOURCC fcc) { return readSource(Source{nullptr, bytes}, fcc); }
Picture readFile(const std::string& path, FOURCC fcc) { return readSource(Source{&path, {}}, fcc); }

void writeFile(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options)
{
    requireWritable(fcc);
    // Must stand before the open, as the modules read their settings then; it lives until the
    // function ends and then restores the environment.
    ScopedOptions scoped(fcc, options);
    MMIOINFO info{};
    Handle h = openForWriting(path.c_str(), info, fcc);
    try {
        // The handle moves into writeTo and is closed there even on failure, so the handler
        // unlinks a file that is no longer open. A failed open lies outside the try and removes
        // nothing.
        writeTo(std::move(h), fcc, pic, options);
    } catch (...) {
        ::unlink(path.c_str()); // no half-written picture left behind
        throw;
    }
}

std::vector<uint8_t> write(FOURCC fcc, const Picture& pic, const Options& options)
{
    requireWritable(fcc);
    ScopedOptions scoped(fcc, options);
    MemFile file;
    MMIOINFO info{};
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&file.mem);
    // The handle is closed by the time this returns, so the storage is complete when its bytes are
    // copied out below; MemFile then frees the original.
    writeTo(openForWriting(nullptr, info, fcc), fcc, pic, options);
    return std::vector<uint8_t>(file.mem.data, file.mem.data + file.mem.size);
}

} // namespace zvpicture
