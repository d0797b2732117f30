// zvconv: convert, inspect and dump pictures through MMIO, as an application
// would. Shared declarations of the command modules.
#ifndef ZARVEL_TOOLS_ZVCONV_H
#define ZARVEL_TOOLS_ZVCONV_H

#include <zarvel/mmio.h>
#include <zarvel/picture.h>
#include <zarvel/settings.h>

#include "hosttext/hosttext.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zvconv {

// A failure that names the file it concerns; printed as "zvconv: FILE: reason".
struct Failure : std::runtime_error {
    std::string file;
    Failure(std::string f, const std::string& reason) : std::runtime_error(reason), file(std::move(f)) {}
};

// Standard output was closed by its reader (`| head`): the program stops
// quietly, as a pipeline expects.
struct OutputClosed {};

// Bad command line; exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Pseudo FourCC of the raw MMIO image (.mmim: the 1116-byte header, then the
// bitmap exactly as READ delivers it). Never sent to MMIO.
constexpr FOURCC kRawImage = mmioFOURCC('m', 'm', 'i', 'm');

using Format = zarvel::Format;

// ---- formats (zvconv_formats.cpp) ----
const std::vector<Format>& installedFormats();
// The installed format, or the raw image pseudo-format; null when unknown.
const Format* findFormat(FOURCC fcc);
// FourCC as printable text, trailing blanks kept ("PNG ").
std::string fourccText(FOURCC fcc);
// The format's name as users see it ("PIC"), or "raw MMIO image".
std::string formatLabel(FOURCC fcc);
// A --to/--from argument: a format's name, key, FourCC or extension, any
// case (PIC, zvpic, picj, pic, jpeg, mmim), or another FourCC of 1-4
// characters, which a message then names as not installed.
FOURCC formatByName(const std::string& name);
// Format named by the file's extension; 0 when none matches.
FOURCC formatByExtension(const std::string& path);
// Extension (without dot, lower case) for files written in a format.
std::string extensionFor(FOURCC fcc);
// Usage error unless fcc names a format that reads (or writes) translated.
void requireReadable(FOURCC fcc, const std::string& given);
void requireWritable(FOURCC fcc, const std::string& given);

// ---- pictures (zvconv_picture.cpp) ----

// A picture as zvconv reads it: the library's picture in the Mmio layout
// (the header and the bottom-up bitmap as READ delivers them, which the raw
// image holds), with its format, texts and damage notes; and the length of
// the source when it is a stream, not a file.
struct Picture : zarvel::Picture {
    Picture() = default;
    Picture(zarvel::Picture pic) : zarvel::Picture(std::move(pic)) {}
    uint64_t streamBytes = 0;
};

using zarvel::paletteSize;
// Bitmap bytes the header's geometry needs; throws Failure(file) when the
// geometry is not one a bitmap can have.
uint64_t bitmapSize(const MMIMAGEHEADER& header, const std::string& file);

// The format of a file: `from` when given, the raw image for a .mmim name,
// otherwise 0, for the picture library to identify it as it opens it (the
// source is then opened once per conversion).
FOURCC identifyFormat(const std::string& path, FOURCC from);
// Reads a picture through MMIO (open with translation, GETHEADER, READ) or
// from a raw image. With `allDelivered` the bitmap is every byte READ
// delivers until it answers 0; otherwise exactly the header's bitmap size.
// "-" reads standard input; a FIFO or device is read whole as well.
// A decoding read refuses, from the header, a bitmap over `limits`.
enum class ReadMode { Exact, AllDelivered, HeaderOnly };
// With storeIn, a picture larger than that format stores is refused from
// its header, before it is decoded.
Picture readPicture(const std::string& path, FOURCC from, ReadMode mode = ReadMode::Exact,
                    const zarvel::Limits& limits = zarvel::Limits::forConverter(), FOURCC storeIn = 0);
// How a path is named in messages ("-" is standard input).
std::string displayName(const std::string& path);
// Writes a picture at path, through MMIO (open for writing with the FourCC,
// SETHEADER, SETTEXTS, WRITE, CLOSE) or as a raw image; the picture's texts
// are those the caller hands to the writer (textsToWrite).
void writePicture(const std::string& path, FOURCC to, const Picture& pic);
// The same, giving up pic's bitmap as the writer takes it (a raw image is
// written as writePicture does): pic's pixels are lost afterwards.
void writePictureReleasing(const std::string& path, FOURCC to, Picture& pic);
// What the writes since the last call warned of (texts written with U+FFFD).
std::vector<std::string> takeWriteWarnings();

