// SPDX-License-Identifier: GPL-3.0-or-later
// The copy buffer's size: its bounds, the rules that keep the field within
// them, and the one way copies read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

inline constexpr std::int32_t kMinBufferSize = 1024;
inline constexpr std::int32_t kMaxBufferSize = 2048000;

// The upper bound, applied at every change of the field: the text to put in
// its place, or nothing when the text may stay.
std::optional<std::string> BufferTextAfterChange(const std::string& fieldText);
// The lower bound, applied when the focus leaves the field and after loading.
std::optional<std::string> BufferTextAfterExit(const std::string& fieldText);

// The size a copy may use, read from the buffer-size field's text; nothing
// when it reads below 1 (a field that start-up left empty), so no copy ever
// divides by it.
std::optional<std::int32_t> UsableBufferSize(const std::string& fieldText);

// Shown when a copy finds no usable buffer size.
inline constexpr const char* kBadBufferSizeMessage =
    "Neplatná velikost bufferu -> je nutné ji nastavit v konfiguraci";

}  // namespace quillet
