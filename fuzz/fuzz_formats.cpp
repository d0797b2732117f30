// Opens arbitrary bytes with every installed format IOProc the way an
// application does, over a "MEM " file: IDENTIFYFILE with a handle, the
// header peek, then OPEN with that FourCC (with salvage for half the
// inputs), GETHEADER (which must equal the peek's header when OPEN keeps to
// the format's rules), READ to the end, CLOSE. Built with
// ZV_FUZZ_FOURCC="MAG " it drives that one format only.
#include <zarvel/mmio.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <vector>

namespace {

const std::vector<FOURCC>& formatFourCCs()
{
    static const std::vector<FOURCC> list = [] {
        std::vector<MMFORMATINFO> formats(mmioQueryFormatCount());
        formats.resize(mmioGetFormats(formats.data(), static_cast<ULONG>(formats.size())));
        std::vector<FOURCC> fccs;
        for (const MMFORMATINFO& f : formats) fccs.push_back(f.fccIOProc);
#ifdef ZV_FUZZ_FOURCC
        const char* want = ZV_FUZZ_FOURCC;
        FOURCC only = mmioFOURCC(want[0], want[1], want[2], want[3]);
        bool present = false;
        for (FOURCC f : fccs) present = present || f == only;
        if (!present) {
            std::fprintf(stderr, "format %s is not installed\n", want);
            std::abort();
        }
        fccs.assign(1, only);
#endif
        return fccs;
    }();
    return list;
}

MMIOINFO memoryInfo(const uint8_t* data, size_t size)
{
    static uint8_t empty = 0;
    MMIOINFO info{};
    info.pchBuffer = reinterpret_cast<CHAR*>(const_cast<uint8_t*>(size ? data : &empty));
    info.cchBuffer = static_cast<LONG>(size);
    return info;
}

void identifyWith(FOURCC fcc, const uint8_t* data, size_t size)
{
    PMMIOPROC proc = mmioFindIOProc(fcc);
    MMIOINFO info = memoryInfo(data, size);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    if (!proc || !h) {
        if (h) mmioClose(h, 0);
        return;
    }
    proc(nullptr, MMIOM_IDENTIFYFILE, 0, reinterpret_cast<MMPARAM>(h));
    mmioClose(h, 0);
}

// Half the inputs are read with salvage asked for, chosen by a hash of the
// bytes, so that every seed and its mutations try both paths.
bool salvageInput(const uint8_t* data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h & 1;
}

// PEEKHEADER on a handle of its own; true with the header when answered.
bool peekWith(FOURCC fcc, const uint8_t* data, size_t size, MMIMAGEHEADER* header)
{
    PMMIOPROC proc = mmioFindIOProc(fcc);
    MMIOINFO info = memoryInfo(data, size);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | MMIO_NOIDENTIFY);
    if (!proc || !h) {
        if (h) mmioClose(h, 0);
        return false;
    }
    static std::vector<BYTE> texts(1 << 16);
    ZVPEEKINFO record{};
    record.cbSize = sizeof record;
    record.hmmio = h;
    record.pTexts = texts.data();
    record.cbTexts = static_cast<ULONG>(texts.size());
    bool answered = proc(nullptr, MMIOM_ZV_PEEKHEADER, reinterpret_cast<MMPARAM>(&record), 0) == 0;
    mmioClose(h, 0);
    *header = record.mmImageHeader;
    return answered;
}

// A picture OPEN reads has the header a peek gives: anything else is a fault.
// A salvaging OPEN may read past a damaged block header the peek stops at,
// so only OPENs that keep to the format's rules are held to it.
void decodeWith(FOURCC fcc, const uint8_t* data, size_t size, ULONG extraFlags)
{
    MMIMAGEHEADER peeked{};
    bool answered = peekWith(fcc, data, size, &peeked);
    MMIOINFO info = memoryInfo(data, size);
    info.fccIOProc = fcc;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | extraFlags);
    if (!h) return;
    MMIMAGEHEADER header;
    mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    // JPEG's own colour choice, when the settings ask for one, exists only
    // once its decompressor runs: its palette is OPEN's alone.
    size_t compared = fcc == mmioFOURCC('J', 'P', 'E', 'G') ? offsetof(MMIMAGEHEADER, bmiColors) : sizeof header;
    if (!(extraFlags & MMIO_ZV_SALVAGE) && (!answered || std::memcmp(&peeked, &header, compared) != 0)) {
        std::fprintf(stderr, "the peeked header differs from OPEN's\n");
        std::abort();
    }
    static std::vector<BYTE> chunk(1 << 16);
    while (mmioRead(h, chunk.data(), static_cast<LONG>(chunk.size())) > 0) {
    }
    mmioClose(h, 0);
}

} // namespace

// Loads the format modules before fuzzing starts, so that their coverage
// counters are known from the first input on.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    formatFourCCs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT32_MAX) return 0;
    const ULONG extraFlags = salvageInput(data, size) ? MMIO_ZV_SALVAGE : 0;
    for (FOURCC fcc : formatFourCCs()) {
        identifyWith(fcc, data, size);
        decodeWith(fcc, data, size, extraFlags);
    }
    return 0;
}
