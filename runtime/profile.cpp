// Settings profile over "zarvel.ini", found through the directories listed in
// MMBASE. Values are read from the file at every ZarvelProfGetValue; the value
// record of a handle is a snapshot taken at open (the "undo" values).
#include <zarvel/profile.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr ULONG kPathMax = 1024;
constexpr char kFileName[] = "zarvel.ini";

// Receives every string ZarvelProfGetValue returns, for all profiles. One
// per thread, so that writers in several threads can read their texts at
// once; within a thread it behaves as the one shared buffer.
thread_local char valueBuffer[PROFILE_VALUE_BUFSIZE];

// The runtime's own keys, loaded into the first slots of every profile.
ProfileKey* const globalKeys[] = {&ZarvelOpenDialogEverytimeKey};
constexpr LONG kGlobalKeys = sizeof(globalKeys) / sizeof(globalKeys[0]);

bool isKnownType(const ProfileKey* key)
{
    return key && (key->keyType == PROFILE_KEY_INTEGER || key->keyType == PROFILE_KEY_STRING);
}

const char* defaultString(const ProfileKey* key)
{
    const char* text = reinterpret_cast<const char*>(key->defaultValue);
    return text ? text : "";
}

// Keys of a handle in load order: global keys, then the caller's list.
LONG keyCount(const ProfileHandle* h) { return kGlobalKeys + h->nKeys; }

ProfileKey* keyAt(const ProfileHandle* h, LONG i)
{
    return i < kGlobalKeys ? globalKeys[i] : h->keyList[i - kGlobalKeys];
}

// A slot belongs to the first key of a known type that names it, so that a
// key list with a repeated or out-of-range offset can neither write outside
// the record nor free a slot twice.
bool ownsSlot(const ProfileHandle* h, LONG index)
{
    const ProfileKey* key = keyAt(h, index);
    if (!isKnownType(key) || key->valueOffset / 4 >= (ULONG)keyCount(h))
        return false;
    for (LONG i = 0; i < index; ++i) {
        const ProfileKey* earlier = keyAt(h, i);
        if (isKnownType(earlier) && earlier->valueOffset / 4 == key->valueOffset / 4)
            return false;
    }
    return true;
}

intptr_t* slotOf(const ProfileHandle* h, const ProfileKey* key)
{
    if (!isKnownType(key) || key->valueOffset / 4 >= (ULONG)keyCount(h))
        return nullptr;
    return &h->values[key->valueOffset / 4];
}

// Decimal text to an integer as the C library's atoi reads it: leading
// blanks, an optional sign, digits up to the first other character; no
// digits gives 0. Values beyond 32 bits saturate instead of wrapping.
LONG parseInteger(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > (long long)INT32_MAX + 1)
            value = (long long)INT32_MAX + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return (LONG)value;
}

// Path of the settings file: the first "zarvel.ini" in the MMBASE
// directories, else one in the first directory. False when MMBASE gives no
// usable directory or the path would not fit in kPathMax bytes.
bool settingsPath(const char* mmbase, char* path)
{
    ULONG rc = DosSearchPath(0, mmbase, kFileName, path, kPathMax);
    if (rc == NO_ERROR)
        return true;
    if (rc == ERROR_BUFFER_OVERFLOW)
        return false;
    size_t dirLen = std::strcspn(mmbase, ";");
    if (dirLen == 0)
        return false;
    bool hasSlash = mmbase[dirLen - 1] == '/';
    size_t need = dirLen + (hasSlash ? 0 : 1) + sizeof(kFileName);
    if (need > kPathMax)
        return false;
    std::memcpy(path, mmbase, dirLen);
    if (!hasSlash)
        path[dirLen++] = '/';
    std::memcpy(path + dirLen, kFileName, sizeof(kFileName));
    return true;
}

