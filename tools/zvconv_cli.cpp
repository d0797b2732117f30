// Command lines of every zvconv command, parsed with CLI11: --opt=value and
// --opt value, -j4 and -j 4, "--" ending the options, unknown options
// named in the error, --help and --version everywhere.
#include "zvconv.h"
#include "zvconv_members.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <iostream>

#ifndef ZV_VERSION
// Used when the build defines no ZV_VERSION. Any value must be a string literal, because prepare()
// joins it to "zvconv " by placing the two literals side by side.
#define ZV_VERSION "unknown"
#endif

namespace zvconv {

namespace {

// One value for the whole process, not a field of the argument structs: the -q and -v callbacks
// set it while a command line is parsed, and the rest of the program reads it through verbosity().
Verbosity g_verbosity = Verbosity::Normal;

const char kFooter[] = "Exit codes: 0 success, 1 a file failed, 2 bad usage.";

// Gives a command's parser what all commands share. Each parse function calls it first, then adds
// its own options, then calls parse(), so -q, -v and --version are accepted by every command.
void prepare(CLI::App& app)
{
    app.set_version_flag("--version", "zvconv " ZV_VERSION);
    app.footer(kFooter);
    app.get_formatter()->column_width(34);
    // The two callbacks return nothing to the caller; they go through setVerbosity(), which is
    // where giving both flags is detected.
    app.add_flag_callback("-q,--quiet", [] { setVerbosity(Verbosity::Quiet); }, "print errors only");
    app.add_flag_callback("-v,--verbose", [] { setVerbosity(Verbosity::Verbose); }, "tell more");
}

// Parses args (without the program and command names).
void parse(CLI::App& app, const std::vector<std::string>& args)
{
    // CLI11's vector overload takes the arguments from the back, so they must be handed over last
    // one first. In the order given, "--to PIC a b" would be read as "b a PIC --to".
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // Option callbacks run inside this call. A UsageError thrown by one is not a
        // CLI::ParseError, so it passes the handler below and reaches the caller with its own
        // text.
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. Their text is
        // printed here, and HelpShown then leaves the parse function before its checks on the
        // number of files, so "--help" alone is no usage error.
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            throw HelpShown{};
        }
        throw UsageError(e.what());
    }
}

// Resolves a --from name and rejects it during parsing when it cannot be read.
FOURCC readableFormat(const std::string& name)
{
    FOURCC fcc = formatByName(name);
    // The raw image is a pseudo-format with no installed IOProc behind it, so the check for a
    // reading format must not be applied to it.
    if (fcc != kRawImage) requireReadable(fcc, name);
    return fcc;
}

// The callback keeps a reference to the caller's field, which must outlive the parse() call.
// Without --from the field stays 0, which leaves the format to be identified from the source.
void addFrom(CLI::App& app, FOURCC& from)
{
    app.add_option_function<std::string>(
           "--from", [&from](const std::string& v) { from = readableFormat(v); },
           "read the source as FORMAT (a name such as PIC, or an extension) instead of identifying it")
        ->type_name("FORMAT");
}

// "MIN-MAX" with 0 <= MIN <= MAX <= 100.
void parseQuality(const std::string& text, zarvel::ReduceOptions& o)
{
    const char* option = "--reduce-quality";
    // The first dash splits the text: "60-90" gives 60 and 90. Without a dash the number is the
    // maximum and the minimum stays 0, so "80" means 0-80.
    size_t dash = text.find('-');
    unsigned long lo = 0, hi = 100;
    if (dash == std::string::npos) {
        hi = parseCount(text, option, 0, 100);
    } else {
        lo = parseCount(text.substr(0, dash), option, 0, 100);
        hi = parseCount(text.substr(dash + 1), option, 0, 100);
    }
    // Each half was only checked against 0..100, so "90-60" gets this far and has to be refused
    // here, before the options are touched.
    if (lo > hi) throw UsageError(std::string(option) + " wants MIN-MAX with MIN <= MAX, got '" + text + "'");
    o.qualityMin = static_cast<int>(lo);
    o.qualityMax = static_cast<int>(hi);
}

