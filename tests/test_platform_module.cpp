// A small format module for the loader tests. Variants are built from this
// source with ZV_TEST_FOURCC, ZV_TEST_NAME and ZV_TEST_REFUSE (start-up
// refuses the load) or ZV_TEST_NO_ENTRY (no IOProc entry).
#include <zarvel/os2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZV_TEST_FOURCC
#define ZV_TEST_FOURCC "TSTM"
#endif
#ifndef ZV_TEST_NAME
#define ZV_TEST_NAME "first"
#endif

namespace {

constexpr char kName[] = ZV_TEST_NAME;
const char kNameTable[] = ZV_TEST_FOURCC ZV_TEST_NAME "\0" "\0\0\0\0";

// Notes the unload in the file named by ZV_TEST_TERM_MARK.
void markUnload()
{
    const char* mark = std::getenv("ZV_TEST_TERM_MARK");
    if (!mark) return;
    if (FILE* f = std::fopen(mark, "a")) {
        std::fprintf(f, "%s\n", kName);
        std::fclose(f);
    }
}

} // namespace

ZV_EXPORT ULONG ZarvelInitTerm(HMODULE hmod, ULONG flag)
{
    (void)hmod;
#ifdef ZV_TEST_REFUSE
    if (flag == 0) return 0;
#endif
    if (flag == 1) markUnload();
    return 1;
}

#ifndef ZV_TEST_NO_ENTRY
ZV_EXPORT MMRESULT IOProc_Entry(PVOID pmmioinfo, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    (void)pmmioinfo;
    const char* fcc = ZV_TEST_FOURCC;
    switch (msg) {
    case MMIOM_GETFORMATINFO: {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        std::memset(fi, 0, sizeof(*fi));
        fi->ulStructLen = sizeof(*fi);
        fi->fccIOProc = mmioFOURCC(fcc[0], fcc[1], fcc[2], fcc[3]);
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        fi->lNameLength = static_cast<LONG>(std::strlen(kName));
        return 0;
    }
    case MMIOM_GETFORMATNAME: {
        size_t n = std::strlen(kName);
        if (static_cast<size_t>(l2) < n) n = static_cast<size_t>(l2);
        if (l1) std::memcpy(reinterpret_cast<char*>(l1), kName, n);
        return static_cast<MMRESULT>(n);
    }
    case MMIOM_IDENTIFYFILE:
        return -1;
    default:
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}
#endif

ZV_EXPORT const ZVRESOURCE ZarvelResourceTable[] = {
    {RT_RCDATA, 7000, sizeof(kNameTable), reinterpret_cast<const BYTE*>(kNameTable)},
    {0, 0, 0, nullptr},
};
