// A small read-only FAT12/FAT16 reader. Every offset is checked against the
// volume, every cluster number against the FAT, and every chain is cut at
// its first repeated cluster.
#include "container_fat.h"

#include <zarvel/containers.h>

#include <algorithm>

namespace zvbox {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
bool powerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

constexpr size_t kDirEntry = 32;
// The root is depth 0 and walk() goes down to depth 31. A directory below that is still reported
// to the caller, but it is not entered and no note tells of it.
constexpr int kMaxDirDepth = 32;
constexpr uint32_t kMaxDirBytes = 65536 * 32; // FAT's most entries in a folder
// load() takes fewer clusters than this, so the highest valid number is 65525 (0xFFF5). That stays
// below the FAT16 bad-cluster mark 0xFFF7 and the end marks from 0xFFF8.
constexpr uint32_t kMaxFatClusters = 65525; // FAT16's reach

struct Geometry {
    uint64_t bytes;
    uint32_t sectorSize, sectorsPerCluster, sectorsPerFat, rootEntries;
    uint8_t media;
};
// Floppies formatted without a BPB, by their size.
constexpr Geometry kFloppies[] = {
    {1261568, 1024, 1, 2, 192, 0xFE}, // 2HD, 77 x 2 x 8 x 1024
    {655360, 512, 2, 2, 112, 0xFB},   // 2DD, 80 x 2 x 8 x 512
    {737280, 512, 2, 3, 112, 0xF9},   // 2DD, 80 x 2 x 9 x 512
    {1474560, 512, 1, 9, 224, 0xF0},  // 2HD, 80 x 2 x 18 x 512
};

// load() must succeed before the other methods are used: it sets the offsets, the cluster count
// and the in-memory FAT they rely on. The const methods still change marks_, generation_ and
// owners_, so threads sharing one object need a lock.
class Fat final : public Container {
public:
    Fat(SourcePtr volume, const FatLayout& l) : volume_(std::move(volume)), l_(l) {}
    bool load();

    void list(const std::function<bool(const Entry&)>& each, Notes& notes) const override
    {
        // Each listing starts with its own tables, so its notes come out the same whether or not
        // owners_ has been built. The two extra slots let cluster numbers, which start at 2, serve
        // directly as indexes.
        std::vector<uint32_t> owners(clusters_ + 2, 0);
        std::vector<bool> dirSeen(clusters_ + 2, false);
        uint32_t files = 0;
        walk(0, "", 0, each, notes, owners, dirSeen, files);
    }
    SourcePtr extract(const Entry& entry, uint64_t limit, Notes& notes) const override;
    uint32_t fourcc() const override { return FOURCC_DSK; }

private:
    uint32_t next(uint32_t cluster) const;
    bool valid(uint32_t cluster) const { return cluster >= 2 && cluster < clusters_ + 2; }
    bool endOfChain(uint32_t value) const { return value >= (fat12_ ? 0xFF8u : 0xFFF8u); }
    std::vector<uint32_t> chain(uint32_t start, uint64_t most, const std::string& name, Notes& notes) const;
    std::vector<uint8_t> directoryBytes(uint32_t cluster, const std::string& name, Notes& notes) const;
    bool walk(uint32_t cluster, const std::string& prefix, int depth, const std::function<bool(const Entry&)>& each,
              Notes& notes, std::vector<uint32_t>& owners, std::vector<bool>& dirSeen, uint32_t& files) const;
    const std::vector<uint32_t>& owners() const;
    std::string entryName(const uint8_t* d) const;
    // Needs a valid cluster, as c - 2 would wrap for 0 or 1. With data at 11264 and 1024-byte
    // clusters, cluster 5 lies at 11264 + 3 * 1024 = 14336.
    uint64_t clusterOffset(uint32_t c) const { return dataOffset_ + uint64_t(c - 2) * clusterBytes_; }

