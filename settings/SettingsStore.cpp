/*
 * Carries the settings between the structs and a registry key three levels down, reached by
 * opening software, then the maker key, then the settings key. Trouble arrives in two ways: as the
 * Problem() asked for once the first key is open, and as a RegistryError thrown by a later call.
 * Both are folded into the result, and the message functions afterwards turn that into text for
 * the user.
 */
#include "settings/SettingsStore.h"

#include "registry/RegistryError.h"
#include "registry/Registry.h"

namespace quillet {
namespace {

using Status = StoreResult::Status;

// None ends as Failed: an exception that carries no file problem is still a failure, and Failed
// below then keeps its own text.
Status StatusOf(StoreProblem problem) {
    switch (problem) {
    case StoreProblem::None:
        break;
    case StoreProblem::Damaged:
        return Status::Damaged;
    case StoreProblem::NotAFile:
        return Status::NotAFile;
    case StoreProblem::Busy:
        return Status::Busy;
    }
    return Status::Failed;
}

// The first half of every message about a file that could not be used.
const char* Trouble(Status status) {
    switch (status) {
    case Status::Damaged:
        return "Soubor s nastavením je poškozený";
    case Status::NotAFile:
        return "Soubor s nastavením není obyčejný soubor";
    case Status::Busy:
        return "Soubor s nastavením je zamčený jiným programem";
    default:
        return nullptr;
    }
}

// Empty for Done, NoSoftwareKey and Failed, for which Trouble has no words; a Failed result speaks
// through its error field instead.
std::string Refusal(const StoreResult& result, const char* outcome) {
    const char* trouble = Trouble(result.status);
    if (!trouble) return {};
    return std::string(trouble) + " -> " + outcome + " (" + result.file + ")";
}

// A text shown as it is stored goes back as it was: the window would
// otherwise store the replacement characters it shows for bytes that are
// not UTF-8, or lose what follows a zero byte.
void WriteText(TRegistry& registry, const char* name, const std::string& text, const ShownText& shown) {
    if (const auto stored = registry.ReadValue(name); stored && (stored->type == REG_SZ || stored->type == REG_EXPAND_SZ)) {
        // A stored "abc" followed by a zero byte and more is compared as "abc" alone; without a
        // zero byte find gives npos and substr keeps the whole text.
        const std::string storedText = stored->data.substr(0, stored->data.find('\0'));
        if ((shown ? shown(storedText) : storedText) == text) {
            registry.WriteValue(*stored);
            return;
        }
    }
    registry.WriteString(name, text);
}

// A flag stored only by later versions: missing, or of another type or
// size than a DWORD, it reads as its default, quietly, and the load of the
// values around it goes on.
bool ReadAddedFlag(TRegistry& registry, const char* name, bool fallback) {
    const auto value = registry.ReadValue(name);
    // Checked before the read, because an error thrown by ReadBool would reach LoadSettings and
    // end the load there.
    if (!value || value->type != REG_DWORD || value->data.size() > 4) return fallback;
    return registry.ReadBool(name);
}

// A count added later, by the same rules, within 1 and most.
int ReadAddedCount(TRegistry& registry, const char* name, int fallback, int most) {
    const auto value = registry.ReadValue(name);
    if (!value || value->type != REG_DWORD || value->data.size() > 4) return fallback;
    const std::int32_t count = registry.ReadInteger(name);
    // Out of range means the fallback, not the nearest bound: with most at 99, both 0 and 100 give
    // the fallback.
    return count >= 1 && count <= most ? count : fallback;
}

void Failed(StoreResult& result, const RegistryError& e) {
    result.status = StatusOf(e.problem());
    // The other statuses have their sentence in Trouble, so keeping the exception's text as well
    // would report one failure twice.
    if (result.status == Status::Failed) result.error = e.what();
}

}  // namespace

LoadedSettings LoadSettings(TRegistry& registry) {
    LoadedSettings loaded;
    const bool software = registry.OpenKey(kSoftwareKey, false);
    // Asked after the first OpenKey and copied before any early return, so that a damaged file is
    // reported even when it leads to NoSoftwareKey or NoSettingsKey.
    loaded.problem = registry.Problem();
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
    // Each value is assigned as soon as it is read. If the buffer size throws, the two flags and
    // two paths stay set, splitSize and the rest stay empty, and Complete is not reached.
    try {
        loaded.createBat = registry.ReadBool(kCreateBatValue);
        loaded.deleteFiles = registry.ReadBool(kDeleteFilesValue);
        loaded.initOpenPath = registry.ReadString(kInitOpenPathValue);
        loaded.initSavePath = registry.ReadString(kInitSavePathValue);
        loaded.bufferSize = registry.ReadString(kBufferSizeValue);
        loaded.splitSize = registry.ReadString(kSplitSizeValue);
        loaded.createChecksums = ReadAddedFlag(registry, kCreateChecksumsValue, DefaultSettings().createChecksums);
        loaded.createRecovery = ReadAddedFlag(registry, kCreateRecoveryValue, DefaultSettings().createRecovery);
        loaded.recoveryParts =
            ReadAddedCount(registry, kRecoveryPartsValue, DefaultSettings().recoveryParts, kMostRecoveryParts);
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
    // A problem with no wording of its own gets the damaged one. With damageLine 12 the bracket
    // reads (file, řádek 12); at 0 the line is left out.
    const char* trouble = Trouble(StatusOf(loaded.problem));
    return std::string(trouble ? trouble : Trouble(Status::Damaged)) + " -> platí původní nastavení (" + where + ")";
}

StoreResult SaveSettings(TRegistry& registry, const Settings& settings, const ShownText& shown) {
    StoreResult result;
    result.file = registry.FilePath();
    try {
        if (!registry.OpenKey(kSoftwareKey, false)) {
            result.status = Status::NoSoftwareKey;
            return result;
        }
        // A damaged file is moved aside by the save; anything else stops it.
        if (const StoreProblem problem = registry.Problem();
            problem == StoreProblem::NotAFile || problem == StoreProblem::Busy) {
            result.status = StatusOf(problem);
            return result;
        }
        if (registry.OpenKey(kMakerKey, true) && registry.OpenKey(kSettingsKey, true)) {
            registry.WriteBool(kCreateBatValue, settings.createBat);
            registry.WriteBool(kDeleteFilesValue, settings.deleteFiles);
            WriteText(registry, kInitOpenPathValue, settings.initOpenPath, shown);
            WriteText(registry, kInitSavePathValue, settings.initSavePath, shown);
            WriteText(registry, kBufferSizeValue, settings.bufferSize, shown);
            WriteText(registry, kSplitSizeValue, settings.splitSize, shown);
            registry.WriteBool(kCreateChecksumsValue, settings.createChecksums);
            registry.WriteBool(kCreateRecoveryValue, settings.createRecovery);
            registry.WriteInteger(kRecoveryPartsValue, settings.recoveryParts);
            // Closed within the try, so that an error raised while the values are being stored
            // becomes a status instead of leaving Done.
            registry.CloseKey();
        }
    } catch (const RegistryError& e) {
        Failed(result, e);
    }
    // Read after the try block, so a save that failed midway still tells where the damaged file
    // went.
    result.movedAside = registry.MovedAside();
    return result;
}

StoreResult WipeSettings(TRegistry& registry) {
    StoreResult result;
    result.file = registry.FilePath();
    try {
        if (!registry.OpenKey(kSoftwareKey, false)) {
            result.status = Status::NoSoftwareKey;
            return result;
        }
        // What could not be read cannot be said to hold no settings.
        if (registry.Problem() != StoreProblem::None) {
            // Damaged stops a wipe, though not a save: a save brings new values to put in the
            // file's place, a wipe has none.
            result.status = StatusOf(registry.Problem());
            return result;
        }
        if (registry.OpenKey(kMakerKey, false)) {
            registry.DeleteKey(kSettingsKey);
            if (!registry.HasSubKeys()) {
                registry.CloseKey();
                // DeleteKey names a child of the open key, so the maker key cannot be deleted from
                // inside itself; software has to be opened again first.
                if (registry.OpenKey(kSoftwareKey, false)) registry.DeleteKey(kMakerKey);
            }
        }
        // Stored before anyone is told it worked.
        registry.CloseKey();
    } catch (const RegistryError& e) {
        Failed(result, e);
    }
    result.movedAside = registry.MovedAside();
    return result;
}

std::string SaveMessage(const StoreResult& saved) {
    return Refusal(saved, "nastavení nebylo uloženo");
}

std::string WipeMessage(const StoreResult& wiped) {
    if (wiped.status == Status::Done) return kWipedMessage;
    return Refusal(wiped, "záznamy nebyly smazány");
}

std::string MovedAsideMessage(const StoreResult& result) {
    if (result.movedAside.empty()) return {};
    return "Poškozený soubor s nastavením byl přejmenován -> " + result.movedAside;
}

}  // namespace quillet
