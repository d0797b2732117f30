// The rows a salvaged picture's damage notes call intact: every row above
// the first row a note names ("row 12", "rows 40-399"). Shared by the fuzz
// targets' salvage check and the robustness tests.
#ifndef ZARVEL_FUZZ_SALVAGE_ROWS_H
#define ZARVEL_FUZZ_SALVAGE_ROWS_H

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace zvfuzz {

// The number behind each word "row" or "rows" of a note.
inline std::vector<unsigned long> rowNumbers(const std::string& note)
{
    std::vector<unsigned long> rows;
    for (size_t at = note.find("row"); at != std::string::npos; at = note.find("row", at + 1)) {
        if (at > 0 && std::isalpha(static_cast<unsigned char>(note[at - 1]))) continue;
        size_t digits = at + 3 + (at + 3 < note.size() && note[at + 3] == 's');
        if (digits >= note.size() || note[digits] != ' ') continue;
        ++digits;
        size_t end = digits;
        while (end < note.size() && std::isdigit(static_cast<unsigned char>(note[end]))) ++end;
        if (end > digits) rows.push_back(std::strtoul(note.substr(digits, end - digits).c_str(), nullptr, 10));
    }
    return rows;
}

// Rows from the top the notes keep: all of them without a note, none when
// no note names a row.
inline unsigned long rowsClaimedIntact(const std::vector<std::string>& notes, unsigned long height)
{
    if (notes.empty()) return height;
    std::vector<unsigned long> rows;
    for (const std::string& note : notes)
        for (unsigned long row : rowNumbers(note)) rows.push_back(row);
    return rows.empty() ? 0 : std::min(*std::min_element(rows.begin(), rows.end()), height);
}

// Whether a note says that blocks after the damage, if there were any, are
// lost (PIC2's chain of blocks cut or broken off): the rows the notes name
// are then those of the blocks the file still holds, and a lost block may
// have covered rows above them.
inline bool blocksMayBeLost(const std::vector<std::string>& notes)
{
    return std::any_of(notes.begin(), notes.end(),
                       [](const std::string& n) { return n.find("blocks after it, if any, are lost") != std::string::npos; });
}

} // namespace zvfuzz

#endif
