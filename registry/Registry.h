// The registry wrapper: keys opened relative to the current one, typed
// values, and a store behind it. Here the store is the current user's
// registry file; every change reaches it whole or not at all when the key
// is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/RegistryFile.h"

namespace quillet {

class TRegistry {
public:
    // The current user's registry file.
    TRegistry();
    // Another file (tests, or a second hive).
    explicit TRegistry(std::string file);
    // Closes the key; changes not committed by CloseKey are dropped.
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Relative to the open key, or to the root when none is open; a leading
    // backslash starts at the root. On failure the open key stays.
    bool OpenKey(const std::string& key, bool canCreate);
    // Stores what was changed and closes the key. Raises
    // "Failed to set data for '%s'" when the changes cannot be stored.
    void CloseKey();

    // Missing or empty: "". Data of another type than a string raises
    // "Invalid data type for '%s'". Reads up to the first zero byte.
    std::string ReadString(const std::string& name);
    // Missing or longer than 4 bytes: "Failed to get data for '%s'";
    // another type than REG_DWORD: "Invalid data type for '%s'".
    std::int32_t ReadInteger(const std::string& name);
    bool ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

    // Deletes a subkey of the open key with everything below it.
    bool DeleteKey(const std::string& key);
    bool HasSubKeys();

    // Non-empty when the file was there but could not be read as a registry
    // file; the store then starts afresh and keeps that file beside the new
    // one when it next stores a change.
    const std::string& DamageReport() const { return damage_; }
    // The line of the fault in a damaged file; 0 when it could not be read at all.
    int DamageLine() const { return damageLine_; }
    const std::string& FilePath() const { return file_; }

    // $XDG_CONFIG_HOME/quillet/registry.reg, ~/.config when that is unset.
    static std::string UserFilePath();

private:
    void Load();
    void Commit();
    void Unload();
    RegKey* Current();
    bool Resolve(const std::string& key, std::vector<std::string>& path) const;
    void Changed(const std::string& name);

    std::string file_;
    int lockFd_ = -1;
    bool loaded_ = false;
    RegKey root_;
    bool open_ = false;
    std::vector<std::string> current_;
    bool dirty_ = false;
    std::string firstChange_;
    std::string damage_;
    int damageLine_ = 0;
    bool keepDamaged_ = false;
};

}  // namespace quillet
