// Installed format IOProcs, the names people give them and the sizes
// they store, as each format module describes itself.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace zarvel {

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string fourccLabel(FOURCC fcc)
{
    std::string s;
    // The first character is the lowest byte; "MAG " gives M, A, G and a blank, which the next
    // loop strips.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((fcc >> (8 * i)) & 0xFF);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The module's description of itself, when it is a format module that has one.
const ZVFORMATDESC* descriptorOf(FOURCC fcc)
{
    HMODULE module = DosQueryModuleByFourCC(fcc);
    if (!module) return nullptr;
    auto* d = static_cast<const ZVFORMATDESC*>(DosQueryProcAddr(module, ZVFORMAT_DESCRIPTOR_SYMBOL));
    // A larger cbSize is accepted, a smaller one is not, as fields this code reads could lie
    // beyond its end. Since the name is checked too, callers can use pszName without testing it.
    if (!d || d->cbSize < sizeof(ZVFORMATDESC) || d->fccIOProc != fcc || !d->pszName || !*d->pszName) return nullptr;
    return d;
}

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

// The list ends at a null pointer; a null list gives an empty result.
std::vector<std::string> listOf(const char* const* items)
{
    std::vector<std::string> out;
    for (; items && *items; ++items) out.emplace_back(*items);
    return out;
}

// Overwrites the fallbacks set by describeFormat, also with empty text where the module gives
// null.
void describe(Format& f, const ZVFORMATDESC& d)
{
    f.label = d.pszName;
    f.key = textOf(d.pszKey);
    f.description = textOf(d.pszDescription);
    f.mimeType = textOf(d.pszMimeType);
    f.extensions = listOf(d.papszExtensions);
    f.sharedExtensions = listOf(d.papszSharedExtensions);
    for (ULONG i = 0; d.paMagic && i < d.cMagic; ++i) {
        const ZVFORMATMAGIC& m = d.paMagic[i];
        // Built with an explicit length, so zero bytes within a pattern are kept; entries without
        // bytes are dropped.
        if (m.pbValue && m.cbValue)
            f.magic.push_back({m.ulOffset, m.ulLastOffset, std::string(reinterpret_cast<const char*>(m.pbValue), m.cbValue)});
    }
    f.maxWidth = d.ulMaxWidth;
    f.maxHeight = d.ulMaxHeight;
    f.desktop = (d.ulFlags & ZVFORMAT_DESKTOP) != 0;
}

Format describeFormat(MMFORMATINFO& info)
{
    Format f;
    f.fcc = info.fccIOProc;
    f.fourcc = fourccLabel(f.fcc);
    f.name = formatName(info);
    // Terminates the fixed-size field before it is read as a C string, in case the IOProc filled
    // it completely.
    info.szDefaultFormatExt[sizeof(info.szDefaultFormatExt) - 1] = '\0';
    f.defaultExtension = info.szDefaultFormatExt;
    f.extension = lower(f.defaultExtension);
    f.canRead = (info.ulFlags & MMIO_CANREADTRANSLATED) != 0;
    f.canWrite = (info.ulFlags & MMIO_CANWRITETRANSLATED) != 0;
    f.label = f.fourcc;
    f.key = f.extension;
    if (!f.extension.empty()) f.extensions = {f.extension};
    // Must come after the fallbacks for label, key and extensions, which it replaces, and before
    // the description's fallback, which fills in only what is still empty.
    if (const ZVFORMATDESC* d = descriptorOf(f.fcc)) describe(f, *d);
    if (f.description.empty()) f.description = f.name;
    return f;
}

// Every spelling of the format a user may type: its name, key, FourCC and
// extensions.
bool answersTo(const Format& f, const std::string& want)
{
    // Expects want in lower case and without a leading dot, as formatByName prepares it. Shared
    // extensions are not compared, so they select no format by name.
    if (want == lower(f.label) || want == lower(f.key) || want == lower(f.fourcc) || want == f.extension) return true;
    return std::find(f.extensions.begin(), f.extensions.end(), want) != f.extensions.end();
}


// A 1x1 header of that bit count offered to a fresh writer over "MEM ",
// its options at their defaults: what it takes never depends on the user's
// settings.
bool askWriter(FOURCC fcc, unsigned bitCount)
{
    // The writer works on this memory file through a pointer, so it has to live until mmioClose.
    MemFile mem;
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem.mem);
    info.ulTranslate = kTranslate;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    // A writer that cannot be opened counts as one that does not take the bit count.
    if (!h) return false;
    try {
        // Set before the header is offered, so that they apply to the answer. A failure here is
        // ignored and the question is still asked.
        setOptions(h, fcc, defaultOptions(fcc));
    } catch (const Error&) {
    }
    MMIMAGEHEADER header{};
    header.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    header.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = b.cy = 1;
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(bitCount);
    header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
    // Only an answer equal to the full header length means acceptance; any other value is a
    // refusal.
    bool takes = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof(header)) ==
                 MMIMAGEHEADER_LENGTH;
    mmioClose(h, 0);
    return takes;
}

} // namespace

