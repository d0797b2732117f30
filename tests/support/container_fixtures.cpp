/*
 * Builds disk images in two stages: shell runs of mtools create FAT volumes as files, and plain
 * byte code then alters such a volume or wraps it in a container header. A floppy is made, loaded
 * into memory, optionally given another boot sector or directory, and handed to a wrapper; a
 * partition first becomes a whole disk with a partition table, which the hard-disk wrappers take.
 * The functions share no state, but the floppy code relies on one fixed layout and indexes it
 * unchecked, so it needs a complete image of 154 x 8 x 1024 = 1261568 bytes.
 */
#include "container_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace zvtest {

namespace {

constexpr uint32_t kFloppySector = 1024, kFloppySectors = 8, kFloppyTracks = 154;

// Stores low byte first into existing space; the buffer must already reach at + 1, since nothing
// here grows it.
void put16(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes& b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

void append(Bytes& out, const Bytes& in) { out.insert(out.end(), in.begin(), in.end()); }

bool copyInto(const std::string& dir, const std::string& image, const std::vector<std::string>& files)
{
    // Folders already made for this call, so that two files in one folder do not run mmd twice,
    // which would fail on the existing name.
    std::set<std::string> made;
    for (const std::string& pair : files) {
        size_t eq = pair.find('=');
        std::string src = pair.substr(0, eq), dst = pair.substr(eq + 1);
        // Makes parents before children: "A/B/C.MKI" creates A, then A/B, and leaves the last part
        // to mcopy.
        for (size_t at = dst.find('/'); at != std::string::npos; at = dst.find('/', at + 1)) {
            std::string folder = dst.substr(0, at);
            if (made.insert(folder).second && !runIn(dir, "mmd -i '" + image + "' '::/" + folder + "'")) return false;
        }
        if (!runIn(dir, "mcopy -i '" + image + "' '" + src + "' '::/" + dst + "'")) return false;
    }
    return true;
}

// A header of eight little-endian words, FDI's and HDI's.
Bytes anexHeader(uint32_t type, uint32_t data, uint32_t sectorSize, uint32_t spt, uint32_t heads, uint32_t cyl)
{
    // The header's length is also stored at offset 8, so the two must agree; callers append the
    // data directly behind it.
    Bytes h(4096, 0);
    put32(h, 4, type);
    put32(h, 8, 4096);
    put32(h, 12, data);
    put32(h, 16, sectorSize);
    put32(h, 20, spt);
    put32(h, 24, heads);
    put32(h, 28, cyl);
    return h;
}

} // namespace

bool haveContainerTools()
{
    return std::system("command -v mformat mcopy mmd lha zip 7z bsdtar python3 >/dev/null 2>&1") == 0;
}

bool runIn(const std::string& dir, const std::string& command)
{
    // The braces put the whole command under the redirection, and && keeps it from running in the
    // wrong folder when cd fails.
    std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

Bytes loadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void saveBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool makeFloppy(const std::string& dir, const std::string& path, const std::vector<std::string>& files)
{
    // Six root sectors of 1024 bytes hold 192 entries of 32 bytes, the number that findRootEntry
    // and makeHuman68k scan from sector 5.
    return runIn(dir, "mformat -C -i '" + path + "' -t 77 -h 2 -s 8 -S 3 -r 6 -c 1 -m 0xfe ::") &&
           copyInto(dir, path, files);
}

bool makePartition(const std::string& dir, const std::string& path, const std::vector<std::string>& files,
                   bool logical1024)
{
    // With one sector to a cluster, the cluster count decides the FAT type: 8704 sectors are
    // enough for FAT16, 2176 stay FAT12.
    std::string geometry = logical1024 ? "-T 2176 -h 8 -s 17 -S 3" : "-T 8704 -h 8 -s 17 -S 2";
    return runIn(dir, "mformat -C -i '" + path + "' " + geometry + " -c 1 ::") && copyInto(dir, path, files);
}

// Clears bytes 11 to 61, keeping the jump and the OEM name before them and the boot code from 62
// on.
void clearBpb(Bytes& floppy) { std::fill(floppy.begin() + 11, floppy.begin() + 62, 0); }

// name83 must supply 11 characters, padded with blanks and without a dot. The pointer goes into
// floppy's own storage, so resizing the vector invalidates it.
uint8_t* findRootEntry(Bytes& floppy, const std::string& name83)
{
    const size_t root = 5 * kFloppySector;
    for (size_t at = root; at < root + 192 * 32; at += 32)
        if (std::memcmp(&floppy[at], name83.data(), 11) == 0) return &floppy[at];
    return nullptr;
}

void makeHuman68k(Bytes& floppy, const std::string& longer)
{
    clearBpb(floppy);
    floppy[0] = 0x60; // BRA.S
    // The branch counts from byte 2, so 2 + 0x3C = 62 lands just behind the cleared area.
    floppy[1] = 0x3C;
    const size_t root = 5 * kFloppySector;
    bool first = true;
    // A zero first byte marks the end of the directory, so later entries are left alone.
    for (size_t at = root; at < root + 192 * 32 && floppy[at] != 0; at += 32) {
        std::fill(&floppy[at + 12], &floppy[at + 22], 0);
        if (first && floppy[at + 11] != 0x08)
            std::copy_n(longer.begin(), std::min<size_t>(longer.size(), 10), &floppy[at + 12]);
        // Volume labels (attribute 0x08) do not use up the turn: the first entry that is not a
        // label gets the longer name.
        first = first && floppy[at + 11] == 0x08;
    }
}

Bytes wrapD88(const Bytes& floppy)
{
    // 0x2B0 is 0x20 + 164 x 4: the fixed fields and a table of 164 track offsets, of which the
    // last ten stay zero.
    Bytes out(0x2B0, 0);
    out[0x1B] = 0x20; // 2HD
    static const uint8_t order[kFloppySectors] = {1, 3, 5, 7, 2, 4, 6, 8};
    for (uint32_t t = 0; t < kFloppyTracks; ++t) {
        // Taken before the track's sectors are appended, so it is where they start: 688 for track
        // 0, then 688 + 8 x (16 + 1024) = 9008.
        put32(out, 0x20 + 4 * t, static_cast<uint32_t>(out.size()));
        for (uint8_t r : order) {
            Bytes s(16, 0);
            s[0] = static_cast<uint8_t>(t / 2);
            s[1] = static_cast<uint8_t>(t % 2);
            s[2] = r;
            s[3] = 3; // 128 << 3 = 1024
            put16(s, 4, kFloppySectors);
            put16(s, 14, kFloppySector);
            append(out, s);
            // Sector numbers start at 1: track 1, sector 3 comes from (8 + 3 - 1) x 1024 = 10240,
            // whatever its place in the stored order.
            size_t from = (size_t(t) * kFloppySectors + r - 1) * kFloppySector;
            out.insert(out.end(), floppy.begin() + from, floppy.begin() + from + kFloppySector);
        }
    }
    put32(out, 0x1C, static_cast<uint32_t>(out.size()));
    return out;
}

Bytes wrapFdi(const Bytes& floppy)
{
    Bytes out = anexHeader(0x90, static_cast<uint32_t>(floppy.size()), kFloppySector, kFloppySectors, 2, 77);
    append(out, floppy);
    return out;
}

Bytes wrapDim(const Bytes& floppy)
{
    Bytes out(256, 0);
    out[0] = 0; // 2HD, 8 sectors of 1024
    std::memcpy(&out[0xAB], "DIFC HEADER  ", 13);
    const size_t track = size_t(kFloppySectors) * kFloppySector;
    // Stops at track 152, so the last track's mark stays 0 and the result is 256 + 153 x 8192 =
    // 1253632 bytes.
    for (uint32_t t = 0; t + 1 < kFloppyTracks; ++t) {
        out[1 + t] = 1;
        out.insert(out.end(), floppy.begin() + t * track, floppy.begin() + (t + 1) * track);
    }
    return out;
}

HardDisk pc98HardDisk(const Bytes& partition)
{
    HardDisk d;
    const uint32_t cylinderBytes = d.heads * d.sectorsPerTrack * 512;
    // Rounds up to whole cylinders of 8 x 17 x 512 = 69632 bytes and adds one for the boot area:
    // 4456448 bytes give 1 + 64 = 65.
    d.cylinders = 1 + static_cast<uint32_t>((partition.size() + cylinderBytes - 1) / cylinderBytes);
    d.sectors.assign(size_t(d.cylinders) * cylinderBytes, 0);
    uint8_t* e = &d.sectors[512]; // the table, in the second sector
    e[0] = 0xA0; // bootable, MS-DOS
    e[1] = 0xA1; // active FAT16
    e[10] = 1;   // starts at cylinder 1, head 0, sector 0
    // The end is inclusive, hence the -1 in all three: sector 16, head 7 and, for 65 cylinders,
    // cylinder 64.
    e[12] = static_cast<uint8_t>(d.sectorsPerTrack - 1);
    e[13] = static_cast<uint8_t>(d.heads - 1);
    e[14] = static_cast<uint8_t>(d.cylinders - 1);
    std::memcpy(e + 16, "MS-DOS 3.30     ", 16);
    std::copy(partition.begin(), partition.end(), d.sectors.begin() + cylinderBytes);
    return d;
}

Bytes wrapHdi(const HardDisk& d)
{
    Bytes out = anexHeader(0, static_cast<uint32_t>(d.sectors.size()), 512, d.sectorsPerTrack, d.heads, d.cylinders);
    append(out, d.sectors);
    return out;
}

Bytes wrapNhd(const HardDisk& d)
{
    Bytes out(512, 0);
    // Fifteen bytes take in the string's terminating zero.
    std::memcpy(out.data(), "T98HDDIMAGE.R0", 15);
    put32(out, 0x110, 512);
    put32(out, 0x114, d.cylinders);
    put16(out, 0x118, d.heads);
    put16(out, 0x11A, d.sectorsPerTrack);
    put16(out, 0x11C, 512);
    append(out, d.sectors);
    return out;
}

} // namespace zvtest
