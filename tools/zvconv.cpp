// zvconv: command dispatch, help and error reporting.
#include "zvconv.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

namespace zvconv {

namespace {

const char kHelp[] =
    "usage: zvconv SRC DST                     convert one picture\n"
    "       zvconv convert SRC... --to FORMAT [--out-dir DIR] [-j N]\n"
    "       zvconv formats                     list the installed formats\n"
    "       zvconv info [--json] FILE...       format, size, bit count, palette\n"
    "       zvconv dump FILE OUT               header and bitmap as a raw MMIO image\n"
    "       zvconv thumbnail --size N IN OUT   scaled-down PNG\n"
    "\n"
    "Pictures are read and written through the installed format IOProcs, as any\n"
    "application would. Formats are named by FourCC or extension (png, mag, p2,\n"
    "jpg, mki, pic; mmim is the raw MMIO image: 1116-byte header, then the\n"
    "bitmap). Options such as --set APP.KEY=VALUE apply to one run only.\n"
    "\n"
    "'zvconv COMMAND --help' tells more. Exit codes: 0 success, 1 a file\n"
    "failed, 2 bad usage.\n";

using Command = int (*)(const std::vector<std::string>&);

struct Entry {
    const char* name;
    Command run;
};

constexpr Entry kCommands[] = {
    {"convert", commandConvert}, {"formats", commandFormats},     {"info", commandInfo},
    {"dump", commandDump},       {"thumbnail", commandThumbnail},
};

Command commandNamed(const std::string& name)
{
    for (const Entry& e : kCommands)
        if (name == e.name) return e.run;
    return nullptr;
}

int run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kHelp;
        return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        if (args.size() > 1 && commandNamed(args[1])) return commandNamed(args[1])({"--help"});
        std::cout << kHelp;
        return kExitOk;
    }
    if (Command c = commandNamed(first)) return c(std::vector<std::string>(args.begin() + 1, args.end()));
    return commandConvertPair(args);
}

} // namespace

void printError(const std::string& message) { std::cerr << "zvconv: " << message << std::endl; }

void printFailure(const Failure& f) { std::cerr << failureText(f) << std::endl; }

unsigned long parseCount(const std::string& text, const std::string& option, unsigned long min, unsigned long max)
{
    char* end = nullptr;
    unsigned long v = text.empty() || text[0] == '-' || text[0] == '+' ? 0 : std::strtoul(text.c_str(), &end, 10);
    if (!end || *end != '\0' || v < min || v > max)
        throw UsageError(option + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", got '" + text + "'");
    return v;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace zvconv

int main(int argc, char** argv)
{
    using namespace zvconv;
    std::signal(SIGPIPE, SIG_IGN);
    installSignalCleanup();
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        printError(e.what());
        return kExitUsage;
    } catch (const Failure& f) {
        printFailure(f);
        return kExitFailed;
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return kExitFailed;
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitFailed;
    }
}
