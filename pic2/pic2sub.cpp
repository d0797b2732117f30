// ZVPIC2 settings keys for the profile, and the format resources.
#include "pic2lib.h"
#include "zv_format.h"

extern "C" {
// Declares three string and two integer profile keys and gathers their addresses in one list in
// declaration order. The application key, the key count and the format resources stand beside
// them. The third value in each key climbs by 4 along the list, from 4 to 20.
ZV_API ProfileKey PIC2AuthorKey = {"Author", PROFILE_KEY_STRING, 4,
                                   reinterpret_cast<intptr_t>("\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29")};
ZV_API ProfileKey PIC2TitleKey = {"Title", PROFILE_KEY_STRING, 8, reinterpret_cast<intptr_t>("")};
ZV_API ProfileKey PIC2SequenceNumberKey = {"SequenceNumber", PROFILE_KEY_INTEGER, 12, 0};
ZV_API ProfileKey PIC2CommentKey = {"Comment", PROFILE_KEY_STRING, 16, reinterpret_cast<intptr_t>("")};
ZV_API ProfileKey PIC2CompressionFormatKey = {"CompressionFormat", PROFILE_KEY_INTEGER, 20, 0};
ZV_API ProfileKey* PIC2KeyList[5] = {&PIC2AuthorKey, &PIC2TitleKey, &PIC2SequenceNumberKey, &PIC2CommentKey,
                                     &PIC2CompressionFormatKey};
}
ZV_EXPORT const char PIC2ApplicationKey[] = "PIC2";
// Must stay equal to the number of entries in PIC2KeyList.
ZV_EXPORT const LONG PIC2NKeys = 5;

ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "PIC2 Image", 437, 81, 17, 1)
