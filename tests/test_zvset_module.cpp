// A format module with nothing but a key table, so that zvset can be tested
// over exported keys whatever format libraries are installed.
#include <zarvel/mmio.h>
#include <zarvel/profile.h>

#include <cstring>

// "表示テスト" in Shift-JIS; the first trail byte is a backslash.
#define ZVTK_MOTTO "\x95\x5C\x8E\xA6\x83\x65\x83\x58\x83\x67"

extern "C" {
ZV_API ProfileKey ZVTKLevelKey = {"Level", PROFILE_KEY_INTEGER, 4, 7};
ZV_API ProfileKey ZVTKMottoKey = {"Motto", PROFILE_KEY_STRING, 8, reinterpret_cast<intptr_t>(ZVTK_MOTTO)};
ZV_API ProfileKey ZVTKOddKey = {"Odd", 9, 12, 0};
ZV_API ProfileKey* ZVTKKeyList[3] = {&ZVTKLevelKey, &ZVTKMottoKey, &ZVTKOddKey};
ZV_API extern const LONG ZVTKNKeys = 3;
ZV_API extern const char ZVTKApplicationKey[] = "TestKeys";
}

ZV_EXPORT MMRESULT IOProc_Entry(PVOID, USHORT msg, MMPARAM lParam1, MMPARAM)
{
    if (msg == MMIOM_IDENTIFYFILE)
        return MMIO_ERROR;
    if (msg != MMIOM_GETFORMATINFO || !lParam1)
        return MMIOERR_UNSUPPORTED_MESSAGE;
    auto* fi = reinterpret_cast<PMMFORMATINFO>(lParam1);
    std::memset(fi, 0, sizeof(*fi));
    fi->ulStructLen = sizeof(*fi);
    fi->fccIOProc = mmioFOURCC('Z', 'V', 'T', 'K');
    fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    fi->ulMediaType = MMIO_MEDIATYPE_IMAGE;
    return 0;
}