// Fills r through callbacks so that two flags can be kept beside the values: `asked` for options
// that demand a reduction for any destination, `tuned` for those that only shape one. A new option
// here has to set the flag that fits.
void addReduce(CLI::App& app, ReduceRequest& r)
{
    auto* group = app.add_option_group(
        "colour reduction", "for a destination that holds fewer colours (MAG), or for any with --colors or --palette-bits");
    // CLI11 runs the range check before the callback, so colours and asked are changed only by a
    // number within 2..256.
    group->add_option_function<unsigned>(
            "--colors,--colours", [&r](unsigned n) { r.options.colours = n, r.asked = true; },
            "reduce to at most N colours, 2..256, for any destination, 24-bit ones too (default for MAG: 256; up "
            "to 16 gives 4 bits)")
        ->check(CLI::Range(2u, 256u))
        ->type_name("N");
    group->add_option_function<std::string>(
            "--dither",
            [&r](const std::string& v) {
                // Checked by hand, so that the message names the option and the value given; the
                // comparison is exact and "FS" is refused.
                if (v != "none" && v != "fs") throw UsageError("--dither wants none or fs, got '" + v + "'");
                r.options.dither = v == "fs" ? zarvel::Dither::FloydSteinberg : zarvel::Dither::None;
                r.tuned = true;
            },
            "none or fs (Floyd-Steinberg, the default)")
        ->type_name("MODE");
    group->add_option_function<std::string>(
            "--reduce-quality", [&r](const std::string& v) { parseQuality(v, r.options), r.tuned = true; },
            "quality of the chosen palette MIN-MAX, 0..100: below MIN the reduction fails")
        ->type_name("MIN-MAX");
    group->add_option_function<unsigned>(
            "--palette-bits", [&r](unsigned b) { r.options.paletteBits = b, r.asked = true; },
            "reduce with B bits per palette component, 1..8 (4: 4096 colours, 3: 512)")
        ->check(CLI::Range(1u, 8u))
        ->type_name("B");
}

// Sets the process-wide text policy instead of a field, so commands whose argument struct has no
// salvage member can offer the option as well.
void addSalvage(CLI::App& app)
{
    app.add_flag_callback(
        "--salvage", [] { textPolicy().salvage = true; },
        "keep what a damaged source's pixel data gives (the rest filled, a warning saying what was lost) instead "
        "of failing");
}

// Options common to the single conversion and the batch. Values that belong to the conversion go
// into `a`, which the parser refers to until parse() returns; --strip, --strict and --salvage go
// into the shared text policy.
void addConversionOptions(CLI::App& app, ConvertArgs& a)
{
    addFrom(app, a.from);
    // Kept as text here; finishConversion() turns it into a format once the whole line has been
    // parsed.
    app.add_option("--to", a.toText, "write as FORMAT, whatever the extension")->type_name("FORMAT");
    // A vector option would otherwise go on taking values: in "--set X.K=V SRC DST" it would
    // swallow SRC and DST. With extra arguments off, each --set takes one value and is repeated
    // for more.
    app.add_option("--set", a.settings, "a format option for this run only (repeatable)")
        ->allow_extra_args(false)
        ->type_name("APP.KEY=VALUE");
    app.add_flag_callback("--strip", [] { textPolicy().strip = true; }, "leave the source's texts (author, title, comment) out");
    app.add_flag_callback("--strict", [] { textPolicy().strict = true; }, "a damaged source (a warning) fails instead of converting");
    addSalvage(app);
    app.add_flag("--raw", a.rawTexts, "--set texts are bytes as given (default on a UTF-8 locale: converted to Shift-JIS)");
    app.add_option_function<std::string>(
           "--quality",
           [&a](const std::string& v) {
               // The dash decides between two unrelated settings. "85" sets the JPEG quality to
               // 85; "60-85" sets the palette quality range and leaves jpegQuality at -1, meaning
               // not given.
               if (v.find('-') != std::string::npos) // the older spelling of --reduce-quality
                   parseQuality(v, a.reduce.options), a.reduce.tuned = true;
               else
                   a.jpegQuality = static_cast<int>(parseCount(v, "--quality", 0, 100));
           },
           "quality of a JPEG destination, 0..100 (default 75); MIN-MAX: --reduce-quality")
        ->type_name("N");
    app.add_flag("-n,--no-clobber", a.noClobber, "keep an existing destination (counted as skipped)");
    app.add_flag("-f,--force", a.force, "write binary data to a terminal too");
    addReduce(app, a.reduce);
}

