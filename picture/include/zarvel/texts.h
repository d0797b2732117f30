// Texts and damage notes of a picture over MMIOM_ZV_GETTEXTS and
// MMIOM_ZV_SETTEXTS: the list layout of mmio.h in and out, and the values'
// encodings through iconv (Shift-JIS in the files, UTF-8 for people).
#ifndef ZARVEL_TEXTS_H
#define ZARVEL_TEXTS_H

#include <zarvel/mmio.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zarvel {

struct Text {
    std::string key;   // "Author", "Comment", ...; "Note" for a damage note
    std::string value; // bytes as the IOProc gave them
    ULONG codePage = 0;
};

// The records of a text list; stops at the end record or at the first
// record that does not fit in the bytes.
std::vector<Text> parseTextList(const BYTE* list, size_t length);
std::vector<BYTE> buildTextList(const std::vector<Text>& texts);
// GETTEXTS of an open picture (query-length form, then the copy); empty
// when the IOProc answers nothing.
std::vector<Text> getTexts(HMMIO h);
// SETTEXTS on a write handle; false when the IOProc refuses them.
bool setTexts(HMMIO h, const std::vector<Text>& texts);
// The value in UTF-8 (Shift-JIS, Latin-1 or unknown code pages converted;
// an unknown one is UTF-8 when well formed, else Shift-JIS); bytes that do
// not convert become U+FFFD.
std::string toUtf8(const Text& text);
// The same; *clean tells whether every byte converted.
std::string toUtf8(const Text& text, bool* clean);
// The value in the locale's encoding (LC_CTYPE), for display.
std::string toLocale(const Text& text);
// UTF-8 to Shift-JIS (CP932). On failure `why` names the offending
// character ("U+00E9 'é' has no Shift-JIS form", or an invalid byte).
bool utf8ToShiftJis(const std::string& utf8, std::string& sjis, std::string& why);
// Shift-JIS to UTF-8 for display; bytes that do not convert become \xHH.
std::string shiftJisToUtf8(const std::string& sjis);

} // namespace zarvel

#endif