    SourcePtr volume_;
    FatLayout l_;
    std::vector<uint8_t> fat_;
    mutable std::vector<uint32_t> owners_; // each cluster's first file (its number in the walk); 0: none
    mutable std::vector<uint32_t> marks_;  // the last chain walk that met each cluster
    mutable uint32_t generation_ = 0;
    uint64_t rootOffset_ = 0, dataOffset_ = 0;
    uint32_t clusterBytes_ = 0, clusters_ = 0;
    bool fat12_ = true;
};

bool Fat::load()
{
    const uint64_t ss = l_.sectorSize;
    rootOffset_ = (uint64_t(l_.reservedSectors) + uint64_t(l_.fatCount) * l_.sectorsPerFat) * ss;
    // The root directory is rounded up to whole sectors. For the 1261568-byte floppy, rootOffset_
    // is (1 + 2 * 2) * 1024 = 5120, the root takes 192 * 32 = 6144 bytes, and data starts at
    // 11264.
    dataOffset_ = rootOffset_ + (uint64_t(l_.rootEntries) * kDirEntry + ss - 1) / ss * ss;
    clusterBytes_ = l_.sectorSize * l_.sectorsPerCluster;
    // The smaller of the declared and the real size counts, so a truncated image has only the
    // clusters it can hold.
    uint64_t total = std::min<uint64_t>(l_.totalSectors * ss, volume_->size());
    if (dataOffset_ >= total) return false;
    uint64_t count = (total - dataOffset_) / clusterBytes_;
    if (count == 0 || count >= kMaxFatClusters) return false;
    clusters_ = static_cast<uint32_t>(count);
    // The cluster count alone decides the entry width, as the FAT format defines it. The floppy
    // above has (1261568 - 11264) / 1024 = 1221 clusters and so is FAT12.
    fat12_ = clusters_ < 4085;
    // Reads only the part of the first FAT that the clusters need. For 1221 clusters that is 1223
    // * 3 / 2 + 1 = 1835 bytes, just enough for the two-byte read at 1833 for the last cluster,
    // 1222.
    uint64_t fatBytes = std::min<uint64_t>(uint64_t(l_.sectorsPerFat) * ss, fat12_ ? (clusters_ + 2) * 3 / 2 + 1 : (clusters_ + 2) * 2);
    fat_.assign(fatBytes, 0);
    return volume_->readAt(uint64_t(l_.reservedSectors) * ss, fat_.data(), fat_.size()) == fat_.size();
}

uint32_t Fat::next(uint32_t c) const
{
    size_t at = fat12_ ? size_t(c) * 3 / 2 : size_t(c) * 2;
    // An entry beyond the loaded FAT reads as 0, a free cluster, which chain() then rejects as out
    // of range.
    if (at + 1 >= fat_.size()) return 0;
    uint32_t v = le16(&fat_[at]);
    // Two FAT12 entries share three bytes. Cluster 2 reads at byte 3 and keeps the low 12 bits;
    // cluster 3 reads at byte 4 and keeps the high 12.
    if (fat12_) v = (c & 1) ? v >> 4 : v & 0xFFF;
    return v;
}

// The clusters of a chain, at most `most`; a loop, a cluster out of range
// or a free cluster ends it with a note.
std::vector<uint32_t> Fat::chain(uint32_t start, uint64_t most, const std::string& name, Notes& notes) const
{
    std::vector<uint32_t> out;
    // Clusters met by this walk carry its generation: no clearing per chain.
    if (marks_.size() != clusters_ + 2) marks_.assign(clusters_ + 2, 0);
    // 0 in marks_ means never met, so when the counter wraps the old marks are cleared and
    // counting resumes at 1.
    if (++generation_ == 0) {
        std::fill(marks_.begin(), marks_.end(), 0);
        generation_ = 1;
    }
    // Reaching `most` ends the walk quietly, even without an end mark. With `most` 0 the start is
    // not even checked, so an empty file starting at cluster 0 gives no note.
    for (uint32_t c = start; out.size() < most;) {
        if (!valid(c)) {
            notes.push_back("the cluster chain of \"" + name + "\" leaves the disk at cluster " + std::to_string(c));
            break;
        }
        if (marks_[c] == generation_) {
            notes.push_back("the cluster chain of \"" + name + "\" loops at cluster " + std::to_string(c));
            break;
        }
        marks_[c] = generation_;
        out.push_back(c);
        uint32_t n = next(c);
        if (endOfChain(n)) break;
        c = n;
    }
    return out;
}

std::vector<uint8_t> Fat::directoryBytes(uint32_t cluster, const std::string& name, Notes& notes) const
{
    std::vector<uint8_t> bytes;
    // Cluster 0 stands for the root, which has a fixed place and size outside the data area and no
    // chain. A short read keeps the bytes that arrived.
    if (cluster == 0) {
        bytes.resize(size_t(l_.rootEntries) * kDirEntry);
        bytes.resize(volume_->readAt(rootOffset_, bytes.data(), bytes.size()));
        return bytes;
    }
    for (uint32_t c : chain(cluster, kMaxDirBytes / clusterBytes_ + 1, name, notes)) {
        size_t at = bytes.size();
        bytes.resize(at + clusterBytes_);
        // A cluster that cannot be read whole is dropped and ends the directory; the entries
        // before it are kept.
        if (volume_->readAt(clusterOffset(c), bytes.data() + at, clusterBytes_) != clusterBytes_) {
            bytes.resize(at);
            break;
        }
    }
    return bytes;
}

std::string trimmed(const uint8_t* p, size_t n)
{
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Fat::entryName(const uint8_t* d) const
{
    std::string base = trimmed(d, 8);
    // A first byte of 0xE5 marks a deleted entry, so FAT stores a name that really begins with
    // 0xE5 as 0x05.
    if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
    // Human68k continues the name in ten bytes of the entry from offset 12, giving 8 + 10 before
    // the extension.
    if (l_.human68k) base += trimmed(d + 12, 10);
    std::string ext = trimmed(d + 8, 3);
    return ext.empty() ? base : base + "." + ext;
}

// Lists one directory and, depth first, those below it. A cluster belongs
// to the first file whose chain reaches it; a later file reaching it is told
// once. A directory met twice is not entered again.
bool Fat::walk(uint32_t cluster, const std::string& prefix, int depth, const std::function<bool(const Entry&)>& each,
               Notes& notes, std::vector<uint32_t>& owners, std::vector<bool>& dirSeen, uint32_t& files) const
{
    std::vector<uint8_t> bytes = directoryBytes(cluster, prefix.empty() ? "/" : prefix, notes);
    for (size_t at = 0; at + kDirEntry <= bytes.size(); at += kDirEntry) {
        const uint8_t* d = &bytes[at];
        if (d[0] == 0x00) break;
        uint8_t attr = d[11];
        // Bit 0x08 covers volume labels and also long-name entries (0x0F). Skipping names that
        // start with a dot leaves out "." and "..", which lead back to directories already walked.
        if (d[0] == 0xE5 || (attr & 0x08) || attr == 0x0F || d[0] == '.') continue;
        Entry e;
        e.name = prefix + memberPath(entryName(d), true, notes);
        e.directory = (attr & 0x10) != 0;
        e.size = e.directory ? 0 : le32(d + 28);
        uint32_t start = le16(d + 26);
        uint32_t file = e.directory ? 0 : ++files;
        // extract() splits this again. Files are numbered from 1 in walk order and directories get
        // 0, so the number is the same in every walk of the volume.
        e.locator = (uint64_t(file) << 32) | start; // the file's number, then its start cluster
        // A false from the callback passes up through every level and ends the whole listing.
        if (!each(e)) return false;
        if (!e.directory) {
            // Clusters the size calls for, rounded up: 2500 bytes in 1024-byte clusters need 3.
            // Chain links beyond that are neither followed nor claimed.
            uint64_t need = clusterBytes_ ? (e.size + clusterBytes_ - 1) / clusterBytes_ : 0;
            for (uint32_t c : chain(start, need, e.name, notes)) {
                if (!owners[c]) {
                    owners[c] = file;
                } else if (owners[c] != file) {
                    notes.push_back("\"" + e.name + "\" shares cluster " + std::to_string(c) + " with another file");
                    break;
                }
            }
            continue;
        }
        if (!valid(start) || dirSeen[start] || depth + 1 >= kMaxDirDepth) {
            if (valid(start) && dirSeen[start]) notes.push_back("the directory \"" + e.name + "\" is met twice");
            continue;
        }
        // Marked before going down, so a directory below that points back here is caught.
        dirSeen[start] = true;
        if (!walk(start, e.name + "/", depth + 1, each, notes, owners, dirSeen, files)) return false;
    }
    return true;
}

const std::vector<uint32_t>& Fat::owners() const
{
    if (owners_.empty()) {
        owners_.assign(clusters_ + 2, 0);
        std::vector<bool> dirSeen(clusters_ + 2, false);
        Notes ignored;
        uint32_t files = 0;
        // Repeats the listing's walk with a callback that refuses nothing. The file numbers
        // therefore match those in the locators, even if the caller's own listing stopped early.
        walk(0, "", 0, [](const Entry&) { return true; }, ignored, owners_, dirSeen, files);
    }
    return owners_;
}

// A chain that runs into another file's clusters is cut there.
SourcePtr Fat::extract(const Entry& entry, uint64_t limit, Notes& notes) const
{
    if (entry.directory) return nullptr;
    if (entry.size > limit) {
        notes.push_back(overLimitNote(entry.name, limit));
        return nullptr;
    }
    if (entry.size == 0) return memorySource({});
    const uint32_t start = static_cast<uint32_t>(entry.locator), file = static_cast<uint32_t>(entry.locator >> 32);
    // The chain is copied out before owners() runs, because that may start a walk which reuses
    // marks_.
    std::vector<uint32_t> clusters = chain(start, (entry.size + clusterBytes_ - 1) / clusterBytes_, entry.name, notes);
    const std::vector<uint32_t>& owner = owners();
    for (size_t i = 0; i < clusters.size(); ++i) {
        // The file listed first keeps a shared cluster and the later one is cut before it.
        // Clusters with owner 0 are accepted.
        if (owner[clusters[i]] && owner[clusters[i]] != file) {
            notes.push_back("\"" + entry.name + "\" runs into another file at cluster " + std::to_string(clusters[i]));
            clusters.resize(i);
            break;
        }
    }
    // No more memory than the chain can fill, whatever the size declared.
    std::vector<uint8_t> bytes(std::min<uint64_t>(entry.size, uint64_t(clusters.size()) * clusterBytes_));
    uint64_t got = 0;
    for (size_t i = 0; i < clusters.size() && got < bytes.size();) {
        // For clusters 5, 6, 7, 9 the first read covers three clusters and the second one.
        size_t run = 1; // consecutive clusters are read at once
        while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run) ++run;
        uint64_t want = std::min<uint64_t>(uint64_t(run) * clusterBytes_, bytes.size() - got);
        size_t n = volume_->readAt(clusterOffset(clusters[i]), bytes.data() + got, static_cast<size_t>(want));
        got += n;
        if (n < want) break;
        i += run;
    }
    // Reached after a cut chain or a short read: the caller gets the bytes that were read, with a
    // note, rather than null.
    if (got < entry.size) {
        notes.push_back("\"" + entry.name + "\" ends after " + std::to_string(got) + " of its " +
                        std::to_string(entry.size) + " bytes");
        bytes.resize(got);
    }
    return memorySource(std::move(bytes));
}

uint8_t firstFatByte(const Source& volume, uint32_t reserved, uint32_t sectorSize)
{
    // Both callers compare with a media byte of 0xF0 or more, so a read that stores nothing cannot
    // match.
    uint8_t b = 0;
    volume.readExact(uint64_t(reserved) * sectorSize, &b, 1);
    return b;
}

} // namespace

