// zvset: lists, reads and changes the options of the installed format
// libraries in zarvel.ini, through the key tables the libraries export
// (<APP>KeyList, <APP>NKeys, <APP>ApplicationKey) and the runtime's profile.
#include <zarvel/mmio.h>
#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <zarvel/picture.h>
#include <zarvel/settings.h>

#include "hosttext/hosttext.h"
#include <zarvel/texts.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef ZV_VERSION
// Has to be a string literal, because parseOptions joins it to its neighbours at compile time.
#define ZV_VERSION "unknown"
#endif

namespace {

// One byte of the buffer is kept for the terminating zero. storedText refuses longer texts.
constexpr size_t kMaxValueBytes = PROFILE_VALUE_BUFSIZE - 1;
constexpr ULONG kPathMax = 1024;

const char kUsage[] =
    "Usage: zvset [--raw | --utf8] COMMAND [ARGUMENTS]\n"
    "Lists, reads and changes the options of the installed format libraries.\n"
    "\n"
    "Commands:\n"
    "  list [APP]           every key of every installed format library (or of APP)\n"
    "                       with its current value, type and default, and below it\n"
    "                       the values it takes and what they mean\n"
    "  get APP KEY          print the current value of a key\n"
    "  set APP KEY VALUE    store a value: a decimal integer or a text, by the key's type\n"
    "  reset APP KEY        store the key's default value\n"
    "\n"
    "Options:\n"
    "  --utf8               texts are converted from Shift-JIS for display and to\n"
    "                       Shift-JIS for storing (the default on a UTF-8 locale)\n"
    "  --raw, --sjis        texts are shown and taken as bytes, as stored (Shift-JIS;\n"
    "                       the default on other locales)\n"
    "  --version            print the version\n"
    "  -h, --help           show this help\n"
    "\n"
    "The settings file is the first zarvel.ini found in the directories listed in\n"
    "MMBASE (separated by ';'); when there is none, zarvel.ini in the first of\n"
    "them, created on the first change. Without MMBASE the folder is\n"
    "$XDG_CONFIG_HOME/zarvel (~/.config/zarvel), created on the first change;\n"
    "list and get create nothing. APP and KEY are matched without regard to case.\n"
    "Integer keys take the values list shows; zvconv --set holds them to the same.\n"
    "OpenDialogEverytime is in every application's keys and kept for programs that\n"
    "ask whether to show an options dialog at each open; no format library reads it.\n"
    "Exit codes: 0 success, 1 failure, 2 bad usage.\n";

// parseOptions fills utf8 and args, main sets defaultDir afterwards. The locale only gives the
// starting value of utf8; of several --utf8 and --raw options the last one counts.
struct Options {
    bool utf8 = zvhost::localeIsUtf8();
    bool defaultDir = false; // MMBASE was not set: the folder is made on the first change
    std::vector<std::string> args;
};

using zarvel::KeyTable;

// Returns false in every case, so a command can report and give up in one statement, "return
// fail(...)". main turns that false into exit code 1 unless usage() was involved.
bool fail(const std::string& message)
{
    std::fprintf(stderr, "zvset: %s\n", message.c_str());
    return false;
}

// A command line that names something that is not there, or a value the key
// cannot take: exit 2, as for every usage error.
bool g_usageError = false;

bool usage(const std::string& message)
{
    // The flag is not cleared again; main reads it at the end to choose exit code 2 over 1.
    g_usageError = true;
    return fail(message);
}

// keysOf drops keys of other types, which is why the code further on may treat every key that is
// not an integer as a string.
bool isKnownType(const ProfileKey* key)
{
    return key->keyType == PROFILE_KEY_INTEGER || key->keyType == PROFILE_KEY_STRING;
}

const char* typeName(const ProfileKey* key) { return key->keyType == PROFILE_KEY_INTEGER ? "integer" : "string"; }

// ---- texts ----

std::string hexByte(unsigned char c)
{
    // Room for the backslash, the x, two digits and the terminating zero.
    char buf[5];
    std::snprintf(buf, sizeof(buf), "\\x%02X", c);
    return buf;
}

// Stored text as the terminal should see it.
std::string forDisplay(const std::string& stored, const Options& opt)
{
    if (!opt.utf8)
        return stored;
    return zarvel::shiftJisToUtf8(stored);
}

// Control bytes would garble a listing line.
std::string escapeControls(const std::string& text)
{
    std::string out;
    // The bytes are taken as unsigned char: as signed values, those from 0x80 up would be
    // negative, fall below 0x20 and be escaped, which would break up Shift-JIS characters.
    for (unsigned char c : text)
        out += (c < 0x20 || c == 0x7F) ? hexByte(c) : std::string(1, (char)c);
    return out;
}

std::string quoted(const std::string& stored, const Options& opt)
{
    // Escaping comes first and works on the stored bytes. It cannot split a two-byte character,
    // since the second byte in Shift-JIS is 0x40 or higher and not 0x7F.
    return "\"" + forDisplay(escapeControls(stored), opt) + "\"";
}

// ---- settings file, for messages ----

std::string settingsPath(const char* mmbase)
{
    // Returns the file that exists or, failing that, the one that would be created: with MMBASE
    // "/a;/b" and no zarvel.ini in either, that is /a/zarvel.ini.
    char found[kPathMax];
    if (DosSearchPath(0, mmbase, "zarvel.ini", found, sizeof(found)) == NO_ERROR)
        return found;
    std::string dir(mmbase, std::strcspn(mmbase, ";"));
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "zarvel.ini";
}

std::string openFailureReason(const char* mmbase)
{
    // Must be tested before settingsPath is used: an empty first entry would give a bare
    // "zarvel.ini", a path relative to the current directory and without the slash that the
    // directory step below cuts at.
    if (*mmbase == '\0' || *mmbase == ';')
        return "MMBASE names no directory first; put the settings directory first in MMBASE";
    std::string path = settingsPath(mmbase);
    // The added 1 is the terminating zero, so the longest path accepted has 1023 bytes.
    if (path.size() + 1 > kPathMax)
        return "the settings path " + path.substr(0, 40) + "... is longer than 1024 bytes";
    struct stat st{};
    // An existing path means that opening failed, a missing one that creating failed. Each branch
    // tests the possible causes in turn and ends with a message that gives no cause when none was
    // found.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return "cannot open settings file " + path + ": it is a directory";
        if (!S_ISREG(st.st_mode))
            return "cannot open settings file " + path + ": not a regular file";
        if (::access(path.c_str(), R_OK) != 0)
            return "cannot open settings file " + path + ": " + std::strerror(errno);
        return "cannot open settings file " + path;
    }
    // For /zarvel.ini the part before the last slash is empty, and the directory meant is the
    // root.
    std::string dir = path.substr(0, path.rfind('/'));
    if (dir.empty())
        dir = "/";
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "cannot create settings file " + path + ": directory " + dir + " does not exist";
    if (::access(dir.c_str(), W_OK) != 0)
        return "cannot create settings file " + path + ": " + std::strerror(errno);
    return "cannot create settings file " + path;
}

