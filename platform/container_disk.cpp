// Disk images of the PC-98 and the X68000: the wrappers around their sectors
// (D88/D68/D77 sector tables, FDI and HDI headers, NHD, DIM, raw HDM/XDF)
// and the PC-98 partition table of hard disks, down to FAT volumes.
#include "container_fat.h"

#include <zarvel/containers.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zvbox {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }

// Where each logical sector's bytes lie in the image; a sector the image
// lacks reads as zeros.
class SectorMap final : public Source {
public:
    SectorMap(SourcePtr image, uint32_t sectorSize, std::vector<uint64_t> places)
        : image_(std::move(image)), sectorSize_(sectorSize), places_(std::move(places)) {}
    static constexpr uint64_t kAbsent = ~uint64_t(0);
    uint64_t size() const override { return uint64_t(places_.size()) * sectorSize_; }
    size_t readAt(uint64_t offset, void* dst, size_t n) const override
    {
        auto* out = static_cast<uint8_t*>(dst);
        size_t done = 0;
        while (done < n && offset + done < size()) {
            uint64_t at = offset + done;
            uint64_t sector = at / sectorSize_, within = at % sectorSize_;
            size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, sectorSize_ - within));
            uint64_t place = places_[sector];
            if (place == kAbsent || image_->readAt(place + within, out + done, k) != k) std::memset(out + done, 0, k);
            done += k;
        }
        return done;
    }

private:
    SourcePtr image_;
    uint32_t sectorSize_;
    std::vector<uint64_t> places_;
};

// A disk's sectors with what its wrapper tells of the geometry (0: not told).
struct Disk {
    SourcePtr sectors;
    uint32_t sectorSize = 0, sectorsPerTrack = 0, heads = 0;
};

constexpr size_t kD88Tracks = 164;

// D88/D68/D77: a table of track offsets, each track a run of sectors with a
// 16-byte header giving cylinder, head, record and size code.
bool unwrapD88(const SourcePtr& image, Disk* disk)
{
    uint8_t h[0x20 + kD88Tracks * 4];
    if (!image->readExact(0, h, sizeof h)) return false;
    uint32_t declared = le32(h + 0x1C);
    uint8_t media = h[0x1B];
    if (declared != image->size() || (media & 0x0F) || media > 0x40 || h[0x1A] > 0x10) return false;
    uint32_t first = 0;
    std::vector<uint32_t> tracks;
    for (size_t t = 0; t < kD88Tracks; ++t) {
        uint32_t off = le32(h + 0x20 + 4 * t);
        if (off && (off < 0x20 || off >= declared)) return false;
        if (off && !first) first = off;
        tracks.push_back(off);
    }
    if (first < 0x20 + 4 * 4) return false;
    size_t trackCount = std::min<size_t>(kD88Tracks, (first - 0x20) / 4);
    std::vector<std::pair<uint32_t, uint64_t>> placeOf; // (track * 256 + record, data offset)
    uint32_t sectorSize = 0, perTrack = 0;
    for (size_t t = 0; t < trackCount; ++t) {
        uint64_t at = tracks[t];
        if (!at) continue;
        uint8_t s[16];
        uint32_t count = 1;
        for (uint32_t i = 0; i < count && image->readExact(at, s, 16); ++i) {
            count = std::min<uint32_t>(le16(s + 4), 255);
            uint32_t size = le16(s + 14);
            if (!sectorSize && s[3] <= 4) sectorSize = 128u << s[3];
            if (s[2] >= 1 && (128u << std::min<uint8_t>(s[3], 7)) == sectorSize && size >= sectorSize) {
                placeOf.emplace_back(static_cast<uint32_t>(t * 256 + s[2]), at + 16);
                perTrack = std::max<uint32_t>(perTrack, s[2]);
            }
            at += 16 + size;
        }
    }
    if (!sectorSize || !perTrack) return false;
    std::vector<uint64_t> places(trackCount * perTrack, SectorMap::kAbsent);
    for (auto [key, place] : placeOf) places[size_t(key / 256) * perTrack + (key % 256) - 1] = place;
    disk->sectors = std::make_shared<SectorMap>(image, sectorSize, std::move(places));
    disk->sectorSize = sectorSize;
    disk->sectorsPerTrack = perTrack;
    disk->heads = 2;
    return true;
}