bool loadValue(ProfileHandle* h, const ProfileKey* key, intptr_t* slot)
{
    if (key->keyType == PROFILE_KEY_INTEGER) {
        *slot = PrfQueryProfileInt(h->hini, h->appName, key->keyName, (LONG)key->defaultValue);
        return true;
    }
    char text[PROFILE_VALUE_BUFSIZE];
    text[0] = '\0';
    PrfQueryProfileString(h->hini, h->appName, key->keyName, defaultString(key), text, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    char* copy = strdup(text);
    *slot = reinterpret_cast<intptr_t>(copy);
    return copy != nullptr;
}

bool loadValues(ProfileHandle* h)
{
    for (LONG i = 0; i < keyCount(h); ++i) {
        if (ownsSlot(h, i) && !loadValue(h, keyAt(h, i), slotOf(h, keyAt(h, i))))
            return false;
    }
    return true;
}

void freeValues(ProfileHandle* h)
{
    if (!h->values)
        return;
    for (LONG i = 0; i < keyCount(h); ++i) {
        const ProfileKey* key = keyAt(h, i);
        if (ownsSlot(h, i) && key->keyType == PROFILE_KEY_STRING) {
            intptr_t* slot = slotOf(h, key);
            std::free(reinterpret_cast<char*>(*slot));
            *slot = 0;
        }
    }
    std::free(h->values);
    h->values = nullptr;
}

void freeHandle(ProfileHandle* h)
{
    freeValues(h);
    std::free(h);
}

void queryString(const ProfileHandle* h, const ProfileKey* key, const char* fallback, char* buffer, size_t size)
{
    buffer[0] = '\0';
    PrfQueryProfileString(h->hini, h->appName, key->keyName, fallback, buffer, static_cast<ULONG>(size));
    buffer[size - 1] = '\0';
}

} // namespace

extern "C" {

ProfileKey ZarvelOpenDialogEverytimeKey = {"OpenDialogEverytime", PROFILE_KEY_INTEGER, 0, 0};

ProfileHandle* ZarvelOpenProfile(const char* appName, ProfileKey** keyList, LONG nKeys)
{
    const char* mmbase = std::getenv("MMBASE");
    if (!mmbase || !appName || nKeys < 0 || (nKeys > 0 && !keyList))
        return nullptr;
    HAB hab = WinQueryAnchorBlock(HWND_DESKTOP);
    char path[kPathMax];
    if (!settingsPath(mmbase, path))
        return nullptr;
    auto* h = static_cast<ProfileHandle*>(std::calloc(1, sizeof(ProfileHandle)));
    if (!h)
        return nullptr;
    h->hini = PrfOpenProfile(hab, path);
    if (!h->hini) {
        std::free(h);
        return nullptr;
    }
    h->appName = appName;
    h->keyList = keyList;
    h->nKeys = nKeys;
    h->values = static_cast<intptr_t*>(std::calloc((size_t)keyCount(h), sizeof(intptr_t)));
    if (!h->values || !loadValues(h)) {
        PrfCloseProfile(h->hini);
        freeHandle(h);
        return nullptr;
    }
    return h;
}

ULONG ZarvelCloseProfile(ProfileHandle* h)
{
    if (!h)
        return 1;
    ULONG rc = PrfCloseProfile(h->hini);
    freeHandle(h);
    return rc;
}

intptr_t ZarvelProfGetValue(ProfileHandle* h, ProfileKey* key)
{
    if (!isKnownType(key))
        return 0;
    if (key->keyType == PROFILE_KEY_STRING) {
        if (!h) {
            std::snprintf(valueBuffer, sizeof(valueBuffer), "%s", defaultString(key));
            return reinterpret_cast<intptr_t>(valueBuffer);
        }
        queryString(h, key, defaultString(key), valueBuffer, sizeof(valueBuffer));
        return reinterpret_cast<intptr_t>(valueBuffer);
    }
    if (!h)
        return (LONG)key->defaultValue;
    char fallback[16];
    std::snprintf(fallback, sizeof(fallback), "%ld", (long)(LONG)key->defaultValue);
    // Integers go through a buffer of the call's own: only string values
    // use the value buffer.
    char text[PROFILE_VALUE_BUFSIZE];
    queryString(h, key, fallback, text, sizeof(text));
    return parseInteger(text);
}

LONG ZarvelProfTextToInteger(const char* text) { return text ? parseInteger(text) : 0; }

intptr_t ZarvelProfPutValue(ProfileHandle* h, ProfileKey* key, intptr_t value)
{
    if (!h || !isKnownType(key))
        return 0;
    if (key->keyType == PROFILE_KEY_STRING)
        return PrfWriteProfileString(h->hini, h->appName, key->keyName, reinterpret_cast<const char*>(value));
    char text[24];
    std::snprintf(text, sizeof(text), "%lld", (long long)value);
    return PrfWriteProfileString(h->hini, h->appName, key->keyName, text);
}

intptr_t ZarvelProfGetDefaultValue(ProfileHandle* h, ProfileKey* key)
{
    (void)h;
    return key ? key->defaultValue : 0;
}

intptr_t ZarvelProfGetUndoValue(ProfileHandle* h, ProfileKey* key)
{
    if (!isKnownType(key))
        return 0;
    if (!h)
        return key->defaultValue;
    intptr_t* slot = slotOf(h, key);
    return slot ? *slot : 0;
}

} // extern "C"
