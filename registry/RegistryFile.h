// SPDX-License-Identifier: GPL-3.0-or-later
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

// A key keeps its values and subkeys in the order they came; names compare
// without regard to case and keep their spelling. Large keys find names
// through an index, so a file of many names reads in linear time.
class RegKey {
public:
    RegKey() = default;
    explicit RegKey(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }
    const std::vector<RegValue>& Values() const { return values_; }
    const std::vector<RegKey>& Subkeys() const { return subkeys_; }

    RegKey* FindSubkey(std::string_view key);
    const RegKey* FindSubkey(std::string_view key) const;
    const RegValue* FindValue(std::string_view value) const;
    // The existing subkey of that name, or a new one at the end. The
    // reference lasts until the next subkey is added or removed here.
    RegKey& AddSubkey(std::string key);
    bool RemoveSubkey(std::string_view key);
    // Replaces the data of a value in its place, or adds it at the end.
    void SetValue(std::string value, std::uint32_t type, std::string data);

    bool operator==(const RegKey& other) const {
        return name_ == other.name_ && values_ == other.values_ && subkeys_ == other.subkeys_;
    }

private:
    // Positions of names, found by their case-folded hash: an entry holds the
    // hash's upper half and the position + 1 below it, 0 when free. Kept for
    // large keys only; one that covers another count than the key holds is
    // made again.
    struct Index {
        std::vector<std::uint64_t> entries;
        std::size_t count = 0;
    };
    template <typename Item>
    friend std::size_t NamePlace(const std::vector<Item>&, Index&, std::string_view, bool adding);

    std::string name_;
    std::vector<RegValue> values_;
    std::vector<RegKey> subkeys_;
    mutable Index valueIndex_;
    mutable Index subkeyIndex_;
};

bool SameName(std::string_view a, std::string_view b);

inline constexpr std::string_view kRootKeyName = "HKEY_CURRENT_USER";

struct ParsedRegistry {
    bool ok = false;
    RegKey root;
    int errorLine = 0;  // 1-based line of the first fault
    std::string error;
};

// Keys nested deeper than this are refused, as the Windows registry does.
inline constexpr int kMaxKeyDepth = 512;

// Reads REGEDIT4 text: keys under HKEY_CURRENT_USER, values as strings,
// dword:, hex: and hex(N):. Anything else is refused with its line.
ParsedRegistry ParseRegistryText(std::string_view text);

// Writes the tree so that ParseRegistryText gives it back unchanged.
std::string WriteRegistryText(const RegKey& root);

}  // namespace quillet
