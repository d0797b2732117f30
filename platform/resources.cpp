// Resources and exported symbols of the format modules (and of the main
// program, module handle 0), and the anchor block of the profile services.
#include "host.h"

#include <cstdlib>
#include <cstring>

namespace {

// Looks up resources in a table that a module exports under a fixed symbol, by linear search on
// type and id up to the entry with null bytes. The C entry points hand out heap copies or sizes
// from it and pass symbol and module queries on to the host.
const ZVRESOURCE* findResource(HMODULE hmod, ULONG type, ULONG id)
{
    auto* table = static_cast<const ZVRESOURCE*>(zvhost::moduleSymbol(hmod, ZARVEL_RESOURCE_TABLE_SYMBOL));
    if (!table) return nullptr;
    for (const ZVRESOURCE* r = table; r->bytes; ++r)
        if (r->type == type && r->id == id) return r;
    return nullptr;
}

constexpr ULONG kErrorNotEnoughMemory = 8;

} // namespace

extern "C" {

ULONG DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PVOID* ppb)
{
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    const ZVRESOURCE* r = findResource(hmod, idType, idName);
    if (!r) return ERROR_INVALID_RESOURCE_ID;
    // One byte is requested for an empty resource, since malloc(0) may return null and would read
    // as out of memory.
    void* copy = std::malloc(r->size ? r->size : 1);
    if (!copy) return kErrorNotEnoughMemory;
    if (r->size) std::memcpy(copy, r->bytes, r->size);
    *ppb = copy;
    return NO_ERROR;
}

ULONG DosFreeResource(PVOID pb)
{
    // Takes the copy DosGetResource made; null is harmless to free.
    std::free(pb);
    return NO_ERROR;
}

ULONG DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, ULONG* pcb)
{
    if (!pcb) return ERROR_INVALID_PARAMETER;
    *pcb = 0;
    const ZVRESOURCE* r = findResource(hmod, idType, idName);
    if (!r) return ERROR_INVALID_RESOURCE_ID;
    *pcb = r->size;
    return NO_ERROR;
}

PVOID DosQueryProcAddr(HMODULE hmod, const char* pszName)
{
    if (!pszName) return nullptr;
    return zvhost::moduleSymbol(hmod, pszName);
}

HMODULE DosQueryModuleByFourCC(FOURCC fcc)
{
    try {
        // Exceptions must not cross the C interface, so a failed lookup becomes 0.
        return zvhost::moduleByFourCC(fcc);
    } catch (...) {
        return 0;
    }
}

HAB WinQueryAnchorBlock(HWND hwnd)
{
    (void)hwnd;
    return 1;
}

} // extern "C"
