#include "split/BatFile.h"

#include <vector>

#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// The name as it must stand between double quotes in a batch file.
std::optional<std::string> Quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::optional<std::string> BatFileText(const std::string& baseName, const std::string& inputName,
                                       std::int64_t partCount) {
    // A backslash is part of a name here, but a folder to the interpreter:
    // Quoted refuses it.
    const auto base = Quoted(FileNameOf(baseName));
    const auto output = Quoted(FileNameOf(inputName));
    if (!base || !output) return std::nullopt;
    std::string text = "@Echo Off\r\n";
    text += std::string("Echo Created with Quillet v2.0 ") + kBatMakerNotice + "\r\n";

    // Each line is copy /b, its sources joined by " + ", a space and the
    // output; lines after the first start with the output itself, so that
    // they append to it.
    const std::string end = " " + *output;
    std::string line = "copy /b ";
    bool empty = true;
    for (std::int64_t i = 1; i <= partCount; ++i) {
        const std::string part = base->substr(0, base->size() - 1) + PartSuffix(i) + "\"";
        if (!empty && line.size() + 3 + part.size() + end.size() > kMaxBatLine) {
            text += line + end + "\r\n";
            line = "copy /b " + *output;
            empty = false;
        }
        line += (empty ? "" : " + ") + part;
        empty = false;
    }
    text += line + end + "\r\n";
    return text;
}

}  // namespace quillet
