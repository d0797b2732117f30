// zvconv formats, info and dump.
#include "zvconv.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace zvconv {

namespace {

const char kFormatsHelp[] =
    "usage: zvconv formats\n"
    "\n"
    "Lists every installed format IOProc: FourCC, format name, default\n"
    "extension, and whether it reads and writes pictures.\n";

const char kInfoHelp[] =
    "usage: zvconv info [--json] [--from FORMAT] FILE...\n"
    "\n"
    "Opens each picture as an application would (format found by\n"
    "identification, or FORMAT) and prints its format, size, bit count and\n"
    "palette size. --json prints the picture header's fields instead.\n";

const char kDumpHelp[] =
    "usage: zvconv dump [--from FORMAT] FILE OUT\n"
    "\n"
    "Writes a raw MMIO image: the 1116-byte picture header followed by exactly\n"
    "the bytes MMIO READ delivers (conventionally named *.mmim). A raw image\n"
    "is accepted by zvconv as a source, so any exact bitmap can be fed to a\n"
    "writer.\n";

bool wantsHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string nameOf(FOURCC fcc)
{
    const Format* f = findFormat(fcc);
    return f ? f->name : std::string();
}

std::string formatDescription(FOURCC fcc)
{
    const Format* f = findFormat(fcc);
    std::string label = formatLabel(fcc);
    if (fcc == kRawImage || !f || f->name.empty()) return label;
    return label + " (" + f->name + ")";
}

unsigned long long fileSize(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

void printText(const std::string& path, const Picture& pic)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    unsigned colours = paletteSize(pic.header);
    std::cout << path << ":\n"
              << "  format:    " << formatDescription(pic.format) << "\n"
              << "  file size: " << fileSize(path) << " bytes\n"
              << "  picture:   " << b.cx << " x " << b.cy << " pixels\n"
              << "  bit count: " << b.cBitCount << "\n"
              << "  palette:   " << (colours ? std::to_string(colours) + " colours" : std::string("none")) << "\n"
              << "  bitmap:    " << pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize << " bytes\n";
    printTexts(pic);
}

void field(std::ostringstream& o, const char* name, unsigned long value, bool last = false)
{
    o << "      \"" << name << "\": " << value << (last ? "\n" : ",\n");
}

std::string bitmapInfoJson(const BITMAPINFOHEADER2& b)
{
    std::ostringstream o;
    o << "{\n";
    field(o, "cbFix", b.cbFix);
    field(o, "cx", b.cx);
    field(o, "cy", b.cy);
    field(o, "cPlanes", b.cPlanes);
    field(o, "cBitCount", b.cBitCount);
    field(o, "ulCompression", b.ulCompression);
    field(o, "cbImage", b.cbImage);
    field(o, "cxResolution", b.cxResolution);
    field(o, "cyResolution", b.cyResolution);
    field(o, "cclrUsed", b.cclrUsed);
    field(o, "cclrImportant", b.cclrImportant);
    field(o, "usUnits", b.usUnits);
    field(o, "usReserved", b.usReserved);
    field(o, "usRecording", b.usRecording);
    field(o, "usRendering", b.usRendering);
    field(o, "cSize1", b.cSize1);
    field(o, "cSize2", b.cSize2);
    field(o, "ulColorEncoding", b.ulColorEncoding);
    field(o, "ulIdentifier", b.ulIdentifier, true);
    o << "    }";
    return o.str();
}

// Palette entries in use, each [bBlue, bGreen, bRed, fcOptions].
std::string paletteJson(const MMIMAGEHEADER& h)
{
    std::ostringstream o;
    unsigned n = paletteSize(h);
    o << "[";
    for (unsigned i = 0; i < n; ++i) {
        const RGB2& c = h.bmiColors[i];
        o << (i ? ", " : "") << "[" << unsigned(c.bBlue) << ", " << unsigned(c.bGreen) << ", " << unsigned(c.bRed)
          << ", " << unsigned(c.fcOptions) << "]";
    }
    o << "]";
    return o.str();
}

std::string pictureJson(const std::string& path, const Picture& pic)
{
    const MMIMAGEHEADER& h = pic.header;
    const XDIBHDR_PREFIX& x = h.mmXDIBHeader.XDIBHeaderPrefix;
    std::ostringstream o;
    o << "{\n"
      << "  \"file\": " << jsonString(path) << ",\n"
      << "  \"format\": " << jsonString(pic.format == kRawImage ? "mmim" : fourccText(pic.format)) << ",\n"
      << "  \"formatName\": " << jsonString(nameOf(pic.format)) << ",\n"
      << "  \"fileSize\": " << fileSize(path) << ",\n"
      << "  \"header\": {\n"
      << "    \"ulHeaderLength\": " << h.ulHeaderLength << ",\n"
      << "    \"ulContentType\": " << h.ulContentType << ",\n"
      << "    \"ulMediaType\": " << h.ulMediaType << ",\n"
      << "    \"ulMemSize\": " << x.ulMemSize << ",\n"
      << "    \"ulPelFormat\": " << jsonString(fourccText(x.ulPelFormat)) << ",\n"
      << "    \"usTransType\": " << x.usTransType << ",\n"
      << "    \"ulTransVal\": " << x.ulTransVal << ",\n"
      << "    \"BMPInfoHeader2\": " << bitmapInfoJson(h.mmXDIBHeader.BMPInfoHeader2) << ",\n"
      << "    \"bmiColors\": " << paletteJson(h) << "\n"
      << "  },\n"
      << "  \"texts\": " << textsJson(pic) << "\n"
      << "}";
    return o.str();
}

// Options shared by info and dump: --from FORMAT; the rest are operands.
std::vector<std::string> operands(const std::vector<std::string>& args, FOURCC& from, bool* json)
{
    std::vector<std::string> files;
    bool onlyFiles = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
            files.push_back(a);
        } else if (a == "--") {
            onlyFiles = true;
        } else if (a == "--json" && json) {
            *json = true;
        } else if (a == "--from") {
            if (++i == args.size()) throw UsageError("--from needs a format");
            from = formatByName(args[i]);
            if (from != kRawImage) requireReadable(from, args[i]);
        } else {
            throw UsageError("unknown option '" + a + "'");
        }
    }
    return files;
}

} // namespace