bool plausibleSectorSize(uint32_t s) { return s == 256 || s == 512 || s == 1024 || s == 2048; }

// FDI and HDI: a little-endian header of reserved, type, header size, data
// size, sector size, sectors, heads, cylinders, then the raw sectors.
bool unwrapAnexHeader(const SourcePtr& image, Disk* disk)
{
    uint8_t h[32];
    if (!image->readExact(0, h, sizeof h) || le32(h) != 0) return false;
    uint32_t header = le32(h + 8), data = le32(h + 12), ss = le32(h + 16), spt = le32(h + 20), heads = le32(h + 24),
             cyl = le32(h + 28);
    if (header < 32 || header > 65536 || !plausibleSectorSize(ss) || !spt || spt > 255 || !heads || heads > 255 ||
        !cyl || cyl > 65535)
        return false;
    if (uint64_t(ss) * spt * heads * cyl != data || uint64_t(header) + data > image->size()) return false;
    disk->sectors = sliceSource(image, header, data);
    disk->sectorSize = ss;
    disk->sectorsPerTrack = spt;
    disk->heads = heads;
    return true;
}

// NHD: a signature, a comment, then header size, cylinders, heads, sectors
// and sector size.
bool unwrapNhd(const SourcePtr& image, Disk* disk)
{
    static const char kSignature[] = "T98HDDIMAGE.R0";
    uint8_t h[0x120];
    if (!image->readExact(0, h, sizeof h) || std::memcmp(h, kSignature, sizeof kSignature) != 0) return false;
    uint32_t header = le32(h + 0x110), cyl = le32(h + 0x114);
    uint32_t heads = le16(h + 0x118), spt = le16(h + 0x11A), ss = le16(h + 0x11C);
    if (header < sizeof h || !plausibleSectorSize(ss) || !cyl || !heads || !spt) return false;
    disk->sectors = sliceSource(image, header, uint64_t(cyl) * heads * spt * ss);
    disk->sectorSize = ss;
    disk->sectorsPerTrack = spt;
    disk->heads = heads;
    return true;
}

// DIM: a 256-byte header with the media type, one flag per track (tracks
// not stored read as zeros) and its mark at 0xAB.
bool unwrapDim(const SourcePtr& image, Disk* disk)
{
    static const char kMark[] = "DIFC HEADER";
    uint8_t h[256];
    if (!image->readExact(0, h, sizeof h) || std::memcmp(h + 0xAB, kMark, sizeof kMark - 1) != 0) return false;
    struct Kind { uint8_t type; uint32_t sectors, sectorSize; };
    static const Kind kinds[] = {{0, 8, 1024}, {1, 9, 1024}, {2, 15, 512}, {3, 9, 1024}, {9, 18, 512}};
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
        if (k.type == h[0]) kind = &k;
    if (!kind) return false;
    constexpr size_t kTracks = 170;
    std::vector<uint64_t> places;
    uint64_t at = sizeof h;
    for (size_t t = 0; t < kTracks; ++t) {
        bool stored = h[1 + t] != 0;
        for (uint32_t s = 0; s < kind->sectors; ++s) {
            places.push_back(stored && at + kind->sectorSize <= image->size() ? at : SectorMap::kAbsent);
            if (stored) at += kind->sectorSize;
        }
    }
    size_t used = size_t(154) * kind->sectors; // 77 cylinders of two sides
    places.resize(used);
    disk->sectors = std::make_shared<SectorMap>(image, kind->sectorSize, std::move(places));
    disk->sectorSize = kind->sectorSize;
    disk->sectorsPerTrack = kind->sectors;
    disk->heads = 2;
    return true;
}

