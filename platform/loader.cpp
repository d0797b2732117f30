// The IOProc registry: IOProcs installed by the application, format modules
// (from the module source, host.h), and the built-in storage systems.
#include "host.h"

#include <zarvel/containers.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

using zvhost::ProcEntry;

namespace {

struct Module {
    ProcEntry entry;
    ZVINITTERM initTerm; // may be null
};

// One mutex guards both lists. It is not recursive, so module and IOProc code, which may call back
// into MMIO, must run with it released.
struct Registry {
    std::mutex mutex;
    std::vector<ProcEntry> installed; // in installation order
    std::vector<Module> modules;      // in load order
};

// Never destroyed: IOProcs may still be looked up from other exit handlers.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

std::once_flag g_loadOnce;
thread_local bool t_loading = false; // a module's start-up calling back into MMIO

bool alreadyLoaded(const std::vector<Module>& mods, FOURCC fcc)
{
    return std::any_of(mods.begin(), mods.end(), [fcc](const Module& m) { return m.entry.fcc == fcc; });
}

// Starts one module and checks that it describes a format no earlier module
// serves; the result has a null proc when the module is refused.
Module startModule(const zvhost::ModuleImage& image, const std::vector<Module>& loaded)
{
    Module m{};
    // A module answering 0 here never started, so it gets no end call; one refused further down
    // has started and is sent initTerm with 1.
    if (image.initTerm && image.initTerm(image.handle, 0) == 0) {
        zvhost::debugNote(image.name, "start-up refused the load");
        return m;
    }
    MMFORMATINFO fi{};
    fi.ulStructLen = sizeof(fi);
    // Each check needs the one before: the proc must exist to be asked, and only its answer gives
    // the FourCC to compare. A FourCC of 0 is refused because findProc treats 0 as no IOProc.
    const char* why = nullptr;
    if (!image.proc)
        why = "no " ZARVEL_IOPROC_SYMBOL;
    else if (image.proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0) != 0 || fi.fccIOProc == 0)
        why = "no format information";
    else if (alreadyLoaded(loaded, fi.fccIOProc))
        why = "FourCC already served by an earlier module";
    if (why) {
        zvhost::debugNote(image.name, why);
        if (image.initTerm) image.initTerm(image.handle, 1);
        return m;
    }
    ULONG type = fi.ulIOProcType == MMIO_IOPROC_STORAGESYSTEM ? MMIO_IOPROC_STORAGESYSTEM : MMIO_IOPROC_FILEFORMAT;
    m.entry = ProcEntry{fi.fccIOProc, image.proc, type, image.handle};
    m.initTerm = image.initTerm;
    return m;
}

// Ends every module at process exit; the modules stay mapped so that leak
// reports can still name their code.
void terminateModules()
{
    // Works on a copy so that the mutex is free while the modules' end code runs; the last module
    // loaded ends first.
    std::vector<Module> mods;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        mods = registry().modules;
    }
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (it->initTerm) it->initTerm(it->entry.module, 1);
}

void loadAll()
{
    // Collected locally and published in one step, so no lock is held while modules start. Until
    // then, a lookup from a module's start-up finds installed and built-in IOProcs but no modules.
    std::vector<Module> loaded;
    zvhost::openModules([&loaded](const zvhost::ModuleImage& image) {
        Module m = startModule(image, loaded);
        if (m.entry.proc) loaded.push_back(m);
        return m.entry.proc != nullptr;
    });
    if (loaded.empty()) return;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().modules = loaded;
    }
    std::atexit(terminateModules);
}

void ensureLoaded()
{
    // A start-up calling back into MMIO arrives here on the loading thread, and entering call_once
    // again on the same flag would deadlock. Other threads wait in call_once until loading ends.
    if (t_loading) return;
    std::call_once(g_loadOnce, [] {
        t_loading = true;
        // An exception leaving call_once would keep the flag unset, and the next lookup would load
        // everything again; swallowed here, loading runs once.
        try {
            loadAll();
        } catch (...) {
        }
        t_loading = false;
    });
}

constexpr FOURCC kIdentifyOrder[] = {
    mmioFOURCC('P', 'N', 'G', ' '), mmioFOURCC('M', 'A', 'K', 'I'), mmioFOURCC('M', 'A', 'G', ' '),
    mmioFOURCC('P', 'I', 'C', '2'), mmioFOURCC('J', 'P', 'E', 'G'), mmioFOURCC('P', 'I', 'C', 'J'),
};
constexpr size_t kKnownFormats = sizeof(kIdentifyOrder) / sizeof(kIdentifyOrder[0]);

// Position in kIdentifyOrder, from 0 for 'PNG ' to 5 for 'PICJ'; another FourCC gets 6 and sorts
// behind them.
size_t identifyRank(FOURCC fcc)
{
    for (size_t i = 0; i < kKnownFormats; ++i)
        if (kIdentifyOrder[i] == fcc) return i;
    return kKnownFormats;
}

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
    return MMIO_IOPROC_STORAGESYSTEM;
}

PMMIOPROC installEntry(FOURCC fcc, PMMIOPROC proc)
{
    if (!fcc || !proc) return nullptr;
    // queryType calls the IOProc, so it runs before the mutex is taken; a callback into MMIO from
    // there would otherwise lock it twice.
    ProcEntry entry{fcc, proc, queryType(proc), 0};
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (ProcEntry& e : r.installed)
        if (e.fcc == fcc) {
            // Replacing in place keeps one entry per FourCC, at its old position in the
            // installation order.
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
    // A null proc matches whatever is installed for the FourCC. Modules and built-ins stay, so
    // findProc may afterwards answer with one that the removed entry had hidden.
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
    ensureLoaded();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Installed entries come before modules, and modules before the built-ins below, so an
        // application can override even FOURCC_DOS.
        if (const ProcEntry* e = findInstalled(r, fcc)) return e->proc;
        for (const Module& m : r.modules)
            if (m.entry.fcc == fcc) return m.entry.proc;
    }
    if (fcc == FOURCC_DOS) return dosStorageProc;
    if (fcc == FOURCC_MEM) return memStorageProc;
    if (fcc == FOURCC_ARC) return archiveStorageProc;
    if (fcc == FOURCC_DSK) return diskStorageProc;
    return nullptr;
}

std::vector<ProcEntry> formatProcs()
{
    ensureLoaded();
    std::vector<ProcEntry> list;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const ProcEntry& e : r.installed)
            if (e.type == MMIO_IOPROC_FILEFORMAT) list.push_back(e);
        // An installed entry hides the module of the same FourCC even when it is a storage system,
        // which matches what findProc answers.
        for (const Module& m : r.modules)
            if (m.entry.type == MMIO_IOPROC_FILEFORMAT && !findInstalled(r, m.entry.fcc)) list.push_back(m.entry);
    }
    // Stable, so formats of equal rank keep installed ones before modules. The list holds copies,
    // which lets callers run the IOProcs without the mutex.
    std::stable_sort(list.begin(), list.end(), [](const ProcEntry& a, const ProcEntry& b) {
        return identifyRank(a.fcc) < identifyRank(b.fcc);
    });
    return list;
}

PMMIOPROC installProc(FOURCC fcc, PMMIOPROC proc, ULONG flags)
{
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
    // Installed IOProcs are not searched, since their entries carry module handle 0.
    for (const Module& m : r.modules)
        if (m.entry.fcc == fcc) return m.entry.module;
    return moduleServing(fcc);
}

} // namespace zvhost
