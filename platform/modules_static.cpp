// Format modules linked into the program, for platforms without dlopen
// (the WebAssembly build): the program defines ZarvelStaticModules, and
// each entry stands for one module with the same entry points and exported
// data a loaded module would have. A module's handle is its entry's
// position in the table plus one.
#include "host.h"

#include <cstring>

namespace {

size_t moduleCount()
{
    size_t n = 0;
    while (ZarvelStaticModules[n].name) ++n;
    return n;
}

const ZVSTATICMODULE* moduleOf(HMODULE handle)
{
    if (handle == 0 || handle > moduleCount()) return nullptr;
    return &ZarvelStaticModules[handle - 1];
}

} // namespace

namespace zvhost {

void debugNote(const std::string&, const char*) {}

void openModules(const std::function<bool(const ModuleImage&)>& take)
{
    for (size_t i = 0; i < moduleCount(); ++i) {
        const ZVSTATICMODULE& m = ZarvelStaticModules[i];
        take(ModuleImage{static_cast<HMODULE>(i + 1), m.initTerm, m.proc, m.name});
    }
}

void* moduleSymbol(HMODULE module, const char* name)
{
    const ZVSTATICMODULE* m = moduleOf(module);
    if (!m || !name) return nullptr;
    if (std::strcmp(name, ZARVEL_RESOURCE_TABLE_SYMBOL) == 0) return const_cast<ZVRESOURCE*>(m->resources);
    for (const ZVSTATICSYMBOL* s = m->symbols; s && s->name; ++s)
        if (std::strcmp(s->name, name) == 0) return s->address;
    return nullptr;
}

HMODULE moduleServing(FOURCC fcc)
{
    for (size_t i = 0; i < moduleCount(); ++i)
        if (ZarvelStaticModules[i].fcc == fcc) return static_cast<HMODULE>(i + 1);
    return 0;
}

} // namespace zvhost
