// zvconv thumbnail: a picture scaled down to fit N x N with an area (box)
// filter, aspect kept, never enlarged, written as a 24-bit PNG.
#include "zvconv.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstdint>
#include <iostream>

#include <unistd.h>

namespace zvconv {

namespace {

constexpr FOURCC kPng = mmioFOURCC('P', 'N', 'G', ' ');

// Working form shared by toRgb, boxScale and toPicture. Pixel (x, y) starts at byte (y * width +
// x) * 3.
struct Rgb {
    unsigned width = 0, height = 0;
    std::vector<BYTE> bgr; // bottom-up rows of width * 3 bytes, no padding
};

BYTE indexAt(const BYTE* row, unsigned x, unsigned bits)
{
    // Pixels are packed from the high bit down. For x = 5 at 2 bits, bit is 10, so byte 1 is
    // shifted by 8 - 2 - 2 = 4 and masked with 3. No pixel crosses a byte, because toRgb passes
    // only 1, 2, 4 and 8 here.
    unsigned bit = x * bits;
    unsigned shift = 8 - bits - bit % 8;
    return static_cast<BYTE>((row[bit / 8] >> shift) & ((1u << bits) - 1));
}

Rgb toRgb(const Picture& pic, const std::string& path)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    unsigned bits = b.cBitCount;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24)
        throw Failure(path, "no thumbnails of " + std::to_string(bits) + "-bit bitmaps");
    Rgb out;
    out.width = b.cx;
    out.height = b.cy;
    // Widened before multiplying, since the product of two 32-bit sides can exceed 32 bits.
    out.bgr.resize(uint64_t(b.cx) * b.cy * 3);
    uint64_t stride = pic.stride();
    for (unsigned y = 0; y < b.cy; ++y) {
        const BYTE* row = pic.pixels.data() + stride * y;
        BYTE* dst = out.bgr.data() + uint64_t(y) * b.cx * 3;
        for (unsigned x = 0; x < b.cx; ++x, dst += 3) {
            if (bits == 24) {
                std::copy(row + uint64_t(x) * 3, row + uint64_t(x) * 3 + 3, dst);
                continue;
            }
            const RGB2& c = pic.header.bmiColors[indexAt(row, x, bits)];
            dst[0] = c.bBlue;
            dst[1] = c.bGreen;
            dst[2] = c.bRed;
        }
    }
    return out;
}

// Overlap of source cell i and target cell j when both axes are measured
// in units of 1/(src * dst): source cells are dst units wide, target cells
// src units wide.
uint64_t overlap(uint64_t i, uint64_t j, uint64_t src, uint64_t dst)
{
    // With src = 5 and dst = 2, source cell 2 spans 4 to 6 and the targets span 0 to 5 and 5 to
    // 10, so it gives weight 1 to each. Cells that do not meet yield 0 instead of an unsigned
    // wraparound.
    uint64_t lo = std::max(i * dst, j * src), hi = std::min((i + 1) * dst, (j + 1) * src);
    return hi > lo ? hi - lo : 0;
}

// Exact area average: every target pixel is the mean of the source area it
// covers, fractional cells weighted by the part they cover.
Rgb boxScale(const Rgb& in, unsigned w, unsigned h)
{
    std::vector<uint64_t> acc(uint64_t(w) * h * 3, 0);
    std::vector<uint64_t> row(uint64_t(w) * 3);
    for (unsigned sy = 0; sy < in.height; ++sy) {
        std::fill(row.begin(), row.end(), 0);
        const BYTE* src = in.bgr.data() + uint64_t(sy) * in.width * 3;
        for (unsigned sx = 0; sx < in.width; ++sx) {
            // Starts at the target holding the cell's left edge and moves right; the first zero
            // weight means that no later target can overlap. The row loop below does the same
            // vertically with the finished row sums.
            for (uint64_t tx = uint64_t(sx) * w / in.width; tx < w; ++tx) {
                uint64_t weight = overlap(sx, tx, in.width, w);
                if (!weight) break;
                for (int c = 0; c < 3; ++c) row[tx * 3 + c] += weight * src[sx * 3 + c];
            }
        }
        for (uint64_t ty = uint64_t(sy) * h / in.height; ty < h; ++ty) {
            uint64_t weight = overlap(sy, ty, in.height, h);
            if (!weight) break;
            for (uint64_t k = 0; k < row.size(); ++k) acc[ty * w * 3 + k] += weight * row[k];
        }
    }
    Rgb out;
    out.width = w;
    out.height = h;
    out.bgr.resize(acc.size());
    uint64_t area = uint64_t(in.width) * in.height;
    // The weights of one target add up to in.width across and in.height down, so area is the
    // divisor for every pixel. Adding half of it rounds to nearest, and a mean of bytes stays
    // within 255.
    for (size_t k = 0; k < acc.size(); ++k) out.bgr[k] = static_cast<BYTE>((acc[k] + area / 2) / area);
    return out;
}

