// The FAT12/FAT16 reader for disk images (MS-DOS as the PC-98 writes it,
// and Human68k). Private to the container code.
#ifndef ZARVEL_PLATFORM_CONTAINER_FAT_H
#define ZARVEL_PLATFORM_CONTAINER_FAT_H

#include "container.h"

namespace zvbox {

struct FatLayout {
    uint32_t sectorSize = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootEntries = 0;
    uint64_t totalSectors = 0;
    bool human68k = false; // names of 18+3 bytes
};

// The layout a boot sector's BPB gives; false when it has none that holds.
bool layoutFromBpb(const Source& volume, FatLayout* layout);
// The layout of a disk without a BPB, known by its size (the PC-98's
// 1232 KB, 640 KB, 720 KB and 1.44 MB floppies; Human68k's 1232 KB) and a
// FAT whose first byte is the media byte; false when the size is none of them.
bool layoutFromGeometry(const Source& volume, FatLayout* layout);

// A FAT volume as a container; null when the layout does not fit the volume.
std::unique_ptr<Container> openFat(SourcePtr volume, const FatLayout& layout);

} // namespace zvbox

#endif
