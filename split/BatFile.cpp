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

// Every byte is ASCII; else whether the name is whole UTF-8 (no byte
// that starts no character, no character cut short, no surrogate, nothing
// past U+10FFFF, no longer form than needed).
bool Ascii(const std::string& name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}
bool Utf8(const std::string& name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > name.size()) return false;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next >> 6) != 2) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> BatFileText(const std::string& baseName, const std::string& inputName,
                                       std::int64_t partCount) {
    // A backslash is part of a name here, but a folder to the interpreter:
    // Quoted refuses it.
    const auto base = Quoted(FileNameOf(baseName));
    const auto output = Quoted(FileNameOf(inputName));
    if (!base || !output) return std::nullopt;
    // The interpreter reads each line in the console's code page (852 on a
    // Czech Windows, 850 or 437 elsewhere), which has no place for most
    // characters: names outside ASCII are read in UTF-8, the console's own
    // code page put back at the end. A name that is no UTF-8 names no file
    // there.
    const bool ascii = Ascii(*base) && Ascii(*output);
    if (!ascii && (!Utf8(*base) || !Utf8(*output))) return std::nullopt;
    std::string text = "@Echo Off\r\n";
    text += std::string("Echo Created with Quillet v2.0 ") + kBatMakerNotice + "\r\n";
    if (!ascii) text += kBatUtf8Start;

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
    if (!ascii) text += kBatUtf8End;
    return text;
}

}  // namespace quillet
