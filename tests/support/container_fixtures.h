// Archives and disk images for the container tests: FAT volumes and
// archives made with Debian's tools (mtools, lha, zip, 7z, bsdtar), and
// the disk-image wrappers and Human68k directories made here.
#ifndef ZARVEL_TEST_CONTAINER_FIXTURES_H
#define ZARVEL_TEST_CONTAINER_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

using Bytes = std::vector<uint8_t>;

// Whether every command-line tool the fixtures use is installed.
bool haveContainerTools();
// Runs a shell command in dir; false when it fails.
bool runIn(const std::string& dir, const std::string& command);

Bytes loadBytes(const std::string& path);
void saveBytes(const std::string& path, const Bytes& bytes);

// A PC-98 2HD floppy (77 x 2 x 8 sectors of 1024 bytes, media 0xFE) made by
// mformat at path, holding the files given as "SOURCE=DEST" pairs (DEST
// with its folders, which are made).
bool makeFloppy(const std::string& dir, const std::string& path, const std::vector<std::string>& files);
// A FAT16 volume of 8704 sectors of 512 bytes for a hard-disk partition; or,
// with logical1024, a FAT12 one of 2176 sectors of 1024 bytes, as MS-DOS on
// the PC-98 formats hard disks of 512-byte sectors.
bool makePartition(const std::string& dir, const std::string& path, const std::vector<std::string>& files,
                   bool logical1024 = false);

// The BPB of a floppy's boot sector cleared, as disks formatted by the
// PC-98's own MS-DOS have none.
void clearBpb(Bytes& floppy);
// A floppy turned into Human68k's: a 68000 boot sector, and each root
// entry's name continued by the ten bytes of `longer` (the first entry),
// the others' continuation cleared.
void makeHuman68k(Bytes& floppy, const std::string& longer);
// The raw 32-byte directory entry whose 11-byte name is name83 ("A       MKI").
uint8_t* findRootEntry(Bytes& floppy, const std::string& name83);

// Wrappers around a raw 2HD floppy or a hard disk.
Bytes wrapD88(const Bytes& floppy);  // sectors of each track stored out of order
Bytes wrapFdi(const Bytes& floppy);
Bytes wrapDim(const Bytes& floppy);  // the last track not stored
struct HardDisk {
    Bytes sectors; // IPL, the PC-98 partition table, then the partition at cylinder 1
    uint32_t heads = 8, sectorsPerTrack = 17, cylinders = 0;
};
HardDisk pc98HardDisk(const Bytes& partition);
Bytes wrapHdi(const HardDisk& disk);
Bytes wrapNhd(const HardDisk& disk);

} // namespace zvtest

#endif
