// The current user's registry hive kept as REGEDIT4 text: the tree in
// memory, and its reading and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

enum RegType : std::uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
};

struct RegValue {
    std::string name;  // empty for the default value ("@")
    std::uint32_t type = REG_NONE;
    std::string data;  // raw bytes, as the registry keeps them

    bool operator==(const RegValue&) const = default;
};

struct RegKey {
    std::string name;
    std::vector<RegValue> values;
    std::vector<RegKey> subkeys;

    // Names compare without regard to case and keep their spelling.
    RegKey* FindSubkey(std::string_view key);
    const RegKey* FindSubkey(std::string_view key) const;
    RegValue* FindValue(std::string_view value);
    const RegValue* FindValue(std::string_view value) const;
    RegKey& AddSubkey(std::string key);
    bool RemoveSubkey(std::string_view key);
    void SetValue(std::string value, std::uint32_t type, std::string data);

    bool operator==(const RegKey&) const = default;
};

bool SameName(std::string_view a, std::string_view b);

inline constexpr std::string_view kRootKeyName = "HKEY_CURRENT_USER";

struct ParsedRegistry {
    bool ok = false;
    RegKey root;
    int errorLine = 0;  // 1-based line of the first fault
    std::string error;
};

// Reads REGEDIT4 text: keys under HKEY_CURRENT_USER, values as strings,
// dword:, hex: and hex(N):. Anything else is refused with its line.
ParsedRegistry ParseRegistryText(std::string_view text);

// Writes the tree so that ParseRegistryText gives it back unchanged.
std::string WriteRegistryText(const RegKey& root);

}  // namespace quillet
