// PIC2 fixture builders for the tests.
#include "pic2_fixtures.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pic2test {

// Big-endian, and bits above the low 16 are dropped: 0x1234 becomes 12 34.
void put16(Bytes& out, uint32_t v)
{
    out.push_back(BYTE(v >> 8));
    out.push_back(BYTE(v));
}

void put32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(BYTE(v >> shift));
}

namespace {

// Fills a fixed-width field without a terminator: longer text is cut, shorter text is padded with
// spaces, so "name" in 8 bytes gets four of them.
void text(Bytes& out, const char* s, size_t width)
{
    size_t n = std::min(std::strlen(s), width);
    out.insert(out.end(), s, s + n);
    out.insert(out.end(), width - n, ' ');
}

Bytes blockBytes(const Block& b)
{
    // The tag takes exactly four bytes: a short one is padded with zeros, a long one cut.
    Bytes out(b.tag.begin(), b.tag.end());
    out.resize(4, 0);
    // The size covers the tag and the size field itself. With 3 data bytes it is 8 + 18 + 3 = 29,
    // or 11 without the picture header.
    size_t size = 8 + (b.pictureHeader ? 18 : 0) + b.data.size();
    // sizeDelta falsifies just the stored number, not the bytes that follow. The signed sum lets
    // it be negative.
    put32(out, static_cast<uint32_t>(static_cast<long>(size) + b.sizeDelta));
    if (b.pictureHeader) {
        put16(out, b.flags);
        for (SHORT v : {b.width, b.height, b.x, b.y}) put16(out, static_cast<USHORT>(v));
        put32(out, b.transparentValue);
        put32(out, 0);
    }
    out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
}

} // namespace

