// A private folder for one fuzzing or replay process, removed with everything
// in it when the process exits. It is in TMPDIR when that is set, else in
// /dev/shm when there is one: the settings target writes, renames and syncs
// a file per input, which on a disk's file system costs more than the input.
#ifndef ZARVEL_FUZZ_SCRATCH_DIR_H
#define ZARVEL_FUZZ_SCRATCH_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace zvfuzz {

inline std::vector<std::string>& scratchDirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

inline void removeScratchDirs()
{
    std::error_code ignored;
    for (const std::string& dir : scratchDirs()) std::filesystem::remove_all(dir, ignored);
}

inline std::string scratchBase()
{
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return "/tmp";
}

// A new folder named PREFIX-XXXXXX; aborts when none can be made.
inline std::string scratchDir(const char* prefix)
{
    std::string pattern = scratchBase() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    if (scratchDirs().empty()) std::atexit(removeScratchDirs);
    scratchDirs().push_back(pattern);
    return pattern;
}

} // namespace zvfuzz

#endif
