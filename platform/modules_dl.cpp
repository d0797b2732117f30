// Format modules as shared objects: every *.so in the module directories
// (ZARVEL_IOPROC_PATH, else lib/zarvel beside this library), opened with
// dlopen in name order; symbols looked up with dlsym.
#include "host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

std::vector<std::string> splitList(const char* text, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = text;; ++p) {
        // The terminator also ends a part, so the last one is stored before the loop stops. Empty
        // parts are dropped: ":/a::/b" gives "/a" and "/b".
        if (*p == sep || *p == '\0') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return parts;
}

std::vector<std::string> moduleDirectories()
{
    // When set, the variable replaces the default directory rather than adding to it.
    if (const char* env = std::getenv("ZARVEL_IOPROC_PATH")) return splitList(env, ':');
    Dl_info dl{};
    // Looks up the object that contains mmioOpen: for /usr/lib/libx.so the result is
    // /usr/lib/zarvel.
    if (!dladdr(reinterpret_cast<void*>(&mmioOpen), &dl) || !dl.dli_fname) return {};
    std::string lib = dl.dli_fname;
    size_t slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    return {dir + "/zarvel"};
}

bool hasSoSuffix(const std::string& name)
{
    // Only the very end counts, so "a.so.1" is passed over, and so is a file named just ".so".
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

std::vector<std::string> modulesIn(const std::string& dir)
{
    std::vector<std::string> paths;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return paths;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!hasSoSuffix(name)) continue;
        std::string path = dir + "/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(path);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the load order repeatable, and with it which of
    // two modules with the same FourCC is kept.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// dlopen handle behind a module handle; 0 is the main program.
void* objectOf(HMODULE hmod)
{
    if (hmod) return reinterpret_cast<void*>(hmod);
    static void* self = ::dlopen(nullptr, RTLD_NOW);
    return self;
}

void openModule(const std::string& path, const std::function<bool(const zvhost::ModuleImage&)>& take)
{
    // RTLD_NOW makes a module with unresolved functions fail here instead of in the middle of a
    // call; RTLD_LOCAL keeps the modules' equal symbol names apart.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        zvhost::debugNote(path, ::dlerror());
        return;
    }
    zvhost::ModuleImage image{reinterpret_cast<HMODULE>(handle),
                              reinterpret_cast<ZVINITTERM>(::dlsym(handle, ZARVEL_INITTERM_SYMBOL)),
                              reinterpret_cast<PMMIOPROC>(::dlsym(handle, ZARVEL_IOPROC_SYMBOL)), path};
    // Either symbol may be null, which take has to handle. An accepted module stays open for the
    // life of the process.
    if (!take(image)) ::dlclose(handle);
}

} // namespace

namespace zvhost {

void debugNote(const std::string& name, const char* why)
{
    // The reason may be null, because dlerror can return null.
    if (std::getenv("ZARVEL_DEBUG"))
        std::fprintf(stderr, "zarvel: skipping %s: %s\n", name.c_str(), why ? why : "");
}

void openModules(const std::function<bool(const ModuleImage&)>& take)
{
    for (const std::string& dir : moduleDirectories())
        for (const std::string& path : modulesIn(dir)) openModule(path, take);
}

void* moduleSymbol(HMODULE module, const char* name)
{
    void* object = objectOf(module);
    return object ? ::dlsym(object, name) : nullptr;
}

// Handles of loaded modules are known only to the registry, so moduleByFourCC's fallback finds
// nothing here.
HMODULE moduleServing(FOURCC) { return 0; }

} // namespace zvhost
