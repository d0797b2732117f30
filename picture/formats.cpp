// Installed format IOProcs and the names people give them.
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
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Format describeFormat(MMFORMATINFO& info)
{
    Format f;
    f.fcc = info.fccIOProc;
    f.label = labelOf(f.fcc);
    f.name = formatName(info);
    info.szDefaultFormatExt[sizeof(info.szDefaultFormatExt) - 1] = '\0';
    f.defaultExtension = info.szDefaultFormatExt;
    f.extension = lower(f.defaultExtension);
    f.canRead = (info.ulFlags & MMIO_CANREADTRANSLATED) != 0;
    f.canWrite = (info.ulFlags & MMIO_CANWRITETRANSLATED) != 0;
    return f;
}

// Extension spellings beyond each format's own default extension.
struct Alias {
    const char* extension;
    FOURCC fcc;
};
constexpr Alias kAliases[] = {
    {"jpeg", mmioFOURCC('J', 'P', 'E', 'G')},
    {"jpg", mmioFOURCC('J', 'P', 'E', 'G')},
    {"png", mmioFOURCC('P', 'N', 'G', ' ')},
    {"mag", mmioFOURCC('M', 'A', 'G', ' ')},
    {"p2", mmioFOURCC('P', 'I', 'C', '2')},
    {"mki", mmioFOURCC('M', 'A', 'K', 'I')},
    {"pic", mmioFOURCC('P', 'I', 'C', 'J')},
};

// A 1x1 header of that bit count offered to a fresh writer over "MEM ".
bool askWriter(FOURCC fcc, unsigned bitCount)
{
    MemFile mem;
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem.mem);
    info.ulTranslate = kTranslate;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return false;
    MMIMAGEHEADER header{};
    header.ulHeaderLength = MMIMAGEHEADER_LENGTH;
    header.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    BITMAPINFOHEADER2& b = header.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = b.cy = 1;
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(bitCount);
    header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB;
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
    if (mmioGetFormatName(&info, buffer, sizeof(buffer) - 1, &got) != 0 || got <= 0) return {};
    std::string name(buffer, static_cast<size_t>(std::min<LONG>(got, sizeof(buffer) - 1)));
    return name.substr(0, name.find('\0')); // a library may count the terminator in the name's length
}

std::string labelOf(FOURCC fcc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((fcc >> (8 * i)) & 0xFF);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::vector<Format> formats()
{
    std::vector<MMFORMATINFO> infos(mmioQueryFormatCount());
    ULONG got = infos.empty() ? 0 : mmioGetFormats(infos.data(), static_cast<ULONG>(infos.size()));
    std::vector<Format> out;
    for (ULONG i = 0; i < got && i < infos.size(); ++i) out.push_back(describeFormat(infos[i]));
    return out;
}

FOURCC formatByName(const std::string& name)
{
    std::string want = lower(name);
    if (!want.empty() && want[0] == '.') want.erase(0, 1);
    if (want.empty()) return 0;
    std::vector<Format> installed = formats();
    for (const Format& f : installed)
        if (want == f.extension) return f.fcc;
    for (const Alias& a : kAliases)
        if (want == a.extension) return a.fcc;
    for (const Format& f : installed)
        if (want == lower(f.label)) return f.fcc;
    return 0;
}

FOURCC formatByExtension(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start || dot + 1 == path.size()) return 0;
    return formatByName(path.substr(dot + 1));
}

bool writerTakes(FOURCC fcc, unsigned bitCount)
{
    static std::mutex lock;
    static std::map<std::pair<FOURCC, unsigned>, bool> known;
    {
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
