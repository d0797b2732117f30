// Opens arbitrary bytes with every installed format IOProc the way an
// application does, over a "MEM " file: IDENTIFYFILE with a handle, the
// header peek, then OPEN with that FourCC (with salvage for half the
// inputs), GETHEADER (which must equal the peek's header when OPEN keeps to
// the format's rules), READ to the end, CLOSE. An input that reads without
// salvage is held to the salvage promise (PIC and JPEG aside, whose salvage
// is their plain read): without a damage note it reads to the same picture
// with salvage, and cut to a third, two thirds and one byte short it keeps
// every row above the first one its notes name (unless they say that blocks
// after the cut may be lost). Built with ZV_FUZZ_FOURCC="MAG " it drives
// that one format only.
#include "salvage_rows.h"

#include <zarvel/mmio.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <string>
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

uint32_t hashOf(const uint8_t* data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// Half the inputs are read with salvage asked for, chosen by a hash of the
// bytes, so that every seed and its mutations try both paths.
bool salvageInput(uint32_t hash) { return hash & 1; }

// While fuzzing, a quarter of the inputs are also cut (three more reads
// each), by other bits of the same hash; the replay cuts every input.
bool g_fuzzing = false;
bool cutInput(uint32_t hash) { return !g_fuzzing || (hash & 6) == 0; }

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

// An OPEN's picture: its header, its bitmap and its damage notes.
struct Picture {
    bool opened = false;
    MMIMAGEHEADER header{};
    std::vector<BYTE> bits;
    std::vector<std::string> damage;
};

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The "Note" texts that QUERYDAMAGE marks as damage; every note when the
// library cannot say which are.
std::vector<std::string> damageNotes(HMMIO h)
{
    std::vector<std::string> notes;
    const MMRESULT damage = mmioSendMessage(h, MMIOM_ZV_QUERYDAMAGE, 0, 0);
    const MMRESULT needed = mmioSendMessage(h, MMIOM_ZV_GETTEXTS, 0, 0);
    if (damage == 0 || needed <= 0) return notes;
    std::vector<BYTE> list(static_cast<size_t>(needed));
    if (mmioSendMessage(h, MMIOM_ZV_GETTEXTS, reinterpret_cast<MMPARAM>(list.data()), needed) != needed) return notes;
    int index = 0;
    for (size_t at = 0; at + ZVTEXT_END_LENGTH <= list.size();) {
        ZVTEXTRECORD r;
        std::memcpy(&r, list.data() + at, sizeof r);
        const size_t length = ZVTEXT_RECORD_LENGTH(r.cbKey, r.cbValue);
        if (r.cbKey == 0 || at + length > list.size()) break;
        const char* key = reinterpret_cast<const char*>(list.data() + at + sizeof r);
        if (std::string(key, r.cbKey) == "Note") {
            if (damage < 0 || (index < 32 && ((damage >> index) & 1))) notes.emplace_back(key + r.cbKey + 1, r.cbValue);
            ++index;
        }
        at += length;
    }
    return notes;
}

// A picture OPEN reads has the header a peek gives: anything else is a fault.
// A salvaging OPEN may read past a damaged block header the peek stops at,
// so only OPENs that keep to the format's rules are held to it.
Picture decodeWith(FOURCC fcc, const uint8_t* data, size_t size, ULONG extraFlags, bool comparePeek = true)
{
    MMIMAGEHEADER peeked{};
    bool answered = comparePeek && peekWith(fcc, data, size, &peeked);
    MMIOINFO info = memoryInfo(data, size);
    info.fccIOProc = fcc;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    Picture pic;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ | extraFlags);
    if (!h) return pic;
    MMIMAGEHEADER& header = pic.header;
    const bool gotHeader = mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header) ==
                           static_cast<MMRESULT>(sizeof header);
    // JPEG's own colour choice, when the settings ask for one, exists only
    // once its decompressor runs: its palette is OPEN's alone.
    size_t compared = fcc == mmioFOURCC('J', 'P', 'E', 'G') ? offsetof(MMIMAGEHEADER, bmiColors) : sizeof header;
    if (comparePeek && !(extraFlags & MMIO_ZV_SALVAGE) && (!answered || std::memcmp(&peeked, &header, compared) != 0))
        fault("the peeked header differs from OPEN's");
    pic.bits.resize(gotHeader ? header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize : 0);
    const LONG got = pic.bits.empty() ? 0 : mmioRead(h, pic.bits.data(), static_cast<LONG>(pic.bits.size()));
    pic.opened = gotHeader && got == static_cast<LONG>(pic.bits.size());
    pic.damage = damageNotes(h);
    mmioClose(h, 0);
    return pic;
}