bool layoutFromBpb(const Source& volume, FatLayout* l)
{
    uint8_t s[64];
    if (!volume.readExact(0, s, sizeof s)) return false;
    // These are the opcodes of the x86 jump that precedes a BPB.
    if (s[0] != 0xEB && s[0] != 0xE9) return false;
    FatLayout r;
    r.sectorSize = le16(s + 11);
    r.sectorsPerCluster = s[13];
    r.reservedSectors = le16(s + 14);
    r.fatCount = s[16];
    r.rootEntries = le16(s + 17);
    // The 16-bit sector count comes first; 0 there means the count is in the 32-bit field.
    r.totalSectors = le16(s + 19) ? le16(s + 19) : le32(s + 32);
    r.sectorsPerFat = le16(s + 22);
    uint8_t media = s[21];
    if (!powerOfTwo(r.sectorSize) || r.sectorSize < 128 || r.sectorSize > 4096) return false;
    // The power-of-two tests also refuse 0, which keeps load() from dividing by a zero cluster
    // size.
    if (!powerOfTwo(r.sectorsPerCluster) || r.reservedSectors == 0 || r.fatCount == 0 || r.fatCount > 2) return false;
    if (r.rootEntries == 0 || r.sectorsPerFat == 0 || r.totalSectors == 0 || media < 0xF0) return false;
    // Checked last, since finding the FAT needs a sector size and reserved count already accepted.
    // `l` is written only after this passes.
    if (firstFatByte(volume, r.reservedSectors, r.sectorSize) != media) return false;
    *l = r;
    return true;
}

bool layoutFromGeometry(const Source& volume, FatLayout* l)
{
    uint8_t boot = 0;
    if (!volume.readExact(0, &boot, 1)) return false;
    for (const Geometry& g : kFloppies) {
        if (volume.size() != g.bytes) continue;
        // No two table rows share a size, so a wrong media byte ends the search.
        if (firstFatByte(volume, 1, g.sectorSize) != g.media) return false;
        FatLayout r;
        r.sectorSize = g.sectorSize;
        r.sectorsPerCluster = g.sectorsPerCluster;
        r.reservedSectors = 1;
        r.fatCount = 2;
        r.sectorsPerFat = g.sectorsPerFat;
        r.rootEntries = g.rootEntries;
        r.totalSectors = g.bytes / g.sectorSize;
        r.human68k = boot == 0x60 && g.sectorSize == 1024; // a 68000 branch: Human68k's boot sector
        *l = r;
        return true;
    }
    return false;
}

std::unique_ptr<Container> openFat(SourcePtr volume, const FatLayout& layout)
{
    auto fat = std::make_unique<Fat>(std::move(volume), layout);
    if (!fat->load()) return nullptr;
    return fat;
}

} // namespace zvbox
