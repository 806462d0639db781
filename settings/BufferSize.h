// The copy buffer's size: defaults, bounds, and the one way copies read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

inline constexpr std::int32_t kMinBufferSize = 1024;
inline constexpr std::int32_t kMaxBufferSize = 2048000;

// The size a copy may use, read from the buffer-size field's text; nothing
// when it reads below 1 (a field that start-up left empty), so no copy ever
// divides by it.
std::optional<std::int32_t> UsableBufferSize(const std::string& fieldText);

// Shown when a copy finds no usable buffer size.
inline constexpr const char* kBadBufferSizeMessage =
    "Neplatná velikost bufferu -> je nutné ji nastavit v konfiguraci";

}  // namespace quillet
