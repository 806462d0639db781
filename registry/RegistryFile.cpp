/*
 * Converts between REGEDIT4 text and a tree of RegKey objects, and implements that tree's lookups
 * and changes. Reading pulls physical lines from Lines, walks each with a Cursor, and adds the
 * decoded values to the key named by the latest bracketed line; the first fault stops it. Writing
 * goes down the tree and picks for each value a notation that the reader turns back into the same
 * type and bytes. Both the parser and callers that edit the tree go through NamePlace, which scans
 * small keys and hashes large ones. Its index stores positions in the key's vectors, so vector and
 * index must change together.
 */
#include "registry/RegistryFile.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace quillet {
namespace {

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up stay as they are, so
// accented letters that differ in case make different names.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted string's body can hold anything but line breaks and zero bytes.
bool Quotable(std::string_view data) {
    // The length 3 is given because the set holds a zero byte, at which a view made from the bare
    // literal would end.
    return data.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The first quote or backslash from the position on, or the end.
std::size_t NextSpecial(std::string_view text, std::size_t from) {
    while (from < text.size() && text[from] != '"' && text[from] != '\\') ++from;
    return from;
}

// Copies plain runs whole and puts a backslash before each quote or backslash: a"b comes out as
// "a\"b". Appends to out, so a caller can build a line piece by piece.
void Quote(std::string& out, std::string_view text) {
    out += '"';
    for (;;) {
        const std::size_t special = NextSpecial(text, 0);
        out += text.substr(0, special);
        if (special == text.size()) break;
        out += '\\';
        out += text[special];
        text.remove_prefix(special + 1);
    }
    out += '"';
}

// The view points into the parsed text, which must outlive the cursor. pos never passes the end of
// the line, so size minus pos cannot wrap.
struct Cursor {
    std::string_view line;
    std::size_t pos = 0;

    bool AtEnd() const { return pos >= line.size(); }
    char Peek() const { return AtEnd() ? '\0' : line[pos]; }
    bool Eat(char c) {
        // Peek gives a zero byte at the end, and a line may hold a real one too; the AtEnd test
        // tells them apart.
        if (Peek() != c || AtEnd()) return false;
        ++pos;
        return true;
    }
    // Ignores case and moves only on a full match, so after a failure the caller can try another
    // word at the same place.
    bool EatWord(std::string_view word) {
        if (line.size() - pos < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (Lower(line[pos + i]) != Lower(word[i])) return false;
        pos += word.size();
        return true;
    }
    void SkipBlanks() {
        while (!AtEnd() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    }
};

// Body of a quoted string, the opening quote already eaten.
bool ReadQuoted(Cursor& c, std::string& out, std::string& error) {
    while (!c.AtEnd()) {
        const std::size_t special = NextSpecial(c.line, c.pos);
        out.append(c.line.substr(c.pos, special - c.pos));
        c.pos = special;
        if (c.AtEnd()) break;
        const char ch = c.line[c.pos++];
        if (ch == '"') return true;
        if (ch == '\\') {
            // Only these two escapes exist, so C:\Temp has to be written C:\\Temp; a sequence such
            // as \n is refused, not taken as a line break.
            if (c.AtEnd() || (c.Peek() != '\\' && c.Peek() != '"')) {
                error = "a backslash in a string must be doubled";
                return false;
            }
            out += c.line[c.pos++];
        } else {
            out += ch;
        }
    }
    // Reached when the line runs out: a string cannot go on to the next line.
    error = "string without its closing quote";
    return false;
}

// Counts physical lines, continuation lines included, so a fault inside a long hex value is
// reported on the line where it stands.
struct Lines {
    std::string_view text;
    std::size_t pos = 0;
    int number = 0;

    bool Next(std::string_view& line) {
        if (pos >= text.size()) return false;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        line = text.substr(pos, end - pos);
        // Drops one carriage return, so files with CRLF and with LF line ends read alike.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        ++number;
        return true;
    }
};

// Takes the cursor by value because it is swapped for a new one at each continuation, but Lines by
// reference, so that the parser resumes after the last line used here.
bool ReadHexBytes(Cursor c, Lines& lines, std::string& out, std::string& error) {
    for (;;) {
        c.SkipBlanks();
        // Empty data is valid, and so is a comma left at the end of the last line.
        if (c.AtEnd()) return true;
        if (c.Peek() == '\\') {
            ++c.pos;
            c.SkipBlanks();
            if (!c.AtEnd()) {
                error = "text after a line continuation";
                return false;
            }
            std::string_view next;
            if (!lines.Next(next)) {
                error = "file ends inside a continued value";
                return false;
            }
            c = Cursor{next};
            continue;
        }
        const int hi = HexDigit(c.Peek());
        // Bytes need exactly two digits; the bounds test keeps a lone digit at the end of a line
        // from reading past it.
        const int lo = c.pos + 1 < c.line.size() ? HexDigit(c.line[c.pos + 1]) : -1;
        if (hi < 0 || lo < 0) {
            error = "bad byte in a hex value";
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        c.pos += 2;
        c.SkipBlanks();
        if (c.AtEnd()) return true;
        if (!c.Eat(',')) {
            error = "bytes of a hex value must be separated by commas";
            return false;
        }
    }
}

// Tells the kind by its prefix and appends the decoded bytes to value.data, so the value must come
// in with empty data.
bool ReadValueData(Cursor& c, Lines& lines, RegValue& value, std::string& error) {
    if (c.Eat('"')) {
        value.type = REG_SZ;
        if (!ReadQuoted(c, value.data, error)) return false;
        c.SkipBlanks();
        if (!c.AtEnd()) {
            error = "text after a string value";
            return false;
        }
        return true;
    }
    if (c.EatWord("dword:")) {
        std::uint32_t number = 0;
        int digits = 0;
        for (; !c.AtEnd() && HexDigit(c.Peek()) >= 0; ++c.pos, ++digits)
            number = number * 16 + static_cast<std::uint32_t>(HexDigit(c.Peek()));
        c.SkipBlanks();
        // More than eight digits would have wrapped the 32-bit number, but the digit count refuses
        // them before it is used.
        if (digits == 0 || digits > 8 || !c.AtEnd()) {
            error = "a dword needs one to eight hex digits";
            return false;
        }
        value.type = REG_DWORD;
        // Stored lowest byte first whatever the machine's own order: dword:00000102 becomes the
        // bytes 02 01 00 00.
        for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
        return true;
    }
    if (c.EatWord("hex")) {
        value.type = REG_BINARY;
        if (c.Eat('(')) {
            std::uint32_t type = 0;
            int digits = 0;
            for (; !c.AtEnd() && HexDigit(c.Peek()) >= 0; ++c.pos, ++digits)
                type = type * 16 + static_cast<std::uint32_t>(HexDigit(c.Peek()));
            if (digits == 0 || digits > 8 || !c.Eat(')')) {
                error = "bad type in hex(...)";
                return false;
            }
            // The number in brackets is hexadecimal and need not be one of the RegType names;
            // hex(b) gives type 11.
            value.type = type;
        }
        if (!c.Eat(':')) {
            error = "hex value without its colon";
            return false;
        }
        return ReadHexBytes(c, lines, value.data, error);
    }
    error = "unknown kind of value data";
    return false;
}

// Fills path with the names below the root, so the root's own line leaves it empty. The caller has
// already seen the opening bracket.
bool ReadKeyPath(std::string_view line, std::vector<std::string>& path, std::string& error) {
    // [HKEY_CURRENT_USER\A\B]; a key name may itself hold ']', so the last one closes.
    if (line.size() < 2 || line.back() != ']') {
        error = "key line without its closing bracket";
        return false;
    }
    std::string_view inner = line.substr(1, line.size() - 2);
    if (!inner.empty() && inner.front() == '-') {
        error = "deleting keys is not supported here";
        return false;
    }
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = inner.find('\\', start);
        const std::string_view part = inner.substr(start, end == std::string_view::npos ? end : end - start);
        if (first) {
            if (!SameName(part, kRootKeyName)) {
                error = "keys must lie under HKEY_CURRENT_USER";
                return false;
            }
            first = false;
        } else {
            // Catches a doubled backslash and one just before the closing bracket.
            if (part.empty()) {
                error = "empty key name";
                return false;
            }
            path.emplace_back(part);
        }
        if (end == std::string_view::npos) return true;
        // Tested only when another name follows, so a path of exactly 512 names is still accepted.
        if (path.size() == static_cast<std::size_t>(kMaxKeyDepth)) {
            error = "key nested too deep";
            return false;
        }
        start = end + 1;
    }
}

void WriteHex(std::string& out, std::string_view prefix, std::string_view data) {
    std::string line(prefix);
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        std::string item{digits[byte >> 4], digits[byte & 15]};
        if (i + 1 < data.size()) item += ',';
        // Long values go on continued lines, as the registry editor writes them.
        if (line.size() + item.size() > 77) {
            out += line + "\\\n";
            line = "  ";
        }
        line += item;
    }
    out += line + "\n";
}

void WriteValues(std::string& out, const RegKey& key) {
    std::string name;
    for (const auto& v : key.Values()) {
        name.clear();
        if (v.name.empty()) {
            name = "@";
        } else {
            Quote(name, v.name);
        }
        // The short forms are used only where they lose nothing. A string with a line break falls
        // through to hex(1): and a REG_DWORD that is not four bytes long to hex(4):, which keep
        // the bytes exactly.
        if (v.type == REG_SZ && Quotable(v.data)) {
            out += name;
            out += '=';
            Quote(out, v.data);
            out += '\n';
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            std::uint32_t number = 0;
            for (int i = 3; i >= 0; --i) number = number * 256 + static_cast<unsigned char>(v.data[i]);
            char text[16];
            std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(number));
            out += name + "=dword:" + text + "\n";
        } else if (v.type == REG_BINARY) {
            WriteHex(out, name + "=hex:", v.data);
        } else {
            char type[16];
            std::snprintf(type, sizeof type, "%x", static_cast<unsigned>(v.type));
            WriteHex(out, name + "=hex(" + type + "):", v.data);
        }
    }
}

// path holds the key's full name; it is restored before returning.
void WriteKey(std::string& out, const RegKey& key, std::string& path) {
    // The key's line is written even when it has no values, so empty keys survive a round trip.
    out += '[';
    out += path;
    out += "]\n";
    WriteValues(out, key);
    out += '\n';
    for (const auto& sub : key.Subkeys()) {
        const std::size_t length = path.size();
        path += '\\';
        path += sub.Name();
        WriteKey(out, sub, path);
        path.resize(length);
    }
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

namespace {

// Below this many names a scan is quicker than the index.
constexpr std::size_t kIndexFrom = 16;

// Seeded once per run, so no file can be made to fill one chain.
std::uint64_t HashSeed() {
    // Must stay the same for the whole run, since index entries keep parts of earlier hashes.
    // Hashes are never written to the text, so a new seed does not alter the output.
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0xcbf29ce484222325ull;
    }();
    return seed;
}

// FNV-1a over the folded bytes. The folding must match SameName, or equal names would land in
// different places and be missed. The closing shift and multiplication mix the bits into the top
// ones, which choose the place.
std::uint64_t HashName(std::string_view name) {
    std::uint64_t hash = HashSeed();
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(Lower(c))) * 0x100000001b3ull;
    hash ^= hash >> 32;
    return hash * 0x9e3779b97f4a7c15ull;
}

const std::string& NameOf(const RegValue& value) {
    return value.name;
}

const std::string& NameOf(const RegKey& key) {
    return key.Name();
}

constexpr std::uint64_t kPositionBits = 0xffffffffu;

// Position + 1 keeps 0 free to mean an empty place: hash 0xaabbccdd11223344 at position 4 gives
// 0xaabbccdd00000005.
std::uint64_t Entry(std::uint64_t hash, std::size_t position) {
    return (hash & ~kPositionBits) | (position + 1);
}

// A hash's place in a table of 2^n entries is its top n bits, which an
// entry keeps: a table grows without reading a name again.
void Insert(std::vector<std::uint64_t>& entries, std::uint64_t entry) {
    // The size is a power of two, so the mask wraps the probe round to the start. The probe ends
    // because callers keep at least half of the table free.
    const std::size_t mask = entries.size() - 1;
    // For 64 entries and a 64-bit size, countl_zero is 57; that shift and the one after it leave
    // the top six bits, a place from 0 to 63.
    std::size_t at = static_cast<std::size_t>(entry >> std::countl_zero(entries.size())) >> 1;
    while (entries[at] != 0) at = (at + 1) & mask;
    entries[at] = entry;
}

// Room for the items and one more at no more than half full.
template <typename Item, typename Index>
void Reindex(const std::vector<Item>& items, Index& index) {
    // 16 items need 34 places and get 64; 40 items need 82 and get 128.
    std::size_t size = 64;
    while (size < 2 * (items.size() + 1)) size *= 2;
    index.entries.assign(size, 0);
    for (std::size_t i = 0; i < items.size(); ++i) Insert(index.entries, Entry(HashName(NameOf(items[i])), i));
    index.count = items.size();
}

template <typename Index>
void Grow(Index& index) {
    std::vector<std::uint64_t> old(2 * index.entries.size(), 0);
    old.swap(index.entries);
    for (const std::uint64_t entry : old)
        if (entry != 0) Insert(index.entries, entry);
}

}  // namespace

// Where the name is; else the end, where the caller adds it when adding.
template <typename Item>
std::size_t NamePlace(const std::vector<Item>& items, RegKey::Index& index, std::string_view name, bool adding) {
    // An addition counts the new name too: with 15 items a lookup still scans, while an addition
    // already builds the index.
    if (items.size() + (adding ? 1 : 0) < kIndexFrom) {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (SameName(NameOf(items[i]), name)) return i;
        return items.size();
    }
    // Position + 1 has to fit in the lower 32 bits of an entry.
    if (items.size() >= kPositionBits) throw std::length_error("too many names in one key");
    // The counts differ when names were added by scanning, or when an addition was entered here
    // but the vector then failed to grow. A fresh index already has room for one more, so growing
    // is the other branch.
    if (index.count != items.size()) {
        Reindex(items, index);
    } else if (adding && 2 * (items.size() + 1) > index.entries.size()) {
        Grow(index);
    }
    const std::uint64_t hash = HashName(name);
    const std::size_t mask = index.entries.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash >> std::countl_zero(index.entries.size())) >> 1;
    for (; index.entries[at] != 0; at = (at + 1) & mask) {
        // Compares the upper halves first, so most other names are passed over without reading
        // them. Different names can share an upper half, hence SameName decides.
        if ((index.entries[at] ^ hash) & ~kPositionBits) continue;
        const std::size_t i = (index.entries[at] & kPositionBits) - 1;
        if (SameName(NameOf(items[i]), name)) return i;
    }
    if (adding) {
        // The free place that ended the search is where later searches for this name will arrive.
        // The entry already points past the last item, so the caller must append the item right
        // away.
        index.entries[at] = Entry(hash, items.size());
        ++index.count;
    }
    return items.size();
}

