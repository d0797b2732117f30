// The bytes as an archive or disk image: written to a file, listed through
// mmioZvListContainer, and a few of its members (and the members of
// containers inside them) read to the end through their compound names.
// Members are limited to 1 MiB (ZARVEL_MAX_MEMBER_BYTES) unless set.
#include "scratch_dir.h"

#include <zarvel/containers.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kMembersRead = 8;

struct Names {
    std::string prefix;
    std::vector<std::string> files;
};

int collect(const ZVMEMBER* m, void* data)
{
    auto* n = static_cast<Names*>(data);
    if (!m->fDirectory && n->files.size() < kMembersRead) n->files.push_back(n->prefix + m->pszName);
    return 1;
}

void readWhole(const std::string& name)
{
    MMIOINFO info{};
    if (mmioIdentifyStorageSystem(name.c_str(), nullptr, &info.fccIOProc) != 0) return;
    HMMIO h = mmioOpen(name.c_str(), &info, MMIO_READ);
    if (!h) return;
    char buffer[4096];
    while (mmioRead(h, buffer, sizeof buffer) > 0) {
    }
    mmioSeek(h, 0, SEEK_END);
    mmioClose(h, 0);
}

void visit(const std::string& container, int depth)
{
    Names names{container + "+", {}};
    if (mmioZvListContainer(container.c_str(), collect, nullptr, &names) != 0) return;
    for (const std::string& member : names.files) {
        readWhole(member);
        if (depth < 2) visit(member, depth + 1);
    }
}

const std::string& inputPath()
{
    static const std::string path = [] {
        setenv("ZARVEL_MAX_MEMBER_BYTES", "1048576", 0);
        return zvfuzz::scratchDir("zvfuzz-containers") + "/input";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = inputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;
    visit(path, 0);
    return 0;
}