// The whole file a picture makes in a format, encoded in memory; name is
// the file name the format may record (PIC2 keeps its base name).
std::vector<BYTE> encodePicture(const std::string& name, FOURCC to, const Picture& pic);

// ---- destinations (zvconv_safe.cpp) ----
// Writes pic at dest in format `to`. A regular file (or a new one) is
// written into a temporary folder beside it and renamed into place, keeping
// the replaced file's mode and, where permitted, its owner; a symbolic link
// is followed and the file it points to replaced, the link kept. An
// existing destination that is not a regular file (a device, a FIFO) is
// written directly. On failure a replaced destination is untouched.
void writeDestination(const std::string& dest, FOURCC to, const Picture& pic);
// The same, giving up pic's bitmap while a file is written
// (writePictureReleasing): for a picture not needed afterwards.
void writeDestinationReleasing(const std::string& dest, FOURCC to, Picture& pic);
// Writes pic into dest itself: the file is encoded whole in memory first,
// then an existing dest is truncated and written, keeping its inode, so a
// process holding it open (a thumbnail service) reads the new picture.
void writeInPlace(const std::string& dest, FOURCC to, const Picture& pic);
// Runs write(tempPath) on a file of the destination's own name inside a
// temporary folder beside it, then renames it over the destination. On any
// failure the temporary is removed and the destination is untouched.
void writeReplacing(const std::string& dest, const std::function<void(const std::string&)>& write);
// Removes what a writer killed on its way left for dest: temporary folders
// beside it holding nothing but a file of dest's name.
void removeAbandonedTemporaries(const std::string& dest);
// Removes temporary folders of zvconv in folder that are older than `before`
// and hold nothing but files: what a batch killed outright left behind.
void removeStaleTemporaries(const std::string& folder, long long before);
// Whether path, every symbolic link on it followed (the file's own and its
// folders'), leads outside folder.
bool leadsOutside(const std::string& path, const std::string& folder);
// Throws Failure(dest) when dest exists and is the same file as src.
void refuseOverwritingSource(const std::string& src, const std::string& dest);
// Removes temporaries of this process on SIGINT/SIGTERM/SIGHUP.
void installSignalCleanup();
// After fork: temporaries registered by the parent are not this process's.
void forgetInheritedTemporaries();

// ---- settings for one run (zvconv_settings.cpp) ----
// Validates every APP.KEY=VALUE (UsageError when one is unknown or
// malformed) and keeps them as this run's options; the user's settings stay
// as they are. Texts are converted from UTF-8 to Shift-JIS on a UTF-8
// locale when convertTexts.
void applySettings(const std::vector<std::string>& assignments, bool convertTexts);
// Warns once when the user's settings file is damaged or unreadable, as the
// formats then use their defaults.
void warnIfSettingsDamaged();
// The options of this run for the writer of `to` (KEY -> VALUE).
zarvel::Options runOptions(FOURCC to);
// The texts a conversion hands to the writer of `to`: textsToCarry(pic)
// without those a --set of that format gives for this run.
std::vector<zarvel::Text> textsToWrite(const Picture& pic, FOURCC to);

// ---- texts and damage notes (zvconv_texts.cpp) ----
struct TextPolicy {
    bool strip = false;   // --strip: write no texts
    bool strict = false;  // --strict: a damage note fails the file
    bool salvage = false; // --salvage: damaged pixel data is kept as far as it goes, with a note
};
TextPolicy& textPolicy();
// A warning about file: "zvconv: FILE: warning: text" ("zvconv: warning:
// text" without a file); nothing with -q. Inside a WarningScope the lines
// are held and printed when it ends: at most five, the fifth counting the
// rest, unless -v.
void warn(const std::string& file, const std::string& text);
struct HeldWarning {
    std::string file, line;
};
class WarningScope {
public:
    WarningScope();
    ~WarningScope();
    WarningScope(const WarningScope&) = delete;
    WarningScope& operator=(const WarningScope&) = delete;

private:
    std::unique_ptr<std::vector<HeldWarning>> held_;
    std::vector<HeldWarning>* outer_;
};
// Prints each note as "zvconv: FILE: warning: ..." on stderr; under --strict
// a note throws Failure(file).
void reportNotes(const std::string& file, const Picture& pic);
// The texts a conversion hands to the writer (none with --strip, never notes).
std::vector<zarvel::Text> textsToCarry(const Picture& pic);
// info: one line per text and note; --json: the texts as a JSON array.
void printTexts(const Picture& pic);
std::string textsJson(const Picture& pic);

