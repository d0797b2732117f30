// Containers: listing a 1.2 MB PC-98 floppy image and a 10 MB LZH archive,
// and decoding every picture of the floppy through compound names against
// decoding the same files extracted, and against reading the image once.
// "bytes_read" is what the process read from files per iteration
// (/proc/self/io rchar), to show that listing reads no member.
#include "container_fixtures.h"

#include <zarvel/members.h>
#include <zarvel/picture.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 24; // 24 MAG and MAKI pictures of 9 and 17 kB fill 0.6 MB of the floppy

struct Fixture {
    std::string dir, disk, archive;
    std::vector<std::string> inside, outside;
    Fixture();
    ~Fixture() { fs::remove_all(dir); }
};

Fixture::Fixture()
{
    char tmpl[] = "/tmp/zvbench-containers.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<std::string> files;
    fs::create_directories(dir + "/out/PICS");
    for (int i = 0; i < kPictures; ++i) {
        std::string name = (i % 2 ? "A" : "G") + std::to_string(i) + (i % 2 ? ".MKI" : ".MAG");
        fs::copy_file(std::string(ZV_SAMPLES_DIR) + (i % 2 ? "/testcard.mki" : "/testcard-mag.mag"), dir + "/out/PICS/" + name);
        files.push_back("out/PICS/" + name + "=PICS/" + name);
        outside.push_back(dir + "/out/PICS/" + name);
    }
    disk = dir + "/disk.hdm";
    if (!zvtest::makeFloppy(dir, "disk.hdm", files)) std::abort();
    for (const zarvel::Member& m : zarvel::listMembers(disk).members)
        if (!m.directory) inside.push_back(m.path);
    // 10 MB of archive: 40 members of 256 kB that do not compress.
    std::mt19937 rng(5);
    fs::create_directories(dir + "/arc");
    for (int i = 0; i < 40; ++i) {
        std::string bytes(256 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::ofstream(dir + "/arc/M" + std::to_string(i) + ".BIN", std::ios::binary) << bytes;
    }
    archive = dir + "/big.lzh";
    if (!zvtest::runIn(dir + "/arc", "lha a ../big.lzh *.BIN")) std::abort();
}

Fixture& fixture()
{
    static Fixture f;
    return f;
}

unsigned long long bytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

template <class F> void measured(benchmark::State& state, F work)
{
    unsigned long long before = bytesRead();
    for (auto _ : state) work();
    state.counters["bytes_read"] = benchmark::Counter(double(bytesRead() - before) / double(state.iterations()));
}

void BM_ListFloppy(benchmark::State& state)
{
    const std::string& disk = fixture().disk;
    measured(state, [&] { benchmark::DoNotOptimize(zarvel::listMembers(disk)); });
}

void BM_ListArchive(benchmark::State& state)
{
    const std::string& archive = fixture().archive;
    measured(state, [&] { benchmark::DoNotOptimize(zarvel::listMembers(archive)); });
}

void BM_ReadImageOnce(benchmark::State& state)
{
    std::vector<char> buffer(1 << 16);
    measured(state, [&] {
        std::FILE* f = std::fopen(fixture().disk.c_str(), "rb");
        while (std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
        }
        std::fclose(f);
    });
}

void decodeAll(benchmark::State& state, const std::vector<std::string>& paths)
{
    measured(state, [&] {
        for (const std::string& p : paths) benchmark::DoNotOptimize(zarvel::readFile(p));
    });
    state.SetItemsProcessed(state.iterations() * int64_t(paths.size()));
}

void BM_DecodeExtracted(benchmark::State& state) { decodeAll(state, fixture().outside); }
void BM_DecodeInsideImage(benchmark::State& state) { decodeAll(state, fixture().inside); }

BENCHMARK(BM_ListFloppy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListArchive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadImageOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeExtracted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeInsideImage)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
