// zvconv formats, info and dump.
#include "zvconv.h"

#include <zarvel/members.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace zvconv {

namespace {

std::string nameOf(FOURCC fcc)
{
    // A code with no installed format gives an empty name, which pictureJson writes as an empty
    // string.
    const Format* f = findFormat(fcc);
    return f ? f->name : std::string();
}

// The format's name, then, as MMIO shows it, its FourCC and format name.
std::string formatDescription(FOURCC fcc)
{
    const Format* f = findFormat(fcc);
    std::string label = formatLabel(fcc);
    // The raw image and formats that are not installed get the label alone; the lines below need
    // an entry from the installed list.
    if (fcc == kRawImage || !f) return label;
    return label + "\n  FourCC:          " + f->fourcc + (f->name.empty() ? "" : " (" + f->name + ")");
}

// The file's size; a stream's as it was read.
unsigned long long fileSize(const std::string& path, const Picture& pic)
{
    struct stat st{};
    // A stream has been consumed by now and stat cannot tell its length, so the count kept while
    // reading comes first. It is 0 for pictures read from files.
    if (pic.streamBytes) return pic.streamBytes;
    if (::stat(path.c_str(), &st) != 0) return zarvel::memberSize(path); // a picture inside a container
    // Anything but a regular file reports 0, as its st_size is no byte count of a picture.
    return S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
}

std::string colourText(const MMIMAGEHEADER& h)
{
    // A palette size of 0 means the pixels hold their colours themselves; 1 gives "1 colour", 256
    // gives "256 colours".
    unsigned colours = paletteSize(h);
    return colours ? std::to_string(colours) + (colours == 1 ? " colour" : " colours") : "direct colour";
}

// Why the picture cannot be converted for its size, or empty: info shows
// the header of a picture over the limit all the same.
std::string overLimitText(const Picture& pic)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    // Only the width, height and bitmap size are filled in, taken from the header; the other
    // fields keep their defaults. The limits are the converter's, so info gives the verdict a
    // conversion would be measured by.
    zarvel::Info info;
    info.width = b.cx;
    info.height = b.cy;
    info.bitmapBytes = bitmapSize(pic.header, {});
    return zarvel::overLimit(info, zarvel::Limits::forConverter());
}

// One line, as picture tools print it: name, format, size, depth, colours,
// file size; a picture over the limit says so at the end, then what follows
// (info --check: the damage).
void printLine(const std::string& path, const Picture& pic, const std::string& tail = "")
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    // Worked out before the first output, so that a header whose bitmap size cannot be computed
    // throws without leaving half a line behind.
    std::string over = overLimitText(pic);
    std::cout << path << " " << formatLabel(pic.info.format) << " " << b.cx << "x" << b.cy << " " << b.cBitCount
              << "-bit " << colourText(pic.header) << " " << fileSize(path, pic) << " bytes"
              << (over.empty() ? "" : ", over the limit: " + over) << tail << "\n";
}

// The damage notes of a decoded picture, "; " between them; empty when whole
// (a remark such as an unknown aspect is no damage).
std::string damageText(const Picture& pic)
{
    std::string text;
    // The separator goes before every note but the first: notes "a" and "b" give "a; b".
    for (const std::string& note : pic.damage) text += (text.empty() ? "" : "; ") + note;
    return text;
}

// info --check: the one line, ended by what was lost when the picture is
// damaged. True when it is.
bool printChecked(const std::string& path, const Picture& pic)
{
    // The same text decides both the tail of the line and the result, so a line marked damaged and
    // the failing exit status in commandInfo go together.
    std::string damage = damageText(pic);
    printLine(path, pic, damage.empty() ? "" : " damaged: " + damage);
    return !damage.empty();
}

