// A private folder for one fuzzing or replay process, in TMPDIR (or /tmp),
// removed with everything in it when the process exits.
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

// A new folder named PREFIX-XXXXXX; aborts when none can be made.
inline std::string scratchDir(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    if (scratchDirs().empty()) std::atexit(removeScratchDirs);
    scratchDirs().push_back(pattern);
    return pattern;
}

} // namespace zvfuzz

#endif
