// ZVMAG option keys for the settings profile, and the format resources.
#include "maglib.h"
#include "zv_format.h"

extern "C" {
ZV_API ProfileKey MAGAuthorKey = {"Author", PROFILE_KEY_STRING, 4, reinterpret_cast<intptr_t>("\x3E\x93\xE4\x3C")};
ZV_API ProfileKey MAGCommentKey = {"Comment", PROFILE_KEY_STRING, 8, reinterpret_cast<intptr_t>("")};
ZV_API ProfileKey* MAGKeyList[2] = {&MAGAuthorKey, &MAGCommentKey};
}
ZV_EXPORT const char MAGApplicationKey[] = "MAG";
ZV_EXPORT const LONG MAGNKeys = 2;

ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "MAG Image - Korvane", 437, 81, 17, 1)
