// The picture's texts and damage notes in zvconv: shown by info, carried by
// a conversion unless --strip, notes reported as warnings and refused with
// --strict.
#include "zvconv.h"


#include <cstdio>
#include <iostream>
#include <sstream>

namespace zvconv {

namespace {

TextPolicy policy;

bool isNote(const zarvel::Text& t) { return t.key == "Note"; }

// Control bytes (an escape sequence in a comment) shown as \xHH, never sent
// to the terminal.
std::string escapeControls(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out;
}

constexpr size_t kWarningLines = 5;

std::vector<HeldWarning>* g_held = nullptr; // inside a WarningScope

// One write per line: worker processes share standard error.
void printLine(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

} // namespace

TextPolicy& textPolicy() { return policy; }

void warn(const std::string& file, const std::string& text)
{
    if (verbosity() == Verbosity::Quiet) return;
    std::string line = "zvconv: " + (file.empty() ? "" : file + ": ") + "warning: " + text;
    if (g_held) {
        // The header is read twice (peeked, then opened), so a library's
        // warning about it may come twice: one line says it.
        for (const HeldWarning& held : *g_held)
            if (held.line == line) return;
        g_held->push_back({file, line});
    }
    else
        printLine(line);
}

WarningScope::WarningScope() : held_(std::make_unique<std::vector<HeldWarning>>()), outer_(g_held)
{
    g_held = held_.get();
}

WarningScope::~WarningScope()
{
    g_held = outer_;
    const std::vector<HeldWarning>& lines = *held_;
    bool all = lines.size() <= kWarningLines || verbosity() == Verbosity::Verbose;
    size_t shown = all ? lines.size() : kWarningLines - 1;
    for (size_t i = 0; i < shown; ++i) printLine(lines[i].line);
    if (!all)
        printLine("zvconv: " + lines[shown].file + ": warning: " + std::to_string(lines.size() - shown) +
                  " more warnings (-v shows them)");
}

void reportNotes(const std::string& file, const Picture& pic)
{
    for (const zarvel::Text& t : pic.info.texts) {
        if (!isNote(t)) continue;
        warn(file, zarvel::toLocale(t));
    }
    if (!pic.damage.empty() && policy.strict) throw Failure(file, "damaged picture refused (--strict)");
}

std::vector<zarvel::Text> textsToCarry(const Picture& pic)
{
    std::vector<zarvel::Text> carried;
    if (policy.strip) return carried;
    for (const zarvel::Text& t : pic.info.texts)
        if (!isNote(t)) carried.push_back(t);
    return carried;
}

void printTexts(const Picture& pic)
{
    for (const zarvel::Text& t : pic.info.texts) {
        std::string label = isNote(t) ? "warning" : t.key;
        std::cout << "  " << label << ":" << std::string(label.size() < 10 ? 10 - label.size() : 1, ' ')
                  << escapeControls(zarvel::toLocale(t)) << "\n";
    }
}

std::string textsJson(const Picture& pic)
{
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < pic.info.texts.size(); ++i) {
        const zarvel::Text& t = pic.info.texts[i];
        o << (i ? ", " : "") << "{\"key\": " << jsonString(t.key) << ", \"codePage\": " << t.codePage
          << ", \"hex\": \"" << zvhost::hexOf(t.value) << "\", \"text\": " << jsonString(zarvel::toUtf8(t)) << "}";
    }
    o << "]";
    return o.str();
}

} // namespace zvconv
