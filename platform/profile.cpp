// Profile (INI) services over a text file a person can read and edit:
//
//   ; comment            # comment
//   [App]
//   Key=Value
//
// Application names, keys and values are byte strings (Shift-JIS in
// practice) kept exactly. What a line cannot hold is escaped: "\\", "\r",
// "\n", "\t", and "\xHH" for other control bytes, for a blank at either end,
// '=' in a key, ']' in an application name, a key starting with ';', '#' or
// '[', and a Shift-JIS lead byte that has no trail byte after it. A lead byte
// and its trail byte always stand together, unescaped, so a trail byte that
// happens to be '\' or ']' (as in many Shift-JIS characters) is written as it
// is and a person's Shift-JIS editor shows the text as typed.
//
// Every write replaces the file atomically (temporary file in the same
// directory, fsync, rename). Comments and blank lines are kept. The file is
// held as its text and one small record per line (a run of comments and
// blank lines is one record), so its memory stays a small multiple of its
// size, whatever its lines. A file that
// cannot be parsed opens empty ("damaged"); before a write replaces it, it
// is kept as "<path>.damaged".
//
// Writers in several processes (two zvset at once) are serialised: a write
// takes an exclusive flock on "<path>.lock", reads the file as it is now,
// applies its one change and replaces the file, so no change of another
// process is lost. Readers take no lock: a rename shows them the old or the
// new file, never a torn one.
#include "host.h"
#include "profile_internal.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

using namespace zvprofile;

struct ProfileFileRecord {
    ULONG magic;
    std::string path;
    Document doc;
    bool damaged; // when it was opened
};

namespace {

constexpr ULONG kProfileMagic = 0x494E4946UL; // "FINI"

HINI openProfile(const char* pszFileName)
{
    auto* rec = new (std::nothrow) ProfileFileRecord{};
    if (!rec) return nullptr;
    rec->path = resolvedPath(pszFileName);
    if (!createIfMissing(rec->path) || !loadDocument(rec->path, rec->doc, rec->damaged)) {
        delete rec;
        return nullptr;
    }
    rec->magic = kProfileMagic;
    return rec;
}

HINI liveProfile(HINI hini) { return (hini && hini->magic == kProfileMagic) ? hini : nullptr; }

struct Change {
    const char* app;
    const char* key;  // null: the whole application
    const char* data; // null: remove
};

bool applyChange(Document& doc, const Change& c)
{
    if (!c.key) return removeEntries(doc, c.app, nullptr);
    if (!c.data) {
        std::string k = c.key;
        return removeEntries(doc, c.app, &k);
    }
    return setEntry(doc, c.app, c.key, c.data);
}

// Applies the change to the file as it is now, not as it was at open, so
// that a change another process made meanwhile stays. A damaged file is kept
// before it is replaced. The handle then shows the file as written.
bool writeChange(HINI hini, const Change& change)
{
    WriterLock lock(hini->path);
    Document doc;
    bool damaged = false;
    if (!loadDocument(hini->path, doc, damaged)) return false;
    if (applyChange(doc, change)) {
        if (!lock.held()) return false; // only writing needs the lock
        if (damaged && !keepDamaged(hini->path)) return false;
        if (!replaceAtomically(hini->path, serialise(doc))) return false;
    }
    hini->doc = std::move(doc);
    return true;
}

ULONG writeString(HINI hini, const char* app, const char* key, const char* data)
{
    if (key && !*key) return 0;
    return writeChange(hini, Change{app, key, data}) ? 1 : 0;
}

bool storedValue(HINI hini, const char* app, const char* key, std::string& value)
{
    return hini && app && key && findValue(hini->doc, app, key, value);
}

LONG parseInteger(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<LONG>(v);
}

} // namespace

extern "C" {

HINI PrfOpenProfile(HAB hab, const char* pszFileName)
{
    (void)hab;
    if (!pszFileName || !*pszFileName) return nullptr;
    try {
        return openProfile(pszFileName);
    } catch (...) {
        return nullptr;
    }
}

ULONG PrfCloseProfile(HINI hini)
{
    HINI h = liveProfile(hini);
    if (!h) return 0;
    h->magic = 0;
    delete h;
    return 1;
}

LONG PrfQueryProfileInt(HINI hini, const char* pszApp, const char* pszKey, LONG sDefault)
{
    try {
        std::string v;
        return storedValue(liveProfile(hini), pszApp, pszKey, v) ? parseInteger(v) : sDefault;
    } catch (...) {
        return sDefault;
    }
}

ULONG PrfQueryProfileString(HINI hini, const char* pszApp, const char* pszKey, const char* pszDefault,
                            PVOID pBuffer, ULONG cchBufferMax)
{
    if (!pBuffer || cchBufferMax == 0) return 0;
    const char* text = pszDefault ? pszDefault : "";
    size_t len = std::strlen(text);
    std::string v;
    try {
        if (storedValue(liveProfile(hini), pszApp, pszKey, v)) {
            text = v.c_str();
            len = v.size();
        }
    } catch (...) {
    }
    if (len > cchBufferMax - 1) len = cchBufferMax - 1;
    auto* out = static_cast<char*>(pBuffer);
    std::memcpy(out, text, len);
    out[len] = '\0';
    return static_cast<ULONG>(len + 1);
}

ULONG PrfWriteProfileString(HINI hini, const char* pszApp, const char* pszKey, const char* pszData)
{
    HINI h = liveProfile(hini);
    if (!h || !pszApp || !*pszApp) return 0;
    try {
        return writeString(h, pszApp, pszKey, pszData);
    } catch (...) {
        return 0;
    }
}

ULONG PrfQueryProfileDamaged(HINI hini)
{
    HINI h = liveProfile(hini);
    return h && h->damaged ? 1 : 0;
}

} // extern "C"
