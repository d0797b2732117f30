/* Settings profile over "zarvel.ini": key descriptors exported by the format
 * libraries, and the runtime's interface to read and write them. */
#ifndef ZARVEL_PROFILE_H
#define ZARVEL_PROFILE_H

#include <zarvel/os2.h>

#define PROFILE_KEY_INTEGER 0
#define PROFILE_KEY_STRING 1
#define PROFILE_VALUE_BUFSIZE 1024

/* Key descriptor. valueOffset is the byte offset of the key's 32-bit slot
 * in the original value record (0 global key, 4*n for the n-th listed key);
 * the slot index is valueOffset / 4. defaultValue is the default integer
 * (type 0) or a pointer to the default string (type 1). */
typedef struct ProfileKey {
    const char* keyName;
    BYTE keyType;
    ULONG valueOffset;
    intptr_t defaultValue;
} ProfileKey;

typedef struct ProfileHandle {
    HINI hini;
    const char* appName;   /* the caller's string, not copied */
    ProfileKey** keyList;  /* the caller's list, not copied */
    LONG nKeys;
    intptr_t* values;      /* one slot per key, global key first; snapshot at open */
} ProfileHandle;

#ifdef __cplusplus
extern "C" {
#endif

ZV_API ProfileHandle* ZarvelOpenProfile(const char* appName, ProfileKey** keyList, LONG nKeys);
ZV_API ULONG ZarvelCloseProfile(ProfileHandle* h);
/* Type 0: the integer; type 1: pointer to the 1024-byte value buffer
 * (overwritten by the next call, for any profile, of the same thread: each
 * thread has a buffer of its own); other types: 0. */
ZV_API intptr_t ZarvelProfGetValue(ProfileHandle* h, ProfileKey* key);
ZV_API intptr_t ZarvelProfPutValue(ProfileHandle* h, ProfileKey* key, intptr_t value);
ZV_API intptr_t ZarvelProfGetDefaultValue(ProfileHandle* h, ProfileKey* key);
ZV_API intptr_t ZarvelProfGetUndoValue(ProfileHandle* h, ProfileKey* key);

/* Beyond the profile's exports: a stored integer's text as
 * ZarvelProfGetValue reads it (leading blanks, an optional sign, the digits
 * up to the first other character, 0 without digits; saturated at 32 bits). */
ZV_API LONG ZarvelProfTextToInteger(const char* text);

/* The runtime's global key "OpenDialogEverytime". */
ZV_API extern ProfileKey ZarvelOpenDialogEverytimeKey;

#ifdef __cplusplus
}
#endif

#endif
