// A settings file as lines: parsing, lookup, changes and the text written
// back. Every line keeps the bytes it was read with until it is changed, so
// a line no write changes stays byte for byte.
#include "profile_internal.h"

#include <algorithm>
#include <limits>

namespace zvprofile {

namespace {

// Parses a settings file into line records, each a span of one growing text buffer, and turns them
// back into a file. parseDocument fills the records; lookups and changes scan them in file order,
// and serialise writes them out in that order. A change appends new text to the buffer and points
// a record at it, so old spans stay valid and buffer order need not match line order. Spans hold
// 32-bit offsets, which is why a longer text is refused.
constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();

bool parseSection(std::string_view text, std::string& app)
{
    size_t close = findUnit(text, ']', 1);
    // Only blanks may follow the bracket. A ']' inside a name is stored as an escape, which
    // findUnit steps over, so the first hit closes the header.
    if (close == std::string::npos || !trimBlanks(text.substr(close + 1)).empty()) return false;
    return decodeField(trimBlanks(text.substr(1, close - 1)), app) && !app.empty();
}

// The key and value text of an entry line (trimmed), or false.
bool splitEntry(std::string_view text, std::string_view& key, std::string_view& value)
{
    // The first '=' splits, so later ones belong to the value: "a = b=c" gives "a" and "b=c".
    size_t eq = findUnit(text, '=');
    if (eq == std::string::npos) return false;
    key = trimBlanks(text.substr(0, eq));
    value = trimBlanks(text.substr(eq + 1));
    return true;
}

bool validEntry(std::string_view text, std::string& scratch)
{
    std::string_view key, value;
    if (!splitEntry(text, key, value)) return false;
    // Test the key for emptiness here, because decoding the value overwrites scratch. An empty
    // value is accepted.
    if (!decodeField(key, scratch) || scratch.empty()) return false;
    return decodeField(value, scratch);
}

uint32_t appIndex(Document& doc, const std::string& app)
{
    // Returns the first match even if a repeated section gave the name several indexes; sameApp
    // compares names, so either index works.
    auto it = std::find(doc.apps.begin(), doc.apps.end(), app);
    if (it != doc.apps.end()) return static_cast<uint32_t>(it - doc.apps.begin());
    doc.apps.push_back(app);
    return static_cast<uint32_t>(doc.apps.size() - 1);
}

// One line of the file (raw: without its line end) appended to doc.lines;
// consecutive comment and blank lines share one record.
bool addLine(Document& doc, size_t start, size_t length, bool crlf, std::string& scratch)
{
    std::string_view text = trimBlanks(std::string_view(doc.text).substr(start, length));
    Line line{LineKind::Other, crlf, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
    if (text.empty() || text[0] == ';' || text[0] == '#') {
        if (!doc.lines.empty() && doc.lines.back().kind == LineKind::Other) {
            Line& run = doc.lines.back();
            // The span grows over the line ends in between. "; a\n" and then an empty line give
            // start 0, length 4; serialise adds the last '\n' and restores all 5 bytes.
            run.length = static_cast<uint32_t>(start + length - run.start);
            run.crlf = crlf;
            return true;
        }
    } else if (text[0] == '[') {
        if (!parseSection(text, scratch)) return false;
        line.kind = LineKind::Section;
        // Only the latest name is compared, so sections A, B, A give three names, and the last one
        // is the section that following entries belong to.
        if (doc.apps.empty() || doc.apps.back() != scratch) doc.apps.push_back(scratch);
        line.app = static_cast<uint32_t>(doc.apps.size() - 1);
    } else {
        // An entry before the first section header makes the whole document unparsable.
        if (doc.apps.empty() || !validEntry(text, scratch)) return false;
        line.kind = LineKind::Entry;
        line.app = static_cast<uint32_t>(doc.apps.size() - 1);
    }
    doc.lines.push_back(line);
    return true;
}

bool sameApp(const Document& doc, const Line& line, const std::string& app)
{
    // Other records carry a placeholder index 0, and apps may be empty, so the kind must be tested
    // before indexing.
    return line.kind != LineKind::Other && doc.apps[line.app] == app;
}

bool isKey(const Document& doc, const Line& line, const std::string& key, std::string& scratch)
{
    std::string_view k, v;
    if (line.kind != LineKind::Entry || !splitEntry(doc.raw(line), k, v)) return false;
    // A backslash can also be the trail byte of a pair; such keys take the decoding path, which
    // keeps the pair intact.
    if (k.find('\\') == std::string_view::npos) return k == key; // nothing to decode
    return decodeField(k, scratch) && scratch == key;
}

const Line* findEntry(const Document& doc, const std::string& app, const std::string& key)
{
    std::string scratch;
    // The first of several equal keys wins. The pointer is valid only until doc.lines changes.
    for (const Line& line : doc.lines)
        if (sameApp(doc, line, app) && isKey(doc, line, key, scratch)) return &line;
    return nullptr;
}

// A new or changed line: its text appended to the document's.
Line newLine(Document& doc, LineKind kind, const std::string& app, const std::string& text)
{
    // The start offset must be taken before the text is appended. Appending may move the buffer,
    // so views from raw() do not survive this call.
    Line line{kind, false, appIndex(doc, app), static_cast<uint32_t>(doc.text.size()),
              static_cast<uint32_t>(text.size())};
    doc.text += text;
    return line;
}

std::string entryText(const std::string& key, const std::string& value)
{
    return encodeField(key, FieldKind::Key) + "=" + encodeField(value, FieldKind::Value);
}

// Where a new key of app goes: after the section's last line, or npos.
size_t insertionPoint(const Document& doc, const std::string& app)
{
    size_t at = std::string::npos;
    // Comments and blank lines after the section's last entry do not count, so a new key lands
    // above them.
    for (size_t i = 0; i < doc.lines.size(); ++i)
        if (sameApp(doc, doc.lines[i], app)) at = i + 1;
    return at;
}

// The last line of the document is blank (or there is none).
bool endsBlank(const Document& doc)
{
    if (doc.lines.empty()) return true;
    const Line& last = doc.lines.back();
    if (last.kind != LineKind::Other) return false;
    std::string_view run = doc.raw(last);
    // A run may span several lines; only the text after its last '\n' decides.
    size_t nl = run.rfind('\n');
    return trimBlanks(nl == std::string_view::npos ? run : run.substr(nl + 1)).empty();
}

} // namespace

bool parseDocument(std::string text, Document& doc)
{
    doc = Document{};
    if (text.size() > kMaxText || text.find('\0') != std::string::npos) return false;
    doc.text = std::move(text);
    std::string scratch;
    for (size_t start = 0; start < doc.text.size();) {
        size_t nl = doc.text.find('\n', start);
        size_t end = nl == std::string::npos ? doc.text.size() : nl;
        // The test against start keeps an empty line from looking at the byte before it.
        bool crlf = end > start && doc.text[end - 1] == '\r';
        if (!addLine(doc, start, end - start - (crlf ? 1 : 0), crlf, scratch)) {
            doc = Document{};
            return false;
        }
        // Stepping past the '\n' ends the loop after a final line end, so no extra empty line is
        // recorded.
        start = end + 1;
    }
    return true;
}

std::string serialise(const Document& doc)
{
    std::string text;
    text.reserve(doc.text.size() + doc.lines.size());
    for (const Line& line : doc.lines) {
        text += doc.raw(line);
        if (line.crlf) text += '\r';
        // Each record gets a line end, including a last line that was read without one.
        text += '\n';
    }
    return text;
}

bool findValue(const Document& doc, const std::string& app, const std::string& key, std::string& value)
{
    const Line* line = findEntry(doc, app, key);
    std::string_view k, v;
    return line && splitEntry(doc.raw(*line), k, v) && decodeField(v, value);
}

bool removeEntries(Document& doc, const std::string& app, const std::string* key)
{
    size_t before = doc.lines.size();
    std::string scratch;
    std::erase_if(doc.lines, [&](const Line& line) {
        if (!sameApp(doc, line, app)) return false;
        // Without a key the header and all entries of every section of that name go; with one,
        // each duplicate of the key goes and the header stays. Comments remain in both cases.
        return key ? isKey(doc, line, *key, scratch) : true;
    });
    return doc.lines.size() != before;
}

bool setEntry(Document& doc, const std::string& app, const std::string& key, const std::string& value)
{
    if (const Line* found = findEntry(doc, app, key)) {
        std::string now;
        // An equal value reports no change and leaves the line's original spelling alone.
        if (findValue(doc, app, key, now) && now == value) return false;
        // newLine touches the text and the names but not doc.lines, so this index still fits
        // afterwards.
        size_t at = static_cast<size_t>(found - doc.lines.data());
        doc.lines[at] = newLine(doc, LineKind::Entry, app, entryText(key, value));
        return true;
    }
    Line entry = newLine(doc, LineKind::Entry, app, entryText(key, value));
    size_t at = insertionPoint(doc, app);
    if (at != std::string::npos) {
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        return true;
    }
    // The empty record is written as one blank line that separates the new section from what
    // precedes it.
    if (!endsBlank(doc))
        doc.lines.push_back({LineKind::Other, false, 0, 0, 0});
    // The header's text lies after the entry's in the buffer, but record order decides: in an
    // empty document, A, k, v gives "[A]\nk=v\n".
    doc.lines.push_back(newLine(doc, LineKind::Section, app, "[" + encodeField(app, FieldKind::App) + "]"));
    doc.lines.push_back(entry);
    return true;
}

} // namespace zvprofile