RegKey* RegKey::FindSubkey(std::string_view key) {
    const std::size_t at = NamePlace(subkeys_, subkeyIndex_, key, false);
    return at < subkeys_.size() ? &subkeys_[at] : nullptr;
}

const RegKey* RegKey::FindSubkey(std::string_view key) const {
    // The search changes nothing but the index, which is mutable, so casting const away leaves the
    // key's contents alone.
    return const_cast<RegKey*>(this)->FindSubkey(key);
}

const RegValue* RegKey::FindValue(std::string_view value) const {
    const std::size_t at = NamePlace(values_, valueIndex_, value, false);
    return at < values_.size() ? &values_[at] : nullptr;
}

RegKey& RegKey::AddSubkey(std::string key) {
    // The name is looked up before it is moved from. If it exists in another case, the old
    // spelling stays.
    const std::size_t at = NamePlace(subkeys_, subkeyIndex_, key, true);
    if (at == subkeys_.size()) subkeys_.emplace_back(std::move(key));
    return subkeys_[at];
}

bool RegKey::RemoveSubkey(std::string_view key) {
    const std::size_t at = NamePlace(subkeys_, subkeyIndex_, key, false);
    if (at == subkeys_.size()) return false;
    subkeys_.erase(subkeys_.begin() + static_cast<std::ptrdiff_t>(at));
    // Items behind the gap have moved down by one, which makes their stored positions wrong. The
    // next indexed lookup builds the index again.
    subkeyIndex_ = {};
    return true;
}

