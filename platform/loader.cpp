// The IOProc registry: IOProcs installed by the application, format modules
// loaded from the module directories, and the built-in storage systems.
#include "host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using zvhost::ProcEntry;

namespace {

// entry.module keeps the dlopen handle, so initTerm can be called again with the same handle when
// the process ends.
struct Module {
    ProcEntry entry;
    ZVINITTERM initTerm; // may be null
};

// The mutex guards both vectors. It is not recursive, so no IOProc or start-up entry may be called
// while it is held: either could call back into MMIO and lock it again.
struct Registry {
    std::mutex mutex;
    std::vector<ProcEntry> installed; // in installation order
    std::vector<Module> modules;      // in load order
};

// Never destroyed: IOProcs may still be looked up from other exit handlers.
Registry& registry()
{
    // The static pointer is initialised once even with concurrent first callers, and the object is
    // never deleted.
    static Registry* r = new Registry;
    return *r;
}

std::once_flag g_loadOnce;
// Set only on the thread that is inside loadAll, so other threads still wait in call_once until
// loading ends.
thread_local bool t_loading = false; // a module's start-up calling back into MMIO

bool debugEnabled() { return std::getenv("ZARVEL_DEBUG") != nullptr; }

void debugNote(const std::string& path, const char* why)
{
    // dlerror may return null, and a null pointer must not reach %s.
    if (debugEnabled()) std::fprintf(stderr, "zarvel: skipping %s: %s\n", path.c_str(), why ? why : "");
}

// Empty parts are dropped: "a::b:" with ':' gives "a" and "b", and an empty text gives an empty
// list.
std::vector<std::string> splitList(const char* text, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = text;; ++p) {
        // The terminating NUL is handled like a separator so that the last part is stored too
        // before the loop ends.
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
    // A variable that is set replaces the default directory altogether; set but empty, it yields
    // no directories and so no format modules.
    if (const char* env = std::getenv("ZARVEL_IOPROC_PATH")) return splitList(env, ':');
    Dl_info dl{};
    // Finds the path of the binary that holds mmioOpen, so modules are looked for beside it:
    // "/opt/lib/libx.so" gives "/opt/lib/zarvel", and a name without a slash gives "./zarvel".
    if (!dladdr(reinterpret_cast<void*>(&mmioOpen), &dl) || !dl.dli_fname) return {};
    std::string lib = dl.dli_fname;
    size_t slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    return {dir + "/zarvel"};
}

bool hasSoSuffix(const std::string& name)
{
    // The name must be longer than the suffix, so a file called just ".so" is refused, as is
    // "x.so.1".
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
        // stat follows symbolic links, so a link to a regular file counts as a module while a
        // directory named "x.so" does not.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(path);
    }
    ::closedir(d);
    // readdir gives no defined order. Sorting makes the load order repeatable, which matters
    // because the first module to claim a FourCC keeps it.
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool alreadyLoaded(const std::vector<Module>& mods, FOURCC fcc)
{
    return std::any_of(mods.begin(), mods.end(), [fcc](const Module& m) { return m.entry.fcc == fcc; });
}

void unload(void* handle, ZVINITTERM initTerm, bool started)
{
    // The end call has to come before dlclose, which may unmap the code that initTerm points to.
    if (started && initTerm) initTerm(reinterpret_cast<HMODULE>(handle), 1);
    ::dlclose(handle);
}

// Opens and starts one module; the result has a null proc when skipped.
Module loadModule(const std::string& path, const std::vector<Module>& loaded)
{
    // Value-initialised, so entry.proc is null on each early return; loadAll takes that as
    // "skipped".
    Module m{};
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        debugNote(path, ::dlerror());
        return m;
    }
    auto hmod = reinterpret_cast<HMODULE>(handle);
    auto initTerm = reinterpret_cast<ZVINITTERM>(::dlsym(handle, ZARVEL_INITTERM_SYMBOL));
    // The start-up entry is optional. It runs before the IOProc is asked anything, and a module
    // that refuses is closed without the matching end call.
    if (initTerm && initTerm(hmod, 0) == 0) {
        debugNote(path, "start-up refused the load");
        ::dlclose(handle);
        return m;
    }
    auto proc = reinterpret_cast<PMMIOPROC>(::dlsym(handle, ZARVEL_IOPROC_SYMBOL));
    MMFORMATINFO fi{};
    fi.ulStructLen = sizeof(fi);
    const char* why = nullptr;
    // The IOProc is asked without an instance (null info). It must answer 0 and name a FourCC,
    // since that is the key for every later lookup.
    if (!proc)
        why = "no " ZARVEL_IOPROC_SYMBOL;
    else if (proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0) != 0 || fi.fccIOProc == 0)
        why = "no format information";
    else if (alreadyLoaded(loaded, fi.fccIOProc))
        why = "FourCC already served by an earlier module";
    // From here on the module has been started, so a rejection must go through unload to send the
    // end call.
    if (why) {
        debugNote(path, why);
        unload(handle, initTerm, true);
        return m;
    }
    // Any type other than storage system is registered as a file format; queryType decides the
    // other way round for IOProcs the application installs.
    ULONG type = fi.ulIOProcType == MMIO_IOPROC_STORAGESYSTEM ? MMIO_IOPROC_STORAGESYSTEM : MMIO_IOPROC_FILEFORMAT;
    m.entry = ProcEntry{fi.fccIOProc, proc, type, hmod};
    m.initTerm = initTerm;
    return m;
}