std::string formatName(MMFORMATINFO& info)
{
    char buffer[256] = {};
    LONG got = 0;
    // One byte less than the buffer is offered, so the zeroed last byte still ends the text.
    if (mmioGetFormatName(&info, buffer, sizeof(buffer) - 1, &got) != 0 || got <= 0) return {};
    std::string name(buffer, static_cast<size_t>(std::min<LONG>(got, sizeof(buffer) - 1)));
    return name.substr(0, name.find('\0')); // a library may count the terminator in the name's length
}

std::string labelOf(FOURCC fcc)
{
    const ZVFORMATDESC* d = descriptorOf(fcc);
    return d ? std::string(d->pszName) : fourccLabel(fcc);
}

std::vector<Format> formats()
{
    std::vector<MMFORMATINFO> infos(mmioQueryFormatCount());
    ULONG got = infos.empty() ? 0 : mmioGetFormats(infos.data(), static_cast<ULONG>(infos.size()));
    std::vector<Format> out;
    // Bounded by both the count returned and the space allocated, in case the two calls disagree.
    for (ULONG i = 0; i < got && i < infos.size(); ++i) out.push_back(describeFormat(infos[i]));
    return out;
}

std::optional<Format> formatOf(FOURCC fcc)
{
    for (Format& f : formats())
        if (f.fcc == fcc) return std::move(f);
    // An empty result means no installed format has this code.
    return std::nullopt;
}

FOURCC formatByName(const std::string& name)
{
    std::string want = lower(name);
    if (!want.empty() && want[0] == '.') want.erase(0, 1);
    if (want.empty()) return 0;
    // The first match in the order of formats() wins when several formats share a spelling.
    for (const Format& f : formats())
        if (answersTo(f, want)) return f.fcc;
    return 0;
}

FOURCC formatByExtension(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // The dot must lie after the first character of the base name: "a/b.mag" gives "mag", while
    // ".png", "dir.d/file" and "name." give 0.
    if (dot == std::string::npos || dot <= start || dot + 1 == path.size()) return 0;
    return formatByName(path.substr(dot + 1));
}

std::string storeRefusal(FOURCC fcc, uint32_t width, uint32_t height)
{
    const ZVFORMATDESC* d = descriptorOf(fcc);
    // The limit applies only when both maxima are stated; a picture exactly at the limit is
    // accepted.
    if (!d || !d->ulMaxWidth || !d->ulMaxHeight || (width <= d->ulMaxWidth && height <= d->ulMaxHeight)) return {};
    return std::string(d->pszName) + " stores at most " + std::to_string(d->ulMaxWidth) + " x " +
           std::to_string(d->ulMaxHeight) + "; the picture is " + std::to_string(width) + " x " +
           std::to_string(height);
}

bool writerTakes(FOURCC fcc, unsigned bitCount)
{
    static std::mutex lock;
    static std::map<std::pair<FOURCC, unsigned>, bool> known;
    {
        // The lock is released while the writer is asked, so a slow or nested call does not block
        // others. Two threads may then both ask about the same pair, and each stores its answer.
        std::lock_guard<std::mutex> hold(lock);
        auto it = known.find({fcc, bitCount});
        if (it != known.end()) return it->second;
    }
    bool takes = askWriter(fcc, bitCount);
    std::lock_guard<std::mutex> hold(lock);
    known[{fcc, bitCount}] = takes;
    return takes;
}

} // namespace zarvel
