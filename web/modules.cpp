// The format modules built into the WebAssembly program, registered with
// the host layer in place of module files. JPEG and PNG are the browser's.
#include <zarvel/os2.h>
#include <zarvel/profile.h>

// Builds a constant table of statically linked format modules, one row each with name, FOURCC,
// entry points, resources and optional symbols. The first macro declares what a module must
// define, the second turns the same prefix into its row, so a new module needs both.
#define ZV_BUILTIN_ENTRIES(module)                                                           \
    extern "C" MMRESULT module##_IOProc_Entry(PVOID, USHORT, MMPARAM, MMPARAM);              \
    extern "C" ULONG module##_ZarvelInitTerm(HMODULE, ULONG);                                \
    extern "C" const ZVRESOURCE module##_ZarvelResourceTable[];

// Pasting the prefix gives, for example, zvmaki_IOProc_Entry, so each module's entry points keep
// distinct names in one program.
ZV_BUILTIN_ENTRIES(zvmaki)
ZV_BUILTIN_ENTRIES(zvmag)
ZV_BUILTIN_ENTRIES(zvpic)
ZV_BUILTIN_ENTRIES(zvpic2)

extern "C" ProfileKey* MAGKeyList[];
extern "C" const LONG MAGNKeys;
extern "C" const char MAGApplicationKey[];
extern "C" ProfileKey* PIC2KeyList[];
extern "C" const LONG PIC2NKeys;
extern "C" const char PIC2ApplicationKey[];

namespace {

// Drops const so that read-only objects fit the symbol table's pointer type; writing through the
// result to a const object would be undefined.
void* address(const void* p) { return const_cast<void*>(p); }

// Pairs a name's text with its address, ended by a null pair. Arrays decay to their address, while
// the LONG count needs &.
const ZVSTATICSYMBOL magSymbols[] = {{"MAGKeyList", address(MAGKeyList)},
                                     {"MAGNKeys", address(&MAGNKeys)},
                                     {"MAGApplicationKey", address(MAGApplicationKey)},
                                     {nullptr, nullptr}};
const ZVSTATICSYMBOL pic2Symbols[] = {{"PIC2KeyList", address(PIC2KeyList)},
                                      {"PIC2NKeys", address(&PIC2NKeys)},
                                      {"PIC2ApplicationKey", address(PIC2ApplicationKey)},
                                      {nullptr, nullptr}};

} // namespace

#define ZV_BUILTIN(module, fcc, symbols) \
    {#module, fcc, module##_IOProc_Entry, module##_ZarvelInitTerm, module##_ZarvelResourceTable, symbols}

// extern "C" also gives this const array external linkage; the all-null row must stay last.
extern "C" const ZVSTATICMODULE ZarvelStaticModules[] = {
    ZV_BUILTIN(zvmaki, mmioFOURCC('M', 'A', 'K', 'I'), nullptr),
    ZV_BUILTIN(zvmag, mmioFOURCC('M', 'A', 'G', ' '), magSymbols),
    ZV_BUILTIN(zvpic, mmioFOURCC('P', 'I', 'C', 'J'), nullptr),
    ZV_BUILTIN(zvpic2, mmioFOURCC('P', 'I', 'C', '2'), pic2Symbols),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
