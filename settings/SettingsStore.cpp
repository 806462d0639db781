#include "settings/SettingsStore.h"

#include "registry/RegistryError.h"
#include "registry/Registry.h"

namespace quillet {

LoadedSettings LoadSettings(TRegistry& registry) {
    LoadedSettings loaded;
    const bool software = registry.OpenKey(kSoftwareKey, false);
    loaded.damage = registry.DamageReport();
    loaded.damageLine = registry.DamageLine();
    loaded.file = registry.FilePath();
    if (!software) {
        loaded.outcome = LoadedSettings::Outcome::NoSoftwareKey;
        return loaded;
    }
    if (!registry.OpenKey(kMakerKey, false) || !registry.OpenKey(kSettingsKey, false)) {
        loaded.outcome = LoadedSettings::Outcome::NoSettingsKey;
        return loaded;
    }
    try {
        loaded.createBat = registry.ReadBool(kCreateBatValue);
        loaded.deleteFiles = registry.ReadBool(kDeleteFilesValue);
        loaded.initOpenPath = registry.ReadString(kInitOpenPathValue);
        loaded.initSavePath = registry.ReadString(kInitSavePathValue);
        loaded.bufferSize = registry.ReadString(kBufferSizeValue);
        loaded.splitSize = registry.ReadString(kSplitSizeValue);
        loaded.outcome = LoadedSettings::Outcome::Complete;
    } catch (const RegistryError& e) {
        loaded.outcome = LoadedSettings::Outcome::Stopped;
        loaded.error = e.what();
    }
    return loaded;
}

std::string DamageMessage(const LoadedSettings& loaded) {
    std::string where = loaded.file;
    if (loaded.damageLine > 0) where += ", řádek " + std::to_string(loaded.damageLine);
    return "Soubor s nastavením je poškozený -> platí původní nastavení (" + where + ")";
}

StoreResult SaveSettings(TRegistry& registry, const Settings& settings) {
    using Status = StoreResult::Status;
    try {
        if (!registry.OpenKey(kSoftwareKey, false)) return {Status::NoSoftwareKey, {}};
        if (!registry.OpenKey(kMakerKey, true) || !registry.OpenKey(kSettingsKey, true)) return {Status::Done, {}};
        registry.WriteBool(kCreateBatValue, settings.createBat);
        registry.WriteBool(kDeleteFilesValue, settings.deleteFiles);
        registry.WriteString(kInitOpenPathValue, settings.initOpenPath);
        registry.WriteString(kInitSavePathValue, settings.initSavePath);
        registry.WriteString(kBufferSizeValue, settings.bufferSize);
        registry.WriteString(kSplitSizeValue, settings.splitSize);
        registry.CloseKey();
    } catch (const RegistryError& e) {
        return {Status::Failed, e.what()};
    }
    return {Status::Done, {}};
}

StoreResult WipeSettings(TRegistry& registry) {
    using Status = StoreResult::Status;
    try {
        if (!registry.OpenKey(kSoftwareKey, false)) return {Status::NoSoftwareKey, {}};
        if (registry.OpenKey(kMakerKey, false)) {
            registry.DeleteKey(kSettingsKey);
            if (!registry.HasSubKeys()) {
                registry.CloseKey();
                if (registry.OpenKey(kSoftwareKey, false)) registry.DeleteKey(kMakerKey);
            }
        }
        // Stored before anyone is told it worked.
        registry.CloseKey();
    } catch (const RegistryError& e) {
        return {Status::Failed, e.what()};
    }
    return {Status::Done, {}};
}

}  // namespace quillet
