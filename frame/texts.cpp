// The instance's texts and damage notes, and the messages over them:
// GETTEXTS serialises the list into the caller's buffer, SETTEXTS parses a
// caller's list, SETOPTIONS a caller's options (hostile input: every length
// checked against the buffer), which the library then reads over its
// profile.
#include "frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zv {

namespace {

// A list handed to SETTEXTS: at most this many bytes and records.
constexpr uint64_t kMaxListBytes = 16u << 20;
// Both parsers below loop once more than this, so a list of exactly 4096 entries still reaches its
// end marker.
constexpr ULONG kMaxRecords = 4096;

// Little-endian, byte by byte, so p needs no alignment.
ULONG readU32(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
void putU32(BYTE* p, ULONG v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// The fixed part, then key and value each with a NUL, rounded up to a multiple of 4: a key of 4
// and a value of 5 add 11 bytes before rounding. The sum is 64-bit so that two 32-bit lengths
// taken from a caller's list cannot wrap it.
uint64_t recordLength(uint64_t keyLength, uint64_t valueLength)
{
    return (ZVTEXT_END_LENGTH + keyLength + 1 + valueLength + 1 + 3) & ~uint64_t{3};
}

// Printable ASCII only. As no NUL can pass, strlen() on a stored key gives back the length the
// list stated.
bool validKey(const BYTE* key, size_t n)
{
    if (n == 0 || n > ZVTEXT_MAX_KEY) return false;
    for (size_t i = 0; i < n; ++i)
        if (key[i] < 0x20 || key[i] > 0x7E) return false;
    return true;
}

// Makes room for one more item, doubling from 8. When realloc fails the old array stays valid and
// t is unchanged.
bool grow(FrameTexts& t)
{
    if (t.count < t.capacity) return true;
    ULONG capacity = t.capacity ? t.capacity * 2 : 8;
    void* items = std::realloc(t.items, capacity * sizeof(FrameText));
    if (!items) return false;
    t.items = static_cast<FrameText*>(items);
    t.capacity = capacity;
    return true;
}

// Appends key and value as given, the empty value included.
bool append(FrameTexts& t, const char* key, size_t keyLength, const void* value, size_t length, ULONG codePage)
{
    // The limit keeps the length within 32 bits and lets length + 1 be computed without wrapping.
    if (length > UINT32_MAX - 1 || !grow(t)) return false;
    char* k = static_cast<char*>(std::malloc(keyLength + 1));
    // The extra byte holds a NUL that the length does not count, so notes and options can be read
    // as C strings.
    BYTE* v = static_cast<BYTE*>(std::malloc(length + 1));
    if (!k || !v) {
        std::free(k);
        std::free(v);
        return false;
    }
    std::memcpy(k, key, keyLength);
    k[keyLength] = '\0';
    if (length) std::memcpy(v, value, length);
    v[length] = 0;
    // The count moves only once both copies exist, so a failed append leaves the list as it was.
    // The list now owns k and v.
    t.items[t.count++] = {k, v, static_cast<ULONG>(length), codePage};
    return true;
}

void clear(FrameTexts& t)
{
    for (ULONG i = 0; i < t.count; ++i) {
        std::free(t.items[i].key);
        std::free(t.items[i].value);
    }
    std::free(t.items);
    // Zeroed, so the list can be filled again and a second clear() frees nothing twice.
    t = {};
}

uint64_t listLength(const FrameTexts& t)
{
    uint64_t n = ZVTEXT_END_LENGTH;
    for (ULONG i = 0; i < t.count; ++i) n += recordLength(std::strlen(t.items[i].key), t.items[i].length);
    return n;
}

// The caller must have checked that out has listLength(t) bytes; nothing is checked here.
void writeList(const FrameTexts& t, BYTE* out)
{
    for (ULONG i = 0; i < t.count; ++i) {
        const FrameText& text = t.items[i];
        size_t keyLength = std::strlen(text.key);
        size_t n = recordLength(keyLength, text.length);
        // Supplies both NULs and the padding, so no old bytes of the buffer remain inside a
        // record.
        std::memset(out, 0, n);
        putU32(out, static_cast<ULONG>(keyLength));
        putU32(out + 4, text.length);
        putU32(out + 8, text.codePage);
        std::memcpy(out + ZVTEXT_END_LENGTH, text.key, keyLength);
        if (text.length) std::memcpy(out + ZVTEXT_END_LENGTH + keyLength + 1, text.value, text.length);
        out += n;
    }
    // The end record is all zeros: a key length of 0 is what parseRecord stops at.
    std::memset(out, 0, ZVTEXT_END_LENGTH);
}

// One record at p with `left` bytes of the list from there; its length, or
// 0 when it is malformed. The end record reports ZVTEXT_END_LENGTH with
// *end set.
uint64_t parseRecord(const BYTE* p, uint64_t left, bool* end)
{
    *end = false;
    // The two lengths may be read only once the fixed part is known to be there.
    if (left < ZVTEXT_END_LENGTH) return 0;
    ULONG keyLength = readU32(p), valueLength = readU32(p + 4);
    if (keyLength == 0) {
        *end = true;
        return ZVTEXT_END_LENGTH;
    }
    uint64_t n = recordLength(keyLength, valueLength);
    // The size test must come first: it proves that the key, the value and both NULs lie inside
    // the list before any of them is read.
    if (n > left || !validKey(p + ZVTEXT_END_LENGTH, keyLength)) return 0;
    if (p[ZVTEXT_END_LENGTH + keyLength] != 0 || p[ZVTEXT_END_LENGTH + keyLength + 1 + valueLength] != 0) return 0;
    return n;
}

// The texts of a well-formed list into t (emptied first); false when the
// list is malformed or memory is short.
bool parseList(FrameTexts& t, const BYTE* list, uint64_t length)
{
    // The old texts go before the first record is checked, so a malformed list leaves t empty, not
    // as it was.
    clear(t);
    uint64_t offset = 0;
    for (ULONG records = 0; records <= kMaxRecords; ++records) {
        bool end = false;
        uint64_t n = parseRecord(list + offset, length - offset, &end);
        if (n == 0) break;
        // Bytes after the end record are ignored.
        if (end) return true;
        const BYTE* p = list + offset;
        ULONG keyLength = readU32(p);
        if (!append(t, reinterpret_cast<const char*>(p + ZVTEXT_END_LENGTH), keyLength,
                    p + ZVTEXT_END_LENGTH + keyLength + 1, readU32(p + 4), readU32(p + 8)))
            break;
        offset += n;
    }
    clear(t);
    return false;
}

} // namespace

// Nothing to add (no context, no key, an empty value) counts as success; false means that the
// append itself failed.
bool frameAddText(FrameContext* ctx, const char* key, const void* value, size_t length, ULONG codePage)
{
    if (!ctx || !key || length == 0) return true;
    return append(ctx->texts, key, std::strlen(key), value, length, codePage);
}

void frameAddTextOrUnwind(FrameContext* ctx, const char* key, const void* value, size_t length, ULONG codePage)
{
    if (!frameAddText(ctx, key, value, length, codePage)) unwind(ctx);
}

// For fixed-width fields padded with blanks or NULs: "ABC" in a field of 8 is stored with length
// 3, and a field of padding alone adds no text.
void frameAddFieldOrUnwind(FrameContext* ctx, const char* key, const void* field, size_t width, ULONG codePage)
{
    const BYTE* bytes = static_cast<const BYTE*>(field);
    while (width > 0 && (bytes[width - 1] == ' ' || bytes[width - 1] == 0)) --width;
    frameAddTextOrUnwind(ctx, key, field, width, codePage);
}

namespace {

// Closes the gap and keeps the order, which the damage bits rely on: bit i of damageNotes stands
// for the i-th "Note" text.
void removeText(FrameTexts& t, ULONG index)
{
    std::free(t.items[index].key);
    std::free(t.items[index].value);
    std::memmove(t.items + index, t.items + index + 1, (t.count - index - 1) * sizeof(FrameText));
    --t.count;
}

ULONG noteCount(const FrameContext* ctx)
{
    ULONG notes = 0;
    for (ULONG i = 0; i < ctx->texts.count; ++i)
        if (std::strcmp(ctx->texts.items[i].key, "Note") == 0) ++notes;
    return notes;
}

// The note counting the notes left out is always the last note: it is taken
// out, with its damage bit, before another note is added, and put back after.
void takeOutCountNote(FrameContext* ctx)
{
    // countNote is the note's position plus one, 0 when there is none.
    if (!ctx->countNote) return;
    removeText(ctx->texts, ctx->countNote - 1);
    ctx->countNote = 0;
    // With the last note gone, the number of notes left is the index of its bit: of 5 notes 4
    // remain, and bit 4 is cleared.
    ctx->damageNotes &= ~(1UL << noteCount(ctx));
}

// What it counts is damage, so it is a damage note too.
bool putBackCountNote(FrameContext* ctx)
{
    char text[64];
    std::snprintf(text, sizeof text, ctx->droppedNotes == 1 ? "%lu more note was left out" : "%lu more notes were left out",
                  static_cast<unsigned long>(ctx->droppedNotes));
    if (!frameAddText(ctx, "Note", text, std::strlen(text), ZVTEXT_CP_ASCII)) return false;
    // Just appended, so the new count is its position plus one.
    ctx->countNote = ctx->texts.count;
    ctx->damageNotes |= 1UL << (noteCount(ctx) - 1);
    return true;
}

// Adds a note unless the same text is already there. At kMaxNotes, not counting the count note,
// the text is dropped and only counted.
bool addNote(FrameContext* ctx, const char* text, bool damage)
{
    if (!ctx || !text || !*text) return true;
    ULONG notes = 0;
    for (ULONG i = 0; i < ctx->texts.count; ++i) {
        const FrameText& t = ctx->texts.items[i];
        // The count note is no note of the caller's: it neither uses up the limit nor matches a
        // duplicate.
        if (std::strcmp(t.key, "Note") != 0 || i + 1 == ctx->countNote) continue;
        if (std::strcmp(reinterpret_cast<const char*>(t.value), text) == 0) return true;
        ++notes;
    }
    if (notes >= kMaxNotes) return frameDropNote(ctx);
    // Remembered now, because taking the note out resets countNote.
    const bool counted = ctx->countNote != 0;
    takeOutCountNote(ctx);
    if (!frameAddText(ctx, "Note", text, std::strlen(text), ZVTEXT_CP_ASCII)) return false;
    // The notes counted above all come before this one, so their number is its bit index.
    if (damage) ctx->damageNotes |= 1UL << notes;
    return !counted || putBackCountNote(ctx);
}

} // namespace

bool frameAddNote(FrameContext* ctx, const char* text) { return addNote(ctx, text, true); }

bool frameAddRemark(FrameContext* ctx, const char* text) { return addNote(ctx, text, false); }

// Replaces the count note with one giving the new total; the first drop has none to take out.
bool frameDropNote(FrameContext* ctx)
{
    if (!ctx) return true;
    ++ctx->droppedNotes;
    takeOutCountNote(ctx);
    return putBackCountNote(ctx);
}

// The first match wins. The pointer is into the list's array, so it holds only until a text is
// added or removed.
const FrameText* frameFindText(const FrameContext* ctx, const char* key)
{
    for (ULONG i = 0; ctx && i < ctx->texts.count; ++i)
        if (std::strcmp(ctx->texts.items[i].key, key) == 0) return &ctx->texts.items[i];
    return nullptr;
}

void frameReleaseTexts(FrameContext* ctx)
{
    if (!ctx) return;
    clear(ctx->texts);
    clear(ctx->options);
    ctx->droppedNotes = 0;
    // Must not outlive the list: a stale position would make takeOutCountNote remove some other
    // text.
    ctx->countNote = 0;
}

// Called without a buffer it returns the size needed, then with one it fills it. A short buffer
// gives 0, which no list needs, since even an empty one has its end record.
MMRESULT frameGetTexts(FrameContext* ctx, PMMIOINFO info, MMPARAM buffer, MMPARAM length)
{
    if (!info || !ctx) return MMIO_ERROR;
    uint64_t needed = listLength(ctx->texts);
    if (needed > INT32_MAX) return MMIO_ERROR;
    if (!buffer) return static_cast<MMRESULT>(needed);
    if (length < 0 || static_cast<uint64_t>(length) < needed) {
        info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        return 0;
    }
    writeList(ctx->texts, reinterpret_cast<BYTE*>(buffer));
    return static_cast<MMRESULT>(needed);
}

bool frameAnswerPeek(const FrameContext* ctx, PZVPEEKINFO record, ULONG flags)
{
    uint64_t needed = listLength(ctx->texts);
    if (needed > INT32_MAX) return false;
    std::memcpy(&record->mmImageHeader, &ctx->header, sizeof(MMIMAGEHEADER));
    record->ulFlags = flags;
    record->cbTextsNeeded = static_cast<ULONG>(needed);
    // Too small a text buffer is no failure: the header is still answered, and cbTextsNeeded tells
    // the caller what to bring.
    if (record->pTexts && record->cbTexts >= needed) writeList(ctx->texts, static_cast<BYTE*>(record->pTexts));
    return true;
}

MMRESULT frameSetTexts(FrameContext* ctx, PMMIOINFO info, MMPARAM list, MMPARAM length)
{
    if (!info || !ctx || !isWriteInstance(ctx)) return MMIO_ERROR;
    // parseList runs last, so a bad pointer or length leaves the present texts alone, while a
    // malformed list empties them.
    if (!list || length < ZVTEXT_END_LENGTH || static_cast<uint64_t>(length) > kMaxListBytes ||
        !parseList(ctx->texts, reinterpret_cast<const BYTE*>(list), static_cast<uint64_t>(length))) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return MMIO_ERROR;
    }
    return MMIO_SUCCESS;
}

namespace {

const FrameText* findOption(const FrameTexts& options, const char* key)
{
    for (ULONG i = 0; key && i < options.count; ++i)
        if (std::strcmp(options.items[i].key, key) == 0) return &options.items[i];
    return nullptr;
}

// One "KEY=VALUE" entry of n bytes (its NUL not counted) into t; false when
// it is malformed, repeats a key or memory is short.
bool addOption(FrameTexts& t, const char* entry, size_t n)
{
    // The first '=' splits the entry, so a value may hold more of them: "A=b=c" gives key "A" and
    // the 3-byte value "b=c". "KEY=" is an option with an empty value.
    const char* eq = static_cast<const char*>(std::memchr(entry, '=', n));
    if (!eq) return false;
    size_t keyLength = static_cast<size_t>(eq - entry), valueLength = n - keyLength - 1;
    if (!validKey(reinterpret_cast<const BYTE*>(entry), keyLength) || valueLength >= PROFILE_VALUE_BUFSIZE) return false;
    std::string_view key(entry, keyLength);
    for (ULONG i = 0; i < t.count; ++i)
        if (key == t.items[i].key) return false;
    return append(t, entry, keyLength, eq + 1, valueLength, 0);
}

// The entries of a well-formed list into t (emptied first): every entry
// ends with a NUL, and the empty entry is the list's last byte.
bool parseOptions(FrameTexts& t, const char* list, size_t length)
{
    // "A=1", NUL, "B=2", NUL, NUL is 9 bytes: entries at 0 and 4, the empty one at 8. A single NUL
    // is a valid list that removes the options.
    clear(t);
    for (size_t at = 0, entries = 0; at < length && entries <= kMaxRecords; ++entries) {
        const char* nul = static_cast<const char*>(std::memchr(list + at, '\0', length - at));
        if (!nul) break;
        size_t n = static_cast<size_t>(nul - (list + at));
        if (n == 0) {
            // Anything after the empty entry makes the whole list malformed.
            if (at + 1 == length) return true;
            break;
        }
        if (!addOption(t, list + at, n)) break;
        at += n + 1;
    }
    clear(t);
    return false;
}

} // namespace

MMRESULT frameSetOptions(FrameContext* ctx, PMMIOINFO info, MMPARAM list, MMPARAM length)
{
    if (!info || !ctx || !isWriteInstance(ctx)) return MMIO_ERROR;
    // Options are refused once the header is set, and those given earlier then stay.
    if (ctx->headerSet || !list || length < 1 || static_cast<uint64_t>(length) > kMaxListBytes ||
        !parseOptions(ctx->options, reinterpret_cast<const char*>(list), static_cast<size_t>(length))) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return MMIO_ERROR;
    }
    return MMIO_SUCCESS;
}

bool frameHasOptions(const FrameContext* ctx) { return ctx && ctx->options.count > 0; }

// An option given by the caller, even an empty one, wins over the profile. A string result points
// into ctx->options and lasts only until those are replaced or released.
intptr_t frameOptionValue(const FrameContext* ctx, ProfileHandle* profile, ProfileKey* key)
{
    const FrameText* given = ctx && key ? findOption(ctx->options, key->keyName) : nullptr;
    if (!given) return ZarvelProfGetValue(profile, key);
    const char* text = reinterpret_cast<const char*>(given->value);
    if (key->keyType == PROFILE_KEY_INTEGER) return ZarvelProfTextToInteger(text);
    return key->keyType == PROFILE_KEY_STRING ? reinterpret_cast<intptr_t>(text) : 0;
}

} // namespace zv
