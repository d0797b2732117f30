// Installed format IOProcs and the names a user gives them.
#include "zvconv.h"


#include <algorithm>
#include <cctype>

namespace zvconv {

namespace {

// Each byte passes through unsigned char because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const Format& rawFormat()
{
    // Built once, on first use, and kept for the program's life, so the pointer findFormat hands
    // out stays valid.
    static const Format raw = [] {
        Format f;
        f.fcc = kRawImage;
        f.label = f.fourcc = f.key = f.extension = f.defaultExtension = "mmim";
        f.name = f.description = "raw MMIO image";
        f.extensions = {"mmim"};
        f.canRead = f.canWrite = true;
        return f;
    }();
    return raw;
}

FOURCC byExtensionName(const std::string& ext)
{
    if (lower(ext) == "mmim") return kRawImage;
    return zarvel::formatByName(ext);
}

FOURCC byFourCCText(const std::string& text)
{
    // 0 means no code; a text of more than four characters cannot be a FourCC.
    if (text.empty() || text.size() > 4) return 0;
    std::string padded = upper(text);
    // Short texts are filled up with spaces: "bmp" becomes "BMP ".
    padded.resize(4, ' ');
    return mmioFOURCC(padded[0], padded[1], padded[2], padded[3]);
}

} // namespace

const std::vector<Format>& installedFormats()
{
    // The library is asked once; pointers from findFormat lead into this vector, so it must not
    // change afterwards.
    static const std::vector<Format> formats = zarvel::formats();
    return formats;
}

const Format* findFormat(FOURCC fcc)
{
    // The raw image is not looked up in the installed list but answered from its own entry.
    if (fcc == kRawImage) return &rawFormat();
    const std::vector<Format>& formats = installedFormats();
    for (const Format& f : formats)
        if (f.fcc == fcc) return &f;
    return nullptr;
}

std::string fourccText(FOURCC fcc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fcc >> (8 * i)) & 0xFF);
        s += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return s;
}

std::string formatLabel(FOURCC fcc)
{
    if (fcc == kRawImage) return rawFormat().name;
    return zarvel::labelOf(fcc);
}

FOURCC formatByName(const std::string& name)
{
    std::string n = name;
    if (!n.empty() && n[0] == '.') n.erase(0, 1);
    // An extension name wins over a FourCC. The FourCC path does not check that the format is
    // installed; requireReadable and requireWritable do.
    if (FOURCC fcc = byExtensionName(n)) return fcc;
    return byFourCCText(name);
}

FOURCC formatByExtension(const std::string& path)
{
    std::string base = baseName(path);
    size_t dot = base.rfind('.');
    // No dot, only a leading one (".mmim") or nothing after it ("a.") counts as no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return 0;
    return byExtensionName(base.substr(dot + 1));
}

std::string extensionFor(FOURCC fcc)
{
    if (fcc == kRawImage) return "mmim";
    const Format* f = findFormat(fcc);
    // A format that is not installed or has no extension falls back to its label.
    if (f && !f->extension.empty()) return lower(f->extension);
    return lower(formatLabel(fcc));
}

namespace {

const Format& installed(FOURCC fcc, const std::string& given)
{
    // The two failures differ: 0 means the name matched nothing, any other code was understood but
    // has no installed format.
    const Format* f = fcc ? findFormat(fcc) : nullptr;
    if (f) return *f;
    if (!fcc) throw UsageError("no installed format is named '" + given + "' (see zvconv formats)");
    throw UsageError("format " + formatLabel(fcc) + " ('" + given + "') is not installed (see zvconv formats)");
}

} // namespace

void requireReadable(FOURCC fcc, const std::string& given)
{
    if (!installed(fcc, given).canRead) throw UsageError("format " + formatLabel(fcc) + " cannot be read");
}

void requireWritable(FOURCC fcc, const std::string& given)
{
    if (!installed(fcc, given).canWrite)
        throw UsageError("format " + formatLabel(fcc) + " cannot be written (read-only format)");
}

} // namespace zvconv