// ---- key tables of the installed format libraries ----

// A table the tool can walk: every entry a key with a name.
bool wellFormed(const KeyTable& table)
{
    // The other functions use keys[i]->keyName without checking it, so a table with a gap is left
    // out as a whole. A table with a count of 0 passes and then offers just the global key.
    for (LONG i = 0; i < table.count; ++i)
        if (!table.keys[i] || !table.keys[i]->keyName)
            return false;
    return !table.app.empty();
}

std::vector<KeyTable> installedTables()
{
    std::vector<KeyTable> tables;
    for (const zarvel::Format& f : zarvel::formats()) {
        KeyTable table{};
        // keyTableIn has to come first, as it fills the table that wellFormed inspects. A format
        // without a usable table is skipped silently.
        if (zarvel::keyTableIn(DosQueryModuleByFourCC(f.fcc), f.label, table) && wellFormed(table))
            tables.push_back(table);
    }
    return tables;
}

std::string appNames(const std::vector<KeyTable>& tables)
{
    std::string names;
    for (const KeyTable& t : tables)
        names += (names.empty() ? "" : ", ") + t.app;
    return names;
}

const KeyTable* findTable(const std::vector<KeyTable>& tables, const std::string& app)
{
    // The result points into the caller's vector, so the vector must outlive it and stay
    // unchanged; main holds it for the whole run.
    for (const KeyTable& t : tables)
        if (strcasecmp(t.app.c_str(), app.c_str()) == 0)
            return &t;
    // An installation without any tables is no mistake in the command line and exits with 1; an
    // unknown name exits with 2.
    if (tables.empty())
        fail("no installed format library exports settings keys");
    else
        usage("unknown application '" + app + "' (installed: " + appNames(tables) + ")");
    return nullptr;
}

