/* The host's control-program and profile services: resources of the format
 * modules, path search, the INI-style profile, and the format module
 * start-up interface. */
#ifndef ZARVEL_OS2_H
#define ZARVEL_OS2_H

#include <zarvel/mmio.h>

typedef uintptr_t HMODULE; /* a loaded format module (0: the main program) */
typedef uintptr_t HAB;
typedef uintptr_t HWND;
typedef struct ProfileFileRecord* HINI;

#define HWND_DESKTOP ((HWND)1)
#define RT_RCDATA 9
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_INVALID_RESOURCE_ID 1503 /* no such resource in the module */

/* Resource table a format module exports under the name ZarvelResourceTable:
 * entries up to one whose bytes pointer is null. */
typedef struct _ZVRESOURCE {
    ULONG type;
    ULONG id;
    ULONG size;
    const BYTE* bytes;
} ZVRESOURCE;
#define ZARVEL_RESOURCE_TABLE_SYMBOL "ZarvelResourceTable"

/* Start-up entry each format module exports under this name: called with the
 * module handle and 0 at load, 1 at unload; returns 1 for success, 0 to
 * refuse the load. */
typedef ULONG (*ZVINITTERM)(HMODULE hmod, ULONG ulFlag);
#define ZARVEL_INITTERM_SYMBOL "ZarvelInitTerm"
/* The IOProc entry a format module exports. */
#define ZARVEL_IOPROC_SYMBOL "IOProc_Entry"

/* Where modules cannot be loaded from files (the WebAssembly build), the
 * host is built with ZV_STATIC_MODULES and the program links the modules
 * in and lists them in ZarvelStaticModules, up to an entry whose name is
 * null. symbols: the module's exported data by name, up to a null name. */
typedef struct _ZVSTATICSYMBOL {
    const char* name;
    void* address;
} ZVSTATICSYMBOL;
typedef struct _ZVSTATICMODULE {
    const char* name;
    FOURCC fcc;
    PMMIOPROC proc;
    ZVINITTERM initTerm;
    const ZVRESOURCE* resources;
    const ZVSTATICSYMBOL* symbols;
} ZVSTATICMODULE;

#ifdef __cplusplus
extern "C" {
#endif

#ifdef ZV_STATIC_MODULES
extern const ZVSTATICMODULE ZarvelStaticModules[];
#endif

/* Resources: 0 and a pointer to the bytes on success. */
ZV_API ULONG DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PVOID* ppb);
ZV_API ULONG DosFreeResource(PVOID pb);
/* Size of a resource in bytes, 0 and *pcb on success. */
ZV_API ULONG DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, ULONG* pcb);

/* Searches the ';'-separated directory list for pszFile; 0 and the full path
 * ("dir/file") in pBuf when found. flags must be 0 (a plain list). */
ZV_API ULONG DosSearchPath(ULONG flags, const char* pszPathOrName, const char* pszFile, char* pBuf, ULONG cbBuf);

/* Exported data symbol of a loaded format module (dlsym), or null. */
ZV_API PVOID DosQueryProcAddr(HMODULE hmod, const char* pszName);
/* Module handle of a loaded format module by its FourCC, 0 if none. */
ZV_API HMODULE DosQueryModuleByFourCC(FOURCC fcc);

ZV_API HAB WinQueryAnchorBlock(HWND hwnd);

/* Profile (INI) services over a text file that a person can read and edit.
 * PrfOpenProfile creates a missing file and answers 0 for a file that cannot
 * be read or created (or a directory in its place); a damaged file opens as
 * empty and is kept as "<path>.damaged" when a write replaces it. Every
 * write replaces the file atomically. */
ZV_API HINI PrfOpenProfile(HAB hab, const char* pszFileName);
ZV_API ULONG PrfCloseProfile(HINI hini);
ZV_API LONG PrfQueryProfileInt(HINI hini, const char* pszApp, const char* pszKey, LONG sDefault);
/* Copies the stored text (or the default) NUL-terminated into pBuffer, at
 * most cchBufferMax bytes with the NUL; returns the bytes stored with the NUL. */
ZV_API ULONG PrfQueryProfileString(HINI hini, const char* pszApp, const char* pszKey, const char* pszDefault, PVOID pBuffer, ULONG cchBufferMax);
/* Stores the text; a null text deletes the key. Non-zero on success. */
ZV_API ULONG PrfWriteProfileString(HINI hini, const char* pszApp, const char* pszKey, const char* pszData);
/* Whether the last PrfOpenProfile of this handle found the file damaged or
 * unreadable (the profile then holds nothing and writes replace the file). */
ZV_API ULONG PrfQueryProfileDamaged(HINI hini);

#ifdef __cplusplus
}
#endif

#endif
