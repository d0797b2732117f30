/*
 * Runs picture coders over an in-memory storage system that can cut reads short, refuse or shorten
 * writes, or fail the close, and makes repeatable pictures to feed them. The storage handlers
 * share the single object from faultFile(), while each handle keeps its own position in
 * lDiskOffset. Call installFaultStorage first and set the faults afterwards, because installing
 * resets that object. writeThroughFaults and readThroughFaults then open a format on top of this
 * storage, so what one wrote the other can read back. samplePictures needs no fault storage: it
 * gathers files from the source tree and from the installed writers.
 */
#include "robust_support.h"

#include "picwriter.h"
#include "../../fuzz/salvage_rows.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <iterator>

namespace robust {

namespace {

MMRESULT faultOpen(PMMIOINFO info)
{
    FaultFile& f = faultFile();
    ++f.opens;
    info->lDiskOffset = 0;
    // A plain create starts empty; with MMIO_DELETE set as well the bytes are kept.
    if ((info->ulFlags & MMIO_CREATE) && !(info->ulFlags & MMIO_DELETE)) f.data.clear();
    return 0;
}

MMRESULT faultRead(PMMIOINFO info, BYTE* dst, LONG n)
{
    FaultFile& f = faultFile();
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    size_t end = f.data.size();
    // readLimit acts as an earlier end of file; a negative one means no limit. With 100 bytes,
    // limit 60 and position 50, a read of 20 returns 10, and the next returns 0 or, with
    // readLimitIsError, fails. A limit beyond the data leaves the end where it is, but the error
    // then comes at the true end.
    if (f.faults.readLimit >= 0) {
        end = std::min(end, static_cast<size_t>(f.faults.readLimit));
        // A read of zero bytes still succeeds at the limit.
        if (f.faults.readLimitIsError && pos >= end && n > 0) {
            info->ulErrorRet = MMIOERR_READ_FAILED;
            return MMIO_ERROR;
        }
    }
    size_t take = pos < end ? std::min(end - pos, static_cast<size_t>(n)) : 0;
    if (take) std::memcpy(dst, f.data.data() + pos, take);
    info->lDiskOffset += static_cast<LONG>(take);
    return static_cast<MMRESULT>(take);
}

MMRESULT faultWrite(PMMIOINFO info, const BYTE* src, LONG n)
{
    FaultFile& f = faultFile();
    // A reference, so the limit itself counts down as bytes are stored and shows what is left of
    // the budget. Set it again before the next test run.
    long long& room = f.faults.writeLimit;
    if (room >= 0 && n > room) {
        // With 10 bytes of room, a write of 16 fails and keeps the room, or with shortWrite stores
        // 10 and returns 10. Once the room is 0 even shortWrite gives an error instead of a count
        // of 0.
        if (!f.faults.shortWrite || room == 0) {
            info->ulErrorRet = MMIOERR_WRITE_FAILED;
            return MMIO_ERROR;
        }
        n = static_cast<LONG>(room);
    }
    if (room >= 0) room -= n;
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    if (f.data.size() < pos + n) f.data.resize(pos + n);
    if (n) std::memcpy(f.data.data() + pos, src, static_cast<size_t>(n));
    info->lDiskOffset += n;
    return n;
}

// No fault setting applies to seeks. The target may lie past the end, where a later write fills
// the gap with zeros, but it must fit a non-negative 32-bit position.
MMRESULT faultSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    int64_t base = origin == SEEK_SET   ? 0
                   : origin == SEEK_CUR ? info->lDiskOffset
                                        : static_cast<int64_t>(faultFile().data.size());
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return MMIO_ERROR;
    info->lDiskOffset = static_cast<LONG>(target);
    return info->lDiskOffset;
}

MMRESULT faultClose(PMMIOINFO info)
{
    FaultFile& f = faultFile();
    // Counted before the fault is applied, so closes can be compared with opens even when the
    // close fails.
    ++f.closes;
    if (!f.faults.failClose) return 0;
    info->ulErrorRet = MMIOERR_CLOSE_FAILED;
    return MMIO_ERROR;
}

MMRESULT faultEntry(PVOID p, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    // This query comes before the null check, because it fills the caller's structure without an
    // open file.
    if (msg == MMIOM_GETFORMATINFO) {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        *fi = MMFORMATINFO{};
        fi->ulStructLen = sizeof(MMFORMATINFO);
        fi->fccIOProc = kFaultStorage;
        fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return 0;
    }
    auto* info = static_cast<PMMIOINFO>(p);
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN: return faultOpen(info);
    case MMIOM_CLOSE: return faultClose(info);
    case MMIOM_READ: return faultRead(info, reinterpret_cast<BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_WRITE: return faultWrite(info, reinterpret_cast<const BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_SEEK: return faultSeek(info, static_cast<LONG>(l1), static_cast<LONG>(l2));
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

MMIOINFO faultInfo(FOURCC fcc)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    // Puts the fault storage beneath the format handler named by fcc, so the handler's own file
    // access meets the faults. Both translate flags ask for the standard header and bitmap forms.
    info.fccChildIOProc = kFaultStorage;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    return info;
}

// A file that cannot be opened gives an empty result, not an exception.
Bytes slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic bytes: smooth gradients with a little noise, so that every
// coder has runs, copies and literals to work on.
BYTE patternByte(size_t i, unsigned seed)
{
    // The multiplication wraps on purpose to scatter the bits; two of its top bits disturb the low
    // two bits of a value that rises by one every 7 bytes.
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u ^ seed * 40503u;
    return static_cast<BYTE>((i / 7 + seed * 13) ^ ((x >> 29) & 3));
}

Bytes picFile(unsigned width, unsigned height, unsigned seed)
{
    zvtest::PicHead h;
    h.type = 3, h.depth = 15, h.width = width, h.height = height;
    zvtest::PicWriter w(h);
    std::vector<uint32_t> fields(size_t{width} * height);
    // Gives runs of five equal pixels, each 37 above the last and masked to 15 bits: with seed 1
    // the fields start 1000 five times, then 1037.
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = (i / 5 * 37 + seed * 1000) & 0x7FFF;
    zvtest::picEncodeRaster(w, width, height, fields, 15, false, true);
    return w.bytes();
}

// A picture its writer rejects, or that comes out empty, is left out without notice, so callers
// cannot count on a fixed number of samples.
void addWritten(std::vector<Sample>& out, const char* name, FOURCC fcc, const Bitmap& bmp)
{
    LONG rc = 0;
    Bytes file = zvtest::writePicture(fcc, bmp.header, bmp.bits, &rc);
    if (rc == 0 && !file.empty()) out.push_back({name, fcc, file});
}

} // namespace

FaultFile& faultFile()
{
    static FaultFile f;
    return f;
}

void installFaultStorage()
{
    mmioInstallIOProc(kFaultStorage, faultEntry, MMIO_INSTALLPROC);
    // Drops the bytes, faults and counters of the previous test.
    faultFile() = FaultFile{};
}

// Returns 1 when the open or the header is refused, otherwise the close result. The result of
// mmioWrite is not passed on, so a write fault shows here only if the close reports it.
LONG writeThroughFaults(FOURCC fcc, const MMIMAGEHEADER& header, const Bytes& bits)
{
    MMIOINFO info = faultInfo(fcc);
    // The storage ignores file names, so this is the same data that readThroughFaults opens as
    // "in.pic".
    HMMIO h = mmioOpen(const_cast<char*>("out.pic"), &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return 1;
    MMIMAGEHEADER copy = header;
    if (mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof copy) != sizeof copy) {
        mmioClose(h, 0);
        return 1;
    }
    mmioWrite(h, bits.data(), static_cast<LONG>(bits.size()));
    // Takes the low 16 bits as signed, so 0xFFFF comes back as -1.
    return static_cast<SHORT>(mmioClose(h, 0));
}

bool readThroughFaults(FOURCC fcc, zvtest::Picture& pic) { return readThroughFaults(fcc, 0, pic, nullptr); }

bool readThroughFaults(FOURCC fcc, ULONG openFlags, zvtest::Picture& pic, std::vector<std::string>* notes)
{
    MMIOINFO info = faultInfo(fcc);
    HMMIO h = mmioOpen(const_cast<char*>("in.pic"), &info, MMIO_READ | openFlags);
    // A failed open gives false without touching pic; notes may be null, as the short overload
    // passes it.
    return h && zvtest::readOpenPicture(h, pic, notes);
}

ULONG rowsClaimedIntact(const std::vector<std::string>& notes, ULONG height)
{
    return static_cast<ULONG>(zvfuzz::rowsClaimedIntact(notes, height));
}

// Counts matching rows from the top and stops at the first difference. Rows are stored bottom-up,
// so with height 4 and stride 8 the comparison begins at byte 24.
ULONG equalRowsFromTop(const zvtest::Picture& a, const zvtest::Picture& b)
{
    const BITMAPINFOHEADER2& h = a.header.mmXDIBHeader.BMPInfoHeader2;
    const ULONG height = h.cy, stride = zvtest::strideOf(h.cx, h.cBitCount);
    // Layout comes from a's header alone, so b must have as many bytes. A header that claims more
    // rows than the bits hold gives 0 instead of reading past the end.
    if (a.bits.size() != b.bits.size() || size_t{stride} * height > a.bits.size()) return 0;
    for (ULONG row = 0; row < height; ++row) {
        size_t at = size_t{height - 1 - row} * stride;
        if (std::memcmp(a.bits.data() + at, b.bits.data() + at, stride) != 0) return row;
    }
    return height;
}

bool installed(FOURCC fcc) { return mmioFindIOProc(fcc) != nullptr; }

Bitmap makeBitmap(ULONG cx, ULONG cy, USHORT bitCount, unsigned seed)
{
    Bitmap b{zvtest::makeHeader(cx, cy, bitCount), {}};
    // Depths up to 8 get a full palette, so in 1, 4 and 8 bit pictures any pattern byte is made of
    // valid indices; deeper ones get none.
    unsigned colours = bitCount <= 8 ? 1u << bitCount : 0;
    for (unsigned i = 0; i < colours; ++i) {
        RGB2& c = b.header.bmiColors[i];
        // Red rises while green falls over the palette: with 16 colours entry 1 has red 17 and
        // green 238. At least two colours exist here, so the divisor is not 0.
        c.bRed = static_cast<BYTE>(i * 255 / (colours - 1));
        c.bGreen = static_cast<BYTE>(255 - i * 255 / (colours - 1));
        c.bBlue = static_cast<BYTE>(i * 97 + seed);
    }
    if (colours) b.header.mmXDIBHeader.BMPInfoHeader2.cclrUsed = colours;
    b.bits.resize(b.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
    for (size_t i = 0; i < b.bits.size(); ++i) b.bits[i] = patternByte(i, seed);
    return b;
}

// Formats whose handler is not installed are skipped, so the list depends on the build and may be
// empty.
std::vector<Sample> samplePictures()
{
    const FOURCC maki = zvtest::fourcc("MAKI"), mag = zvtest::fourcc("MAG "), pic = zvtest::fourcc("PICJ"),
                 pic2 = zvtest::fourcc("PIC2"), jpeg = zvtest::fourcc("JPEG"), png = zvtest::fourcc("PNG ");
    std::vector<Sample> out;
    const std::filesystem::path src = ZV_SOURCE_DIR;
    if (installed(maki)) {
        out.push_back({"testcard.mki", maki, slurp(src / "samples/testcard.mki")});
        out.push_back({"maki-sparse-b", maki, slurp(src / "fuzz/corpus/maki-sparse-b")});
    }
    if (installed(mag)) {
        out.push_back({"testcard-mag.mag", mag, slurp(src / "samples/testcard-mag.mag")});
        addWritten(out, "mag-4bit", mag, makeBitmap(203, 77, 4, 1));
        addWritten(out, "mag-8bit", mag, makeBitmap(150, 90, 8, 2));
    }
    if (installed(pic)) {
        out.push_back({"pic-15bit-a", pic, picFile(96, 40, 1)});
        out.push_back({"pic-15bit-b", pic, picFile(33, 71, 2)});
    }
    const struct {
        const char* name;
        FOURCC fcc;
        ULONG cx, cy;
        USHORT bits;
    } written[] = {
        {"pic2-24bit", pic2, 120, 64, 24}, {"pic2-8bit", pic2, 61, 45, 8},   {"jpeg-24bit", jpeg, 128, 96, 24},
        {"jpeg-8bit", jpeg, 77, 50, 8},    {"png-24bit", png, 99, 66, 24},   {"png-4bit", png, 70, 31, 4},
    };
    // The width doubles as the seed, which gives each of these pictures its own pattern.
    for (const auto& w : written)
        if (installed(w.fcc)) addWritten(out, w.name, w.fcc, makeBitmap(w.cx, w.cy, w.bits, w.cx));
    return out;
}

} // namespace robust