// The keys a profile of the table holds: the runtime's global key first.
std::vector<ProfileKey*> keysOf(const KeyTable& table)
{
    // list prints keys in this order and findKey searches in it, so the global key also wins over
    // a table key of the same name.
    std::vector<ProfileKey*> keys{&ZarvelOpenDialogEverytimeKey};
    for (LONG i = 0; i < table.count; ++i)
        if (isKnownType(table.keys[i]))
            keys.push_back(table.keys[i]);
    return keys;
}

ProfileKey* findKey(const KeyTable& table, const std::string& name)
{
    std::string names;
    for (ProfileKey* key : keysOf(table)) {
        // Names are collected while searching, so that a miss can list every key without a second
        // pass.
        if (strcasecmp(key->keyName, name.c_str()) == 0)
            return key;
        names += (names.empty() ? "" : ", ") + std::string(key->keyName);
    }
    usage(table.app + " has no key '" + name + "' (keys: " + names + ")");
    return nullptr;
}

// ---- profile access ----

class Profile {
public:
    // A failed open leaves handle_ null and has already printed its reason, so callers test the
    // object and return false without another message. Only the mmbase pointer is kept; the string
    // must outlive the object.
    Profile(const KeyTable& table, const char* mmbase)
        : handle_(ZarvelOpenProfile(table.app.c_str(), table.keys, table.count)), mmbase_(mmbase)
    {
        if (!handle_)
            fail(openFailureReason(mmbase));
    }
    ~Profile() { ZarvelCloseProfile(handle_); }
    // Two copies would close the same handle twice.
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    // Reads through handle_, so it may be called only after the bool test has succeeded.
    bool damaged() const { return PrfQueryProfileDamaged(handle_->hini) != 0; }
    std::string path() const { return settingsPath(mmbase_); }

    std::string text(ProfileKey* key) const
    {
        // The value of a string key arrives as an address in an integer. The caller must check
        // keyType first: on an integer key this would follow the number as a pointer, and
        // integer() on a string key would return part of an address.
        return reinterpret_cast<const char*>(ZarvelProfGetValue(handle_, key));
    }
    LONG integer(ProfileKey* key) const { return (LONG)ZarvelProfGetValue(handle_, key); }
    bool put(ProfileKey* key, intptr_t value) { return ZarvelProfPutValue(handle_, key, value) != 0; }

private:
    ProfileHandle* handle_;
    const char* mmbase_;
};

// Said once per run, however many profiles are opened.
void warnIfDamaged(const Profile& profile, bool writing)
{
    // Static, because list opens one profile per table on the same settings file and would
    // otherwise repeat the message for each.
    static bool warned = false;
    if (warned || !profile.damaged())
        return;
    warned = true;
    std::string path = profile.path();
    if (writing)
        std::fprintf(stderr,
                     "zvset: settings file %s was damaged or unreadable; it is rewritten and its old content "
                     "kept as %s.damaged\n",
                     path.c_str(), path.c_str());
    else
        std::fprintf(stderr, "zvset: settings file %s is damaged or unreadable; the values shown are the defaults\n",
                     path.c_str());
}

