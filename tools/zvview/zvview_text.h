// The viewer's words in the desktop's language: Japanese when the locale
// says so, English otherwise (--lang chooses).
#ifndef ZVVIEW_TEXT_H
#define ZVVIEW_TEXT_H

#include <QString>

namespace zvview {

enum class Language { English, Japanese };

// Chosen once at start-up, before any window is made.
void setLanguage(Language language);
Language languageOf(const QString& name); // "ja", "ja_JP.UTF-8", "en", ...
Language language();

// The English text, or its Japanese form when that language is chosen.
QString say(const char* english);

} // namespace zvview

#endif