// Ends every module at process exit; the modules stay mapped so that leak
// reports can still name their code.
void terminateModules()
{
    std::vector<Module> mods;
    {
        // Copies the list so that the end calls run without the lock. They go in reverse load
        // order, so a module ends before those loaded ahead of it.
        std::lock_guard<std::mutex> lock(registry().mutex);
        mods = registry().modules;
    }
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (it->initTerm) it->initTerm(it->entry.module, 1);
}

void loadAll()
{
    std::vector<Module> loaded;
    for (const std::string& dir : moduleDirectories())
        for (const std::string& path : modulesIn(dir)) {
            // Passing the modules accepted so far lets loadModule refuse a duplicate FourCC,
            // across directories as well as within one.
            Module m = loadModule(path, loaded);
            if (m.entry.proc) loaded.push_back(m);
        }
    if (loaded.empty()) return;
    {
        // The list is published in one step after all start-ups, so a lookup made by a module
        // during its own start-up does not see the other modules yet.
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().modules = loaded;
    }
    std::atexit(terminateModules);
}

void ensureLoaded()
{
    // A module's start-up may call MMIO on this same thread. Entering call_once again from inside
    // its own callback would deadlock, so such calls go on with what is registered already.
    if (t_loading) return;
    std::call_once(g_loadOnce, [] {
        t_loading = true;
        try {
            // An exception leaving the callback would keep the once flag unset and make the next
            // call load everything again; swallowing it limits loading to one attempt.
            loadAll();
        } catch (...) {
        }
        t_loading = false;
    });
}

// The position in this table is the rank in which formats are asked to identify a file.
constexpr FOURCC kIdentifyOrder[] = {
    mmioFOURCC('P', 'N', 'G', ' '), mmioFOURCC('M', 'A', 'K', 'I'), mmioFOURCC('M', 'A', 'G', ' '),
    mmioFOURCC('P', 'I', 'C', '2'), mmioFOURCC('J', 'P', 'E', 'G'), mmioFOURCC('P', 'I', 'C', 'J'),
};
constexpr size_t kKnownFormats = sizeof(kIdentifyOrder) / sizeof(kIdentifyOrder[0]);

size_t identifyRank(FOURCC fcc)
{
    for (size_t i = 0; i < kKnownFormats; ++i)
        if (kIdentifyOrder[i] == fcc) return i;
    // An unlisted FourCC ranks behind the whole table: with six entries its rank is 6.
    return kKnownFormats;
}

// The caller must hold the registry mutex and use the result only under it, because installing or
// removing can move the vector's elements.
const ProcEntry* findInstalled(const Registry& r, FOURCC fcc)
{
    for (const ProcEntry& e : r.installed)
        if (e.fcc == fcc) return &e;
    return nullptr;
}

