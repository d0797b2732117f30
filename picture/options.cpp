// Format options for one write: the keys a format module exports
// (<LABEL>KeyList, <LABEL>NKeys, <LABEL>ApplicationKey), checked, then
// written into a private copy of the user's settings that MMBASE names
// while the write runs. The modules read their settings at every OPEN.
#include "internal.h"

#include <cstdlib>

namespace zarvel {

KeyTable keyTableOf(FOURCC fcc)
{
    KeyTable table;
    keyTableIn(DosQueryModuleByFourCC(fcc), labelOf(fcc), table);
    return table;
}

namespace {

// The value as the profile stores it; texts are the caller's bytes.
Setting checkedOption(const KeyTable& t, const std::string& key, const std::string& value)
{
    try {
        auto [name, stored] = checkedSetting(t, key, value, false);
        return {t.app, name, stored};
    } catch (const SettingError& e) {
        throw Error(e.what());
    }
}

} // namespace

namespace {

std::shared_mutex& settingsLock()
{
    static std::shared_mutex lock;
    return lock;
}

thread_local int t_guardDepth = 0;

} // namespace

SettingsGuard::SettingsGuard(bool exclusive)
{
    if (t_guardDepth++ > 0) return;
    if (exclusive)
        exclusive_ = std::unique_lock<std::shared_mutex>(settingsLock());
    else
        shared_ = std::shared_lock<std::shared_mutex>(settingsLock());
}

SettingsGuard::~SettingsGuard() { --t_guardDepth; }

ScopedOptions::ScopedOptions(FOURCC fcc, const Options& options) : guard_(!options.empty())
{
    if (options.empty()) return;
    KeyTable table = keyTableOf(fcc);
    if (!table.keys) throw Error(labelOf(fcc) + " takes no options");
    std::vector<Setting> values;
    for (const auto& [key, value] : options) values.push_back(checkedOption(table, key, value));
    try {
        copy_ = makeSettingsCopy(values, "zarvel-options-");
    } catch (const SettingError& e) {
        throw Error(std::string("cannot write the options into a settings copy: ") + e.what());
    }
    if (const char* old = std::getenv("MMBASE")) {
        hadMmbase_ = true;
        savedMmbase_ = old;
    }
    if (::setenv("MMBASE", copy_.dir.c_str(), 1) != 0) {
        restore();
        throw Error("cannot write the options into a settings copy");
    }
}

ScopedOptions::~ScopedOptions() { restore(); }

void ScopedOptions::restore()
{
    if (copy_.dir.empty()) return;
    if (hadMmbase_)
        ::setenv("MMBASE", savedMmbase_.c_str(), 1);
    else
        ::unsetenv("MMBASE");
    removeSettingsCopy(copy_);
    copy_ = {};
}

} // namespace zarvel
