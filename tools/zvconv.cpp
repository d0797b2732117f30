// zvconv: command dispatch, help and error reporting.
#include "zvconv.h"
#include "zvconv_members.h"
#include <zarvel/settings.h>
#include <zarvel/texts.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

namespace zvconv {

const char kUsage[] =
    "usage: zvconv [options] SRC DST             convert one picture ('-': standard input/output)\n"
    "       zvconv convert [options] SRC... --to FORMAT [--out-dir DIR] [-r] [-j N]\n"
    "       zvconv formats                       list the installed formats\n"
    "       zvconv info [--json|-v] [--check] FILE...  format, size, bit count, colours\n"
    "                                            (--check: decode, name the damage)\n"
    "       zvconv dump FILE OUT                 header and bitmap as a raw MMIO image\n"
    "       zvconv thumbnail [--size N] IN OUT   scaled-down picture (PNG by default)\n"
    "       zvconv ls [--all] [--json] CONTAINER...  pictures in an archive or disk image\n"
    "\n"
    "A picture inside an archive (LZH, ZIP, 7z, ...) or disk image (D88, FDI, HDI,\n"
    "...) is named CONTAINER+PATH in every command: disk.d88+PICS/GIRL.MAG;\n"
    "convert -r --into-archives converts the pictures inside containers too.\n"
    "\n"
    "Pictures are read and written through the installed format IOProcs, as any\n"
    "application would. The source format is found by identification, the\n"
    "destination format by DST's extension: .png, .mag, .p2, .jpg/.jpeg, or\n"
    ".mmim, the raw MMIO image (1116-byte header, then the bitmap); a DST\n"
    "without one (/dev/null, -) needs --to. DST is written completely or not\n"
    "at all; the source is never overwritten. A destination that holds fewer\n"
    "colours (MAG) gets the picture's own colours when it has few enough, else\n"
    "a quantised palette. The source's texts are carried; a --set text wins.\n"
    "\n"
    "options of SRC DST and convert:\n"
    "  --from FORMAT        read the source as FORMAT (name or extension: PIC, p2)\n"
    "  --to FORMAT          write as FORMAT, whatever the extension\n"
    "  --set APP.KEY=VALUE  a format option for this run only (repeatable), e.g.\n"
    "                       --set PIC2.CompressionFormat=1; the settings file\n"
    "                       is not changed; wins over the source's text of KEY\n"
    "  --quality N          JPEG quality of a JPEG destination, 0..100\n"
    "  --strip              leave the source's texts (author, title, comment) out\n"
    "  --strict             a damaged source fails instead of converting\n"
    "  --raw                --set texts are bytes as given, not converted to Shift-JIS\n"
    "  --colors N, --palette-bits B\n"
    "                       reduce the colours, for any destination\n"
    "  --dither none|fs, --reduce-quality MIN-MAX\n"
    "                       how colours are reduced when they are\n"
    "  --salvage            keep what a damaged source holds, with a warning\n"
    "                       (also for dump and thumbnail)\n"
    "  -n, --no-clobber     keep existing destinations;  -f, --force\n"
    "  -q, --quiet          errors only;  -v, --verbose: what each conversion did\n"
    "options of convert:\n"
    "  --memory SIZE        the bitmaps the workers hold at once (4G; default: a\n"
    "                       quarter of the memory); a picture above it runs alone\n"
    "  --distinct-names     clashing outputs keep their source's extension (a.mag.png)\n"
    "  --follow-links       write through links under --out-dir leading outside it\n"
    "  --version\n"
    "\n"
    "'zvconv COMMAND --help' tells more. Exit codes: 0 success, 1 a file\n"
    "failed, 2 bad usage.\n";

namespace {

using Command = int (*)(const std::vector<std::string>&);

// A lone word that names no file: a mistyped command, not a source.
bool looksLikeCommand(const std::string& word)
{
    // Only stat's success counts; st itself is not read. Thus "covert" is taken for a mistyped
    // command unless something of that name exists, while "a.mag", "./x" and "-" are not.
    struct stat st{};
    return !word.empty() && word[0] != '-' && word.find_first_of("./") == std::string::npos &&
           ::stat(word.c_str(), &st) != 0;
}

std::string unknownCommand(const std::string& word);

struct Entry {
    const char* name;
    Command run;
};

// Dispatch, 'help COMMAND' and the unknown-command message all read this table, so an entry here
// makes a command known to all three; the message lists the names in this order.
constexpr Entry kCommands[] = {
    {"convert", commandConvert}, {"formats", commandFormats},     {"info", commandInfo},
    {"dump", commandDump},       {"thumbnail", commandThumbnail}, {"ls", commandLs},
};

// Exact, case-sensitive match; null means no such command, which run() relies on to fall through
// to the SRC DST form.
Command commandNamed(const std::string& name)
{
    for (const Entry& e : kCommands)
        if (name == e.name) return e.run;
    return nullptr;
}

std::string unknownCommand(const std::string& word)
{
    std::string names;
    for (const Entry& e : kCommands) names += (names.empty() ? "" : ", ") + std::string(e.name);
    return "unknown command '" + word + "' (commands: " + names + "; or SRC DST to convert one picture)";
}

// Peels off leading verbosity flags, answers version and help, checks the limits, then picks a
// command or the two-file conversion. Failures leave as exceptions that main() turns into a
// status.
int run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // -q and -v may also come before the command.
    while (!args.empty() && (args[0] == "-q" || args[0] == "--quiet" || args[0] == "-v" || args[0] == "--verbose")) {
        setVerbosity(args[0] == "-q" || args[0] == "--quiet" ? Verbosity::Quiet : Verbosity::Verbose);
        args.erase(args.begin());
    }
    if (args.empty()) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "--version") {
        std::cout << "zvconv " ZV_VERSION "\n";
        return kExitOk;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        // 'help dump' runs dump with --help as its only argument; a word that is no command gets
        // the general text.
        if (args.size() > 1 && commandNamed(args[1])) return commandNamed(args[1])({"--help"});
        std::cout << kUsage;
        return kExitOk;
    }
    // A limit the environment sets wrongly stops every command before it reads.
    try {
        // Called for the exception it may throw; the result is dropped. Because it comes after
        // version and general help, a bad limit does not block those, and rethrown as UsageError
        // it ends with the usage status.
        zarvel::Limits::forConverter();
    } catch (const zarvel::Error& e) {
        throw UsageError(e.what());
    }
    if (Command c = commandNamed(first)) return c(std::vector<std::string>(args.begin() + 1, args.end()));
    // Only a lone word is tested as a mistyped command; two or more go to the pair conversion,
    // options included.
    if (args.size() == 1 && looksLikeCommand(first)) throw UsageError(unknownCommand(first));
    return commandConvertPair(args);
}

