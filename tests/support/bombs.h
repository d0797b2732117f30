// Pictures whose headers declare far more pixels than their data holds,
// made from the bundled test cards: the PIC2 card (2992 bytes) declaring
// 18000 x 18000 and the PIC card (7389 bytes) declaring 12000 x 12000, both
// direct colour, so their bitmaps would take 972 MB and 432 MB; and a
// 502-byte 8-bit PIC declaring 16000 x 16000, whose bitmap (244 MiB) is
// under the viewers' limit while the bitmap and a host's own picture are
// not. Hosts must refuse them from the header, before anything of that size
// is allocated; and the size of the process that tried is measured here.
#ifndef ZARVEL_TESTS_SUPPORT_BOMBS_H
#define ZARVEL_TESTS_SUPPORT_BOMBS_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zvbombs {

using Bytes = std::vector<unsigned char>;

inline Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void putBigEndian16(Bytes& b, size_t at, unsigned value)
{
    if (at + 2 > b.size()) return;
    b[at] = static_cast<unsigned char>(value >> 8);
    b[at + 1] = static_cast<unsigned char>(value);
}

// PIC2: width and height are the signed 16-bit fields at 116 and 118.
inline Bytes pic2Bomb(const std::string& samples)
{
    Bytes b = fileBytes(samples + "/testcard-pic2.p2");
    putBigEndian16(b, 116, 18000);
    putBigEndian16(b, 118, 18000);
    return b;
}

// PIC: after the magic, the comment up to 0x1A and the filler up to 0x00
// come the reserved byte, mode and type, depth, width and height.
inline Bytes picBomb(const std::string& samples)
{
    Bytes b = fileBytes(samples + "/testcard-pic.pic");
    auto commentEnd = std::find(b.begin(), b.end(), 0x1A);
    auto fillerEnd = std::find(commentEnd, b.end(), 0x00);
    size_t at = static_cast<size_t>(fillerEnd - b.begin());
    putBigEndian16(b, at + 5, 12000);
    putBigEndian16(b, at + 7, 12000);
    return b;
}

struct Bomb {
    const char* name;
    Bytes bytes;
    int width, height;
    const char* needs; // how a refusal tells the size, for people
};

inline std::vector<Bomb> bombs(const std::string& samples)
{
    return {{"pic2 18000x18000", pic2Bomb(samples), 18000, 18000, "18000 x 18000 needs 927 MiB"},
            {"pic 12000x12000", picBomb(samples), 12000, 12000, "12000 x 12000 needs 412 MiB"},
            {"pic 16000x16000 8-bit", fileBytes(samples + "/../tests/data/pic-16000x16000-8bit.pic"), 16000, 16000,
             "(a bitmap of 244.1 MiB and "}};
}

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct Run {
    int status = -1;        // exit status, or -1 when the program did not exit normally
    long peakKilobytes = 0; // the program's peak resident size
};

// Runs a program (argv[0] found on PATH), its standard error into
// errorPath, and measures its own peak memory.
inline Run runMeasured(std::vector<std::string> args, const std::string& errorPath)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(errorPath.c_str(), "w", stderr)) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    return run;
}

// Peak resident size of this process so far.
inline long selfPeakKilobytes()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a refusal may cost: far below the smallest bitmap above (432 MB).
constexpr long kRefusalKilobytes = 50 * 1024;

} // namespace zvbombs

#endif
