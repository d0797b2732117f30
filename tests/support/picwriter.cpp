// PIC fixture writer; see picwriter.h.
#include "picwriter.h"

#include <array>

namespace zvtest {

// The head is kept as whole bytes apart from the bit stream, so the mode nibble starts on a byte
// boundary whatever the comment length. The five fields take 56 bits, so what follows starts on a
// byte boundary too.
PicWriter::PicWriter(const PicHead& head)
{
    head_.assign(head.leading.begin(), head.leading.end());
    for (char c : std::string("PIC") + head.comment) head_.push_back(static_cast<BYTE>(c));
    head_.push_back(0x1A);
    for (char c : head.filler) head_.push_back(static_cast<BYTE>(c));
    head_.push_back(0x00);
    head_.push_back(head.reserved);
    bits(head.mode, 4).bits(head.type, 4).bits(head.depth, 16).bits(head.width, 16).bits(head.height, 16);
}

PicWriter& PicWriter::bits(uint64_t value, unsigned n)
{
    for (unsigned i = n; i-- > 0;) {
        // A new zero byte is added only when the previous one is full, so calls join without gaps:
        // three bits 101 leave 0xA0, and the next call continues at bit 4 of that byte.
        if (bitCount_ % 8 == 0) stream_.push_back(0);
        if ((value >> i) & 1) stream_.back() |= static_cast<BYTE>(0x80 >> (bitCount_ % 8));
        ++bitCount_;
    }
    return *this;
}

PicWriter& PicWriter::type15(unsigned vertical, unsigned horizontal, int componentBits)
{
    bits(0x1234, 16).bits(0x5678, 16).bits(vertical, 8).bits(horizontal, 8);
    // A negative width leaves the field out altogether; 0 would still write eight bits.
    if (componentBits >= 0) bits(static_cast<unsigned>(componentBits), 8);
    return *this;
}

PicWriter& PicWriter::length(uint64_t n)
{
    // Class k covers 2^(k+1) - 1 to 2^(k+2) - 2, that is 1 to 2, 3 to 6, 7 to 14. For n = 5, k is
    // 1: the prefix 10 is followed by 5 - 3 = 2 in two bits, giving 1010.
    unsigned k = 0;
    while (n > (uint64_t{1} << (k + 2)) - 2) ++k;
    for (unsigned i = 0; i < k; ++i) bits(1, 1);
    bits(0, 1);
    return bits(n - ((uint64_t{1} << (k + 1)) - 1), k + 1);
}

PicWriter& PicWriter::color(uint32_t field, unsigned fieldBits) { return bits(field, fieldBits); }

PicWriter& PicWriter::miss(uint32_t field, unsigned fieldBits) { return bits(0, 1).bits(field, fieldBits); }

PicWriter& PicWriter::hit(unsigned slot) { return bits(1, 1).bits(slot, 7); }

PicWriter& PicWriter::noChain() { return bits(0, 1); }

PicWriter& PicWriter::step(PicStep s)
{
    // No step begins with 000, which is what lets chain() use those three bits as its end code.
    switch (s) {
    case PicStep::DownLeft: return bits(0b01, 2);
    case PicStep::Down: return bits(0b10, 2);
    case PicStep::DownRight: return bits(0b11, 2);
    case PicStep::Left2: return bits(0b0010, 4);
    case PicStep::Right2: return bits(0b0011, 4);
    }
    return *this;
}

PicWriter& PicWriter::chain(const std::vector<PicStep>& steps)
{
    bits(1, 1);
    for (PicStep s : steps) step(s);
    return bits(0, 3);
}

Bytes PicWriter::bytes() const
{
    Bytes out = head_;
    out.insert(out.end(), stream_.begin(), stream_.end());
    return out;
}

namespace {

// The writer's model of the reader's colour cache.
struct CacheModel {
    std::array<uint32_t, 128> value{};
    std::array<unsigned, 128> next{}, prev{};
    // Entries are not cleared when a slot is overwritten, so a slot found here counts only if its
    // value still matches.
    std::vector<int> slotOf; // field -> a slot holding it, or -1
    unsigned current = 0;