// Stops as a pipeline expects when the reader of standard output has gone:
// no message, the status of a program ended by SIGPIPE.
[[noreturn]] void stopForClosedOutput()
{
    // main() has SIGPIPE ignored, so the default action must be restored before the raise can end
    // the process.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    // Reached if the signal is blocked and stays pending; the status is the one a shell reports
    // for SIGPIPE, 128 + 13 = 141.
    std::_Exit(128 + SIGPIPE);
}

bool outputClosed()
{
    // No events are requested because poll reports POLLERR regardless; on a pipe it means the read
    // end is closed. The zero timeout keeps the check from waiting.
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

// Output that could not be written: a reader that has gone is no error.
int finish(int status)
{
    // Buffered text may fail only now, so the flush has to come before good() is asked.
    std::cout.flush();
    if (std::cout.good()) return status;
    if (outputClosed()) stopForClosedOutput();
    printError("cannot write the output");
    return kExitFailed;
}

} // namespace

// One write per line: worker processes share standard error.
void printError(const std::string& message) { std::cerr << ("zvconv: " + message + "\n") << std::flush; }

void printFailure(const Failure& f) { std::cerr << (failureText(f) + "\n") << std::flush; }

unsigned long parseCount(const std::string& text, const std::string& option, unsigned long min, unsigned long max)
{
    // Stays null when the text is empty or starts with a sign, as strtoul is then not called; the
    // null leads to the error below.
    char* end = nullptr;
    unsigned long v = text.empty() || text[0] == '-' || text[0] == '+' ? 0 : std::strtoul(text.c_str(), &end, 10);
    // "12x" stops end at the x and is refused. A number too big for strtoul comes back as
    // ULONG_MAX, so the range test catches it whenever max is smaller.
    if (!end || *end != '\0' || v < min || v > max)
        throw UsageError(option + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", got '" + text + "'");
    return v;
}

uint64_t parseBytes(const std::string& text, const std::string& option)
{
    // The second member is a power of two: "4G" becomes 4 << 30 = 4294967296, and K equals KiB.
    // Names match exactly, so "4g" is refused.
    const std::pair<const char*, unsigned> units[] = {{"", 0},  {"K", 10},   {"M", 20},   {"G", 30},
                                                      {"T", 40}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::string unit = text.substr(digits);
    for (const auto& [name, shift] : units) {
        // At most fifteen digits stay below 10^15, so stoull cannot overflow.
        if (digits == 0 || digits > 15 || unit != name) continue;
        uint64_t value = std::stoull(text.substr(0, digits));
        // The bound is tested before shifting so that no high bits are lost: with T the largest
        // value is 2^24 - 1 = 16777215. Zero or a larger value ends in the error below, as no
        // other unit matches.
        if (value > 0 && value <= (UINT64_MAX >> shift)) return value << shift;
    }
    throw UsageError(option + " wants a size in bytes, 1 or more, with K, M or G for KiB, MiB or GiB (4G, 512M); "
                              "got '" + text + "'");
}

// What follows the last slash: "pics/a.mag" gives "a.mag", and a path ending in a slash gives an
// empty string.
std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.mag" lies in the root; cutting at the slash would give an empty name.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace zvconv

int main(int argc, char** argv)
{
    using namespace zvconv;
    std::setlocale(LC_CTYPE, ""); // texts are shown in the locale's encoding
    // With the signal ignored, a write to a closed pipe fails with an error instead of killing the
    // process, which lets finish() tell that case from a real output failure.
    std::signal(SIGPIPE, SIG_IGN);
    installSignalCleanup();
    zarvel::useDefaultSettingsDir();
    try {
        return finish(run(argc, argv));
    } catch (const OutputClosed&) {
        stopForClosedOutput();
    } catch (const HelpShown&) {
        return finish(kExitOk);
    } catch (const UsageError& e) {
        printError(e.what());
        return kExitUsage;
    } catch (const Failure& f) {
        printFailure(f);
        return kExitFailed;
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the std::exception one, which would catch bad_alloc
        // too.
        printError("out of memory");
        return kExitFailed;
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitFailed;
    }
}
