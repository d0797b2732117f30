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
// directory, fsync, rename). Comments and blank lines are kept. A file that
// cannot be parsed opens empty ("damaged"); before a write replaces it, it
// is kept as "<path>.damaged".
//
// Writers in several processes (two zvset at once) are serialised: a write
// takes an exclusive flock on "<path>.lock", reads the file as it is now,
// applies its one change and replaces the file, so no change of another
// process is lost. Readers take no lock: a rename shows them the old or the
// new file, never a torn one.
#include "host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr ULONG kProfileMagic = 0x494E4946UL; // "FINI"
constexpr off_t kMaxProfileBytes = 16 * 1024 * 1024;

enum class LineKind { Other, Section, Entry };

struct ProfileLine {
    LineKind kind;
    std::string raw; // text as read, without its line end; empty once the line is changed
    std::string app; // Section and Entry
    std::string key; // Entry
    std::string value;
    bool crlf = false; // read with "\r\n": kept so that an unchanged line stays byte for byte
};

using Lines = std::vector<ProfileLine>;

} // namespace

struct ProfileFileRecord {
    ULONG magic;
    std::string path;
    Lines lines;
    bool damaged; // when it was opened
};

namespace {

// ---- Shift-JIS units ----

bool isLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool isTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

bool isPairAt(const std::string& s, size_t i)
{
    return i + 1 < s.size() && isLead(static_cast<unsigned char>(s[i])) &&
           isTrail(static_cast<unsigned char>(s[i + 1]));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the text unit at i: a lead/trail pair, an escape, or one byte.
size_t unitLength(const std::string& s, size_t i)
{
    if (isPairAt(s, i)) return 2;
    if (s[i] != '\\' || i + 1 >= s.size()) return 1;
    if (s[i + 1] == 'x' && i + 3 < s.size()) return 4;
    return 2;
}

// Position of the first unescaped c (outside pairs and escapes), or npos.
size_t findUnit(const std::string& s, char c, size_t from = 0)
{
    for (size_t i = from; i < s.size(); i += unitLength(s, i))
        if (s[i] == c) return i;
    return std::string::npos;
}

// ---- decoding a field ----

bool decodeEscape(const std::string& s, size_t& i, std::string& out)
{
    if (i + 1 >= s.size()) return false;
    char c = s[i + 1];
    switch (c) {
    case '\\': out += '\\'; i += 2; return true;
    case 'r': out += '\r'; i += 2; return true;
    case 'n': out += '\n'; i += 2; return true;
    case 't': out += '\t'; i += 2; return true;
    case 'x': {
        if (i + 3 >= s.size()) return false;
        int hi = hexValue(s[i + 2]), lo = hexValue(s[i + 3]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 4;
        return true;
    }
    default:
        return false;
    }
}

bool decodeField(const std::string& s, std::string& out)
{
    out.clear();
    size_t i = 0;
    while (i < s.size()) {
        if (isPairAt(s, i)) {
            out.append(s, i, 2);
            i += 2;
        } else if (s[i] == '\\') {
            if (!decodeEscape(s, i, out)) return false;
        } else {
            out += s[i++];
        }
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanks(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// ---- parsing ----

bool parseSection(const std::string& text, ProfileLine& line)
{
    size_t close = findUnit(text, ']', 1);
    if (close == std::string::npos || !trimBlanks(text.substr(close + 1)).empty()) return false;
    if (!decodeField(trimBlanks(text.substr(1, close - 1)), line.app) || line.app.empty()) return false;
    line.kind = LineKind::Section;
    return true;
}

bool parseEntry(const std::string& text, const std::string& app, ProfileLine& line)
{
    size_t eq = findUnit(text, '=');
    if (eq == std::string::npos || app.empty()) return false;
    if (!decodeField(trimBlanks(text.substr(0, eq)), line.key) || line.key.empty()) return false;
    if (!decodeField(trimBlanks(text.substr(eq + 1)), line.value)) return false;
    line.kind = LineKind::Entry;
    line.app = app;
    return true;
}

bool parseLine(const std::string& raw, std::string& app, ProfileLine& line)
{
    line = ProfileLine{LineKind::Other, raw, {}, {}, {}};
    std::string text = trimBlanks(raw);
    if (text.empty() || text[0] == ';' || text[0] == '#') return true;
    if (text[0] == '[') {
        if (!parseSection(text, line)) return false;
        app = line.app;
        return true;
    }
    return parseEntry(text, app, line);
}

bool parseProfile(const std::string& text, Lines& lines)
{
    if (text.find('\0') != std::string::npos) return false;
    std::string app;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string raw = text.substr(start, end - start);
        bool crlf = !raw.empty() && raw.back() == '\r';
        if (crlf) raw.pop_back();
        ProfileLine line;
        if (!parseLine(raw, app, line)) return false;
        line.crlf = crlf;
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

// ---- encoding ----

enum class FieldKind { App, Key, Value };

void appendHex(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

bool needsHex(unsigned char c, size_t i, size_t n, FieldKind kind)
{
    if (c < 0x20 || c == 0x7F) return true;
    if (c == ' ' && (i == 0 || i + 1 == n)) return true;
    if (isLead(c)) return true; // a lead byte without its trail
    if (kind == FieldKind::Key && (c == '=' || (i == 0 && (c == ';' || c == '#' || c == '['))))
        return true;
    return kind == FieldKind::App && c == ']';
}

std::string encodeField(const std::string& s, FieldKind kind)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (isPairAt(s, i)) {
            out.append(s, i, 2);
            i += 2;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (needsHex(c, i, s.size(), kind)) appendHex(out, c);
        else out += s[i];
        ++i;
    }
    return out;
}

std::string lineText(const ProfileLine& line)
{
    if (!line.raw.empty() || line.kind == LineKind::Other) return line.crlf ? line.raw + '\r' : line.raw;
    if (line.kind == LineKind::Section) return "[" + encodeField(line.app, FieldKind::App) + "]";
    return encodeField(line.key, FieldKind::Key) + "=" + encodeField(line.value, FieldKind::Value);
}

std::string serialise(const Lines& lines)
{
    std::string text;
    for (const ProfileLine& line : lines) {
        text += lineText(line);
        text += '\n';
    }
    return text;
}

// ---- the document ----

const ProfileLine* findEntry(const Lines& lines, const std::string& app, const std::string& key)
{
    for (const ProfileLine& line : lines)
        if (line.kind == LineKind::Entry && line.app == app && line.key == key) return &line;
    return nullptr;
}

// Where a new key of app goes: after the section's last line, or npos.
size_t insertionPoint(const Lines& lines, const std::string& app)
{
    size_t at = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].kind != LineKind::Other && lines[i].app == app) at = i + 1;
    return at;
}

bool removeEntries(Lines& lines, const std::string& app, const std::string* key)
{
    size_t before = lines.size();
    std::erase_if(lines, [&](const ProfileLine& line) {
        if (line.kind == LineKind::Other || line.app != app) return false;
        return key ? (line.kind == LineKind::Entry && line.key == *key) : true;
    });
    return lines.size() != before;
}

bool setEntry(Lines& lines, const std::string& app, const std::string& key, const std::string& value)
{
    for (ProfileLine& line : lines)
        if (line.kind == LineKind::Entry && line.app == app && line.key == key) {
            if (line.value == value) return false;
            line.value = value;
            line.raw.clear();
            line.crlf = false;
            return true;
        }
    ProfileLine entry{LineKind::Entry, {}, app, key, value};
    size_t at = insertionPoint(lines, app);
    if (at != std::string::npos) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        return true;
    }
    if (!lines.empty() && (lines.back().kind != LineKind::Other || !trimBlanks(lines.back().raw).empty()))
        lines.push_back({LineKind::Other, {}, {}, {}, {}});
    lines.push_back({LineKind::Section, {}, app, {}, {}});
    lines.push_back(std::move(entry));
    return true;
}

// ---- files ----

bool readAll(int fd, std::string& text)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& path)
{
    int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

mode_t fileMode(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0644;
}

bool writeTemp(int fd, const std::string& text, mode_t mode)
{
    return writeAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

bool replaceAtomically(const std::string& path, const std::string& text)
{
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = writeTemp(fd, text, fileMode(path));
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    syncDirectory(path);
    return true;
}

bool copyFile(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT;
    std::string text;
    bool ok = readAll(in, text);
    ::close(in);
    if (!ok) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    ok = writeAll(out, text) && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

// Keeps the damaged file under the first free name "<path>.damaged",
// "<path>.damaged.1", ...: never over an earlier copy.
bool keepDamaged(const std::string& path)
{
    for (int n = 0; n < 100; ++n) {
        std::string name = path + ".damaged" + (n ? "." + std::to_string(n) : std::string());
        if (::link(path.c_str(), name.c_str()) == 0) return true;
        if (errno == ENOENT) return true; // nothing left to keep
        if (errno == EEXIST) continue;
        struct stat st{};
        if (::stat(name.c_str(), &st) == 0) continue;
        return copyFile(path, name);
    }
    return false;
}

// Reads path; a missing file reads as empty. False when it cannot be used.
bool readText(const std::string& path, std::string& text, bool& tooLarge)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_size > kMaxProfileBytes) {
        tooLarge = true;
        return true;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool ok = readAll(fd, text);
    ::close(fd);
    return ok;
}

bool createIfMissing(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return ::close(fd) == 0;
    return errno == EEXIST;
}

// The file's lines as they are now; damaged (and no lines) when they cannot
// be parsed. False when the file cannot be used.
bool loadLines(const std::string& path, Lines& lines, bool& damaged)
{
    std::string text;
    bool tooLarge = false;
    if (!readText(path, text, tooLarge)) return false;
    lines.clear();
    damaged = tooLarge || !parseProfile(text, lines);
    if (damaged) lines.clear();
    return true;
}

// The file a write must replace: the target of a symbolic link.
std::string resolvedPath(const char* path)
{
    struct stat st{};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (real) {
            std::string resolved = real;
            std::free(real);
            return resolved;
        }
    }
    return path;
}

HINI openProfile(const char* pszFileName)
{
    auto* rec = new (std::nothrow) ProfileFileRecord{};
    if (!rec) return nullptr;
    rec->path = resolvedPath(pszFileName);
    if (!createIfMissing(rec->path) || !loadLines(rec->path, rec->lines, rec->damaged)) {
        delete rec;
        return nullptr;
    }
    rec->magic = kProfileMagic;
    return rec;
}

HINI liveProfile(HINI hini) { return (hini && hini->magic == kProfileMagic) ? hini : nullptr; }

// ---- the writers' lock ----

bool namesFile(const std::string& name, int fd)
{
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// An exclusive flock on "<path>.lock" for one read-modify-write. The holder
// removes the lock file before it lets go, so the settings directory keeps
// no stray file; a waiter that then gets the lock of the removed file sees
// that the name no longer leads to it and queues on the new one. Each turn
// of the loop waits for another writer's completed write, so it cannot spin.
class WriterLock {
public:
    explicit WriterLock(const std::string& path) : name_(path + ".lock")
    {
        for (;;) {
            // flock needs no write access to the lock file, only to the directory.
            fd_ = ::open(name_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0) return;
            int rc;
            do rc = ::flock(fd_, LOCK_EX);
            while (rc != 0 && errno == EINTR);
            if (rc == 0 && namesFile(name_, fd_)) return;
            ::close(fd_);
            fd_ = -1;
            if (rc != 0) return;
        }
    }
    ~WriterLock()
    {
        if (fd_ < 0) return;
        ::unlink(name_.c_str());
        ::close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    std::string name_;
    int fd_ = -1;
};

// ---- writing ----

struct Change {
    const char* app;
    const char* key;  // null: the whole application
    const char* data; // null: remove
};

bool applyChange(Lines& lines, const Change& c)
{
    if (!c.key) return removeEntries(lines, c.app, nullptr);
    if (!c.data) {
        std::string k = c.key;
        return removeEntries(lines, c.app, &k);
    }
    return setEntry(lines, c.app, c.key, c.data);
}

// Applies the change to the file as it is now, not as it was at open, so
// that a change another process made meanwhile stays. A damaged file is kept
// before it is replaced. The handle then shows the file as written.
bool writeChange(HINI hini, const Change& change)
{
    WriterLock lock(hini->path);
    Lines lines;
    bool damaged = false;
    if (!loadLines(hini->path, lines, damaged)) return false;
    if (applyChange(lines, change)) {
        if (!lock.held()) return false; // only writing needs the lock
        if (damaged && !keepDamaged(hini->path)) return false;
        if (!replaceAtomically(hini->path, serialise(lines))) return false;
    }
    hini->lines.swap(lines);
    return true;
}

ULONG writeString(HINI hini, const char* app, const char* key, const char* data)
{
    if (key && !*key) return 0;
    return writeChange(hini, Change{app, key, data}) ? 1 : 0;
}

const std::string* storedValue(HINI hini, const char* app, const char* key)
{
    if (!hini || !app || !key) return nullptr;
    const ProfileLine* line = findEntry(hini->lines, app, key);
    return line ? &line->value : nullptr;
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
        const std::string* v = storedValue(liveProfile(hini), pszApp, pszKey);
        return v ? parseInteger(*v) : sDefault;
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
    try {
        if (const std::string* v = storedValue(liveProfile(hini), pszApp, pszKey)) {
            text = v->c_str();
            len = v->size();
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
