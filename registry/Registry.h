// SPDX-License-Identifier: GPL-3.0-or-later
// The registry wrapper: keys opened relative to the current one, typed
// values, and a store behind it. Here the store is the current user's
// registry file; every change reaches it whole or not at all when the key
// is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/RegistryError.h"
#include "registry/RegistryFile.h"

namespace quillet {

class TRegistry {
public:
    // Another copy holds the file's lock only while it reads or writes it;
    // longer than this means it hangs, and the store goes on without it.
    static constexpr std::chrono::milliseconds kLockWait{3000};

    // The current user's registry file.
    explicit TRegistry(std::chrono::milliseconds lockWait = kLockWait);
    // Another file (tests, or a second hive).
    explicit TRegistry(std::string file, std::chrono::milliseconds lockWait = kLockWait);
    // Closes the key; changes not committed by CloseKey are dropped.
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Relative to the open key, or to the root when none is open; a leading
    // backslash starts at the root. On failure the open key stays.
    bool OpenKey(const std::string& key, bool canCreate);
    // Stores what was changed and closes the key. Raises
    // "Failed to set data for '%s'" when the changes cannot be stored; its
    // problem() tells a locked file or one that is not a file from the rest.
    void CloseKey();

    // Missing or empty: "". Data of another type than a string raises
    // "Invalid data type for '%s'". Reads up to the first zero byte.
    std::string ReadString(const std::string& name);
    // Missing or longer than 4 bytes: "Failed to get data for '%s'";
    // another type than REG_DWORD: "Invalid data type for '%s'".
    std::int32_t ReadInteger(const std::string& name);
    bool ReadBool(const std::string& name) { return ReadInteger(name) != 0; }
    // The value as it is kept, of any type.
    std::optional<RegValue> ReadValue(const std::string& name);

    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }
    // Stores the value's type and bytes as they are, under its name.
    void WriteValue(const RegValue& value);

    // Deletes a subkey of the open key with everything below it.
    bool DeleteKey(const std::string& key);
    bool HasSubKeys();

    // Why the file could not be used when it was read; the store then starts
    // afresh. A damaged file is kept and moved aside when a change is next
    // stored; anything but a regular file is never replaced, and a store that
    // could not be read for the lock is not written either.
    StoreProblem Problem() const { return problem_; }
    // Non-empty with any problem: what was found.
    const std::string& DamageReport() const { return damage_; }
    // The line of the fault in a damaged file; 0 when it could not be read at all.
    int DamageLine() const { return damageLine_; }
    // The file itself: where a link at the usual place leads.
    const std::string& FilePath() const { return file_; }
    // Where a damaged file was moved when a change was stored; empty when none was.
    const std::string& MovedAside() const { return movedAside_; }

    // $XDG_CONFIG_HOME/quillet/registry.reg, ~/.config when that is unset.
    static std::string UserFilePath();

private:
    // A change as made, to be made again on the file as found when storing.
    struct Change {
        enum class Kind { MakeKey, SetValue, DropKey };
        Kind kind;
        std::vector<std::string> path;
        RegValue value;
    };
    enum class Found { Missing, Read, Damaged, NotAFile, Busy };

    void Load();
    void Commit();
    void Unload();
    RegKey* Current();
    std::vector<std::string> Resolve(const std::string& key) const;
    void Changed(const std::string& name, Change change);
    void Replay(RegKey& root) const;

    std::string home_;  // the folder of the usual place, ours to make
    std::string lockFile_;
    std::string file_;
    bool linkLoop_ = false;
    bool loaded_ = false;
    Found found_ = Found::Missing;
    std::string loadedText_;
    RegKey root_;
    bool open_ = false;
    std::vector<std::string> current_;
    bool dirty_ = false;
    std::string firstChange_;
    std::vector<Change> changes_;
    StoreProblem problem_ = StoreProblem::None;
    std::string damage_;
    int damageLine_ = 0;
    std::string movedAside_;
    std::chrono::milliseconds lockWait_;
};

}  // namespace quillet
