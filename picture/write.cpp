// Writing pictures through MMIO, into files or memory.
#include "internal.h"

#include <zarvel/zvrt.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarvel {

namespace {

std::string setHeaderRefusal(ULONG code, FOURCC fcc, const MMIMAGEHEADER& header)
{
    const BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    std::string label = labelOf(fcc);
    std::string tooLarge = storeRefusal(fcc, b.cx, b.cy);
    if (!tooLarge.empty()) return tooLarge;
    if (code == MMIOERR_INVALID_STRUCTURE)
        return label + " cannot store this picture (" + std::to_string(b.cx) + "x" + std::to_string(b.cy) + ", " +
               std::to_string(b.cBitCount) + "-bit)";
    if (code == MMIOERR_OUTOFMEMORY) return "out of memory for the " + label + " bitmap";
    std::string why = reasonOf(code);
    return "the " + label + " IOProc refused the picture header" + (why.empty() ? "" : ": " + why);
}

// The texts without damage notes and without the keys the options set,
// which the caller gave for this very file.
std::vector<Text> textsToWrite(const std::vector<Text>& texts, const std::vector<Setting>& options)
{
    std::vector<Text> out;
    for (const Text& t : texts)
        if (t.key != "Note" && std::none_of(options.begin(), options.end(), [&](const Setting& s) { return s.key == t.key; }))
            out.push_back(t);
    return out;
}

// A write failure with the system's reason when a file write or close
// failed underneath ("No space left on device").
[[noreturn]] void failWriting(const std::string& what)
{
    int err = mmioZvSystemError();
    if (err) throw Error(what + ": " + std::strerror(err), err);
    throw Error(what);
}

// The bitmap WRITE takes, handed to put(data, n): a Mmio picture's bytes
// whole, another layout's a slice of bottom-up rows at a time, so that no
// copy of the whole bitmap is made.
template <typename Put> void eachPiece(const Picture& pic, unsigned bits, Put put)
{
    if (pic.layout == Layout::Mmio) {
        if (!pic.pixels.empty()) put(pic.pixels.data(), pic.pixels.size());
        return;
    }
    constexpr uint64_t kSlice = uint64_t{256} << 10;
    RowSource rows = RowSource::of(pic);
    const uint32_t height = pic.info.height;
    const uint64_t inStride = pic.stride(), outStride = ZarvelRowBytes(pic.info.width, bits);
    const uint32_t perSlice = static_cast<uint32_t>(std::clamp<uint64_t>(kSlice / outStride, 1, height));
    BitmapBytes slice(outStride * perSlice);
    for (uint32_t y = 0; y < height; y += perSlice) { // y counts rows from the bottom
        uint32_t n = std::min(perSlice, height - y);
        for (uint32_t i = 0; i < n; ++i)
            rows.convert(pic.pixels.data() + inStride * (height - 1 - y - i), Layout::Mmio, bits,
                         slice.data() + outStride * i);
        put(slice.data(), outStride * n);
    }
}

// The whole pages of [from, to) given back to the system (they read as
// zeros afterwards); returns the first byte not given back.
BYTE* releasePages(BYTE* from, BYTE* to)
{
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
    if (end <= first) return from;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    return reinterpret_cast<BYTE*>(end);
}

// A Mmio picture's bytes in slices, each slice's pages released once WRITE
// has taken it (the writer holds its own copy), so that the picture and the
// writer's copy are never both held whole. Other layouts as eachPiece.
template <typename Put> void eachPieceReleasing(Picture& pic, unsigned bits, Put put)
{
    if (pic.layout != Layout::Mmio) return eachPiece(pic, bits, put);
    constexpr size_t kSlice = size_t{4} << 20;
    BYTE* data = pic.pixels.data();
    BYTE* kept = data; // the first byte not given back
    for (size_t at = 0; at < pic.pixels.size(); at += kSlice) {
        size_t n = std::min(kSlice, pic.pixels.size() - at);
        put(data + at, n);
        kept = releasePages(kept, data + at + n);
    }
}

void putBitmap(HMMIO h, FOURCC fcc, Picture* releasing, const Picture& pic, unsigned bits, uint64_t size)
{
    uint64_t taken = 0;
    auto putOne = [&](const BYTE* data, size_t n) {
        LONG got = mmioWrite(h, const_cast<BYTE*>(data), static_cast<LONG>(n));
        if (got != static_cast<LONG>(n))
            failWriting("the " + labelOf(fcc) + " IOProc took " +
                        std::to_string(got < 0 ? got : static_cast<int64_t>(taken) + got) + " of " +
                        std::to_string(size) + " bitmap bytes");
        taken += n;
    };
    if (releasing)
        eachPieceReleasing(*releasing, bits, putOne);
    else
        eachPiece(pic, bits, putOne);
}

// SETOPTIONS, SETHEADER, SETTEXTS (each only when there are some, so that a
// picture without them is written as before they existed), WRITE and CLOSE.
// With `releasing` (pic itself), its bitmap is given up as WRITE takes it.
void writeTo(Handle h, FOURCC fcc, const Picture& pic, const std::vector<Text>& texts,
             const std::vector<Setting>& options, Picture* releasing = nullptr)
{
    setOptions(h.get(), fcc, options);
    const unsigned bits = writtenBits(pic);
    const MMIMAGEHEADER given = pic.layout == Layout::Mmio ? pic.header : imageHeader(pic.info, bits);
    const uint64_t size = pic.layout == Layout::Mmio ? pic.pixels.size() : bitmapSize(given);
    MMIMAGEHEADER header = given;
    if (mmioSendMessage(h.get(), MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) !=
        MMIMAGEHEADER_LENGTH)
        throw Error(setHeaderRefusal(mmioGetInfo(h.get())->ulErrorRet, fcc, given));
    if (!texts.empty() && !setTexts(h.get(), texts))
        throw Error("the " + labelOf(fcc) + " IOProc refused the texts: " +
                    reasonOr(mmioGetInfo(h.get())->ulErrorRet, "unknown reason"));
    putBitmap(h.get(), fcc, releasing, pic, bits, size);
    SHORT result = static_cast<SHORT>(mmioClose(h.release(), 0));
    if (result == 2) throw Error("the " + labelOf(fcc) + " IOProc reported short bitmap data");
    if (result != 0) failWriting("the " + labelOf(fcc) + " IOProc failed to write the file");
}

Handle openForWriting(const char* path, MMIOINFO& info, FOURCC fcc)
{
    info.fccIOProc = fcc;
    info.ulTranslate = kTranslate;
    mmioZvClearSystemError();
    HMMIO h = mmioOpen(path, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) {
        std::string why = reasonOf(info.ulErrorRet);
        if (int err = mmioZvSystemError()) why = std::strerror(err);
        throw Error("cannot create the " + labelOf(fcc) + " file" + (why.empty() ? "" : ": " + why));
    }
    return Handle(h);
}

constexpr FOURCC kPng = mmioFOURCC('P', 'N', 'G', ' ');
constexpr FOURCC kPic2 = mmioFOURCC('P', 'I', 'C', '2');

// PIC2 keeps its Author and Title as lines of its header: the library ends
// such a text at its first CR or LF, and the writer says so.
void warnOfLineBreaks(const std::vector<Text>& texts, std::vector<std::string>* warnings)
{
    for (const Text& t : texts)
        if ((t.key == "Author" || t.key == "Title") && t.value.find_first_of("\r\n") != std::string::npos && warnings)
            warnings->push_back("the text '" + t.key + "' holds a line break; PIC2 keeps only the part before it");
}

// PNG keeps texts in Unicode: bytes that are not valid in a text's code
// page cannot be converted, so they become U+FFFD, with a warning, rather
// than failing the picture.
std::vector<Text> textsFor(FOURCC fcc, std::vector<Text> texts, std::vector<std::string>* warnings)
{
    if (fcc == kPic2) warnOfLineBreaks(texts, warnings);
    if (fcc != kPng) return texts;
    for (Text& t : texts) {
        bool clean = true;
        std::string utf8 = toUtf8(t, &clean);
        if (clean) continue;
        if (warnings)
            warnings->push_back("the text '" + t.key + "' holds bytes that are not valid " +
                                (t.codePage == ZVTEXT_CP_SJIS ? "Shift-JIS" : "text") + "; written with U+FFFD for them");
        t.value = utf8;
        t.codePage = ZVTEXT_CP_UTF8;
    }
    return texts;
}

size_t utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// A UTF-8 file name in Shift-JIS character by character, '_' for a
// character Shift-JIS lacks; false when the name is not UTF-8.
bool nameInShiftJis(const std::string& name, std::string& sjis)
{
    bool clean = true;
    toUtf8(Text{"", name, ZVTEXT_CP_UTF8}, &clean);
    if (!clean) return false;
    sjis.clear();
    for (size_t at = 0; at < name.size();) {
        size_t n = std::min(utf8Length(static_cast<unsigned char>(name[at])), name.size() - at);
        std::string one, why;
        sjis += utf8ToShiftJis(name.substr(at, n), one, why) ? one : "_";
        at += n;
    }
    return true;
}

// Formats that record the file's name (PIC2) take a name that is not ASCII
// as a "FileName" text in Shift-JIS, which their fields hold.
void addFileName(std::vector<Text>& texts, const std::string& path)
{
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1), sjis;
    bool ascii = std::all_of(base.begin(), base.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (const Text& t : texts)
        if (t.key == "FileName") return;
    if (!ascii && nameInShiftJis(base, sjis)) texts.push_back({"FileName", sjis, ZVTEXT_CP_SJIS});
}

void requireWritable(FOURCC fcc)
{
    for (const Format& f : formats())
        if (f.fcc == fcc && f.canWrite) return;
    throw Error("no installed format writes " + labelOf(fcc));
}

} // namespace