void RegKey::SetValue(std::string value, std::uint32_t type, std::string data) {
    const std::size_t at = NamePlace(values_, valueIndex_, value, true);
    if (at == values_.size()) {
        values_.push_back(RegValue{std::move(value), type, std::move(data)});
        return;
    }
    // The name is left alone, so the value keeps its first spelling as well as its place.
    values_[at].type = type;
    values_[at].data = std::move(data);
}

// Keys and values that occur twice are merged: a repeated key line continues the same key, and the
// later data of a value wins.
ParsedRegistry ParseRegistryText(std::string_view text) {
    ParsedRegistry result;
    result.root = RegKey(std::string(kRootKeyName));
    Lines lines{text};
    std::string_view line;
    // Reports the last line handed out; root then holds only what was read before the fault, so
    // check ok before using it.
    auto fail = [&](std::string error) {
        result.ok = false;
        result.errorLine = lines.number;
        result.error = std::move(error);
        return result;
    };

    // The header comes first; blank lines before it are tolerated.
    bool header = false;
    while (lines.Next(line)) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        Cursor c{line};
        if (!c.EatWord("REGEDIT4")) return fail("not a REGEDIT4 file");
        // Only blanks may follow, so REGEDIT40 is refused too.
        c.SkipBlanks();
        if (!c.AtEnd()) return fail("not a REGEDIT4 file");
        header = true;
        break;
    }
    if (!header) return fail("not a REGEDIT4 file");

    RegKey* current = nullptr;
    while (lines.Next(line)) {
        Cursor c{line};
        c.SkipBlanks();
        if (c.AtEnd() || c.Peek() == ';') continue;
        if (c.Peek() == '[') {
            std::vector<std::string> path;
            std::string error;
            // Trailing blanks are cut because ReadKeyPath expects the closing bracket to be the
            // last character.
            const std::string_view trimmed = line.substr(c.pos, line.find_last_not_of(" \t") + 1 - c.pos);
            if (!ReadKeyPath(trimmed, path, error)) return fail(error);
            // Each key line walks down from the root again. Adding a subkey may move its siblings
            // in memory, but until the next key line only values are added, so current stays
            // valid.
            current = &result.root;
            for (auto& part : path) current = &current->AddSubkey(std::move(part));
            continue;
        }
        if (!current) return fail("value outside of any key");
        RegValue value;
        std::string error;
        if (c.Eat('@')) {
            value.name.clear();
        } else if (c.Eat('"')) {
            if (!ReadQuoted(c, value.name, error)) return fail(error);
        } else {
            return fail("a line must be a key, a value or a comment");
        }
        c.SkipBlanks();
        if (!c.Eat('=')) return fail("value name without '='");
        c.SkipBlanks();
        // Refused with its own message, since skipping the line would silently keep a value the
        // text asks to delete.
        if (c.Peek() == '-') return fail("deleting values is not supported here");
        if (!ReadValueData(c, lines, value, error)) return fail(error);
        current->SetValue(std::move(value.name), value.type, std::move(value.data));
    }
    result.ok = true;
    return result;
}

std::string WriteRegistryText(const RegKey& root) {
    std::string out = "REGEDIT4\n\n";
    std::string path(kRootKeyName);
    // The root's line is needed only for its values: the parser creates the root itself, and the
    // subkeys carry their full path. An empty tree gives just the header and a blank line.
    if (!root.Values().empty()) {
        out += "[" + path + "]\n";
        WriteValues(out, root);
        out += '\n';
    }
    for (const auto& sub : root.Subkeys()) {
        path.resize(kRootKeyName.size());
        path += '\\';
        path += sub.Name();
        WriteKey(out, sub, path);
    }
    return out;
}

}  // namespace quillet
