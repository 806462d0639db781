// The batch file that joins the parts again with the command interpreter's
// copy /b, so the receiving computer needs nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

inline constexpr const char* kBatMakerNotice = "by Tulvane Interactive";

// The three CR LF lines for parts 1..partCount named after the base name,
// joined into the input's name; names without their folders. Nothing when
// a name holds a character the command interpreter cannot take in a quoted
// name (a double quote or a control character); a percent sign is doubled
// so that it stays a percent sign.
std::optional<std::string> BatFileText(const std::string& baseName, const std::string& inputName,
                                       std::int64_t partCount);

}  // namespace quillet
