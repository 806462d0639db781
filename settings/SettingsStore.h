// SPDX-License-Identifier: GPL-3.0-or-later
// Loading, saving and wiping the settings in the current user's
// registry: software\Tulvane Interactive\Quillet2.0.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "registry/RegistryError.h"
#include "settings/Defaults.h"

namespace quillet {

class TRegistry;

inline constexpr const char* kSoftwareKey = "software";
inline constexpr const char* kMakerKey = "Tulvane Interactive";
inline constexpr const char* kSettingsKey = "Quillet2.0";

inline constexpr const char* kCreateBatValue = "create bat";
inline constexpr const char* kDeleteFilesValue = "delete files";
inline constexpr const char* kInitOpenPathValue = "init open path";
inline constexpr const char* kInitSavePathValue = "init save path";
inline constexpr const char* kBufferSizeValue = "buffer size";
inline constexpr const char* kSplitSizeValue = "split size";
// Stored after the others; missing (a file saved before it existed) or of
// another type, it reads as the default and stops nothing.
inline constexpr const char* kCreateChecksumsValue = "create checksums";
inline constexpr const char* kCreateRecoveryValue = "create recovery data";
// Stored after those; missing, of another type or out of 1 to
// kMostRecoveryParts, it reads as 1.
inline constexpr const char* kRecoveryPartsValue = "recovery parts";

inline constexpr const char* kWipedMessage = "Záznamy v registru Windows byly úspěšně smazány";

// How a save or a wipe ended. error holds the store's own message, shown as
// the standard error report.
struct StoreResult {
    enum class Status {
        Done,
        NoSoftwareKey,
        Failed,
        Damaged,   // a wipe left the damaged file as it was
        NotAFile,  // nothing stored or deleted: the file is a folder, a device...
        Busy,      // nothing stored or deleted: another copy kept the file locked
    };
    Status status = Status::Done;
    std::string error;
    std::string file;
    // Where a damaged file was moved on the way; empty when none was.
    std::string movedAside;
};

// What a load found, value by value in the order they are read. A value
// every version has stored that the store refuses stops the load there: the
// values before it are set, the rest are not, and error holds the store's
// message. A flag added later never stops it.
struct LoadedSettings {
    enum class Outcome { NoSoftwareKey, NoSettingsKey, Complete, Stopped };
    Outcome outcome = Outcome::NoSoftwareKey;
    std::optional<bool> createBat;
    std::optional<bool> deleteFiles;
    std::optional<std::string> initOpenPath;
    std::optional<std::string> initSavePath;
    std::optional<std::string> bufferSize;
    std::optional<std::string> splitSize;
    std::optional<bool> createChecksums;
    std::optional<bool> createRecovery;
    std::optional<int> recoveryParts;
    std::string error;
    // Non-empty when the settings file was there but could not be used
    // (problem tells why); the load then went on as with a new file.
    StoreProblem problem = StoreProblem::None;
    std::string damage;
    int damageLine = 0;
    std::string file;
};

LoadedSettings LoadSettings(TRegistry& registry);

// What the user is told of a settings file that could not be used: why,
// and which file (and line).
std::string DamageMessage(const LoadedSettings& loaded);

// How the window shows a stored text; a text shown the way it is stored goes
// back with the bytes and type it had, so text that is not UTF-8 survives a
// save of the other values.
using ShownText = std::function<std::string(const std::string& stored)>;

// Writes the values and stores them, all or none. Without a "software"
// key nothing happens.
StoreResult SaveSettings(TRegistry& registry, const Settings& settings, const ShownText& shown = {});

// Deletes the settings key, and the maker key when nothing else is left in
// it. Without a "software" key nothing happens and nothing is said. A file
// that could not be used is left as it was.
StoreResult WipeSettings(TRegistry& registry);

// What the user is told after a save or a wipe beside the store's own error
// report; empty when there is nothing to say.
std::string SaveMessage(const StoreResult& saved);
std::string WipeMessage(const StoreResult& wiped);
// Said when a damaged file was moved aside to store the new one.
std::string MovedAsideMessage(const StoreResult& result);

}  // namespace quillet
