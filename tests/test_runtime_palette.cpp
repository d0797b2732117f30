// The standard palette against its definition: a 7 x 8 x 4 colour cube and
// 32 greys, in a base layout with 44 entries replaced.
#include <zarvel/zvrt.h>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <tuple>

namespace {

using Colour = std::tuple<int, int, int>;

// round(255 * n / d) with halves rounded up.
int level(int n, int d) { return (2 * 255 * n + d) / (2 * d); }

// Seven levels, r from 0 to 6. For r = 1 the exact value is 42.5, and level gives (510 + 6) / 12 =
// 43.
int red(int r) { return level(r, 6); }
int green(int g) { return level(g, 7); }
// 255 / 3 is exactly 85, so the four blue levels need no rounding.
int blue(int b) { return 85 * b; }
// k runs from 1 to 32. Steps 0 and 33 would be black and white, which the cube already holds.
int grey(int k) { return level(k, 33); }

// The palette is a flat run of red, green and blue bytes, so i must lie in 0 to 255.
Colour entry(int i)
{
    return {ZarvelStdPalette[3 * i], ZarvelStdPalette[3 * i + 1], ZarvelStdPalette[3 * i + 2]};
}

// Each red level takes 32 indices, 8 greens by 4 blues. The block for r = 3 is split around 112 to
// 143, which are left for the 32 greys. So (3, 3, 3) is 96 + 12 + 3 = 111, while (3, 4, 0) jumps
// to 144.
int baseIndex(int r, int g, int b)
{
    if (r < 3)
        return r * 32 + g * 4 + b;
    if (r == 3)
        return g < 4 ? 96 + g * 4 + b : 144 + (g - 4) * 4 + b;
    return 160 + (r - 4) * 32 + g * 4 + b;
}

struct Replaced {
    int index;
    Colour colour;
};

// The replacements only move colours about, since the table must still hold each one once. Index 1
// would be (0, 0, 85) in the base layout and that colour is now at 96, whose own base colour (128,
// 0, 0) is at 1.
const Replaced replaced[] = {
    {1, {128, 0, 0}},       {2, {0, 146, 0}},       {3, {128, 146, 0}},     {4, {0, 0, 170}},
    {5, {128, 0, 170}},     {6, {0, 146, 170}},     {7, {193, 193, 193}},   {8, {201, 201, 201}},
    {9, {170, 219, 255}},   {16, {0, 36, 0}},       {18, {0, 36, 170}},     {28, {255, 219, 170}},
    {31, {255, 255, 170}},  {96, {0, 0, 85}},       {98, {0, 36, 85}},      {128, {255, 219, 0}},
    {129, {139, 139, 139}}, {130, {147, 147, 147}}, {131, {155, 155, 155}}, {132, {255, 182, 255}},
    {133, {170, 170, 170}}, {134, {178, 178, 178}}, {135, {185, 185, 185}}, {136, {0, 36, 255}},
    {137, {0, 73, 0}},      {138, {209, 209, 209}}, {139, {216, 216, 216}}, {140, {224, 224, 224}},
    {141, {232, 232, 232}}, {142, {240, 240, 240}}, {143, {255, 182, 170}}, {144, {255, 219, 255}},
    {187, {0, 73, 85}},     {224, {255, 219, 85}},  {227, {255, 255, 85}},  {246, {247, 247, 247}},
    {247, {162, 162, 162}}, {248, {131, 131, 131}}, {249, {255, 0, 0}},     {250, {0, 255, 0}},
    {251, {255, 255, 0}},   {252, {0, 0, 255}},     {253, {255, 0, 255}},   {254, {0, 255, 255}},
};

TEST(StdPalette, HoldsTheCubeAndTheGreysEachOnce)
{
    std::set<Colour> expected;
    for (int r = 0; r < 7; ++r)
        for (int g = 0; g < 8; ++g)
            for (int b = 0; b < 4; ++b)
                expected.insert({red(r), green(g), blue(b)});
    for (int k = 1; k <= 32; ++k)
        expected.insert({grey(k), grey(k), grey(k)});
    // 7 * 8 * 4 + 32 = 256, so this also proves that no grey equals a cube colour and that
    // rounding merged no two levels.
    ASSERT_EQ(expected.size(), 256u);

    std::set<Colour> actual;
    for (int i = 0; i < 256; ++i)
        actual.insert(entry(i));
    EXPECT_EQ(actual.size(), 256u) << "entries are pairwise different";
    EXPECT_EQ(actual, expected);
}

TEST(StdPalette, LevelsMatchTheirListedValues)
{
    // The values 43, 128 and 213 come from 42.5, 127.5 and 212.5, so they pin down the rounding of
    // halves.
    EXPECT_EQ((std::array<int, 7>{red(0), red(1), red(2), red(3), red(4), red(5), red(6)}),
              (std::array<int, 7>{0, 43, 85, 128, 170, 213, 255}));
    EXPECT_EQ(green(3), 109);
    EXPECT_EQ(grey(1), 8);
    EXPECT_EQ(grey(32), 247);
}

TEST(StdPalette, BaseLayoutWithReplacedEntries)
{
    // Marks the indices at which the two formula walks below must not expect the base colour.
    std::array<bool, 256> isReplaced{};
    for (const Replaced& e : replaced) {
        isReplaced[e.index] = true;
        EXPECT_EQ(entry(e.index), e.colour) << "index " << e.index;
    }
    for (int r = 0; r < 7; ++r)
        for (int g = 0; g < 8; ++g)
            for (int b = 0; b < 4; ++b) {
                int i = baseIndex(r, g, b);
                if (!isReplaced[i]) {
                    EXPECT_EQ(entry(i), Colour(red(r), green(g), blue(b))) << "index " << i;
                }
            }
    // Only greys 1 to 16 are checked by position, at 112 to 127. Indices 128 to 143 are all in the
    // replaced list, which also holds greys 17 to 32 at their actual places.
    for (int k = 1; k <= 16; ++k) {
        if (!isReplaced[111 + k]) {
            EXPECT_EQ(entry(111 + k), Colour(grey(k), grey(k), grey(k))) << "grey " << k;
        }
    }
}

TEST(StdPalette, FixedEntries)
{
    // Written as plain numbers, so these checks do not depend on level or baseIndex. They include
    // the first and last grey of the lower run, 112 and 127, and the last cube entry with r = 3,
    // at 159.
    struct Case {
        int index;
        Colour colour;
    } cases[] = {
        {0, {0, 0, 0}},       {255, {255, 255, 255}}, {249, {255, 0, 0}},     {250, {0, 255, 0}},
        {251, {255, 255, 0}}, {252, {0, 0, 255}},     {253, {255, 0, 255}},   {254, {0, 255, 255}},
        {112, {8, 8, 8}},     {127, {124, 124, 124}}, {159, {128, 255, 255}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry(c.index), c.colour) << "index " << c.index;
}

} // namespace
