// Reference P2SF and P2SS block data for 24-bit pictures, coded pixel by
// pixel from the format's rules with plain arrays: no shared code with the
// library, so that the library's output can be compared byte for byte.
#include "pic2_fixtures.h"

#include <algorithm>
#include <functional>

namespace pic2test {

namespace {

// The picture with a 4-pixel margin of zeros around it, and the marks of
// every row: 1 new colour, 0 same as the left neighbour, negative claimed.
struct Grid {
    int w, h;
    std::vector<ULONG> px;
    std::vector<std::vector<int>> marks;
    Grid(const std::vector<ULONG>& pixels, int width, int height) : w(width), h(height), px(pixels)
    {
        // The extra row lets pixels of the last row look up marks below them, and the 4 spare
        // columns on each side take neighbours such as x - 2 or x + 3 without a range check. Both
        // stay 0, meaning no new colour.
        marks.assign(size_t(h) + 1, std::vector<int>(size_t(w) + 8, 0));
    }
    ULONG at(int x, int y) const
    {
        if (y < 0 || y >= h || x < 0 || x >= w) return 0;
        return px[size_t(y) * size_t(w) + size_t(x)];
    }
    // The left neighbour of column 0 is the last pixel of the row above.
    ULONG left(int x, int y) const { return x > 0 ? at(x - 1, y) : at(w - 1, y - 1); }
    int& mark(int x, int y) { return marks[size_t(y)][size_t(x) + 4]; }
    // Must run for row y + 1 before row y is coded, because coding row y overwrites marks below it
    // with negative values; running it afterwards would erase those claims. Row 0 compares its
    // first pixel with 0, so a picture that begins with black has no mark there.
    void computeMarks(int y)
    {
        if (y >= h) return;
        ULONG previous = y > 0 ? at(w - 1, y - 1) : 0;
        for (int x = 0; x < w; ++x) {
            mark(x, y) = at(x, y) != previous;
            previous = at(x, y);
        }
    }
    // Accepts mark 1 only, so a pixel that an earlier chain has claimed cannot be claimed a second
    // time.
    bool startsColour(int x, int y, ULONG col) { return x >= 0 && x < w && mark(x, y) == 1 && at(x, y) == col; }
    // Chain choice for pixel (x, y): 0 none, 1 x, 2 x - 1, 3 x + 1, 4 x - 2, 5 x + 2.
    int chooseChain(int x, int y, ULONG col, const std::function<bool(int)>& farRightBlocked)
    {
        static const int dx[6] = {0, 0, -1, 1, -2, 2};
        for (int code = 1; code <= 5; ++code) {
            int tx = x + dx[code];
            if (!startsColour(tx, y + 1, col)) continue;
            // Code 5 is the last candidate, so a blocked one falls out of the loop as 0. The two
            // formats test different pixels here, which is why the caller supplies the condition.
            if (code == 5 && farRightBlocked(x)) continue;
            return code;
        }
        return 0;
    }
};

// Turns 0xRRGGBB into green, red, blue order and back again: 0x336699 becomes 0x663399.
ULONG swapUpper(ULONG v) { return ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v & 0xFF); }

} // namespace

