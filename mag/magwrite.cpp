// MAG writer: a bottom-up bitmap of 1, 4 or 8 bits into a MAG file.
#include "magcoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace zvmag {

namespace {

using zv::unwind;

const char kIdentificationStart[] = "MAKI02  OS/2 ";
constexpr size_t kUserNameSize = 18;
constexpr LONG kMaxDx = 4;
// The writer tries the references in this order; the first match wins.
constexpr int kSearchOrder[15] = {1, 4, 5, 6, 7, 9, 10, 2, 8, 11, 12, 13, 14, 3, 15};

void putLE16(BYTE* p, ULONG v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void putLE32(BYTE* p, ULONG v)
{
    putLE16(p, v);
    putLE16(p + 2, v >> 16);
}

// A write the storage refused: what it took stays in the file, the bytes
// still pending are dropped so that detaching does not write them again.
[[noreturn]] void failWrite(IOProcContext* ctx)
{
    ctx->stream->cursor = ctx->stream->buffer;
    ctx->stream->count = BMMIO_BUFSIZE;
    unwind(ctx);
}

void putBytes(IOProcContext* ctx, const void* p, size_t n)
{
    if (n && bmmioWrite(p, static_cast<ULONG>(n), ctx->stream) != static_cast<LONG>(n)) failWrite(ctx);
}

const BYTE* bitmapRow(const IOProcContext* ctx, LONG line)
{
    return ctx->image + static_cast<size_t>(ctx->height - 1 - line) * static_cast<size_t>(ctx->stride);
}

BYTE* workLine(IOProcContext* ctx, LONG line)
{
    return ctx->workPixels + static_cast<size_t>(line) * static_cast<size_t>(ctx->alignedWidth);
}

void unpack8(IOProcContext* ctx)
{
    for (LONG y = 0; y < ctx->height; ++y) std::memcpy(workLine(ctx, y), bitmapRow(ctx, y), static_cast<size_t>(ctx->width));
}

// The pad nibbles of a row are stored pixels too.
void unpack4(IOProcContext* ctx)
{
    const LONG bytes = std::min(ctx->stride, ctx->alignedWidth / 2);
    for (LONG y = 0; y < ctx->height; ++y) {
        const BYTE* row = bitmapRow(ctx, y);
        BYTE* out = workLine(ctx, y);
        for (LONG i = 0; i < bytes; ++i) {
            out[2 * i] = row[i] >> 4;
            out[2 * i + 1] = row[i] & 0x0F;
        }
    }
}

// Set bits are black on white, whatever the bitmap's own two colours.
void unpack1(IOProcContext* ctx)
{
    for (LONG y = 0; y < ctx->height; ++y) {
        const BYTE* row = bitmapRow(ctx, y);
        BYTE* out = workLine(ctx, y);
        for (LONG x = 0; x < ctx->width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    RGB2* c = ctx->header.bmiColors;
    c[0].bBlue = c[0].bGreen = c[0].bRed = 255;
    c[1].bBlue = c[1].bGreen = c[1].bRed = 0;
}

// A unit's pixels as one value: 4 pixels of 16 colours, 2 of 256.
template <int U>
using UnitValue = std::conditional_t<U == 4, uint32_t, uint16_t>;

template <typename T>
inline T loadAt(const BYTE* p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The flag of a unit from its matches: the first in search order, or 0.
unsigned flagOfMatches(unsigned matches)
{
    static constexpr auto kFlagOfIndex = [] {
        std::array<BYTE, 16> t{}; // index 15: no match
        for (int i = 0; i < 15; ++i) t[i] = static_cast<BYTE>(kSearchOrder[i]);
        return t;
    }();
    return kFlagOfIndex[std::countr_zero(matches | 0x8000u)];
}

// The references of one line that stay below line 0, in search order.
struct LineReferences {
    int count;
    ptrdiff_t back[15]; // bytes back from the unit
    LONG dx[15];        // units to the left
    unsigned bit[15];   // 1 << search index
};

template <int U>
LineReferences referencesOfLine(LONG y, LONG units)
{
    LineReferences r{};
    for (int i = 0; i < 15; ++i) {
        const int k = kSearchOrder[i];
        if (kDy[k] > y) continue;
        r.back[r.count] = (static_cast<ptrdiff_t>(kDy[k]) * units + kDx[k]) * U;
        r.dx[r.count] = kDx[k];
        r.bit[r.count] = 1u << i;
        ++r.count;
    }
    return r;
}

// Matches of one unit; a reference left of column 0 never matches.
template <typename T>
T unitMatches(const BYTE* p, LONG u, const LineReferences& r, bool nearLeftEdge)
{
    const T cur = loadAt<T>(p);
    unsigned m = 0;
    for (int c = 0; c < r.count; ++c)
        if ((!nearLeftEdge || r.dx[c] <= u) && loadAt<T>(p - r.back[c]) == cur) m |= r.bit[c];
    return static_cast<T>(m);
}

// Bit i of matches[u] tells whether unit u of line y equals its reference
// kSearchOrder[i]; 16 bytes of units are compared at a time.
template <int U>
void matchLine(const BYTE* work, LONG y, LONG units, UnitValue<U>* matches)
{
    using T = UnitValue<U>;
    typedef T Vec __attribute__((vector_size(16)));
    constexpr LONG lanes = 16 / sizeof(T);
    const LineReferences r = referencesOfLine<U>(y, units);
    const BYTE* line = work + static_cast<size_t>(y) * static_cast<size_t>(units) * U;
    const LONG edge = std::min<LONG>(kMaxDx, units);
    LONG u = 0;
    for (; u < edge; ++u) matches[u] = unitMatches<T>(line + u * U, u, r, true);
    for (; u + lanes <= units; u += lanes) {
        const BYTE* p = line + u * U;
        const Vec cur = loadAt<Vec>(p);
        Vec acc = {};
        for (int c = 0; c < r.count; ++c)
            acc |= reinterpret_cast<Vec>(cur == loadAt<Vec>(p - r.back[c])) & static_cast<T>(r.bit[c]);
        std::memcpy(matches + u, &acc, sizeof(acc));
    }
    for (; u < units; ++u) matches[u] = unitMatches<T>(line + u * U, u, r, false);
}

// Chooses every unit's flag into rawFlags; returns the literal units.
template <int U>
uint64_t searchFlags(IOProcContext* ctx)
{
    const LONG units = ctx->alignedWidth / U;
    std::vector<UnitValue<U>> matches(static_cast<size_t>(units));
    uint64_t literals = 0;
    BYTE* flags = ctx->rawFlags;
    for (LONG y = 0; y < ctx->height; ++y) {
        matchLine<U>(ctx->workPixels, y, units, matches.data());
        for (LONG u = 0; u < units; u += 2) {
            const unsigned left = flagOfMatches(matches[u]);
            const unsigned right = flagOfMatches(matches[u + 1]);
            literals += (left == 0) + (right == 0);
            *flags++ = static_cast<BYTE>((left << 4) | right);
        }
    }
    return literals;
}

void xorLines(IOProcContext* ctx, LONG F)
{
    for (LONG y = ctx->height - 1; y >= 1; --y) {
        BYTE* line = ctx->rawFlags + static_cast<size_t>(y) * F;
        const BYTE* above = line - F;
        for (LONG j = 0; j < F; ++j) line[j] ^= above[j];
    }
}

struct FlagSizes {
    uint64_t a;
    uint64_t b;
};

uint64_t roundUpEven(uint64_t n) { return n + (n & 1); }

FlagSizes buildFlagStreams(IOProcContext* ctx, uint64_t flagBytes)
{
    const BYTE* stored = ctx->rawFlags;
    uint64_t nonZero = 0;
    for (uint64_t i = 0; i < flagBytes; ++i) nonZero += stored[i] != 0;
    ctx->flagA = allocArray<BYTE>(ctx, flagBytes / 8 + 128);
    ctx->flagB = allocArray<BYTE>(ctx, nonZero + 16);
    // Branch-free: every byte is stored, only a non-zero one moves b on
    // (flag B has 16 bytes to spare for the last store).
    BYTE* b = ctx->flagB;
    BYTE* const flagA = ctx->flagA;
    for (uint64_t i = 0; i < flagBytes; i += 8) {
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(8, flagBytes - i));
        unsigned bits = 0;
        for (unsigned k = 0; k < n; ++k) {
            const BYTE v = stored[i + k];
            const unsigned set = v != 0;
            bits |= set << (7 - k);
            *b = v;
            b += set;
        }
        flagA[i / 8] = static_cast<BYTE>(bits);
    }
    return {roundUpEven((flagBytes + 7) / 8), roundUpEven(nonZero)};
}

void writeIdentification(IOProcContext* ctx, const char* author, const char* comment)
{
    // A 0x1A byte would end the block early for every reader.
    auto withoutBlockEnd = [](const char* text) {
        std::string s(text ? text : "");
        std::erase(s, static_cast<char>(kBlockEnd));
        return s;
    };
    putBytes(ctx, kIdentificationStart, sizeof(kIdentificationStart) - 1);
    std::string name = withoutBlockEnd(author);
    name.resize(zv::sjisFitLength(name.data(), name.size(), kUserNameSize)); // never half a character
    char user[kUserNameSize + 1];
    std::snprintf(user, sizeof(user), "%-18.18s", name.c_str());
    putBytes(ctx, user, kUserNameSize);
    const std::string text = withoutBlockEnd(comment);
    if (!text.empty()) {
        putBytes(ctx, " ", 1);
        putBytes(ctx, text.data(), text.size());
    }
    putBytes(ctx, &kBlockEnd, 1);
}

void writeHeaderRecord(IOProcContext* ctx, BYTE screenMode, const FlagSizes& sizes, uint64_t literals)
{
    const ULONG flagAOffset = static_cast<ULONG>(kHeaderRecordSize + 3 * static_cast<size_t>(ctx->colours));
    const ULONG flagBOffset = flagAOffset + static_cast<ULONG>(sizes.a);
    const ULONG pixelOffset = flagBOffset + static_cast<ULONG>(sizes.b);
    BYTE b[kHeaderRecordSize] = {};
    b[3] = screenMode;
    putLE16(b + 8, static_cast<ULONG>(ctx->width - 1));
    putLE16(b + 10, static_cast<ULONG>(ctx->height - 1));
    putLE32(b + 12, flagAOffset);
    putLE32(b + 16, flagBOffset);
    putLE32(b + 20, static_cast<ULONG>(sizes.b));
    putLE32(b + 24, pixelOffset);
    putLE32(b + 28, static_cast<ULONG>(2 * literals));
    putBytes(ctx, b, sizeof(b));
}

void writePalette(IOProcContext* ctx)
{
    BYTE entries[256 * 3];
    for (LONG i = 0; i < ctx->colours; ++i) {
        const RGB2& c = ctx->header.bmiColors[i];
        entries[i * 3] = c.bGreen;
        entries[i * 3 + 1] = c.bRed;
        entries[i * 3 + 2] = c.bBlue;
    }
    putBytes(ctx, entries, static_cast<size_t>(ctx->colours) * 3);
}

// The literal units, found again by undoing the line XOR as a reader does;
// one line of pixel data goes to the stream at a time.
template <int U>
void writePixelData(IOProcContext* ctx, LONG F)
{
    BYTE* const flagLine = ctx->flagLine;
    const BYTE* stored = ctx->rawFlags;
    // Every unit is packed at o; only a literal one moves o on.
    std::vector<BYTE> out(static_cast<size_t>(ctx->alignedWidth) + 4);
    auto put = [](BYTE* o, const BYTE* p, bool literal) {
        if constexpr (U == 4) {
            o[0] = static_cast<BYTE>((p[0] << 4) | p[1]);
            o[1] = static_cast<BYTE>((p[2] << 4) | p[3]);
        } else {
            std::memcpy(o, p, 2);
        }
        return o + (literal ? 2 : 0);
    };
    for (LONG y = 0; y < ctx->height; ++y) {
        const BYTE* line = workLine(ctx, y);
        BYTE* o = out.data();
        for (LONG j = 0; j < F; ++j, line += 2 * U) {
            const BYTE flags = static_cast<BYTE>(flagLine[j] ^ *stored++);
            flagLine[j] = flags;
            o = put(o, line, (flags >> 4) == 0);
            o = put(o, line + U, (flags & 0x0F) == 0);
        }
        putBytes(ctx, out.data(), static_cast<size_t>(o - out.data()));
    }
}

template <int U>
void encodeUnits(IOProcContext* ctx, BYTE screenMode, const char* author, const char* comment)
{
    const LONG F = ctx->alignedWidth / (2 * U);
    const uint64_t flagBytes = static_cast<uint64_t>(F) * static_cast<uint64_t>(ctx->height);
    ctx->rawFlags = allocArray<BYTE>(ctx, flagBytes + 32);
    const uint64_t literals = searchFlags<U>(ctx);
    xorLines(ctx, F);
    const FlagSizes sizes = buildFlagStreams(ctx, flagBytes);
    ctx->flagLine = allocArray<BYTE>(ctx, static_cast<uint64_t>(ctx->alignedWidth) + 16);

    ctx->stream = bmmioAttach(ctx->file, BMMIO_WRITE);
    if (!ctx->stream) unwind(ctx);
    writeIdentification(ctx, author, comment);
    writeHeaderRecord(ctx, screenMode, sizes, literals);
    writePalette(ctx);
    putBytes(ctx, ctx->flagA, static_cast<size_t>(sizes.a));
    putBytes(ctx, ctx->flagB, static_cast<size_t>(sizes.b));
    writePixelData<U>(ctx, F);
    if (bmmioFlush(ctx->stream) != 0) failWrite(ctx);
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

} // namespace

void MAGEncode16(IOProcContext* ctx, const char* author, const char* comment)
{
    allocWorkPixels(ctx);
    if (ctx->header.mmXDIBHeader.BMPInfoHeader2.cBitCount == 1)
        unpack1(ctx);
    else
        unpack4(ctx);
    encodeUnits<4>(ctx, 0x00, author, comment);
}

void MAGEncode256(IOProcContext* ctx, const char* author, const char* comment)
{
    allocWorkPixels(ctx);
    unpack8(ctx);
    encodeUnits<2>(ctx, kScreen256Colours, author, comment);
}

} // namespace zvmag