void checkStoredSettings(FOURCC fcc, const std::vector<Setting>& options, std::vector<std::string>* warnings)
{
    try {
        checkStoredValues(keyTableOf(fcc), options, warnings);
    } catch (const SettingError& e) {
        throw Error(e.what());
    }
}

void checkWriterSettings(FOURCC fcc, const Options& options)
{
    checkStoredSettings(fcc, checkedOptions(fcc, options), nullptr);
}

namespace {

// The texts a write hands over: those of the picture without notes and
// keys the options set, as the format stores them, with the file's name.
std::vector<Text> givenTexts(FOURCC fcc, const Picture& pic, const std::vector<Setting>& options,
                             const std::string& name, std::vector<std::string>* warnings)
{
    std::vector<Text> given = textsFor(fcc, textsToWrite(pic.info.texts, options), warnings);
    addFileName(given, name);
    return given;
}

void writeFileLeaving(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options,
                      std::vector<std::string>* warnings, Picture* releasing)
{
    std::vector<Setting> checked = checkedOptions(fcc, options);
    checkStoredSettings(fcc, checked, warnings);
    std::vector<Text> given = givenTexts(fcc, pic, checked, path, warnings);
    MMIOINFO info{};
    writeTo(openForWriting(path.c_str(), info, fcc), fcc, pic, given, checked, releasing);
}

void writeFileOf(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options,
                 std::vector<std::string>* warnings, Picture* releasing)
{
    requireWritable(fcc);
    checkPixels(pic);
    try {
        writeFileLeaving(path, fcc, pic, options, warnings, releasing);
    } catch (...) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str()); // no half-written picture left behind; a device or FIFO stays
        throw;
    }
}

} // namespace