// Runs after parse(), as it compares options with each other. On return, `to` is 0 only when --to
// was absent or empty.
void finishConversion(ConvertArgs& a)
{
    if (a.noClobber && a.force) throw UsageError("--no-clobber and --force exclude each other");
    if (a.toText.empty()) return;
    a.to = formatByName(a.toText);
    // Only a name that gives no code at all ends here, the call serving to raise the usage error.
    // A nonzero code is passed on without a test that its format can write.
    if (!a.to) requireWritable(a.to, a.toText); // no format has that name: says so
}

} // namespace

Verbosity verbosity() { return g_verbosity; }
void setVerbosity(Verbosity v)
{
    // Repeating the same level is accepted; once the level is Quiet or Verbose, a different one is
    // refused. With -q and -v, whichever callback runs second finds the other's value and throws.
    if (g_verbosity != Verbosity::Normal && g_verbosity != v)
        throw UsageError("-q (--quiet) and -v (--verbose) exclude each other");
    g_verbosity = v;
}

ConvertArgs parseConvertPair(const std::vector<std::string>& args)
{
    ConvertArgs a;
    CLI::App app("Converts one picture. '-' as SRC reads standard input, as DST writes standard output "
                 "(DST then needs --to).",
                 "zvconv");
    prepare(app);
    addConversionOptions(app, a);
    // All positional arguments land in one list, so one name or three names both parse and are
    // then refused by the count check, with a message in zvconv's own words.
    app.add_option("SRC", a.files, "source and destination: SRC DST");
    parse(app, args);
    if (a.files.size() != 2) throw UsageError("expected SRC and DST");
    finishConversion(a);
    return a;
}

ConvertArgs parseConvert(const std::vector<std::string>& args)
{
    ConvertArgs a;
    CLI::App app("Converts many pictures to FORMAT. Each SRC.ext becomes DIR/SRC.<format extension>, beside its "
                 "source without --out-dir; with -r a folder's pictures (found by content) keep their relative "
                 "paths. One file's failure does not stop the batch.",
                 "zvconv convert");
    prepare(app);
    addConversionOptions(app, a);
    app.add_option("--out-dir", a.outDir, "output folder (created when missing)")->type_name("DIR");
    app.add_flag("-r,--recursive", a.recursive, "walk folders given as SRC");
    app.add_flag("--follow-links", a.followLinks,
                 "write through symbolic links under --out-dir that lead outside it (refused by default)");
    app.add_flag("--into-archives", a.intoArchives,
                 "convert the pictures inside archives and disk images too, their paths kept under --out-dir "
                 "(DIR/disk.d88/PICS/GIRL.png)");
    app.add_flag("--distinct-names", a.distinctNames,
                 "outputs that would share a name keep their source's extension (title.mag.png), then a number "
                 "(title.mag (2).png)");
    // Zero cannot be given, which keeps jobs == 0 free to mean that the default applies. The same
    // holds for --memory, as parseBytes() wants 1 or more.
    app.add_option("-j,--jobs", a.jobs, "convert in N worker processes (default: processors, at most 8)")
        ->check(CLI::Range(1u, 256u))
        ->type_name("N");
    app.add_option_function<std::string>(
           "--memory", [&a](const std::string& v) { a.memory = parseBytes(v, "--memory"); },
           "the workers start pictures while the bitmaps their headers declare fit SIZE together (4G, 512M; "
           "default: a quarter of the machine's memory); a larger picture runs alone")
        ->type_name("SIZE");
    app.add_option("SRC", a.files, "pictures, or folders with -r");
    parse(app, args);
    finishConversion(a);
    // Unlike a single conversion, a batch has no destination name to take a format from, so a
    // missing --to is an error here.
    if (!a.to) throw UsageError("convert needs --to FORMAT");
    if (a.files.empty()) throw UsageError("convert needs at least one SRC");
    return a;
}

