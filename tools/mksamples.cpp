// mksamples: draws the bundled test card (640 x 400, 16 colours) and writes
// it as a MAKI picture. With --raw it writes the same picture as the raw
// MMIO image (1116-byte header, 4-bit bottom-up bitmap) that reading the
// MAKI file must give.
//
//   mksamples OUTDIR            writes OUTDIR/testcard.mki
//   mksamples --raw FILE.mmim   writes the expected decoded picture
#include <zarvel/mmio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr int kRowDistance = 2; // "MAKI01A": rows are XORed with the row 2 above

using Canvas = std::vector<std::array<BYTE, kWidth>>; // palette indices, top row first

// Palette indices.
constexpr BYTE Black = 0, Blue = 1, Red = 2, Magenta = 3, Green = 4, Cyan = 5, Yellow = 6, White = 7, Grey = 8,
               DarkGrey = 9, LightGrey = 10, Orange = 11, Navy = 12, DarkGreen = 13, Brown = 14, Pink = 15;

struct Rgb {
    BYTE r, g, b;
};
constexpr Rgb kPalette[16] = {
    {0, 0, 0},       {0, 0, 255},   {255, 0, 0},    {255, 0, 255}, {0, 255, 0},   {0, 255, 255},
    {255, 255, 0},   {255, 255, 255}, {128, 128, 128}, {64, 64, 64}, {192, 192, 192}, {255, 128, 0},
    {0, 0, 128},     {0, 128, 0},   {128, 64, 0},   {255, 128, 192},
};

// ---- drawing ----

void fillRect(Canvas& c, int x0, int y0, int w, int h, BYTE colour)
{
    for (int y = std::max(0, y0); y < std::min(kHeight, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(kWidth, x0 + w); ++x) c[y][x] = colour;
}

// 5 x 7 glyphs, one row per byte, bit 4 the leftmost column.
struct Glyph {
    char ch;
    BYTE rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
};

const Glyph* glyphOf(char ch)
{
    for (const Glyph& g : kFont)
        if (g.ch == ch) return &g;
    return nullptr;
}

// Text in blocks of scale x scale pixels; 6 columns per character.
void drawText(Canvas& c, int x0, int y0, const char* text, int scale, BYTE colour)
{
    for (int i = 0; text[i]; ++i) {
        const Glyph* g = glyphOf(text[i]);
        if (!g) continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row] & (0x10 >> col))
                    fillRect(c, x0 + (i * 6 + col) * scale, y0 + row * scale, scale, scale, colour);
    }
}

int textWidth(const char* text, int scale) { return (static_cast<int>(std::strlen(text)) * 6 - 1) * scale; }

void drawBackground(Canvas& c)
{
    fillRect(c, 0, 0, kWidth, kHeight, Grey);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (x % 40 == 0 || y % 40 == 0) c[y][x] = LightGrey;
    for (int t = 0; t < 3; ++t) {
        fillRect(c, 0, t, kWidth, 1, White);
        fillRect(c, 0, kHeight - 1 - t, kWidth, 1, White);
        fillRect(c, t, 0, 1, kHeight, White);
        fillRect(c, kWidth - 1 - t, 0, 1, kHeight, White);
    }
}

// Corner marks: checkerboards in four colours, so that orientation and
// mirroring errors show at once.
void drawCorners(Canvas& c)
{
    const BYTE colours[4] = {Orange, Pink, DarkGreen, Brown};
    const int xs[2] = {8, kWidth - 8 - 64}, ys[2] = {8, kHeight - 8 - 64};
    for (int i = 0; i < 4; ++i)
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                c[ys[i / 2] + y][xs[i % 2] + x] = ((x / 8 + y / 8) % 2) ? colours[i] : Black;
}

// Side panels: a grey ramp on the left, vertical stripes of 1 to 4 pixels
// on the right.
void drawPanels(Canvas& c)
{
    const BYTE ramp[5] = {Black, DarkGrey, Grey, LightGrey, White};
    fillRect(c, 36, 96, 88, 208, Black);
    for (int i = 0; i < 5; ++i) fillRect(c, 40, 100 + i * 40, 80, 40, ramp[i]);
    for (int band = 0; band < 4; ++band) {
        int w = band + 1;
        for (int x = 0; x < 80; ++x)
            fillRect(c, 520 + x, 100 + band * 50, 1, 50, (x / w) % 2 ? White : Black);
    }
}

// The circle: colour bars in the upper half, a colour wheel of sectors in
// the lower half, a white ring around it.
void drawCircle(Canvas& c)
{
    const int cx = 320, cy = 200, radius = 150;
    const BYTE bars[8] = {White, Yellow, Cyan, Green, Magenta, Red, Blue, Black};
    const BYTE sectors[6] = {Red, Yellow, Green, Cyan, Blue, Magenta};
    const double pi = std::acos(-1.0);
    for (int y = cy - radius - 4; y <= cy + radius + 4; ++y)
        for (int x = cx - radius - 4; x <= cx + radius + 4; ++x) {
            double d = std::hypot(x - cx + 0.5, y - cy + 0.5);
            if (d > radius + 4) continue;
            if (d > radius) {
                c[y][x] = White;
            } else if (y < cy) {
                c[y][x] = bars[(x - (cx - radius)) * 8 / (2 * radius + 1)];
            } else {
                double a = std::atan2(y - cy + 0.5, x - cx + 0.5); // 0..pi below the centre
                c[y][x] = d < 40 ? Navy : sectors[std::min(5, static_cast<int>(a / pi * 6))];
            }
        }
    fillRect(c, cx - radius, cy - 2, 2 * radius, 4, Black);
}

