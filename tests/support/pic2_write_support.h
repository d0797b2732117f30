// Helpers of the PIC2 writing tests: the library's exported settings keys,
// a settings folder of their own, and big-endian fields of written files.
#ifndef ZARVEL_TEST_PIC2_WRITE_SUPPORT_H
#define ZARVEL_TEST_PIC2_WRITE_SUPPORT_H

#include "mmio_helpers.h"
#include "pic2_fixtures.h"

#include <zarvel/profile.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pic2write {

using pic2test::Bytes;
using pic2test::kPic2;

// The library's exported settings keys.
struct Pic2Keys {
    // Everything stays null or 0 when the module or a symbol is not found.
    ProfileKey** list = nullptr;
    LONG count = 0;
    const char* application = nullptr;
    ProfileKey* author = nullptr;
    ProfileKey* title = nullptr;
    ProfileKey* sequenceNumber = nullptr;
    ProfileKey* comment = nullptr;
    ProfileKey* compression = nullptr;
};

// Loads the module on the first call and keeps the result for the whole process. The module is not
// closed again, because the pointers handed out lead into it.
inline const Pic2Keys& keys()
{
    static Pic2Keys k = [] {
        Pic2Keys out;
        const char* dir = std::getenv("ZARVEL_IOPROC_PATH");
        std::string path = std::string(dir ? dir : ".") + "/zvpic2.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return out;
        out.list = static_cast<ProfileKey**>(dlsym(module, "PIC2KeyList"));
        // dlsym returns the address of the exported variable, so the count has to be read through
        // it, while the list and the application name are arrays used at their address.
        auto* count = static_cast<const LONG*>(dlsym(module, "PIC2NKeys"));
        out.count = count ? *count : 0;
        out.application = static_cast<const char*>(dlsym(module, "PIC2ApplicationKey"));
        out.author = static_cast<ProfileKey*>(dlsym(module, "PIC2AuthorKey"));
        out.title = static_cast<ProfileKey*>(dlsym(module, "PIC2TitleKey"));
        out.sequenceNumber = static_cast<ProfileKey*>(dlsym(module, "PIC2SequenceNumberKey"));
        out.comment = static_cast<ProfileKey*>(dlsym(module, "PIC2CommentKey"));
        out.compression = static_cast<ProfileKey*>(dlsym(module, "PIC2CompressionFormatKey"));
        return out;
    }();
    return k;
}

// MMBASE pointed at a fresh directory; values written through the profile.
class Settings {
public:
    Settings()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zvpic2-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("MMBASE", dir_.c_str(), 1);
    }
    // Leaves MMBASE unset instead of restoring an earlier value. The variable belongs to the
    // process, so the lifetimes of two Settings objects should not overlap.
    ~Settings()
    {
        unsetenv("MMBASE");
        std::filesystem::remove_all(dir_);
    }
    void put(ProfileKey* key, intptr_t value)
    {
        const Pic2Keys& k = keys();
        ProfileHandle* h = ZarvelOpenProfile(k.application, k.list, k.count);
        // A failed assertion returns from put alone; the calling test is marked as failed but runs
        // on.
        ASSERT_NE(h, nullptr);
        ZarvelProfPutValue(h, key, value);
        ZarvelCloseProfile(h);
    }
    // The profile call takes strings as an integer holding the pointer, so value must stay valid
    // until put returns.
    void text(ProfileKey* key, const char* value) { put(key, reinterpret_cast<intptr_t>(value)); }

private:
    std::string dir_;
};

struct NoSettings {
    NoSettings() { unsetenv("MMBASE"); }
};

// None of these three checks the length; the caller must know that the bytes exist.
inline ULONG be32(const Bytes& b, size_t at) { return (ULONG(b[at]) << 24) | (ULONG(b[at + 1]) << 16) | (ULONG(b[at + 2]) << 8) | b[at + 3]; }
inline USHORT be16(const Bytes& b, size_t at) { return static_cast<USHORT>((b[at] << 8) | b[at + 1]); }
inline std::string field(const Bytes& b, size_t at, size_t n) { return std::string(b.begin() + long(at), b.begin() + long(at + n)); }

inline Bytes write24(const std::vector<ULONG>& topFirst, ULONG w, ULONG h, const char* name = nullptr, LONG* close = nullptr)
{
    return zvtest::writePicture(kPic2, zvtest::makeHeader(w, h, 24), pic2test::bitmap24(topFirst, w, h), close, name);
}

// The 32-bit field at byte 106 holds the offset of the first block, and a block begins with its
// four-character tag.
inline std::string firstBlockTag(const Bytes& file) { return field(file, be32(file, 106), 4); }

// Pictures the round trips and the block-data tests write.
struct Pattern {
    const char* name;
    ULONG width, height;
    std::function<ULONG(ULONG x, ULONG y)> colour; // 0xRRGGBB, or an index for palette bitmaps
};

// A hash of the position with no state, so the expected colour can be computed again for any pixel
// after a round trip. The mask keeps 24 bits.
inline ULONG noise(ULONG x, ULONG y)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return (h ^ (h >> 16)) & 0xFFFFFF;
}

inline const std::vector<Pattern>& patterns()
{
    // The formulas keep every component inside its byte at the given size: in the gradient the
    // largest are 63 * 4 = 252, 31 * 8 = 248 and (63 + 31) * 2 = 188. A larger width or height
    // would carry into the next component. The single column and single row cover pictures where a
    // pixel's left neighbour is the one above it, or where no row lies below.
    static const std::vector<Pattern> all = {
        {"flat", 7, 5, [](ULONG, ULONG) { return 0x336699u; }},
        {"black", 9, 4, [](ULONG, ULONG) { return 0u; }},
        {"noise", 33, 17, noise},
        {"gradient", 64, 32, [](ULONG x, ULONG y) { return (x * 4 << 16) | (y * 8 << 8) | ((x + y) * 2); }},
        {"vertical stripes", 40, 20, [](ULONG x, ULONG) { return (x / 3) % 2 ? 0xFF8000u : 0x0080FFu; }},
        {"diagonals", 31, 24, [](ULONG x, ULONG y) { return (x + y) % 5 == 0 || (x + 2 * y) % 7 == 0 ? 0xFFFFFFu : 0x101010u; }},
        {"few colours", 13, 9, [](ULONG x, ULONG y) { return noise(x / 2, y) % 5 * 0x334455u; }},
        {"one column", 1, 50, [](ULONG, ULONG y) { return y % 7 * 0x112233u; }},
        {"one row", 50, 1, [](ULONG x, ULONG) { return x % 3 * 0x405060u; }},
        {"one pixel", 1, 1, [](ULONG, ULONG) { return 0xABCDEFu; }},
    };
    return all;
}

} // namespace pic2write

#endif
