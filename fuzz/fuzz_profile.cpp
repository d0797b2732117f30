// The settings file parser: arbitrary bytes as the settings file, opened and
// queried through the profile services. Every other input also writes a key
// and reopens the file: the key reads back as written and the values read
// before are kept.
#include <zarvel/os2.h>

#include "scratch_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string& profilePath()
{
    static const std::string path = zvfuzz::scratchDir("zvfuzz-profile") + "/zarvel.ini";
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

const char* const kApps[] = {"PIC2", "MAG", "JPEG", "A", ""};
const char* const kKeys[] = {"Author", "Comment", "CompressionFormat", "Quality", "OpenDialogEverytime", "K", ""};

std::vector<std::string> queryAll(HINI hini)
{
    std::vector<std::string> values;
    char buffer[1024];
    for (const char* app : kApps)
        for (const char* key : kKeys) {
            ULONG n = PrfQueryProfileString(hini, app, key, "\x01" "default", buffer, sizeof buffer);
            if (n > sizeof buffer) std::abort();
            values.emplace_back(buffer, n ? n - 1 : 0);
            PrfQueryProfileInt(hini, app, key, -7);
        }
    return values;
}

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "profile: %s\n", what);
    std::abort();
}

// Key and value for the write from the input's last bytes: key 1-16 bytes, no NUL.
std::string pick(const uint8_t* data, size_t size, size_t from, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && from + i < size; ++i) s += static_cast<char>(data[from + i] ? data[from + i] : 'z');
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = profilePath();
    ::unlink((path + ".damaged").c_str());
    writeFile(path, data, size);
    HINI hini = PrfOpenProfile(0, path.c_str());
    if (!hini) return 0;
    bool damaged = PrfQueryProfileDamaged(hini) != 0;
    std::vector<std::string> before = queryAll(hini);
    bool rewrite = size > 2 && (data[0] & 1);
    std::string key = "W" + pick(data, size, size > 20 ? size - 20 : 0, 12);
    std::string value = pick(data, size, size > 8 ? size - 8 : 0, 8);
    if (rewrite) check(PrfWriteProfileString(hini, "FUZZ", key.c_str(), value.c_str()) != 0, "write failed");
    PrfCloseProfile(hini);
    if (!rewrite) return 0;

    hini = PrfOpenProfile(0, path.c_str());
    check(hini != 0, "rewritten file does not open");
    check(PrfQueryProfileDamaged(hini) == 0, "rewritten file is damaged");
    char buffer[1024];
    PrfQueryProfileString(hini, "FUZZ", key.c_str(), "\x01" "none", buffer, sizeof buffer);
    check(value == buffer, "written value does not read back");
    if (!damaged) check(queryAll(hini) == before, "a write changed other values");
    PrfCloseProfile(hini);
    return 0;
}