void writeFile(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options,
               std::vector<std::string>* warnings)
{
    writeFileOf(path, fcc, pic, options, warnings, nullptr);
}

void writeFileReleasing(const std::string& path, FOURCC fcc, Picture&& pic, const Options& options,
                        std::vector<std::string>* warnings)
{
    writeFileOf(path, fcc, pic, options, warnings, &pic);
}

std::vector<uint8_t> write(FOURCC fcc, const Picture& pic, const Options& options, std::vector<std::string>* warnings)
{
    return writeNamed({}, fcc, pic, options, warnings);
}

std::vector<uint8_t> writeNamed(const std::string& name, FOURCC fcc, const Picture& pic, const Options& options,
                                std::vector<std::string>* warnings)
{
    requireWritable(fcc);
    checkPixels(pic);
    std::vector<Setting> checked = checkedOptions(fcc, options);
    checkStoredSettings(fcc, checked, warnings);
    std::vector<Text> given = givenTexts(fcc, pic, checked, name, warnings);
    MemFile file;
    MMIOINFO info{};
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&file.mem);
    writeTo(openForWriting(name.empty() ? nullptr : name.c_str(), info, fcc), fcc, pic, given, checked);
    return std::vector<uint8_t>(file.mem.data, file.mem.data + file.mem.size);
}

} // namespace zarvel