    explicit CacheModel(unsigned fieldBits) : slotOf(size_t{1} << fieldBits, -1)
    {
        for (unsigned i = 0; i < 128; ++i) next[i] = (i + 1) % 128, prev[i] = (i + 127) % 128;
        // Every slot starts as colour 0, so that colour is a hit on slot 0 before anything has
        // been stored.
        slotOf[0] = 0;
    }

    void put(PicWriter& w, uint32_t field, unsigned fieldBits)
    {
        int s = slotOf[field];
        if (s >= 0 && value[static_cast<unsigned>(s)] == field) {
            unsigned slot = static_cast<unsigned>(s);
            w.hit(slot);
            if (slot != current) {
                // Takes the slot out of the ring and puts it back right behind current. Unlinking
                // has to come first, because the slot may already be the one after current. With
                // current 0 and a hit on 5, slot 4 links to 6 and the ring runs 0, 5, 1.
                next[prev[slot]] = next[slot];
                prev[next[slot]] = prev[slot];
                unsigned after = next[current];
                next[slot] = after, prev[slot] = current, next[current] = slot, prev[after] = slot;
                current = slot;
            }
            return;
        }
        w.miss(field, fieldBits);
        // The slot after current is the one used longest ago, so a miss replaces it and makes it
        // current.
        current = next[current];
        value[current] = field;
        slotOf[field] = static_cast<int>(current);
    }
};

// Follows change points of the same colour down the rows from index p and
// writes them as a chain; they are marked so they are not written again.
void writeChain(PicWriter& w, unsigned width, unsigned height, const std::vector<uint32_t>& fields,
                std::vector<BYTE>& pending, size_t p)
{
    static const struct { int dx; PicStep step; } moves[] = {
        {0, PicStep::Down}, {-1, PicStep::DownLeft}, {1, PicStep::DownRight},
        {-2, PicStep::Left2}, {2, PicStep::Right2}};
    uint32_t colour = fields[p];
    long x = static_cast<long>(p % width);
    size_t y = p / width;
    std::vector<PicStep> steps;
    // Greedy: each row takes the first move that fits, straight down before one column aside
    // before two. The walk ends at the last row or when no move reaches a pending pixel of this
    // colour.
    while (y + 1 < height) {
        bool moved = false;
        for (const auto& m : moves) {
            long nx = x + m.dx;
            // Without this check a step off the side would land in a neighbouring row.
            if (nx < 0 || nx >= static_cast<long>(width)) continue;
            size_t q = (y + 1) * width + static_cast<size_t>(nx);
            if (!pending[q] || fields[q] != colour) continue;
            pending[q] = 0;
            steps.push_back(m.step);
            x = nx, ++y, moved = true;
            break;
        }
        if (!moved) break;
    }
    if (steps.empty())
        w.noChain();
    else
        w.chain(steps);
}

} // namespace

void picEncodeRaster(PicWriter& w, unsigned width, unsigned height, const std::vector<uint32_t>& fields,
                     unsigned fieldBits, bool useCache, bool useChains)
{
    size_t n = size_t{width} * height;
    std::vector<BYTE> pending(n);
    // The first pixel is compared with 0, so a picture that begins with colour 0 has no change
    // point there.
    for (size_t p = 0; p < n; ++p) pending[p] = fields[p] != (p ? fields[p - 1] : 0);
    CacheModel cache(useCache ? fieldBits : 0);
    // Starting one before the picture makes each length at least 1, which length() needs: a change
    // at pixel 0 is written as 1.
    long long last = -1;
    for (size_t p = 0; p < n; ++p) {
        if (!pending[p]) continue;
        pending[p] = 0;
        // The distance runs from the last point written here, and pixels already covered by chains
        // in between are counted in it.
        w.length(static_cast<uint64_t>(static_cast<long long>(p) - last));
        last = static_cast<long long>(p);
        if (useCache)
            cache.put(w, fields[p], fieldBits);
        else
            w.color(fields[p], fieldBits);
        if (useChains)
            writeChain(w, width, height, fields, pending, p);
        else
            w.noChain();
    }
    // An 8 by 8 picture of colour 0 consists of this length alone, 64 + 1 = 65.
    w.length(static_cast<uint64_t>(static_cast<long long>(n) - last)); // past the end
}

} // namespace zvtest