InfoArgs parseInfo(const std::vector<std::string>& args)
{
    InfoArgs a;
    CLI::App app("Prints each picture's format, size, bit count, palette and file size on one line. Only the header "
                 "and the texts before the pixels are read, by format libraries that give the header alone; "
                 "with one that cannot, its open decodes the picture, but info reads none of the bitmap. A "
                 "picture over the size limit is shown and said to be over it. --verbose prints every header "
                 "field, --json one JSON object per file and line (a file that fails: file and error). "
                 "--check decodes each picture, salvaging what it can, and ends the line of a damaged one with "
                 "\"damaged:\" and what was lost; the exit status is then 1.",
                 "zvconv info");
    prepare(app);
    addFrom(app, a.from);
    app.add_flag("--json", a.json, "one JSON object per line and file: the header fields, texts, or the error");
    app.add_flag("--check", a.check, "decode each picture and report its damage");
    app.add_option("FILE", a.files, "pictures");
    parse(app, args);
    if (a.files.empty()) throw UsageError("info needs a FILE");
    return a;
}

// Shares InfoArgs with info: files holds FILE and then OUT, while json and check keep their false
// defaults because dump does not offer them.
InfoArgs parseDump(const std::vector<std::string>& args)
{
    InfoArgs a;
    CLI::App app("Writes a raw MMIO image: the 1116-byte picture header followed by exactly the bytes MMIO READ "
                 "delivers (conventionally named *.mmim). zvconv accepts a raw image as a source, so any exact "
                 "bitmap can be fed to a writer.",
                 "zvconv dump");
    prepare(app);
    addFrom(app, a.from);
    addSalvage(app);
    app.add_option("FILE", a.files, "picture and raw image: FILE OUT");
    parse(app, args);
    if (a.files.size() != 2) throw UsageError("dump needs FILE and OUT");
    return a;
}

// There is no --from here. One or more containers are collected as names only; nothing is opened
// during parsing.
LsArgs parseLs(const std::vector<std::string>& args)
{
    LsArgs a;
    CLI::App app("Lists what an archive (LZH, ZIP, 7z, RAR, CAB, tar, ISO 9660) or disk image (D88, FDI, HDM, XDF, "
                 "DIM, HDI, NHD) holds: its pictures first, with format, size and bytes. Only members whose "
                 "extension a format claims are read; --all lists every member, each identified by content. "
                 "CONTAINER may be a compound name (disk.hdi+ARC/CG.LZH); each member's compound name opens it "
                 "in every zvconv command.",
                 "zvconv ls");
    prepare(app);
    app.add_flag("-a,--all", a.all, "every member: files, folders and containers inside too");
    app.add_flag("--json", a.json, "one JSON object per container and line: members, notes, or the error");
    app.add_option("CONTAINER", a.files, "archives or disk images");
    parse(app, args);
    if (a.files.empty()) throw UsageError("ls needs a CONTAINER");
    return a;
}

void parseFormats(const std::vector<std::string>& args)
{
    CLI::App app("Lists every installed format IOProc: FourCC, format name, default extension, and whether it "
                 "reads and writes pictures.",
                 "zvconv formats");
    prepare(app);
    // No positional is declared, so CLI11 treats any stray argument as an error, which parse()
    // turns into a UsageError. There is nothing to return: -q and -v act through the shared
    // verbosity.
    parse(app, args);
}

ThumbnailArgs parseThumbnail(const std::vector<std::string>& args)
{
    ThumbnailArgs a;
    // Declared before the parser that refers to it; the two names are moved to in and out only
    // after their count has been checked.
    std::vector<std::string> files;
    CLI::App app("Writes OUT scaled down so that its longer side is N pixels, with an area filter and the aspect "
                 "ratio kept; a picture that already fits is not enlarged. OUT's extension names the format (PNG "
                 "without one); palette formats get their colours reduced. OUT is written in place, for "
                 "thumbnail services that hold it open; a bitmap over 256 MiB (ZARVEL_MAX_PICTURE_BYTES) is "
                 "refused from the header.",
                 "zvconv thumbnail");
    prepare(app);
    addFrom(app, a.from);
    // Without the option, a.size keeps the initial value from ThumbnailArgs; the 256 in the help
    // text repeats it and has to be changed along with it.
    app.add_option("-s,--size", a.size, "longer side in pixels, 1..16384 (default 256)")
        ->check(CLI::Range(1u, 16384u))
        ->type_name("N");
    app.add_flag("-f,--force", a.force, "write binary data to a terminal too");
    addSalvage(app);
    addReduce(app, a.reduce);
    app.add_option("IN", files, "picture and thumbnail: IN OUT");
    parse(app, args);
    if (files.size() != 2) throw UsageError("thumbnail needs IN and OUT");
    a.in = files[0];
    a.out = files[1];
    return a;
}

} // namespace zvconv
