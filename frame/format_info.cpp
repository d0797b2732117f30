// Format description from the module's resources (name table 7000, language
// record 7500) and the module start-up entry.
#include "frame.h"

#include <zarvel/zvrt.h>

#include <cstring>

namespace zv {

namespace {

constexpr ULONG kNameTableId = 7000;
constexpr ULONG kLanguageRecordId = 7500;
constexpr size_t kLanguageRecordSize = 8;

HMODULE moduleHandle = 0;

// The module that serves fcc. Where every format module is linked into one
// program, they share this frame and its one handle, so there the host
// finds the module by its FourCC.
HMODULE moduleOf(FOURCC fcc)
{
#ifdef ZV_STATIC_MODULES
    return DosQueryModuleByFourCC(fcc);
#else
    (void)fcc;
    return moduleHandle;
#endif
}

// One resource of the module serving fcc, loaded for the length of a call.
struct Resource {
    const BYTE* bytes = nullptr;
    ULONG size = 0;

    Resource(FOURCC fcc, ULONG id)
    {
        HMODULE module = moduleOf(fcc);
        PVOID p = nullptr;
        if (DosGetResource(module, RT_RCDATA, id, &p) != NO_ERROR || !p) return;
        ULONG n = 0;
        if (DosQueryResourceSize(module, RT_RCDATA, id, &n) != NO_ERROR) {
            DosFreeResource(p);
            return;
        }
        bytes = static_cast<const BYTE*>(p);
        size = n;
    }
    ~Resource()
    {
        if (bytes) DosFreeResource(const_cast<BYTE*>(bytes));
    }
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
};

ULONG le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }

// Walks the name table: entries of a FourCC and a NUL-terminated name, up to
// a zero FourCC. Copies at most max bytes of the name (no NUL) when buffer
// is not null. Result: bytes of the name taken, 0 when the FourCC is not
// listed, -1 when the table cannot be loaded.
LONG lookUpName(FOURCC fcc, char* buffer, LONG max)
{
    Resource table(fcc, kNameTableId);
    if (!table.bytes) return -1;
    size_t at = 0;
    while (at + 4 <= table.size) {
        FOURCC entry = le32(table.bytes + at);
        if (entry == 0) return 0;
        const char* name = reinterpret_cast<const char*>(table.bytes + at + 4);
        size_t room = table.size - at - 4;
        size_t length = strnlen(name, room);
        if (length == room) return 0; // unterminated: the table ends here
        if (entry == fcc) {
            LONG limit = max > 0 ? max : 0;
            LONG n = length < static_cast<size_t>(limit) ? static_cast<LONG>(length) : limit;
            if (buffer) std::memcpy(buffer, name, static_cast<size_t>(n));
            return n;
        }
        at += 4 + length + 1;
    }
    return 0;
}

// Length of the format name; 0 when not listed, -1 without a name table.
LONG nameLength(FOURCC fcc) { return lookUpName(fcc, nullptr, INT32_MAX); }

} // namespace

MMRESULT frameGetFormatName(FOURCC fcc, MMPARAM buffer, MMPARAM length)
{
    return lookUpName(fcc, reinterpret_cast<char*>(buffer), static_cast<LONG>(length));
}

MMRESULT frameGetFormatInfo(const FormatOps& ops, MMPARAM formatInfo)
{
    auto* info = reinterpret_cast<PMMFORMATINFO>(formatInfo);
    if (!info) return MMIO_ERROR;
    info->ulStructLen = sizeof(MMFORMATINFO);
    info->fccIOProc = ops.fourcc;
    info->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    info->ulMediaType = MMIO_MEDIATYPE_IMAGE;
    info->ulFlags = ops.formatFlags;
    size_t ext = strnlen(ops.extension, sizeof(info->szDefaultFormatExt) - 1);
    std::memcpy(info->szDefaultFormatExt, ops.extension, ext);
    info->szDefaultFormatExt[ext] = '\0';
    {
        Resource language(ops.fourcc, kLanguageRecordId);
        if (!language.bytes || language.size < kLanguageRecordSize) return MMIO_ERROR;
        info->ulCodePage = le32(language.bytes);
        info->ulLanguage = le32(language.bytes + 4);
    }
    LONG length = nameLength(ops.fourcc);
    if (length < 0) return MMIO_ERROR;
    info->lNameLength = length;
    return MMIO_SUCCESS;
}

ULONG frameInitTerm(HMODULE hmod, ULONG flag)
{
    moduleHandle = hmod;
    if (flag == 0) return ZarvelRuntimeInit() == 0 ? 1 : 0;
    return 1;
}

HMODULE frameModuleHandle() { return moduleHandle; }

} // namespace zv
