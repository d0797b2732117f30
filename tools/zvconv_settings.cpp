// --set APP.KEY=VALUE: options for one run. The user's settings file is
// copied into a private folder, the values are written into the copy, and
// MMBASE points at the copy for this process (and its workers) only.
#include "zvconv.h"
#include "settings.h"

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvconv {

namespace {

using zvtools::KeyTable;
using zvtools::sameText;

// Turns each APP.KEY=VALUE text into a checked name and stored value, then builds a private
// settings folder that holds them. The installed format modules supply the key tables that decide
// which names and values pass. applySettings fixes the order: parsing comes first, so a bad
// assignment ends the run before a folder exists, the user's file is read while MMBASE still names
// its directories, and MMBASE is changed last. Bad assignments leave as UsageError, a folder or
// copy that cannot be written as Failure.
constexpr char kSettingsFile[] = "zarvel.ini";

struct Assignment {
    std::string app;   // application name as the module exports it
    std::string key;   // key name as the module's descriptor spells it
    std::string value; // text written to the profile
};

// Modules name their exports after their format ("MAGKeyList"); the user
// names the application ("MAG") or that prefix.
std::vector<KeyTable> tablesOf(const Format& f, const std::string& app)
{
    std::vector<KeyTable> tables;
    HMODULE mod = DosQueryModuleByFourCC(f.fcc);
    if (!mod) return tables;
    // The format's own label is tried first and the user's text second, which finds modules whose
    // exports start with another prefix. The first accepted table ends the search, so a format
    // gives at most one.
    std::vector<std::string> prefixes = {formatLabel(f.fcc)};
    if (!app.empty() && app != prefixes[0]) prefixes.push_back(app);
    for (const std::string& prefix : prefixes) {
        KeyTable t;
        if (zvtools::keyTableIn(mod, prefix, t) &&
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
    // Both searches take the first hit, so the value may hold either sign. MAG.Key=a.b=c has dot 3
    // and eq 7, giving MAG, Key and a.b=c, while MAG=1.5 fails because its dot follows the equals
    // sign. An empty application or key is refused, an empty value is not.
    if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq)
        throw UsageError("--set wants APP.KEY=VALUE, got '" + text + "'");
    std::string app = text.substr(0, dot), key = text.substr(dot + 1, eq - dot - 1), value = text.substr(eq + 1);
    std::vector<KeyTable> tables = keyTablesFor(app);
    if (tables.empty())
        throw UsageError("--set: no installed format has settings named '" + app + "' (known: " + knownApplications() +
                         ")");
    try {
        auto [name, stored] = zvtools::checkedSetting(tables[0], key, value, convertTexts);
        // The name returned by the check replaces the user's spelling. When several formats answer
        // to the application, the first one counts.
        return {tables[0].app, name, stored};
    } catch (const zvtools::SettingError& e) {
        throw UsageError(std::string("--set ") + e.what());
    }
}

// The user's settings file, found as the runtime finds it; empty when none.
std::string userSettingsPath()
{
    const char* mmbase = std::getenv("MMBASE");
    if (!mmbase || !*mmbase) return {};
    char path[PROFILE_VALUE_BUFSIZE] = {};
    if (DosSearchPath(0, mmbase, kSettingsFile, path, sizeof(path)) != NO_ERROR) return {};
    return path;
}

std::string readUserSettings()
{
    std::string path = userSettingsPath();
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    // An empty file passes without a warning, since inserting nothing sets the fail flag on bytes
    // and not on in.
    if (!in || in.bad()) {
        printError("warning: cannot read the settings file " + path + "; this run starts from the defaults");
        return {};
    }
    return bytes.str();
}

std::string makePrivateDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvconv-settings-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw Failure(pattern, std::string("cannot make a private folder: ") + std::strerror(errno));
    return pattern;
}

void writeCopy(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because a failure to write buffered bytes may show up at this point.
    out.close();
    if (!out) throw Failure(path, "cannot write the settings copy");
}

void applyTo(const std::string& path, const std::vector<Assignment>& values)
{
    HINI ini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), path.c_str());
    if (!ini) throw Failure(path, "cannot open the settings copy");
    bool ok = true;
    // After one failed write the rest are skipped, yet the profile is still closed before the
    // throw.
    for (const Assignment& a : values)
        ok = ok && PrfWriteProfileString(ini, a.app.c_str(), a.key.c_str(), a.value.c_str()) != 0;
    PrfCloseProfile(ini);
    if (!ok) throw Failure(path, "cannot write the settings copy");
}

} // namespace

void applySettings(const std::vector<std::string>& assignments, bool convertTexts)
{
    if (assignments.empty()) return;
    std::vector<Assignment> values;
    for (const std::string& text : assignments) values.push_back(parseAssignment(text, convertTexts));
    std::string bytes = readUserSettings();
    std::string dir = makePrivateDir();
    std::string path = dir + "/" + kSettingsFile;
    // Registered before the first write, so both names are on record if a later step throws.
    registerPrivateDir(dir, path);
    writeCopy(path, bytes);
    applyTo(path, values);
    if (::setenv("MMBASE", dir.c_str(), 1) != 0) throw Failure(dir, "cannot set MMBASE");
}

} // namespace zvconv