std::string shownValue(const Profile& profile, ProfileKey* key, const Options& opt)
{
    if (key->keyType == PROFILE_KEY_INTEGER)
        return std::to_string(profile.integer(key));
    return quoted(profile.text(key), opt);
}

std::string shownDefault(ProfileKey* key, const Options& opt)
{
    if (key->keyType == PROFILE_KEY_INTEGER)
        return std::to_string((LONG)key->defaultValue);
    // A string key may have no default at all; it is shown as an empty text.
    const char* text = reinterpret_cast<const char*>(key->defaultValue);
    return quoted(text ? text : "", opt);
}

// ---- values from the command line ----

bool parseInteger(const std::string& text, LONG& value)
{
    if (text.empty())
        return false;
    // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading blanks and stops at the first foreign character, hence the tests at
    // both ends: " 5", "5x" and "abc" are refused, "-5" and "+5" pass. 2147483648 fits a long
    // long, so the range of the 32-bit LONG is checked separately.
    if (*end != '\0' || std::isspace((unsigned char)text[0]) || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = (LONG)v;
    return true;
}

bool storedText(const std::string& input, const Options& opt, std::string& stored)
{
    stored = input;
    std::string why;
    if (opt.utf8 && !zarvel::utf8ToShiftJis(input, stored, why))
        return usage("the text cannot be stored in Shift-JIS: " + why + " (--raw stores bytes as given)");
    // The length is measured after conversion, in the bytes that are stored: a full-width kana
    // takes three bytes in UTF-8 but two in Shift-JIS.
    if (stored.size() > kMaxValueBytes)
        return usage("the text is " + std::to_string(stored.size()) + " bytes long; at most " +
                     std::to_string(kMaxValueBytes) + " are kept");
    return true;
}

// ---- commands ----

// The default folder is made on the first change only: until then every
// key has its default value.
bool noSettingsYet(const char* mmbase, const Options& opt)
{
    struct stat st{};
    // True only for the default folder. With MMBASE set by the user the profile is opened even if
    // the directory is missing, so that the failure gets reported.
    return opt.defaultDir && ::stat(mmbase, &st) != 0;
}

std::string plainDefault(ProfileKey* key, const Options& opt)
{
    // Unlike shownDefault this adds no quotes or escapes, so get prints a default in the same form
    // as a stored value.
    if (key->keyType == PROFILE_KEY_INTEGER)
        return std::to_string((LONG)key->defaultValue);
    const char* text = reinterpret_cast<const char*>(key->defaultValue);
    return forDisplay(text ? text : "", opt);
}

// Below a key's line: its range and what it means, where the key is one
// the tools describe.
void printNote(const KeyTable& table, const ProfileKey* key)
{
    zarvel::KeyNote note = zarvel::keyNote(table.app, key->keyName);
    // A key without a description prints nothing, not even its range.
    if (note.meaning.empty()) return;
    std::string range = note.ranged ? std::to_string(note.min) + " to " + std::to_string(note.max) + ": " : "";
    std::printf("    %s%s\n", range.c_str(), note.meaning.c_str());
}

bool listTable(const KeyTable& table, const char* mmbase, const Options& opt)
{
    // With no folder there is no profile to open, and the default stands in both the value and the
    // default column.
    if (noSettingsYet(mmbase, opt)) {
        for (ProfileKey* key : keysOf(table)) {
            std::printf("%s.%s = %s  (%s, default %s)\n", table.app.c_str(), key->keyName,
                        shownDefault(key, opt).c_str(), typeName(key), shownDefault(key, opt).c_str());
            printNote(table, key);
        }
        return true;
    }
    Profile profile(table, mmbase);
    if (!profile)
        return false;
    warnIfDamaged(profile, false);
    for (ProfileKey* key : keysOf(table)) {
        std::printf("%s.%s = %s  (%s, default %s)\n", table.app.c_str(), key->keyName,
                    shownValue(profile, key, opt).c_str(), typeName(key), shownDefault(key, opt).c_str());
        printNote(table, key);
    }
    return true;
}

bool cmdList(const std::vector<KeyTable>& tables, const std::vector<std::string>& args, const char* mmbase,
             const Options& opt)
{
    if (args.size() > 1)
        return usage("list takes at most one application name");
    if (args.size() == 1) {
        const KeyTable* table = findTable(tables, args[0]);
        // A null table has been reported by findTable, so the false result needs no message here.
        return table && listTable(*table, mmbase, opt);
    }
    if (tables.empty())
        return fail("no installed format library exports settings keys");
    // Stops at the first table that fails. All of them open the same settings file, so going on
    // would mostly repeat the error.
    for (const KeyTable& table : tables)
        if (!listTable(table, mmbase, opt))
            return false;
    return true;
}

bool cmdGet(const KeyTable& table, ProfileKey* key, const char* mmbase, const Options& opt)
{
    std::string value;
    if (noSettingsYet(mmbase, opt)) {
        value = plainDefault(key, opt);
    } else {
        Profile profile(table, mmbase);
        if (!profile)
            return false;
        warnIfDamaged(profile, false);
        // The key's type decides which accessor is used, as in shownValue, but the text stays
        // unquoted.
        value = key->keyType == PROFILE_KEY_INTEGER ? std::to_string(profile.integer(key))
                                                    : forDisplay(profile.text(key), opt);
    }
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
    return true;
}

// Creates dir and its parents (mode 0700 for new ones); false on failure.
bool makeSettingsDir(const std::string& dir)
{
    // Makes one level per slash: for /a/b it creates /a, then, when no slash is left, /a/b itself,
    // and ends. The search starts at 1 so that a leading slash does not yield an empty name.
    // Levels that exist already are accepted through EEXIST.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a directory.
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool store(const KeyTable& table, ProfileKey* key, intptr_t value, const char* mmbase, const Options& opt)
{
    // The folder has to be there before the profile is opened in it. A directory the user named in
    // MMBASE is not created here.
    if (opt.defaultDir && !makeSettingsDir(mmbase))
        return fail(std::string("cannot create the settings folder ") + mmbase + ": " + std::strerror(errno));
    Profile profile(table, mmbase);
    if (!profile)
        return false;
    warnIfDamaged(profile, true);
    // Cleared so that a reason is added to the message only if the write itself set one, not an
    // earlier call.
    errno = 0;
    if (!profile.put(key, value))
        return fail("cannot write settings file " + profile.path() + (errno ? ": " + std::string(std::strerror(errno)) : ""));
    return true;
}

bool cmdSet(const KeyTable& table, ProfileKey* key, const std::string& input, const char* mmbase, const Options& opt)
{
    if (key->keyType == PROFILE_KEY_INTEGER) {
        LONG value = 0;
        // Parsed here first so that a text that is no number gets a message naming the type and
        // its limits. checkedValue then tests the key's own range; its result is dropped, and the
        // number parsed here is stored.
        if (!parseInteger(input, value))
            return usage(table.app + "." + key->keyName + " is an integer; '" + input +
                        "' is not a decimal number from -2147483648 to 2147483647");
        try {
            zarvel::checkedValue(table.app, *key, input, false); // the range zvconv --set holds it to
        } catch (const zarvel::SettingError& e) {
            return usage(e.what());
        }
        return store(table, key, value, mmbase, opt);
    }
    std::string text;
    // text must stay alive until store returns, because only its address is passed on. If
    // storedText refuses the input, the && keeps store from running and the settings file is not
    // touched.
    return storedText(input, opt, text) && store(table, key, reinterpret_cast<intptr_t>(text.c_str()), mmbase, opt);
}

bool cmdReset(const KeyTable& table, ProfileKey* key, const char* mmbase, const Options& opt)
{
    intptr_t value = key->defaultValue;
    // A string key without a default is reset to an empty text, so that a real string is handed
    // over and not a null address. Integer keys keep a default of 0 as it is.
    if (key->keyType == PROFILE_KEY_STRING && !value)
        value = reinterpret_cast<intptr_t>("");
    return store(table, key, value, mmbase, opt);
}

struct KeyCommand {
    const char* name;
    size_t args; // after APP and KEY
};

bool runKeyCommand(const std::string& command, const std::vector<std::string>& args,
                   const std::vector<KeyTable>& tables, const char* mmbase, const Options& opt)
{
    static const KeyCommand commands[] = {{"get", 0}, {"set", 1}, {"reset", 0}};
    const KeyCommand* known = nullptr;
    for (const KeyCommand& c : commands)
        if (command == c.name)
            known = &c;
    if (!known)
        return usage("unknown command '" + command + "'; try zvset --help");
    // The count must match exactly: two for get and reset, three for set. The uses of args[0],
    // args[1] and args[2] below depend on this.
    if (args.size() != 2 + known->args)
        return usage(command + " takes APP KEY" + (known->args ? " VALUE" : "") + "; try zvset --help");
    const KeyTable* table = findTable(tables, args[0]);
    // Either lookup may fail, and each prints its own message, so a null key just ends the
    // command.
    ProfileKey* key = table ? findKey(*table, args[1]) : nullptr;
    if (!key)
        return false;
    if (command == "get")
        return cmdGet(*table, key, mmbase, opt);
    if (command == "set")
        return cmdSet(*table, key, args[2], mmbase, opt);
    // Only reset can arrive here, since the command table holds no name besides the three.
    return cmdReset(*table, key, mmbase, opt);
}

// 0 to run, 1 for a usage error, 2 after --help or --version.
int parseOptions(int argc, char** argv, Options& opt)
{
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A dash followed by a digit is an argument, so "zvset set APP KEY -5" works without "--".
        // A lone "-" is one too. Any other text that starts with a dash needs "--" before it.
        // Options are recognised anywhere in front of "--", even after the command.
        if (optionsDone || a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
            opt.args.push_back(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "-h" || a == "--help") {
            // Takes effect at once: the arguments after it are not looked at, so an error among
            // them goes unnoticed.
            std::fputs(kUsage, stdout);
            return 2;
        } else if (a == "--utf8") {
            opt.utf8 = true;
        } else if (a == "--version") {
            std::fputs("zvset " ZV_VERSION "\n", stdout);
            return 2;
        } else if (a == "--sjis" || a == "--raw") {
            opt.utf8 = false;
        } else {
            // fail is enough here, because the returned 1 makes main exit with 2 without looking
            // at g_usageError.
            fail("unknown option '" + a + "'; try zvset --help");
            return 1;
        }
    }
    if (opt.args.empty()) {
        fail("no command given; try zvset --help");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Above the file size limit (ulimit -f) a write fails with its reason.
    std::signal(SIGXFSZ, SIG_IGN);
    Options opt;
    int parsed = parseOptions(argc, argv, opt);
    if (parsed != 0)
        return parsed == 2 ? 0 : 2;
    // Called after the early return, so help and bad options do not get this far, and before
    // MMBASE is read, so that mmbase is the folder defaultDir refers to.
    opt.defaultDir = zarvel::useDefaultSettingsDir();
    const char* mmbase = std::getenv("MMBASE");
    std::string command = opt.args[0];
    std::vector<std::string> args(opt.args.begin() + 1, opt.args.end());
    std::vector<KeyTable> tables = installedTables();
    bool ok = command == "list" ? cmdList(tables, args, mmbase, opt) : runKeyCommand(command, args, tables, mmbase, opt);
    // Output is buffered, so a full disk or a closed pipe may show only at this flush. It then
    // turns a successful command into a failure.
    if (std::fflush(stdout) != 0)
        ok = fail(std::string("cannot write the output: ") + std::strerror(errno));
    return ok ? 0 : g_usageError ? 2 : 1;
}