// Whether the IOProc describes itself as a file-format IOProc.
ULONG queryType(PMMIOPROC proc)
{
    MMFORMATINFO fi{};
    fi.ulStructLen = sizeof(fi);
    if (proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0) == 0 &&
        fi.ulIOProcType == MMIO_IOPROC_FILEFORMAT)
        return MMIO_IOPROC_FILEFORMAT;
    // An IOProc that fails the query or gives another type counts as storage, so formatProcs
    // leaves it out of identification.
    return MMIO_IOPROC_STORAGESYSTEM;
}

PMMIOPROC installEntry(FOURCC fcc, PMMIOPROC proc)
{
    if (!fcc || !proc) return nullptr;
    // queryType calls the IOProc, so the entry is built before the lock is taken.
    ProcEntry entry{fcc, proc, queryType(proc), 0};
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (ProcEntry& e : r.installed)
        if (e.fcc == fcc) {
            // Replacing in place keeps the entry's position among the installed ones.
            e = entry;
            return proc;
        }
    r.installed.push_back(entry);
    return proc;
}

PMMIOPROC removeEntry(FOURCC fcc, PMMIOPROC proc)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A null proc removes whatever is installed for the FourCC; otherwise the entry must match
    // too. Loaded modules are not touched, so one with the same FourCC becomes visible again.
    for (auto it = r.installed.begin(); it != r.installed.end(); ++it)
        if (it->fcc == fcc && (!proc || it->proc == proc)) {
            PMMIOPROC removed = it->proc;
            r.installed.erase(it);
            return removed;
        }
    return nullptr;
}

} // namespace

namespace zvhost {

PMMIOPROC findProc(FOURCC fcc)
{
    if (!fcc) return nullptr;
    // Must come before the lock below, because loadAll takes the same mutex.
    ensureLoaded();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Installed entries come first, then modules, then the built-in storage systems, so an
        // application can override even "DOS " or "MEM ".
        if (const ProcEntry* e = findInstalled(r, fcc)) return e->proc;
        for (const Module& m : r.modules)
            if (m.entry.fcc == fcc) return m.entry.proc;
    }
    if (fcc == FOURCC_DOS) return dosStorageProc;
    if (fcc == FOURCC_MEM) return memStorageProc;
    return nullptr;
}

std::vector<ProcEntry> formatProcs()
{
    // Returns copies, so callers can send messages to the IOProcs without holding the lock.
    ensureLoaded();
    std::vector<ProcEntry> list;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const ProcEntry& e : r.installed)
            if (e.type == MMIO_IOPROC_FILEFORMAT) list.push_back(e);
        // An installed entry hides a module with the same FourCC, whatever type the installed one
        // has.
        for (const Module& m : r.modules)
            if (m.entry.type == MMIO_IOPROC_FILEFORMAT && !findInstalled(r, m.entry.fcc)) list.push_back(m.entry);
    }
    // The sort must be stable: entries of equal rank, such as all unlisted formats, stay with
    // installed ones first and then modules in load order.
    std::stable_sort(list.begin(), list.end(), [](const ProcEntry& a, const ProcEntry& b) {
        return identifyRank(a.fcc) < identifyRank(b.fcc);
    });
    return list;
}

PMMIOPROC installProc(FOURCC fcc, PMMIOPROC proc, ULONG flags)
{
    // With several flags set the first match wins: install, then remove, then find.
    if (flags & MMIO_INSTALLPROC) return installEntry(fcc, proc);
    if (flags & MMIO_REMOVEPROC) return removeEntry(fcc, proc);
    if (flags & MMIO_FINDPROC) return findProc(fcc);
    return nullptr;
}

HMODULE moduleByFourCC(FOURCC fcc)
{
    if (!fcc) return 0;
    ensureLoaded();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Searches loaded modules only; an IOProc installed by the application has no module handle.
    for (const Module& m : r.modules)
        if (m.entry.fcc == fcc) return m.entry.module;
    return 0;
}

} // namespace zvhost
