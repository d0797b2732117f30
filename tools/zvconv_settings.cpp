// --set APP.KEY=VALUE: options for one run, checked against the keys the
// format modules export and handed to every write of that format; the
// user's settings file is neither copied nor changed.
#include "zvconv.h"

#include <zarvel/os2.h>
#include <zarvel/settings.h>

#include <cstdlib>

namespace zvconv {

namespace {

using zarvel::KeyTable;
using zarvel::sameText;
using Assignment = zarvel::Setting;

// Filled once by applySettings, then read by runOptions and textsToWrite. While it is empty both
// return before they look up a key table, so a run without --set does not depend on one.
std::vector<Assignment> g_applied;

// Modules name their exports after their format ("MAGKeyList"); the user
// names the application ("MAG") or that prefix.
std::vector<KeyTable> tablesOf(const Format& f, const std::string& app)
{
    std::vector<KeyTable> tables;
    HMODULE mod = DosQueryModuleByFourCC(f.fcc);
    if (!mod) return tables;
    std::vector<std::string> prefixes = {formatLabel(f.fcc)};
    if (!app.empty() && app != prefixes[0]) prefixes.push_back(app);
    // The first match returns, so a format yields one table at most. The label is tried for every
    // format, so the table found must also answer to app; otherwise asking for one application
    // would return the others' tables too. An empty app accepts any table, which knownApplications
    // relies on.
    for (const std::string& prefix : prefixes) {
        KeyTable t;
        if (zarvel::keyTableIn(mod, prefix, t) &&
            (app.empty() || sameText(app, t.app.c_str()) || sameText(app, prefix.c_str())))
            return {t};
    }
    return tables;
}

std::vector<KeyTable> keyTablesFor(const std::string& app)
{
    std::vector<KeyTable> tables;
    for (const Format& f : installedFormats())
        for (const KeyTable& t : tablesOf(f, app)) tables.push_back(t);
    return tables;
}

std::string knownApplications()
{
    std::string list;
    for (const KeyTable& t : keyTablesFor("")) list += (list.empty() ? "" : ", ") + t.app;
    return list.empty() ? "none installed" : list;
}

Assignment parseAssignment(const std::string& text, bool convertTexts)
{
    size_t eq = text.find('=');
    size_t dot = text.find('.');
    // The dot must come before the first '=' with text on both sides of it. MAG.Mode=a=b gives key
    // Mode and value a=b; .Mode=1, MAG.=1 and MAG=1.5 are refused, the last because its dot
    // follows the '='. An empty value goes on to the key check.
    if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq)
        throw UsageError("--set wants APP.KEY=VALUE, got '" + text + "'");
    std::string app = text.substr(0, dot), key = text.substr(dot + 1, eq - dot - 1), value = text.substr(eq + 1);
    std::vector<KeyTable> tables = keyTablesFor(app);
    if (tables.empty())
        throw UsageError("--set: no installed format has settings named '" + app + "' (known: " + knownApplications() +
                         ")");
    try {
        auto [name, stored] = zarvel::checkedSetting(tables[0], key, value, convertTexts);
        // The table's own application name replaces what the user typed, since runOptions compares
        // it with the name in the output format's table.
        return {tables[0].app, name, stored};
    } catch (const zarvel::SettingError& e) {
        throw UsageError(std::string("--set ") + e.what());
    }
}

} // namespace

void applySettings(const std::vector<std::string>& assignments, bool convertTexts)
{
    warnIfSettingsDamaged();
    std::vector<Assignment> values;
    bool convert = convertTexts && zvhost::localeIsUtf8();
    // All texts are parsed before g_applied changes, so a bad one throws and leaves the earlier
    // list as it was.
    for (const std::string& text : assignments) values.push_back(parseAssignment(text, convert));
    g_applied = values;
}

zarvel::Options runOptions(FOURCC to)
{
    zarvel::Options options;
    if (g_applied.empty() || to == kRawImage) return options;
    std::string app = zarvel::keyTableOf(to).app;
    for (const Assignment& a : g_applied)
        if (sameText(a.app, app.c_str())) options[a.key] = a.value;
    return options;
}

std::vector<zarvel::Text> textsToWrite(const Picture& pic, FOURCC to)
{
    std::vector<zarvel::Text> texts = textsToCarry(pic);
    if (g_applied.empty() || to == kRawImage) return texts;
    return zarvel::withoutKeysSet(texts, zarvel::keyTableOf(to).app, g_applied);
}

void warnIfSettingsDamaged()
{
    const char* mmbase = std::getenv("MMBASE");
    char path[4096];
    // Without MMBASE, or without a zarvel.ini in its directories, no file can be damaged and
    // nothing is said.
    if (!mmbase || DosSearchPath(0, mmbase, "zarvel.ini", path, sizeof path) != NO_ERROR) return;
    HINI hini = PrfOpenProfile(0, path);
    if (!hini) return;
    bool damaged = PrfQueryProfileDamaged(hini) != 0;
    PrfCloseProfile(hini);
    if (damaged)
        warn("", std::string("the settings file ") + path +
                     " is damaged or unreadable: the formats' defaults are used (zvset list shows them; a zvset "
                     "change rewrites the file, keeping the old one as " + path + ".damaged)");
}

} // namespace zvconv
