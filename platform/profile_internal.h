// Pieces of the profile (INI) services shared by their sources; not
// installed. profile_fields.cpp: the escaped text form of one field;
// profile_document.cpp: a file's lines, parsed and changed; profile_files.cpp:
// reading, atomic replacing and the writers' lock; profile.cpp: the Prf*
// interface.
#ifndef ZARVEL_PLATFORM_PROFILE_INTERNAL_H
#define ZARVEL_PLATFORM_PROFILE_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvprofile {

// ---- fields (profile_fields.cpp) ----

enum class FieldKind { App, Key, Value };

bool isBlank(char c);
std::string_view trimBlanks(std::string_view s);
// Position of the first unescaped c (outside Shift-JIS pairs and escapes), or npos.
size_t findUnit(std::string_view s, char c, size_t from = 0);
// The bytes a field's text form stands for; false when an escape is malformed.
bool decodeField(std::string_view s, std::string& out);
std::string encodeField(const std::string& s, FieldKind kind);

// ---- the document (profile_document.cpp) ----

enum class LineKind : uint8_t { Other, Section, Entry };

// One line of the file, or a run of comment and blank lines, as a span of
// the document's text (without its last line end); a changed or new line is
// its new text, appended to the document's text. Kept small, so that the
// memory a file takes is a small multiple of its size whatever its lines.
struct Line {
    LineKind kind;
    bool crlf;    // its last line ended with "\r\n": kept so that it stays byte for byte
    uint32_t app; // Section and Entry: index into Document::apps
    uint32_t start, length;
};

struct Document {
    std::string text;
    std::vector<Line> lines;
    std::vector<std::string> apps; // application names, decoded

    std::string_view raw(const Line& line) const { return std::string_view(text).substr(line.start, line.length); }
};

// The document of a file's bytes (taken over); false when they cannot be parsed.
bool parseDocument(std::string text, Document& doc);
std::string serialise(const Document& doc);
// The decoded value of app's key; false when the file has none.
bool findValue(const Document& doc, const std::string& app, const std::string& key, std::string& value);
// True when the document changed.
bool removeEntries(Document& doc, const std::string& app, const std::string* key);
bool setEntry(Document& doc, const std::string& app, const std::string& key, const std::string& value);

// ---- files (profile_files.cpp) ----

// The file's document as it is now; damaged (and empty) when it cannot be
// parsed or is too large. False when the file cannot be used.
bool loadDocument(const std::string& path, Document& doc, bool& damaged);
bool createIfMissing(const std::string& path);
// The file a write must replace: the target of a symbolic link.
std::string resolvedPath(const char* path);
bool replaceAtomically(const std::string& path, const std::string& text);
// Keeps a damaged file under the first free name "<path>.damaged", ...
bool keepDamaged(const std::string& path);

// An exclusive flock on "<path>.lock" for one read-modify-write.
class WriterLock {
public:
    explicit WriterLock(const std::string& path);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    std::string name_;
    int fd_ = -1;
};

} // namespace zvprofile

#endif
