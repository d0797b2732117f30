/* Archives and disk images as storage systems.
 *
 * A member of a container is opened like a file with a compound name
 * CONTAINER+PATH/INSIDE ("disk.d88+PICS/GIRL.MAG"); a member that is itself
 * a container nests ("disk.hdi+ARC/CG.LZH+A.MAG", four containers at most).
 * The longest prefix that names an existing file is the file, so a '+' in a
 * real file name still works. Members are read-only; their names are UTF-8
 * (Shift-JIS converted; bytes with no UTF-8 form as %XX) and never leave the
 * container ("..", leading '/', drive letters are dropped, with a note). */
#ifndef ZARVEL_CONTAINERS_H
#define ZARVEL_CONTAINERS_H

#include <zarvel/mmio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Storage systems of container members: archives and disk images. */
#define FOURCC_ARC mmioFOURCC('A', 'R', 'C', ' ')
#define FOURCC_DSK mmioFOURCC('D', 'S', 'K', ' ')

typedef struct _ZVMEMBER {
    const char* pszName;          /* UTF-8 path inside the container, '/'-separated */
    unsigned long long cbSize;    /* declared size in bytes; 0 for a folder */
    int fDirectory;
} ZVMEMBER;

/* Called for each member in the container's order; returns 0 to stop. */
typedef int (*PFNZVMEMBER)(const ZVMEMBER* member, void* data);
/* Called for each note on damage or on a name that was changed. */
typedef void (*PFNZVNOTE)(const char* note, void* data);

/* Lists the members of a container named by a file name or a compound
 * name, reading no member's data: 0, MMIOERR_FILE_NOT_FOUND, or
 * MMIOERR_UNKNOWN_FORMAT when the file is no container. note may be null. */
ZV_API ULONG mmioZvListContainer(const char* pszName, PFNZVMEMBER pfnEach, PFNZVNOTE pfnNote, void* data);

/* The notes on damage the last open of a member on this thread gave, as
 * one text of lines; empty when there were none. */
ZV_API const char* mmioZvMemberNotes(void);

#ifdef __cplusplus
}
#endif

#endif