// ---- command lines (zvconv_cli.cpp) ----
// Thrown once --help or --version has been printed: exit 0.
struct HelpShown {};

enum class Verbosity { Quiet, Normal, Verbose };
Verbosity verbosity();
// UsageError when -q and -v are both given.
void setVerbosity(Verbosity v);

// Colour reduction as asked on the command line.
struct ReduceRequest {
    zarvel::ReduceOptions options;
    bool asked = false; // --colors or --palette-bits given
    bool tuned = false; // --dither or --reduce-quality given
};

// SRC DST and convert.
struct ConvertArgs {
    std::vector<std::string> files;
    FOURCC from = 0;
    FOURCC to = 0;
    std::string toText;
    std::string outDir;
    bool recursive = false;
    bool noClobber = false;
    bool force = false;
    bool followLinks = false;   // --follow-links: a batch writes through links leading outside --out-dir
    bool distinctNames = false; // --distinct-names: clashing outputs keep their source's extension
    bool intoArchives = false;  // --into-archives: the pictures inside containers too
    unsigned jobs = 0; // 0: the default
    uint64_t memory = 0; // --memory: the bitmap bytes a batch's workers hold at once; 0: the default
    std::vector<std::string> settings;
    bool rawTexts = false; // --raw: --set texts as bytes, not converted from UTF-8
    int jpegQuality = -1;  // --quality N; -1 when not given
    ReduceRequest reduce;
};
ConvertArgs parseConvertPair(const std::vector<std::string>& args);
ConvertArgs parseConvert(const std::vector<std::string>& args);

struct InfoArgs {
    std::vector<std::string> files;
    FOURCC from = 0;
    bool json = false;
    bool check = false; // info --check: decode each picture and report its damage
};
InfoArgs parseInfo(const std::vector<std::string>& args);
InfoArgs parseDump(const std::vector<std::string>& args); // files: FILE OUT
void parseFormats(const std::vector<std::string>& args);

struct ThumbnailArgs {
    std::string in, out;
    FOURCC from = 0;
    unsigned size = 256;
    bool force = false;
    ReduceRequest reduce;
};
ThumbnailArgs parseThumbnail(const std::vector<std::string>& args);

// ---- colour reduction for a destination (zvconv_reduce.cpp) ----
// The picture as the destination format can store it: unchanged when the
// writer takes it and no reduction was asked, else reduced to a palette
// (*reduced then true; *exact too when every pixel kept its colour).
Picture fitToDestination(Picture pic, FOURCC to, const ReduceRequest& reduce, const std::string& file,
                         bool* reduced = nullptr, bool* exact = nullptr);

using zvhost::jsonString;

// ---- commands ----
int commandFormats(const std::vector<std::string>& args);
int commandInfo(const std::vector<std::string>& args);
int commandDump(const std::vector<std::string>& args);
int commandConvert(const std::vector<std::string>& args);
int commandConvertPair(const std::vector<std::string>& args);
int commandThumbnail(const std::vector<std::string>& args);

// ---- reporting (zvconv.cpp) ----
extern const char kUsage[];
// "zvconv: FILE: reason".
std::string failureText(const Failure& f);
void printFailure(const Failure& f);
void printError(const std::string& message);
// "N", "N K", "N M", "N G" (or KiB, MiB, GiB; 1024 each) as a byte count of
// 1 or more; UsageError naming the option otherwise.
uint64_t parseBytes(const std::string& text, const std::string& option);
// "N" as an unsigned integer in [min, max]; UsageError naming the option otherwise.
unsigned long parseCount(const std::string& text, const std::string& option, unsigned long min, unsigned long max);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);

} // namespace zvconv

#endif