Disk unwrap(const SourcePtr& image)
{
    Disk disk;
    if (unwrapD88(image, &disk) || unwrapAnexHeader(image, &disk) || unwrapNhd(image, &disk) ||
        unwrapDim(image, &disk))
        return disk;
    disk.sectors = image; // HDM, XDF and other raw images
    return disk;
}

std::unique_ptr<Container> openVolume(const SourcePtr& volume)
{
    FatLayout layout;
    if (layoutFromBpb(*volume, &layout) || layoutFromGeometry(*volume, &layout)) return openFat(volume, layout);
    return nullptr;
}

// The FAT partitions of a PC-98 hard disk; with several, each is a folder
// p1, p2, ... in the order of the table.
class Partitioned final : public Container {
public:
    struct Part {
        std::string folder;
        std::unique_ptr<Container> fat;
    };
    explicit Partitioned(std::vector<Part> parts) : parts_(std::move(parts)) {}

    void list(const std::function<bool(const Entry&)>& each, Notes& notes) const override
    {
        for (size_t i = 0; i < parts_.size(); ++i) {
            const Part& p = parts_[i];
            if (!p.folder.empty()) {
                Entry folder{p.folder, 0, true, 0};
                if (!each(folder)) return;
            }
            bool more = true;
            p.fat->list([&](const Entry& e) {
                Entry inner = e;
                inner.name = p.folder.empty() ? e.name : p.folder + "/" + e.name;
                inner.locator = (e.locator << 4) | i; // FAT's locators keep their top 4 bits clear
                return more = each(inner);
            }, notes);
            if (!more) return;
        }
    }
    SourcePtr extract(const Entry& entry, uint64_t limit, Notes& notes) const override
    {
        size_t i = entry.locator & 15;
        if (i >= parts_.size()) return nullptr;
        Entry inner = entry;
        inner.locator = entry.locator >> 4;
        return parts_[i].fat->extract(inner, limit, notes);
    }
    uint32_t fourcc() const override { return FOURCC_DSK; }

private:
    std::vector<Part> parts_;
};

// Sixteen entries of 32 bytes in the disk's second sector: type bytes,
// then the start as sector, head and cylinder.
std::unique_ptr<Container> openPartitions(const Disk& disk)
{
    if (!disk.sectorsPerTrack || !disk.heads) return nullptr;
    uint8_t table[16 * 32];
    if (!disk.sectors->readExact(disk.sectorSize, table, sizeof table)) return nullptr;
    std::vector<Partitioned::Part> parts;
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t* p = table + 32 * i;
        if (p[0] == 0 && p[1] == 0) continue;
        uint64_t lba = (uint64_t(le16(p + 10)) * disk.heads + p[9]) * disk.sectorsPerTrack + p[8];
        uint64_t start = lba * disk.sectorSize;
        if (start == 0 || start >= disk.sectors->size()) continue;
        SourcePtr volume = sliceSource(disk.sectors, start, disk.sectors->size() - start);
        if (auto fat = openVolume(volume)) parts.push_back({"p" + std::to_string(parts.size() + 1), std::move(fat)});
    }
    if (parts.empty()) return nullptr;
    if (parts.size() == 1) parts[0].folder.clear();
    return std::make_unique<Partitioned>(std::move(parts));
}

} // namespace

std::unique_ptr<Container> openDiskImage(SourcePtr bytes, Notes&)
{
    Disk disk = unwrap(bytes);
    if (auto volume = openVolume(disk.sectors)) return volume;
    return openPartitions(disk);
}

std::unique_ptr<Container> openContainer(SourcePtr bytes, Notes& notes)
{
    if (!bytes || bytes->size() < 64) return nullptr;
    if (auto disk = openDiskImage(bytes, notes)) return disk;
    return openArchive(std::move(bytes));
}

} // namespace zvbox