void printVerbose(const std::string& path, const Picture& pic)
{
    // Three views into the one header: h for the outer fields, x for the transfer prefix, b for
    // the bitmap description. They are references into pic, so nothing is copied.
    const MMIMAGEHEADER& h = pic.header;
    const XDIBHDR_PREFIX& x = h.mmXDIBHeader.XDIBHeaderPrefix;
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    std::cout << path << ":\n"
              << "  format:          " << formatDescription(pic.info.format) << "\n"
              << "  file size:       " << fileSize(path, pic) << " bytes\n"
              << "  picture:         " << b.cx << " x " << b.cy << " pixels\n"
              << "  bit count:       " << b.cBitCount << "\n"
              << "  palette:         " << colourText(h) << "\n"
              << "  ulHeaderLength:  " << h.ulHeaderLength << "\n"
              << "  ulContentType:   " << h.ulContentType << "\n"
              << "  ulMediaType:     " << h.ulMediaType << "\n"
              << "  ulMemSize:       " << x.ulMemSize << "\n"
              << "  ulPelFormat:     " << formatLabel(x.ulPelFormat) << "\n"
              << "  usTransType:     " << x.usTransType << "\n"
              << "  ulTransVal:      " << x.ulTransVal << "\n"
              << "  cPlanes:         " << b.cPlanes << "\n"
              << "  ulCompression:   " << b.ulCompression << "\n"
              << "  cbImage:         " << b.cbImage << "\n"
              << "  cxResolution:    " << b.cxResolution << "\n"
              << "  cyResolution:    " << b.cyResolution << "\n"
              << "  cclrUsed:        " << b.cclrUsed << "\n"
              << "  cclrImportant:   " << b.cclrImportant << "\n"
              << "  usUnits:         " << b.usUnits << "\n"
              << "  usRecording:     " << b.usRecording << "\n"
              << "  usRendering:     " << b.usRendering << "\n"
              << "  cSize1, cSize2:  " << b.cSize1 << ", " << b.cSize2 << "\n"
              << "  ulColorEncoding: " << b.ulColorEncoding << "\n"
              << "  ulIdentifier:    " << b.ulIdentifier << "\n";
    // The line appears only for a picture over the limit; printLine and pictureJson use the same
    // test.
    std::string over = overLimitText(pic);
    if (!over.empty()) std::cout << "  over the limit:  " << over << "\n";
    printTexts(pic);
}

// Writes one JSON member. The value is widened to unsigned long, so that a narrow field always
// prints as a number. The name is not escaped and has to be a plain literal.
void field(std::ostringstream& o, const char* name, unsigned long value, bool last = false)
{
    // The last member leaves out the comma, since JSON allows none before the closing brace.
    o << "\"" << name << "\": " << value << (last ? "" : ", ");
}

std::string bitmapInfoJson(const BITMAPINFOHEADER2& b)
{
    std::ostringstream o;
    o << "{";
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
    // The only call with last set. A field added to this object belongs above it, or the commas no
    // longer fit.
    field(o, "ulIdentifier", b.ulIdentifier, true);
    o << "}";
    return o.str();
}

// Palette entries in use, each [bBlue, bGreen, bRed, fcOptions].
std::string paletteJson(const MMIMAGEHEADER& h)
{
    std::ostringstream o;
    // A direct colour picture has 0 entries and gives "[]".
    unsigned n = paletteSize(h);
    o << "[";
    for (unsigned i = 0; i < n; ++i) {
        const RGB2& c = h.bmiColors[i];
        // The casts make numbers of the bytes; streamed as they are, a value of 65 would come out
        // as the letter A.
        o << (i ? ", " : "") << "[" << unsigned(c.bBlue) << ", " << unsigned(c.bGreen) << ", " << unsigned(c.bRed)
          << ", " << unsigned(c.fcOptions) << "]";
    }
    o << "]";
    return o.str();
}

// One line of JSON per file (JSON Lines): the format, sizes, every header
// field, the texts and notes.
std::string pictureJson(const std::string& path, const Picture& pic)
{
    const MMIMAGEHEADER& h = pic.header;
    const XDIBHDR_PREFIX& x = h.mmXDIBHeader.XDIBHeaderPrefix;
    // The whole object is put together as a string before commandInfo prints it. If a size cannot
    // be computed, the exception leaves no partial line on standard output and the file gets a
    // failureJson line instead. The raw image has no FourCC to show, so its "fourcc" is empty and
    // its "format" the fixed name "mmim".
    std::string over = overLimitText(pic);
    std::ostringstream o;
    o << "{\"file\": " << jsonString(path) << ", "
      << "\"format\": " << jsonString(pic.info.format == kRawImage ? "mmim" : formatLabel(pic.info.format)) << ", "
      << "\"formatName\": " << jsonString(nameOf(pic.info.format)) << ", "
      << "\"fourcc\": " << jsonString(pic.info.format == kRawImage ? "" : fourccText(pic.info.format)) << ", "
      << "\"fileSize\": " << fileSize(path, pic) << ", "
      << "\"bitmapBytes\": " << bitmapSize(h, path) << ", "
      << "\"overLimit\": " << (over.empty() ? "false" : "true") << ", "
      << "\"header\": {"
      << "\"ulHeaderLength\": " << h.ulHeaderLength << ", "
      << "\"ulContentType\": " << h.ulContentType << ", "
      << "\"ulMediaType\": " << h.ulMediaType << ", "
      << "\"ulMemSize\": " << x.ulMemSize << ", "
      << "\"ulPelFormat\": " << jsonString(fourccText(x.ulPelFormat)) << ", "
      << "\"usTransType\": " << x.usTransType << ", "
      << "\"ulTransVal\": " << x.ulTransVal << ", "
      << "\"BMPInfoHeader2\": " << bitmapInfoJson(h.mmXDIBHeader.BMPInfoHeader2) << ", "
      << "\"bmiColors\": " << paletteJson(h) << "}, "
      << "\"texts\": " << textsJson(pic) << "}";
    return o.str();
}