// Walks the picture once in raster order. Unmarked pixels only lengthen the run and claimed pixels
// only queue a chain code; both are written when the next new colour arrives, as run, queued
// codes, colour, and then that pixel's own chain code.
Bytes referenceP2sf(const std::vector<ULONG>& pixels, int width, int height)
{
    // Indexed by chain code. The codes are prefix-free: 0 stands alone, 11 is straight down, and
    // the four sideways moves all begin with 10.
    static const uint32_t bits[6] = {0x0, 0x3, 0xB, 0x9, 0xA, 0x8};
    static const int lengths[6] = {1, 2, 4, 4, 4, 4};
    Grid g(pixels, width, height);
    BitSink out;
    // One ring of 64 colours for each green value of the left neighbour. They start as zeros, so
    // black is found at index 0 in an untouched ring.
    std::vector<ULONG> cache(256 * 64, 0);
    std::vector<int> head(256, 0);
    std::vector<int> codes;
    long run = 0;
    // A stored 1023 announces a full batch of queued codes, so real runs from 1023 upward are
    // stored one higher: 1022 stays 1022, 1023 becomes 1024.
    auto storedRun = [&](long r) { out.run(uint32_t(r >= 1023 ? r + 1 : r)); };
    auto writeCodes = [&] {
        for (int c : codes) out.put(bits[c], lengths[c]);
        codes.clear();
    };
    auto colour = [&](ULONG col, ULONG left) {
        int key = int((swapUpper(left) >> 16) & 0xFF);
        for (int j = 0; j < 64; ++j) {
            if (cache[size_t(key) * 64 + size_t((head[size_t(key)] + j) % 64)] == col) {
                out.put(1, 1), out.put(uint32_t(j), 6);
                return;
            }
        }
        // A miss steps the head back by one, from 0 to 63 the first time, and overwrites the
        // oldest entry, so the new colour becomes index 0. A hit leaves the ring as it is.
        head[size_t(key)] = (head[size_t(key)] + 63) % 64;
        cache[size_t(key) * 64 + size_t(head[size_t(key)])] = col;
        out.put(0, 1), out.put(swapUpper(col), 24);
    };
    g.computeMarks(0);
    for (int y = 0; y < height; ++y) {
        g.computeMarks(y + 1);
        bool last = y == height - 1;
        for (int x = 0; x < width; ++x) {
            ULONG col = g.at(x, y);
            // The move two to the right is refused when the pixel two to the right in this row has
            // a mark and the same colour, since that pixel can claim the same target straight
            // down.
            auto blocked = [&](int cx) { return g.mark(cx + 2, y) != 0 && g.at(cx + 2, y) == col; };
            auto claim = [&](int code) {
                static const int dx[6] = {0, 0, -1, 1, -2, 2};
                if (code) g.mark(x + dx[code], y + 1) = -1;
                return code;
            };
            int m = g.mark(x, y);
            if (m == 1) {
                storedRun(run);
                writeCodes();
                run = 0;
                colour(col, g.left(x, y));
                int code = last ? 0 : claim(g.chooseChain(x, y, col, blocked));
                out.put(bits[code], lengths[code]);
            } else if (m == 0) {
                ++run;
            } else {
                codes.push_back(last ? 0 : claim(g.chooseChain(x, y, col, blocked)));
                // The queue never holds more than 1023 codes. A full one goes out at once behind
                // its marker, and the count of unmarked pixels starts again from 0.
                if (codes.size() == 1023) {
                    out.run(1023);
                    writeCodes();
                    run = 0;
                }
            }
        }
    }
    // The tail is written even when the run is 0 and no codes are queued.
    storedRun(run);
    writeCodes();
    return out.flushBits();
}