Canvas drawTestCard()
{
    Canvas c(kHeight);
    drawBackground(c);
    drawCorners(c);
    drawPanels(c);
    drawCircle(c);
    const char* title = "ZARVEL TEST CARD";
    drawText(c, (kWidth - textWidth(title, 3)) / 2, 12, title, 3, White);
    const char* caption = "MAKI 640X400 16";
    fillRect(c, (kWidth - textWidth(caption, 2)) / 2 - 6, 366, textWidth(caption, 2) + 12, 26, Black);
    drawText(c, (kWidth - textWidth(caption, 2)) / 2, 372, caption, 2, Yellow);
    return c;
}

// ---- MAKI encoding ----

void put16(std::vector<BYTE>& out, unsigned v)
{
    out.push_back(static_cast<BYTE>(v >> 8));
    out.push_back(static_cast<BYTE>(v));
}

// Each row XORed with the row kRowDistance above it, as the reader undoes it.
Canvas xorPrepared(const Canvas& c)
{
    Canvas d = c;
    for (int y = kRowDistance; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) d[y][x] = c[y][x] ^ c[y - kRowDistance][x];
    return d;
}

bool pairMarked(const Canvas& d, int y, int x) { return d[y][x] != 0 || d[y][x + 1] != 0; }

struct Flags {
    std::vector<BYTE> a = std::vector<BYTE>(1000, 0);
    std::vector<BYTE> b;
};

// A block (8 pixels x 4 rows) is flagged when any of its 16 pairs differs
// from zero after the XOR; flag B holds a nibble of pair bits per row.
Flags makeFlags(const Canvas& d)
{
    Flags f;
    for (int band = 0; band < 100; ++band)
        for (int block = 0; block < 80; ++block) {
            BYTE nibbles[4] = {};
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 4; ++j)
                    if (pairMarked(d, 4 * band + r, 8 * block + 2 * j)) nibbles[r] |= static_cast<BYTE>(8 >> j);
            if (!(nibbles[0] | nibbles[1] | nibbles[2] | nibbles[3])) continue;
            f.a[10 * band + block / 8] |= static_cast<BYTE>(0x80 >> (block % 8));
            f.b.push_back(static_cast<BYTE>(nibbles[0] << 4 | nibbles[1]));
            f.b.push_back(static_cast<BYTE>(nibbles[2] << 4 | nibbles[3]));
        }
    return f;
}

std::vector<BYTE> makePixels(const Canvas& d)
{
    std::vector<BYTE> pixels;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; x += 2)
            if (pairMarked(d, y, x)) pixels.push_back(static_cast<BYTE>(d[y][x] << 4 | d[y][x + 1]));
    return pixels;
}

std::vector<BYTE> encodeMaki(const Canvas& c)
{
    Canvas d = xorPrepared(c);
    Flags flags = makeFlags(d);
    std::vector<BYTE> pixels = makePixels(d);
    size_t partA = std::min<size_t>(pixels.size(), 0xFFFF);
    std::vector<BYTE> out;
    const char signature[] = "MAKI01A ";
    out.insert(out.end(), signature, signature + 8);
    const char user[] = "zarvel test card        ";
    out.insert(out.end(), user, user + 24);
    put16(out, static_cast<unsigned>(flags.b.size()));
    put16(out, static_cast<unsigned>(partA));
    put16(out, static_cast<unsigned>(pixels.size() - partA));
    for (unsigned v : {0u, 0u, 0u, unsigned(kWidth), unsigned(kHeight)}) put16(out, v);
    for (const Rgb& p : kPalette) out.insert(out.end(), {p.g, p.r, p.b});
    out.insert(out.end(), flags.a.begin(), flags.a.end());
    out.insert(out.end(), flags.b.begin(), flags.b.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// ---- the picture as a reader delivers it ----

std::vector<BYTE> rawImage(const Canvas& c)
{
    constexpr ULONG kStride = kWidth / 2, kSize = kStride * kHeight;
    MMIMAGEHEADER h{};
    h.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = kSize;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = FOURCC_PALB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = kWidth;
    b.cy = kHeight;
    b.cPlanes = 1;
    b.cBitCount = 4;
    b.cbImage = kSize;
    b.cclrUsed = 16;
    for (int i = 0; i < 16; ++i) h.bmiColors[i] = {kPalette[i].b, kPalette[i].g, kPalette[i].r, 0};
    std::vector<BYTE> out(reinterpret_cast<const BYTE*>(&h), reinterpret_cast<const BYTE*>(&h) + sizeof(h));
    for (int row = kHeight - 1; row >= 0; --row)
        for (int x = 0; x < kWidth; x += 2) out.push_back(static_cast<BYTE>(c[row][x] << 4 | c[row][x + 1]));
    return out;
}

bool writeFile(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "mksamples: %s: write failed\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--raw") == 0) return writeFile(argv[2], rawImage(drawTestCard())) ? 0 : 1;
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: mksamples OUTDIR | mksamples --raw FILE.mmim\n");
        return 2;
    }
    return writeFile(std::string(argv[1]) + "/testcard.mki", encodeMaki(drawTestCard())) ? 0 : 1;
}