std::string failureJson(const Failure& f)
{
    // Has the same "file" key as pictureJson, so a reader of the lines can match either kind to
    // its file and tell a failure by "error".
    return "{\"file\": " + jsonString(f.file) + ", \"error\": " + jsonString(f.what()) + "}";
}

} // namespace

int commandFormats(const std::vector<std::string>& args)
{
    parseFormats(args);
    const std::vector<Format>& formats = installedFormats();
    // An empty list is an error and not an empty table, as without IOProcs only the raw image is
    // left to work with.
    if (formats.empty()) {
        printError("no format IOProcs installed (looked next to the libraries, or in ZARVEL_IOPROC_PATH)");
        return kExitFailed;
    }
    // The widths here must match those of the row format below. They are minimums: a longer value
    // is printed whole and pushes the rest of its row to the right.
    std::printf("%-6s %-12s %-4s %-5s %-14s %-6s %s\n", "NAME", "EXTENSIONS", "READ", "WRITE", "MIME TYPE", "FOURCC",
                "MMIO NAME");
    for (const Format& f : formats) {
        std::string extensions;
        // No space after the comma, so the extensions stay one column for tools that split at
        // blanks.
        for (const std::string& e : f.extensions) extensions += (extensions.empty() ? "" : ",") + e;
        std::printf("%-6s %-12s %-4s %-5s %-14s %-6s %s\n", f.label.c_str(), extensions.c_str(), f.canRead ? "yes" : "no",
                    f.canWrite ? "yes" : "no", f.mimeType.empty() ? "-" : f.mimeType.c_str(), fourccText(f.fcc).c_str(),
                    f.name.c_str());
    }
    return kExitOk;
}

int commandInfo(const std::vector<std::string>& args)
{
    InfoArgs a = parseInfo(args);
    bool json = a.json;
    const std::vector<std::string>& files = a.files;
    int status = kExitOk;
    // Has to be set before the first readPicture, which copies it into the library's read options.
    // With it a damaged picture can come back with damage notes instead of ending in a Failure.
    if (a.check) textPolicy().salvage = true;
    for (const std::string& path : files) {
        // Each file has its own try, so one that fails sets the exit status and the loop goes on
        // with the next.
        try {
            // The plain form of --check prints its line with the damage at the end and skips the
            // rest of the loop body. JSON and verbose output go on below.
            if (a.check && !json && verbosity() != Verbosity::Verbose) {
                if (printChecked(path, readPicture(path, a.from, ReadMode::Exact))) status = kExitFailed;
                continue;
            }
            // Without --check only the header is read, which is quick but cannot notice damage in
            // the bitmap. Exact makes the library decode the picture.
            Picture pic = readPicture(path, a.from, a.check ? ReadMode::Exact : ReadMode::HeaderOnly);
            // The forms that reach this point with --check do not print through printChecked, so
            // the exit status is set here.
            if (a.check && !damageText(pic).empty()) status = kExitFailed;
            if (json)
                std::cout << pictureJson(path, pic) << "\n" << std::flush;
            else if (verbosity() == Verbosity::Verbose)
                printVerbose(path, pic);
            else
                printLine(path, pic);
            // Only for the one-line form: JSON carries the texts in its own object, and
            // printVerbose has already called printTexts.
            if (!json && verbosity() != Verbosity::Verbose) reportNotes(path, pic);
        } catch (const Failure& f) {
            // With --json a failure is reported twice: as a record on standard output, so that
            // every file has its line, and through printFailure.
            if (json) std::cout << failureJson(f) << "\n" << std::flush;
            printFailure(f);
            status = kExitFailed;
        }
    }
    return status;
}

int commandDump(const std::vector<std::string>& args)
{
    // Outside the try block: what parseDump throws goes to the caller. The two names below are
    // taken without a check, so parseDump must deliver at least two files.
    InfoArgs a = parseDump(args);
    FOURCC from = a.from;
    const std::vector<std::string>& files = a.files;
    const std::string& src = files[0];
    const std::string& out = files[1];
    try {
        // Comes before anything is read or written, while a source that is also the destination is
        // still whole.
        refuseOverwritingSource(src, out);
        // AllDelivered asks the library for every byte READ gives, so that the dump holds the
        // bitmap as delivered.
        Picture pic = readPicture(src, from, ReadMode::AllDelivered);
        reportNotes(displayName(src), pic);
        writeDestination(out, kRawImage, pic);
    } catch (const Failure& f) {
        printFailure(f);
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace zvconv
