#include "split/BatFile.h"

#include "files/PathHelpers.h"

namespace quillet {
namespace {

// The name as it must stand between double quotes in a batch file.
std::optional<std::string> Escaped(const std::string& name) {
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> BatFileText(const std::string& baseName, const std::string& inputName,
                                       std::int64_t partCount) {
    const auto base = Escaped(FileNameOf(baseName));
    const auto output = Escaped(FileNameOf(inputName));
    if (!base || !output) return std::nullopt;
    std::string text = "@Echo Off\r\n";
    text += std::string("Echo Created with Quillet v2.0 ") + kBatMakerNotice + "\r\n";
    text += "copy /b ";
    for (std::int64_t i = 1; i <= partCount; ++i) {
        text += "\"" + *base + PartSuffix(i) + "\"";
        if (i != partCount) text += " + ";
    }
    text += " \"" + *output + "\"\r\n";
    return text;
}

}  // namespace quillet