int commandFormats(const std::vector<std::string>& args)
{
    if (wantsHelp(args)) {
        std::cout << kFormatsHelp;
        return kExitOk;
    }
    if (!args.empty()) throw UsageError("formats takes no arguments");
    const std::vector<Format>& formats = installedFormats();
    if (formats.empty()) {
        printError("no format IOProcs installed (looked next to the libraries, or in ZARVEL_IOPROC_PATH)");
        return kExitFailed;
    }
    std::printf("%-6s %-24s %-5s %-4s %s\n", "FOURCC", "NAME", "EXT", "READ", "WRITE");
    for (const Format& f : formats)
        std::printf("%-6s %-24s %-5s %-4s %s\n", fourccText(f.fcc).c_str(), f.name.c_str(), f.extension.c_str(),
                    f.canRead ? "yes" : "no", f.canWrite ? "yes" : "no");
    return kExitOk;
}

int commandInfo(const std::vector<std::string>& args)
{
    if (wantsHelp(args)) {
        std::cout << kInfoHelp;
        return kExitOk;
    }
    FOURCC from = 0;
    bool json = false;
    std::vector<std::string> files = operands(args, from, &json);
    if (files.empty()) throw UsageError("info needs a FILE");
    int status = kExitOk;
    std::vector<std::string> objects;
    for (const std::string& path : files) {
        try {
            Picture pic = readPicture(path, from);
            if (json)
                objects.push_back(pictureJson(path, pic));
            else
                printText(path, pic);
        } catch (const Failure& f) {
            printFailure(f);
            status = kExitFailed;
        }
    }
    if (json && files.size() == 1) {
        if (!objects.empty()) std::cout << objects[0] << "\n";
    } else if (json) {
        std::cout << "[";
        for (size_t i = 0; i < objects.size(); ++i) std::cout << (i ? ",\n" : "\n") << objects[i];
        std::cout << "\n]\n";
    }
    return status;
}

int commandDump(const std::vector<std::string>& args)
{
    if (wantsHelp(args)) {
        std::cout << kDumpHelp;
        return kExitOk;
    }
    FOURCC from = 0;
    std::vector<std::string> files = operands(args, from, nullptr);
    if (files.size() != 2) throw UsageError("dump needs FILE and OUT");
    const std::string& src = files[0];
    const std::string& out = files[1];
    try {
        refuseOverwritingSource(src, out);
        Picture pic = readPicture(src, from, true);
        writeReplacing(out, [&](const std::string& temp) { writePicture(temp, kRawImage, pic); });
    } catch (const Failure& f) {
        printFailure(f);
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace zvconv