Bytes File::build() const
{
    Bytes out(prefix, 'x');
    for (char c : {'P', '2', 'D', 'T'}) out.push_back(BYTE(c));
    text(out, "author", 18);
    text(out, "name", 8);
    out.push_back(0x0D), out.push_back(0x0A);
    text(out, "title", 30);
    out.push_back(0x0D), out.push_back(0x0A);
    text(out, "saver", 30);
    out.push_back(0x0D), out.push_back(0x0A);
    out.push_back(0x1A), out.push_back(0);
    put16(out, flags);
    put16(out, 0);
    put32(out, 0);
    // Bit 0 of flags decides whether a palette is written at all; without it paletteEntries is
    // ignored. The 3 bytes are the kind and the count, and the count comes from paletteCount, so
    // it can disagree with the entries.
    size_t paletteBytes = (flags & 1) ? 3 + paletteEntries.size() : 0;
    // The fixed part from the magic to the last header field is 124 bytes, and the offset counts
    // from the magic, so prefix is left out. With 48 palette bytes and a 5-byte comment the first
    // block is at 124 + 51 + 5 = 180.
    size_t firstBlock = 124 + paletteBytes + comment.size();
    put32(out, static_cast<uint32_t>(static_cast<long>(firstBlock) + dataOffsetDelta));
    for (SHORT v : {depth, aspectX, aspectY, width, height}) put16(out, static_cast<USHORT>(v));
    put32(out, 0);
    if (flags & 1) {
        out.push_back(paletteKind);
        put16(out, static_cast<USHORT>(paletteCount));
        out.insert(out.end(), paletteEntries.begin(), paletteEntries.end());
    }
    out.insert(out.end(), comment.begin(), comment.end());
    for (const Block& b : blocks) {
        Bytes bytes = blockBytes(b);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.insert(out.end(), endMarker.begin(), endMarker.end());
    return out;
}

// Each value takes whole bytes, without packing: depths 1 to 8 use one, 9 to 16 two, 17 to 24
// three. littleEndian changes the tag and the order of two-byte values; three-byte values stay
// high byte first. The number of values is not compared with width times height.
Block rawBlock(const std::vector<ULONG>& values, SHORT width, SHORT height, LONG depth, bool littleEndian)
{
    Block b;
    b.tag = littleEndian ? "P2BI" : "P2BM";
    b.width = width;
    b.height = height;
    int bytes = (depth + 7) / 8;
    for (ULONG v : values) {
        if (bytes == 3) {
            b.data.push_back(BYTE(v >> 16)), b.data.push_back(BYTE(v >> 8)), b.data.push_back(BYTE(v));
        } else if (bytes == 2) {
            if (littleEndian)
                b.data.push_back(BYTE(v)), b.data.push_back(BYTE(v >> 8));
            else
                b.data.push_back(BYTE(v >> 8)), b.data.push_back(BYTE(v));
        } else {
            b.data.push_back(BYTE(v));
        }
    }
    return b;
}

// acc holds the n bits not yet written, and n stays below 8 between calls, so codes may straddle
// byte borders.
void BitSink::put(uint32_t v, int k)
{
    for (int i = k - 1; i >= 0; --i) {
        acc = (acc << 1) | ((v >> i) & 1);
        if (++n == 8) {
            bytes.push_back(BYTE(acc));
            acc = 0;
            n = 0;
        }
    }
}

void BitSink::run(uint32_t length)
{
    if (length == 0) {
        put(0, 1);
        return;
    }
    // The code is k ones, a zero, then k bits of remainder. For length 5, length + 1 is 6, so k =
    // 2 and the remainder is 6 - 4 = 2, giving 11 0 10.
    int k = std::bit_width(length + 1) - 1;
    for (int i = 0; i < k; ++i) put(1, 1);
    put(0, 1);
    put(length + 1 - (1u << k), k);
}

Bytes BitSink::finish()
{
    if (n) put(0, 8 - n);
    return bytes;
}

Bytes BitSink::flushBits()
{
    // With bits 101 waiting this writes 0xA0; with none waiting acc is 0 and a zero byte goes out,
    // so a second call adds another byte.
    bytes.push_back(BYTE(acc << (8 - n)));
    acc = 0;
    n = 0;
    return bytes;
}

// Starts each context at one half of 0x10000. Coding never adapts p, so a test that wants other
// probabilities sets them before the first symbol.
SymbolCoder::SymbolCoder() { p.fill(0x8000); }

// A later carry can still turn 0111 into 1000, so the latest 0 (held) and the ones after it
// (pending) are kept back. The next 0 settles them, since a carry stops there, and is then held in
// turn.
void SymbolCoder::emit(int bit)
{
    if (bit) {
        ++pending;
        return;
    }
    if (held) out.put(0, 1);
    for (; pending > 0; --pending) out.put(1, 1);
    held = true;
}

// The coder keeps a range of width a starting at v. Bit 0 takes the lower part q, bit 1 the rest.
// At the start a is 0xFFFF and p is 0x8000, so q = 32768 * 255 / 256 = 32640.
void SymbolCoder::symbol(int bit, int context)
{
    uint32_t r = (a >> 8) - 128;
    // At least 1, so that a zero probability cannot make a zero, which would keep the doubling
    // loop below from ending.
    uint32_t q = std::max<uint32_t>(1, uint32_t(p[context]) * (128 + r) / 256);
    if (bit) {
        v += q;
        // The carry turns the held 0 into 1 and the pending ones into zeros. With three pending,
        // 0111 becomes 1000: 1, 0, 0 are written and the last 0 stays held, as a later carry may
        // reach it.
        if (v > 0xFFFF) {
            out.put(1, 1);
            if (pending == 0) {
                held = false;
            } else {
                for (long i = 0; i < pending - 1; ++i) out.put(0, 1);
                pending = 0;
                held = true;
            }
            v &= 0xFFFF;
        }
        a -= q;
    } else {
        a = q;
    }
    // Restores a >= 0x8000, which the next symbol's a >> 8 needs to be at least 128, and passes on
    // one top bit of v per doubling.
    while (a < 0x8000) {
        emit((v >> 15) & 1);
        v = (2 * v) & 0xFFFF;
        a *= 2;
    }
}

// Prefix symbols use contexts base to base + 7, remainder bits base + 8 upwards. For n = 5, k is
// 2: zeros at base and base + 1, a one at base + 2, then 5 - 3 = 2 lowest bit first, 0 at base + 8
// and 1 at base + 9.
void SymbolCoder::magnitude(int n, int base)
{
    if (n == 0) {
        symbol(1, base);
        return;
    }
    // Eight zeros with no closing one and no remainder, so 255 and anything larger code alike.
    if (n >= 255) {
        for (int j = 0; j < 8; ++j) symbol(0, base + j);
        return;
    }
    int k = std::bit_width(unsigned(n) + 1) - 1;
    for (int j = 0; j < k; ++j) symbol(0, base + j);
    symbol(1, base + k);
    for (int j = 0; j < k; ++j) symbol(((n - ((1 << k) - 1)) >> j) & 1, base + 8 + j);
}

Bytes SymbolCoder::finish()
{
    // Pushes out all 16 bits of v, then the held 0 and pending ones, which no carry can change any
    // more. This uses up the coder's state, so call it once.
    for (int i = 0; i < 16; ++i) {
        emit((v >> 15) & 1);
        v = (2 * v) & 0xFFFF;
    }
    if (held) out.put(0, 1);
    for (; pending > 0; --pending) out.put(1, 1);
    Bytes result;
    for (USHORT value : p) put16(result, value);
    Bytes code = out.flushBits();
    result.insert(result.end(), code.begin(), code.end());
    return result;
}

// ---- failing storage ----

FailingStorage& failingStorage()
{
    // Every handle shares this object, so data outlives a close and can be inspected; the position
    // belongs to each handle, in lDiskOffset.
    static FailingStorage s;
    return s;
}

namespace {

MMRESULT storageWrite(PMMIOINFO info, const BYTE* src, LONG n)
{
    FailingStorage& s = failingStorage();
    // A write that would pass the limit is refused whole and leaves data and position alone. With
    // failAfter 100 and 90 written, 11 bytes fail but 10 still succeed.
    if (s.failAfter >= 0 && s.written + n > s.failAfter) {
        info->ulErrorRet = MMIOERR_WRITE_FAILED;
        return MMIO_ERROR;
    }
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    // A write after a seek past the end fills the gap with zeros.
    if (s.data.size() < pos + size_t(n)) s.data.resize(pos + size_t(n));
    if (n) std::memcpy(s.data.data() + pos, src, size_t(n));
    info->lDiskOffset += n;
    s.written += n;
    return n;
}

MMRESULT storageSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    FailingStorage& s = failingStorage();
    if (s.failSeeks) return MMIO_ERROR;
    int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? info->lDiskOffset : int64_t(s.data.size());
    int64_t target = base + offset;
    // The sum is made in 64 bits, so it cannot wrap before this check. Positions past the end are
    // allowed; a refused seek leaves the old one.
    if (target < 0 || target > INT32_MAX) return MMIO_ERROR;
    info->lDiskOffset = static_cast<LONG>(target);
    return info->lDiskOffset;
}

MMRESULT storageRead(PMMIOINFO info, BYTE* dst, LONG n)
{
    const Bytes& data = failingStorage().data;
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    size_t take = pos < data.size() ? std::min(data.size() - pos, size_t(n)) : 0;
    if (take) std::memcpy(dst, data.data() + pos, take);
    info->lDiskOffset += static_cast<LONG>(take);
    return static_cast<MMRESULT>(take);
}

MMRESULT failingStorageEntry(PVOID p, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    auto* info = static_cast<PMMIOINFO>(p);
    // Answered before the null check below, as this query does not use info.
    if (msg == MMIOM_GETFORMATINFO) {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        *fi = MMFORMATINFO{};
        fi->ulStructLen = sizeof(MMFORMATINFO);
        fi->fccIOProc = kFailingStorage;
        fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return 0;
    }
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN:
        info->lDiskOffset = 0;
        // Without MMIO_CREATE the earlier bytes stay and can be read back. written is not reset
        // here, so failAfter counts over all opens since installation.
        if (info->ulFlags & MMIO_CREATE) failingStorage().data.clear();
        return 0;
    case MMIOM_CLOSE: return 0;
    case MMIOM_READ: return storageRead(info, reinterpret_cast<BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_WRITE: return storageWrite(info, reinterpret_cast<const BYTE*>(l1), static_cast<LONG>(l2));
    case MMIOM_SEEK: return storageSeek(info, static_cast<LONG>(l1), static_cast<LONG>(l2));
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

} // namespace

void installFailingStorage()
{
    mmioInstallIOProc(kFailingStorage, failingStorageEntry, MMIO_INSTALLPROC);
    // Clears data, limits and the written count, so set the faults after this call.
    failingStorage() = FailingStorage{};
}

// ---- bitmaps ----

Bytes bitmap24(const std::vector<ULONG>& topFirst, ULONG width, ULONG height)
{
    ULONG stride = static_cast<ULONG>(ZarvelRowBytes(width, 24));
    Bytes bits(size_t(stride) * height, 0);
    for (ULONG y = 0; y < height; ++y)
        for (ULONG x = 0; x < width; ++x) {
            ULONG v = topFirst[size_t(y) * width + x];
            // Rows are stored bottom-up: with height 3, row 0 from the top lands in stored row 2.
            // topFirst must hold width * height values.
            BYTE* p = bits.data() + size_t(height - 1 - y) * stride + 3 * x;
            p[0] = BYTE(v), p[1] = BYTE(v >> 8), p[2] = BYTE(v >> 16);
        }
    return bits;
}

ULONG pixelAt(const Bytes& bits, ULONG width, ULONG height, ULONG x, ULONG y)
{
    ULONG stride = static_cast<ULONG>(ZarvelRowBytes(width, 24));
    const BYTE* p = bits.data() + size_t(height - 1 - y) * stride + 3 * x;
    return (ULONG(p[2]) << 16) | (ULONG(p[1]) << 8) | p[0];
}

} // namespace pic2test