// Rows from the top (the bitmap is bottom-up) in which two pictures of one
// geometry agree.
unsigned long equalRowsFromTop(const Picture& a, const Picture& b)
{
    const BITMAPINFOHEADER2& h = a.header.mmXDIBHeader.BMPInfoHeader2;
    const size_t stride = (static_cast<size_t>(h.cx) * h.cBitCount + 31) / 32 * 4;
    if (a.bits.size() != b.bits.size() || stride * h.cy > a.bits.size()) return 0;
    for (unsigned long row = 0; row < h.cy; ++row) {
        const size_t at = (h.cy - 1 - row) * stride;
        if (std::memcmp(a.bits.data() + at, b.bits.data() + at, stride) != 0) return row;
    }
    return h.cy;
}

bool sameGeometry(const Picture& a, const Picture& b)
{
    const BITMAPINFOHEADER2 &x = a.header.mmXDIBHeader.BMPInfoHeader2, &y = b.header.mmXDIBHeader.BMPInfoHeader2;
    return x.cx == y.cx && x.cy == y.cy && x.cBitCount == y.cBitCount && a.bits.size() == b.bits.size();
}

// PIC's and JPEG's own rules already fill what is missing: their salvage is
// the read without it (the robustness tests' sweep holds them to that), and
// the checks below would only decode their pictures again and again.
bool salvagesAsToday(FOURCC fcc) { return fcc == mmioFOURCC('P', 'I', 'C', 'J') || fcc == mmioFOURCC('J', 'P', 'E', 'G'); }

bool samePicture(const Picture& a, const Picture& b)
{
    return a.opened == b.opened && a.bits == b.bits && std::memcmp(&a.header, &b.header, sizeof a.header) == 0;
}

// Salvage only adds pictures: cut to a third, two thirds and one byte
// short, the input keeps every row of the reference above the first row the
// notes name (the cut's, and the reference's own, kept).
void checkCuts(FOURCC fcc, const uint8_t* data, size_t size, const Picture& reference, unsigned long kept)
{
    for (size_t cut : {size / 3, 2 * size / 3, size - 1}) {
        if (cut == 0) continue;
        const Picture part = decodeWith(fcc, data, cut, MMIO_ZV_SALVAGE, false);
        if (!part.opened || !sameGeometry(part, reference) || zvfuzz::blocksMayBeLost(part.damage)) continue;
        const unsigned long equal = equalRowsFromTop(part, reference);
        const unsigned long claimed = std::min(kept, zvfuzz::rowsClaimedIntact(part.damage, kept));
        if (equal >= claimed) continue;
        std::fprintf(stderr, "cut to %zu bytes: row %lu differs, the notes keep %lu:", cut, equal, claimed);
        for (const std::string& note : part.damage) std::fprintf(stderr, " [%s]", note.c_str());
        fault("\na cut file's salvaged picture differs above the first row its notes name");
    }
}

// An input that reads without salvage is held to the salvage promise: with
// no damage note, it reads the same with salvage, and its cuts keep the
// rows before their damage; with a damage note, its cuts keep the rows that
// its own salvaged picture keeps.
void readWith(FOURCC fcc, const uint8_t* data, size_t size, ULONG extraFlags, bool cuts)
{
    const Picture first = decodeWith(fcc, data, size, extraFlags);
    if (salvagesAsToday(fcc)) return;
    const Picture plain = extraFlags ? decodeWith(fcc, data, size, 0, false) : first;
    if (!plain.opened) return;
    const unsigned long height = plain.header.mmXDIBHeader.BMPInfoHeader2.cy;
    if (plain.damage.empty()) {
        const Picture salvaged = extraFlags ? first : decodeWith(fcc, data, size, MMIO_ZV_SALVAGE, false);
        if (!samePicture(salvaged, plain)) fault("salvage changes a picture that reads cleanly without it");
        if (cuts) checkCuts(fcc, data, size, plain, height);
        return;
    }
    if (!cuts) return;
    const Picture whole = extraFlags ? first : decodeWith(fcc, data, size, MMIO_ZV_SALVAGE, false);
    if (whole.opened) checkCuts(fcc, data, size, whole, zvfuzz::rowsClaimedIntact(whole.damage, height));
}

} // namespace

// Loads the format modules before fuzzing starts, so that their coverage
// counters are known from the first input on.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_fuzzing = true;
    formatFourCCs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT32_MAX) return 0;
    const uint32_t hash = hashOf(data, size);
    const ULONG extraFlags = salvageInput(hash) ? MMIO_ZV_SALVAGE : 0;
    for (FOURCC fcc : formatFourCCs()) {
        identifyWith(fcc, data, size);
        readWith(fcc, data, size, extraFlags, cutInput(hash));
    }
    return 0;
}