Picture toPicture(const Rgb& rgb)
{
    Picture pic;
    uint64_t stride = ZarvelRowBytes(rgb.width, 24);
    ZarvelImageHeader(&pic.header, rgb.width, rgb.height, 24, 0, static_cast<ULONG>(stride * rgb.height));
    pic.layout = zarvel::Layout::Mmio;
    pic.info = zarvel::headerInfo(pic.header, 0);
    // Rows here lie stride bytes apart; whatever the stride holds beyond width * 3 stays zero.
    pic.pixels.assign(stride * rgb.height, 0);
    for (unsigned y = 0; y < rgb.height; ++y)
        std::copy_n(rgb.bgr.data() + uint64_t(y) * rgb.width * 3, uint64_t(rgb.width) * 3,
                    pic.pixels.data() + stride * y);
    return pic;
}

Rgb fitInto(const Rgb& in, unsigned size)
{
    unsigned longer = std::max(in.width, in.height);
    if (longer <= size) return in;
    auto scaled = [&](unsigned side) {
        // Rounds to nearest but keeps at least one pixel: 1000 x 3 at size 100 gives 100 for the
        // long side and (300 + 500) / 1000 = 0, raised to 1, for the short one.
        return static_cast<unsigned>(std::max<uint64_t>(1, (uint64_t(side) * size + longer / 2) / longer));
    };
    return boxScale(in, scaled(in.width), scaled(in.height));
}

} // namespace

// The format OUT's extension names; PNG for a name without one.
FOURCC thumbnailFormat(const std::string& out)
{
    std::string base = baseName(out);
    // Only the last path component counts, so a dot in a directory name is no extension, nor is
    // the single leading dot of a name like .thumb.
    if (out == "-" || base.find('.') == std::string::npos || base.rfind('.') == 0) return kPng;
    FOURCC fcc = formatByExtension(out);
    if (!fcc) throw UsageError(out + ": no installed format writes this extension");
    if (fcc != kRawImage) requireWritable(fcc, out);
    return fcc;
}

int commandThumbnail(const std::vector<std::string>& args)
{
    ThumbnailArgs a = parseThumbnail(args);
    warnIfSettingsDamaged();
    // The destination is settled before the source is read, so a bad extension costs no decoding.
    // Errors thrown up to the try block go to the caller; a Failure inside it is printed and
    // becomes kExitFailed.
    FOURCC to = thumbnailFormat(a.out);
    if (a.out == "-" && !a.force && ::isatty(STDOUT_FILENO))
        throw UsageError("refusing to write picture data to a terminal; redirect standard output or give --force");
    try {
        const Format* f = findFormat(to);
        if (!f || !f->canWrite) throw Failure(a.out, "no " + formatLabel(to) + " writer is installed");
        if (a.in != "-" && a.out != "-") refuseOverwritingSource(a.in, a.out);
        Picture source = readPicture(a.in, a.from, ReadMode::Exact, zarvel::Limits::forViewer());
        // Runs before anything is written: under --strict it throws for a damaged picture, and the
        // output is left alone.
        reportNotes(displayName(a.in), source);
        Picture thumb = toPicture(fitInto(toRgb(source, a.in), a.size));
        writeInPlace(a.out, to, fitToDestination(std::move(thumb), to, a.reduce, displayName(a.in)));
    } catch (const Failure& f) {
        printFailure(f);
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace zvconv