namespace {

int component(ULONG v, int which) { return int((v >> (8 * which)) & 0xFF); } // 2 top, 1 middle, 0 low

// Joins the top three bits of each component into a bucket number from 0 to 511: 0xFF8000 gives 7,
// 4 and 0, hence 7 * 64 + 4 * 8 = 480.
ULONG bucketOf(ULONG a) { return ((a >> 15) & 0x1C0) | ((a >> 10) & 0x38) | ((a >> 5) & 7); }

// Index of v numbered outward from p (m = 255).
int indexAround(int v, int p)
{
    const int m = 255;
    // Below p the index is even and above it odd, until the low side runs out at 2 * p; from there
    // v is its own index. With p = 10, the values 10, 11, 9, 12 give 0, 1, 2, 3, then 0 gives 20
    // and 21 gives 21.
    if (p <= m / 2) {
        if (v <= p) return 2 * (p - v);
        if (v > 2 * p) return v;
        return 2 * (v - p) - 1;
    }
    // The mirror case, where the high side runs out first: with p = 250, 255 gives 9, 245 gives 10
    // and 244 gives 11.
    if (v > p) return 2 * (v - p) - 1;
    if (v < 2 * p - m) return m - v;
    return 2 * (p - v);
}

// One pass of the P2SS model over the picture; symbol(bit, context).
void p2ssModel(const std::vector<ULONG>& pixels, int width, int height, const std::function<void(int, int)>& symbol)
{
    Grid g(pixels, width, height);
    // Counts of new-colour pixels near each position, used as the context of its new-or-same
    // symbol. A pixel adds to the two rows below it, hence two extra rows.
    std::vector<std::vector<int>> counts(size_t(height) + 2, std::vector<int>(size_t(width) + 8, 0));
    auto count = [&](int x, int y) -> int& { return counts[size_t(y)][size_t(x) + 4]; };
    std::vector<std::vector<ULONG>> cache(512, std::vector<ULONG>(32, 0));
    int hitContext = 16;
    auto magnitude = [&](int n, int base) {
        if (n == 0) return symbol(1, base);
        if (n >= 255) {
            // Eight zeros already identify 255, so no closing 1 and no remainder follow. A smaller
            // n such as 4 has class 2: zeros at base and base + 1, a 1 at base + 2, then the
            // remainder 1 as bits 1, 0, lowest first.
            for (int j = 0; j < 8; ++j) symbol(0, base + j);
            return;
        }
        int k = 0;
        while ((2 << k) - 1 <= n) ++k; // class k covers 2^k - 1 .. 2^(k+1) - 2
        for (int j = 0; j < k; ++j) symbol(0, base + j);
        symbol(1, base + k);
        for (int j = 0; j < k; ++j) symbol(((n - ((1 << k) - 1)) >> j) & 1, base + 8 + j);
    };
    auto colour = [&](ULONG v, int x, int y) {
        ULONG a = g.at(x, y - 1);
        std::vector<ULONG>& bucket = cache[bucketOf(a)];
        for (int j = 0; j <= 30; ++j) {
            if (bucket[size_t(j)] != v) continue;
            // A hit moves up in halves: for j = 5 the entry at 2 drops to 5, the front entry drops
            // to 2, and the colour goes to the front.
            bucket[size_t(j)] = bucket[size_t(j / 2)];
            bucket[size_t(j / 2)] = bucket[0];
            bucket[0] = v;
            symbol(0, hitContext);
            hitContext = 15;
            magnitude(j, 17);
            return;
        }
        std::copy_backward(bucket.begin(), bucket.begin() + 30, bucket.begin() + 31);
        bucket[0] = v;
        symbol(1, hitContext);
        hitContext = 16;
        ULONG l = g.left(x, y);
        int pg = (component(a, 1) + component(l, 1)) >> 1;
        magnitude(indexAround(component(v, 1), pg), 32);
        // The error of the middle component's prediction is added to the other two predictions. If
        // the mean was 101 and the value is 111, both shift up by 10 and are clamped to a byte.
        int shift = component(v, 1) - pg;
        int pt = std::clamp(((component(a, 2) + component(l, 2)) >> 1) + shift, 0, 255);
        magnitude(indexAround(component(v, 2), pt), 48);
        int pb = std::clamp(((component(a, 0) + component(l, 0)) >> 1) + shift, 0, 255);
        magnitude(indexAround(component(v, 0), pb), 64);
    };
    g.computeMarks(0);
    for (int y = 0; y < height; ++y) {
        g.computeMarks(y + 1);
        bool last = y == height - 1;
        for (int x = 0; x < width; ++x) {
            ULONG col = g.at(x, y);
            auto blocked = [&](int cx) {
                for (int j = cx + 1; j <= cx + 3; ++j)
                    if (j < width && g.mark(j, y) != 0 && g.at(j, y) == col) return true;
                return false;
            };
            auto chain = [&](int kind) {
                static const int dx[6] = {0, 0, -1, 1, -2, 2};
                int code = g.chooseChain(x, y, col, blocked);
                // The mark keeps the move that reached the pixel, because the pixel's own chain
                // symbol later uses it as kind to select a separate set of contexts.
                if (code) g.mark(x + dx[code], y + 1) = -code;
                for (int j = 0; j < code; ++j) symbol(0, 80 + 6 * kind + j);
                if (code < 5) symbol(1, 80 + 6 * kind + code);
            };
            int m = g.mark(x, y);
            if (m == 1) {
                ++count(x + 1, y), ++count(x + 2, y);
                for (int d = -1; d <= 1; ++d) ++count(x + d, y + 1), ++count(x + d, y + 2);
                symbol(1, count(x, y)); // its own increments went to the right and below
                colour(col, x, y);
                if (!last) chain(0);
            } else if (m == 0) {
                symbol(0, count(x, y));
            } else if (!last) {
                chain(-m);
            }
        }
    }
}

} // namespace

Bytes referenceP2ss(const std::vector<ULONG>& pixels, int width, int height)
{
    // The first pass only counts symbols per context and the second codes them. Both see the same
    // sequence because the model keeps its whole state in locals.
    std::vector<uint64_t> totals(128, 0), zeros(128, 0);
    p2ssModel(pixels, width, height, [&](int bit, int x) {
        ++totals[size_t(x)];
        zeros[size_t(x)] += bit == 0;
    });
    SymbolCoder coder;
    for (int x = 0; x < 128; ++x) {
        uint64_t z = zeros[size_t(x)], t = totals[size_t(x)];
        while (z > 0x7FFF) z /= 2, t /= 2;
        // A context with only zeros, or never used, gets 0xFFFF: this avoids dividing by 0 and a
        // result of 65536, which a USHORT cannot hold. Three zeros in four symbols give 0xC000.
        coder.p[size_t(x)] = static_cast<USHORT>(z == t ? 0xFFFF : z * 65536 / t);
    }
    p2ssModel(pixels, width, height, [&](int bit, int x) { coder.symbol(bit, x); });
    return coder.finish();
}

} // namespace pic2test
