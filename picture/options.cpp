// Format options for one write: the keys a format module exports
// (<LABEL>KeyList, <LABEL>NKeys, <LABEL>ApplicationKey), checked, then
// handed to the write handle as a message; the module reads them over the
// user's settings, which stay as they are.
#include "internal.h"

namespace zarvel {

KeyTable keyTableOf(FOURCC fcc)
{
    KeyTable table;
    keyTableIn(DosQueryModuleByFourCC(fcc), labelOf(fcc), table);
    return table;
}

std::vector<Setting> checkedOptions(FOURCC fcc, const Options& options)
{
    std::vector<Setting> checked;
    if (options.empty()) return checked;
    KeyTable table = keyTableOf(fcc);
    if (!table.keys) throw Error(labelOf(fcc) + " takes no options");
    for (const auto& [key, value] : options) {
        try {
            auto [name, stored] = checkedSetting(table, key, value, false);
            checked.push_back({table.app, name, stored});
        } catch (const SettingError& e) {
            throw Error(e.what());
        }
    }
    return checked;
}

std::vector<Setting> defaultOptions(FOURCC fcc)
{
    std::vector<Setting> defaults;
    KeyTable table = keyTableOf(fcc);
    for (LONG i = 0; i < table.count; ++i) {
        const ProfileKey* k = table.keys[i];
        if (!k || !k->keyName) continue;
        if (k->keyType == PROFILE_KEY_INTEGER)
            defaults.push_back({table.app, k->keyName, std::to_string(static_cast<LONG>(k->defaultValue))});
        else if (k->keyType == PROFILE_KEY_STRING && k->defaultValue)
            defaults.push_back({table.app, k->keyName, reinterpret_cast<const char*>(k->defaultValue)});
    }
    return defaults;
}

void setOptions(HMMIO h, FOURCC fcc, const std::vector<Setting>& options)
{
    if (options.empty()) return;
    std::string list;
    for (const Setting& s : options) list += s.key + "=" + s.value + '\0';
    list += '\0';
    if (mmioSendMessage(h, MMIOM_ZV_SETOPTIONS, reinterpret_cast<MMPARAM>(list.data()),
                        static_cast<MMPARAM>(list.size())) != MMIO_SUCCESS)
        throw Error("the " + labelOf(fcc) + " IOProc refused the options: " +
                    reasonOr(mmioGetInfo(h)->ulErrorRet, "unknown reason"));
}

} // namespace zarvel
