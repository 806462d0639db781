// SPDX-License-Identifier: GPL-3.0-or-later
// The registry file: its text format, the wrapper's rules and the store's
// promises (whole files only, nothing lost, owner-only).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "files/ScopeExit.h"
#include "registry/RegistryError.h"
#include "registry/Registry.h"
#include "registry/RegistryFile.h"
#include "settings/SettingsStore.h"
#include "support/Limits.h"
#include "support/OtherProcess.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::LinkTarget;
using test::LockHolder;
using test::ReadFile;
using test::RunElsewhere;
using test::TempDir;
using test::WriteFile;

// A file as someone might have written it by hand or exported it.
const char* const kHandWritten =
    "REGEDIT4\r\n"
    "\r\n"
    "; exported by hand\r\n"
    "[HKEY_CURRENT_USER\\Software]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\r\n"
    "\"create bat\"=dword:00000001\r\n"
    "\"delete files\"=dword:0\r\n"
    "\"init open path\"=\"C:\\\\data\\\\in\"\r\n"
    "\"init save path\"=\"/home/u/\\\"quoted\\\" parts/\"\r\n"
    "\"buffer size\"=\"65536\"\r\n"
    "\"split size\"=\"737280 (3. 5 DD)\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Other Product]\r\n"
    "@=\"default value\"\r\n"
    "\"expand\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\r\n"
    "\"multi\"=hex(7):61,00,62,00,00,00,00,00\r\n"
    "\"blob\"=hex:de,ad,be,ef,\\\r\n"
    "  00,01\r\n"
    "\"qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Another Maker\\Tool]\r\n"
    "\"Setting\"=\"x\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n"
    "\"Wallpaper\"=\"\"\r\n";

// Walks down from root one name at a time. A missing part throws with its name, so a test fails
// with a message instead of going through a null pointer. The reference points into the tree it
// was given, so the ParsedRegistry must outlive it.
const RegKey& Key(const RegKey& root, std::initializer_list<const char*> path) {
    const RegKey* key = &root;
    for (const char* part : path) {
        key = key->FindSubkey(part);
        if (!key) throw std::runtime_error(std::string("no key ") + part);
    }
    return *key;
}

// Keys and values are asked for in another case than the text has, so lookup must ignore case
// while Name() still gives the spelling of the file.
TEST(RegistryText, ReadsEveryKindOfValue) {
    const ParsedRegistry parsed = ParseRegistryText(kHandWritten);
    ASSERT_TRUE(parsed.ok) << parsed.errorLine << ": " << parsed.error;
    const RegKey& quillet = Key(parsed.root, {"software", "tulvane interactive", "QUILLET2.0"});
    EXPECT_EQ(quillet.Name(), "Quillet2.0");
    EXPECT_EQ(quillet.FindValue("CREATE BAT")->type, REG_DWORD);
    // A DWORD is held as four bytes, lowest first: dword:00000001 becomes 01 00 00 00.
    EXPECT_EQ(quillet.FindValue("create bat")->data, std::string("\1\0\0\0", 4));
    // One digit is enough after dword:, and the data is still four bytes long.
    EXPECT_EQ(quillet.FindValue("delete files")->data, std::string(4, '\0'));
    // The text doubles each backslash and puts one before a quote; the data holds them single and
    // bare.
    EXPECT_EQ(quillet.FindValue("init open path")->data, "C:\\data\\in");
    EXPECT_EQ(quillet.FindValue("init save path")->data, "/home/u/\"quoted\" parts/");
    const RegKey& other = Key(parsed.root, {"Software", "Tulvane Interactive", "Other Product"});
    // The line that starts with @ is the key's default value, kept under the empty name.
    EXPECT_EQ(other.FindValue("")->data, "default value");
    // The number in brackets after hex is the type itself, in hexadecimal: hex(2) gives 2, hex(7)
    // gives 7 and hex(b) gives 0xb. Plain hex is REG_BINARY.
    EXPECT_EQ(other.FindValue("expand")->type, 2u);
    EXPECT_EQ(other.FindValue("multi")->type, 7u);
    EXPECT_EQ(other.FindValue("blob")->type, REG_BINARY);
    // The backslash at the end of the line joins the next one, so four bytes and two bytes make
    // six. The length is given because the zero byte would end a C string early.
    EXPECT_EQ(other.FindValue("blob")->data, std::string("\xde\xad\xbe\xef\x00\x01", 6));
    EXPECT_EQ(other.FindValue("qword")->type, 0xbu);
    // A value with empty data is still there: FindValue must return it, not null.
    EXPECT_EQ(Key(parsed.root, {"Control Panel", "Desktop"}).FindValue("wallpaper")->data, "");
}

// Reads, adds awkward values, writes and reads again. The two trees must be equal, so no type,
// name or byte may change on the way through the text.
TEST(RegistryText, WritingGivesTheSameTreeBack) {
    ParsedRegistry parsed = ParseRegistryText(kHandWritten);
    ASSERT_TRUE(parsed.ok);
    // Data no quoted string can hold, and a long value that needs continued lines.
    RegKey& other = *parsed.root.FindSubkey("Software")->FindSubkey("Tulvane Interactive")->FindSubkey("Other Product");
    other.SetValue("lines", REG_SZ, "one\r\ntwo");
    // Three bytes with a zero in the middle; without the length the string would be just "a".
    other.SetValue("zero inside", REG_SZ, std::string("a\0b", 3));
    other.SetValue("long", REG_BINARY, std::string(300, '\x5a'));
    // A DWORD of one byte. Written as dword:00000007 it would come back as four bytes, so the
    // writer needs another form for it.
    other.SetValue("short dword", REG_DWORD, "\x07");
    // A value directly in HKEY_CURRENT_USER, outside any subkey, must survive as well.
    parsed.root.SetValue("at root", REG_SZ, "r");
    const std::string text = WriteRegistryText(parsed.root);
    const ParsedRegistry again = ParseRegistryText(text);
    ASSERT_TRUE(again.ok) << again.errorLine << ": " << again.error << "\n" << text;
    EXPECT_EQ(again.root, parsed.root);
    // rfind with position 0 matches at the very start or not at all. The header ends in a bare
    // newline here, though the text that was read had CR LF.
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
}

// Each text must be refused as a whole, with a reason and the number of the line at fault.
TEST(RegistryText, RefusesWhatIsNotARegistryFile) {
    struct Case {
        const char* what;
        std::string text;
        int line;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"other header", "Windows Registry Editor Version 5.00\n", 1},
        {"binary junk", std::string("\x7f" "ELF\x02\x01", 6), 1},
        {"value before any key", "REGEDIT4\n\"a\"=\"b\"\n", 2},
        {"other hive", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n", 2},
        {"unclosed key", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\n", 2},
        {"empty key name", "REGEDIT4\n[HKEY_CURRENT_USER\\\\x]\n", 2},
        {"unclosed string", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=\"b\n", 3},
        {"single backslash", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=\"C:\\data\"\n", 3},
        {"bad dword", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:123456789\n", 3},
        {"bad hex", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=hex:0g\n", 3},
        {"truncated continuation", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=hex:01,\\\n", 3},
        {"deletion", "REGEDIT4\n[-HKEY_CURRENT_USER\\S]\n", 2},
        {"stray line", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\nnonsense\n", 3},
        {"missing data", "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedRegistry parsed = ParseRegistryText(c.text);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.errorLine, c.line);
        EXPECT_FALSE(parsed.error.empty());
    }
}

// Depth counts the keys below HKEY_CURRENT_USER. The limit itself must work both ways, one key
// more must be refused, and so must a depth far beyond it.
TEST(RegistryText, KeysNestAsDeepAsTheRegistryAllowsAndNoDeeper) {
    // Deeper trees would only be there to run the reader and writer out of stack.
    for (const int depth : {kMaxKeyDepth, kMaxKeyDepth + 1, 100000}) {
        SCOPED_TRACE(depth);
        std::string line = "[HKEY_CURRENT_USER";
        // Each turn adds one level, so depth 3 gives [HKEY_CURRENT_USER\k\k\k].
        for (int i = 0; i < depth; ++i) line += "\\k";
        const ParsedRegistry parsed = ParseRegistryText("REGEDIT4\n" + line + "]\n\"v\"=\"deep\"\n");
        if (depth > kMaxKeyDepth) {
            EXPECT_FALSE(parsed.ok);
            // The key line is the second of the text, after the header.
            EXPECT_EQ(parsed.errorLine, 2);
            continue;
        }
        ASSERT_TRUE(parsed.ok) << parsed.error;
        const RegKey* key = &parsed.root;
        // The loop stops at the first missing key, so that the assertion below reports it and no
        // null pointer is followed.
        for (int i = 0; i < depth && key; ++i) key = key->FindSubkey("K");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->FindValue("V")->data, "deep");
        // The writer must manage the deepest allowed tree too, and what it writes must still be
        // within the reader's limit.
        EXPECT_EQ(ParseRegistryText(WriteRegistryText(parsed.root)).root, parsed.root);
    }
}

// Puts one number into a printf pattern. The buffer holds 63 characters and the terminator, and
// snprintf cuts anything longer without a word. The longest text made here, a key line with its
// blank line, has 52.
std::string Numbered(const char* format, int n) {
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

// Near the store's 16 MiB limit: one key of many values and one of many
// subkeys, as the program itself writes them.
constexpr int kManyValues = 320000;
constexpr int kManyKeys = 160000;

// Builds the text in exactly the layout WriteRegistryText gives, blank lines included, because the
// test below compares the written text with it byte for byte.
std::string FileAtTheSizeLimit() {
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\Many Values]\n";
    // Numbers start at 0 and are padded to seven digits, so each line has the same length and the
    // last value is 0319999.
    for (int i = 0; i < kManyValues; ++i) text += Numbered("\"Value %07d\"=\"", i) + Numbered("%07d\"\n", i);
    text += "\n[HKEY_CURRENT_USER\\Software\\Many Keys]\n\n";
    for (int i = 0; i < kManyKeys; ++i) text += Numbered("[HKEY_CURRENT_USER\\Software\\Many Keys\\Key %07d]\n\n", i);
    return text;
}

TEST(RegistryText, FileAtTheSizeLimitReadsWholeAndInOrder) {
    const std::string text = FileAtTheSizeLimit();
    // Guards the test itself: a smaller text would no longer test the limit, a larger one would be
    // over it.
    ASSERT_GT(text.size(), 15u << 20);
    ASSERT_LT(text.size(), 16u << 20);
    // A key and a value given again later, in another case: the first
    // spelling and place stay, the last data wins.
    const std::string again = "[HKEY_CURRENT_USER\\SOFTWARE\\many values]\n\"VALUE 0000007\"=\"again\"\n"
                              "[HKEY_CURRENT_USER\\software\\MANY KEYS\\key 0000009]\n";
    const ParsedRegistry parsed = ParseRegistryText(text + again);
    ASSERT_TRUE(parsed.ok) << parsed.errorLine << ": " << parsed.error;
    const RegKey& values = Key(parsed.root, {"software", "MANY VALUES"});
    // The count is unchanged, so the value given again was merged into the first and not added
    // beside it.
    ASSERT_EQ(values.Values().size(), static_cast<std::size_t>(kManyValues));
    EXPECT_EQ(values.FindValue("value 0299999")->data, "0299999");
    // One past the last number: a lookup among this many values must still be able to say no.
    EXPECT_EQ(values.FindValue("Value 0320000"), nullptr);
    // The key given again in another case must not count as one more.
    EXPECT_EQ(Key(parsed.root, {"Software", "Many Keys"}).Subkeys().size(), static_cast<std::size_t>(kManyKeys));
    EXPECT_EQ(Key(parsed.root, {"Software", "Many Keys", "KEY 0149999"}).Name(), "Key 0149999");

    // The expected text is the original with the data of one value changed. The lines added at the
    // end leave no other trace: no second key, no new spelling, no change of order.
    std::string expected = text;
    const std::string seventh = "\"Value 0000007\"=\"0000007\"";
    expected.replace(expected.find(seventh), seventh.size(), "\"Value 0000007\"=\"again\"");
    // Compared with EXPECT_TRUE, so a failure does not print two texts of 16 MB.
    EXPECT_TRUE(WriteRegistryText(parsed.root) == expected);
}

// Gives each test a folder of its own and the path of a registry file in it. Neither the file nor
// cfg/quillet exists at first: a test that does not call WriteHive starts as a new user would, and
// the store has to make both.
class RegistryStore : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay below dir, since members are initialised in the order they are declared and this
    // one is built from it.
    std::string file = dir / "cfg/quillet/registry.reg";

    // Makes the folders the file needs and writes the text as it is, valid or not. The results of
    // mkdir are not looked at, because a second call in the same test finds the folders already
    // there.
    void WriteHive(const std::string& text) {
        ::mkdir((dir / "cfg").c_str(), 0700);
        ::mkdir((dir / "cfg/quillet").c_str(), 0700);
        WriteFile(file, text);
    }
};

TEST_F(RegistryStore, ValueRulesOfTheWrapper) {
    // The hex forms with a type give data that dword: and quoted strings cannot: DWORDs of no, one
    // and five bytes, and a string with a zero byte inside.
    WriteHive(
        "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n"
        "\"sz\"=\"text\"\n\"expand\"=hex(2):25,70,25,00\n\"empty\"=\"\"\n\"zero\"=hex(1):61,62,00,63,00\n"
        "\"dword\"=dword:0000002a\n\"short\"=hex(4):05\n\"empty dword\"=hex(4):\n\"long dword\"=hex(4):01,00,00,00,00\n"
        "\"bin4\"=hex:01,00,00,00\n\"bin8\"=hex:01,02,03,04,05,06,07,08\n\"empty bin\"=hex:\n\"neg\"=dword:ffffffff\n");
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey("k", false));

    struct StringCase {
        const char* name;
        const char* value;  // nullptr: raises
        const char* error;
    };
    // A missing name reads as an empty string here, while ReadInteger below raises for one.
    const StringCase strings[] = {
        {"sz", "text", nullptr},
        {"SZ", "text", nullptr},
        {"expand", "%p%", nullptr},  // taken as it is, not expanded
        {"empty", "", nullptr},
        {"missing", "", nullptr},
        {"zero", "ab", nullptr},  // up to the first zero byte
        {"empty bin", "", nullptr},  // no data reads as empty whatever the type
        {"dword", nullptr, "Invalid data type for 'dword'"},
        {"bin8", nullptr, "Invalid data type for 'bin8'"},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            EXPECT_EQ(reg.ReadString(c.name), c.value);
        } else {
            // Each refusal must be a RegistryError with exactly this text, which repeats the name
            // as the caller gave it. ADD_FAILURE is reached just when nothing was raised.
            try {
                reg.ReadString(c.name);
                ADD_FAILURE() << "no error";
            } catch (const RegistryError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }

    struct FlagCase {
        const char* name;
        std::int32_t value;
        const char* error;  // nullptr: reads value
    };
    // Length is judged before type. bin8 has eight bytes, more than a DWORD holds, and fails to be
    // read; bin4 has four, which fit, and is refused for its type. Fewer than four bytes are
    // filled up with zeros: the single byte 05 reads as 5 and no data as 0. The number is signed,
    // so ffffffff is -1.
    const FlagCase flags[] = {
        {"dword", 42, nullptr},
        {"short", 5, nullptr},
        {"empty dword", 0, nullptr},
        {"neg", -1, nullptr},
        {"missing", 0, "Failed to get data for 'missing'"},
        {"long dword", 0, "Failed to get data for 'long dword'"},
        {"bin8", 0, "Failed to get data for 'bin8'"},
        {"bin4", 0, "Invalid data type for 'bin4'"},
        {"sz", 0, "Invalid data type for 'sz'"},
    };
    for (const auto& c : flags) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_EQ(reg.ReadInteger(c.name), c.value);
        } else {
            try {
                reg.ReadInteger(c.name);
                ADD_FAILURE() << "no error";
            } catch (const RegistryError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    // Anything but zero is true, so -1 counts as true.
    EXPECT_TRUE(reg.ReadBool("neg"));
    EXPECT_FALSE(reg.ReadBool("empty dword"));
}

// One TRegistry object goes from key to key. The steps depend on each other, since each relative
// name starts from the key opened before it.
TEST_F(RegistryStore, KeysOpenRelativeAndKeepTheirSpelling) {
    TRegistry reg(file);
    EXPECT_TRUE(reg.OpenKey("software", false));  // a new hive has it
    // The failed open must leave software as the current key, or the next line would make Maker
    // somewhere else.
    EXPECT_FALSE(reg.OpenKey("Maker", false));
    EXPECT_TRUE(reg.OpenKey("Maker", true));  // relative to software
    // One call makes both levels, Product and Deep below it.
    EXPECT_TRUE(reg.OpenKey("Product\\Deep", true));
    reg.WriteString("Name", "v");
    EXPECT_TRUE(reg.OpenKey("\\SOFTWARE\\maker", false));  // from the root
    // The open key is maker again, and its subkey is Product.
    EXPECT_TRUE(reg.HasSubKeys());
    reg.CloseKey();

    // The file itself is parsed here, without the wrapper, to see what CloseKey stored.
    const ParsedRegistry stored = ParseRegistryText(ReadFile(file));
    ASSERT_TRUE(stored.ok);
    const RegKey& deep = Key(stored.root, {"Software", "Maker", "Product", "Deep"});
    // Keys made through the wrapper keep the case they were made with, as do the names of values.
    EXPECT_EQ(deep.Name(), "Deep");
    EXPECT_EQ(deep.Values().at(0).name, "Name");

    // A new object, so that the keys come from the file and not from the memory of the first one.
    TRegistry again(file);
    ASSERT_TRUE(again.OpenKey("software\\maker", false));
    // The name is relative to the open key, its case does not matter, and the key goes although it
    // still holds Deep.
    EXPECT_TRUE(again.DeleteKey("product"));
    EXPECT_FALSE(again.HasSubKeys());
    // Deleting what is no longer there is answered with false, not with an exception.
    EXPECT_FALSE(again.DeleteKey("product"));
    again.CloseKey();
    // The deletion is in the file after CloseKey, and Maker stays although it is now empty.
    EXPECT_EQ(ParseRegistryText(ReadFile(file)).root.FindSubkey("Software")->FindSubkey("Maker")->Subkeys().size(), 0u);
}

// CloseKey is the step that stores. A caller that leaves early, through an exception for instance,
// changes nothing on disk.
TEST_F(RegistryStore, NothingReachesTheFileUntilTheKeyIsClosed) {
    {
        TRegistry reg(file);
        ASSERT_TRUE(reg.OpenKey("Software\\A", true));
        reg.WriteString("x", "1");
    }  // destroyed without closing: an interrupted save stores nothing
    EXPECT_FALSE(test::Exists(file));
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey("Software\\A", true));
    reg.WriteString("x", "1");
    reg.CloseKey();
    EXPECT_TRUE(test::Exists(file));
}

// The settings hold paths of the user, so others may neither read the file nor list its folder.
// Both are made by the store here, as WriteHive is not called.
TEST_F(RegistryStore, FileAndFolderAreTheOwnersOnly) {
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey("Software\\A", true));
    reg.WriteString("secret-ish", "path");
    reg.CloseKey();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "cfg/quillet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A save and a wipe may touch the program's own key and nothing else. The hand-written text has
// other makers, another product and rarer types, to show that they come through unharmed.
TEST_F(RegistryStore, EveryOtherKeyAndTypeSurvivesASaveAndAWipe) {
    WriteHive(kHandWritten);
    const RegKey before = ParseRegistryText(kHandWritten).root;
    {
        TRegistry reg(file);
        // The values are given by position: create bat, delete files, open path, save path, buffer
        // size, split size, checksums, recovery data. The number of recovery parts is left out and
        // takes its default of 1.
        EXPECT_EQ(SaveSettings(reg, Settings{false, true, "/in", "/out/", "4096", "1457664 (3.5 HD)", false, true}).status,
                  StoreResult::Status::Done);
    }
    // The expected tree is made from the old one with the program's values set by hand, so the
    // comparison covers every other key as well.
    RegKey expected = before;
    RegKey& settings = *expected.FindSubkey("Software")->FindSubkey("Tulvane Interactive")->FindSubkey("Quillet2.0");
    settings.SetValue("create bat", REG_DWORD, std::string(4, '\0'));
    settings.SetValue("delete files", REG_DWORD, std::string("\1\0\0\0", 4));
    settings.SetValue("init open path", REG_SZ, "/in");
    settings.SetValue("init save path", REG_SZ, "/out/");
    settings.SetValue("buffer size", REG_SZ, "4096");
    settings.SetValue("split size", REG_SZ, "1457664 (3.5 HD)");
    // This value and the two after it are not in the hand-written text, so the save has to add
    // them.
    settings.SetValue("create checksums", REG_DWORD, std::string(4, '\0'));
    settings.SetValue("create recovery data", REG_DWORD, std::string("\1\0\0\0", 4));
    settings.SetValue("recovery parts", REG_DWORD, std::string("\1\0\0\0", 4));
    EXPECT_EQ(ParseRegistryText(ReadFile(file)).root, expected);

    {
        TRegistry reg(file);
        EXPECT_EQ(WipeSettings(reg).status, StoreResult::Status::Done);
    }
    // The maker still holds another product: only our key goes.
    expected.FindSubkey("Software")->FindSubkey("Tulvane Interactive")->RemoveSubkey("Quillet2.0");
    // With the program's key gone the tree must be just what it was before, with nothing left from
    // the save.
    EXPECT_EQ(ParseRegistryText(ReadFile(file)).root, expected);
}

// Load, wipe and save each meet the same damaged file in turn. The save is the one that may move
// it, and then the old bytes must be found under the new name.
TEST_F(RegistryStore, DamagedFileIsReportedAndKeptBesideTheNewOne) {
    // The text breaks off inside the word dword on its third line, which is the line the damage
    // report must give.
    const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n\"create bat\"=dwo";
    WriteHive(damaged);
    {
        TRegistry reg(file);
        const LoadedSettings loaded = LoadSettings(reg);
        EXPECT_EQ(loaded.damageLine, 3);
        EXPECT_FALSE(loaded.damage.empty());
        // The load goes on as if no settings had been stored, and the damage is reported beside
        // that outcome, not in place of it.
        EXPECT_EQ(loaded.outcome, LoadedSettings::Outcome::NoSettingsKey);
    }
    {
        TRegistry reg(file);  // a wipe deletes nothing, writes nothing and says why
        const StoreResult wiped = WipeSettings(reg);
        EXPECT_EQ(wiped.status, StoreResult::Status::Damaged);
        EXPECT_EQ(wiped.movedAside, "");
    }
    // After a load and a wipe the file has the same bytes and the same place.
    EXPECT_EQ(ReadFile(file), damaged);
    EXPECT_FALSE(test::Exists(file + ".damaged"));
    {
        TRegistry reg(file);
        // The save succeeds in spite of the damage, and movedAside tells the caller where the old
        // file went.
        const StoreResult saved = SaveSettings(reg, Settings{true, false, "", "", "102400", "x"});
        EXPECT_EQ(saved.status, StoreResult::Status::Done);
        EXPECT_EQ(saved.movedAside, file + ".damaged");
    }
    EXPECT_EQ(ReadFile(file + ".damaged"), damaged);
    EXPECT_TRUE(ParseRegistryText(ReadFile(file)).ok);

    // A second damaged file does not replace the first one kept.
    WriteFile(file, "garbage");
    {
        TRegistry reg(file);
        SaveSettings(reg, Settings{});
    }
    EXPECT_EQ(ReadFile(file + ".damaged"), damaged);
    // The name .damaged is taken, so the next one gets -2.
    EXPECT_EQ(ReadFile(file + ".damaged-2"), "garbage");
}

// The store must still be usable in memory: Software can be opened as in a new hive, and the
// report says what is wrong.
TEST_F(RegistryStore, UnreadableOrStrangeFilesCountAsDamaged) {
    ::mkdir((dir / "cfg").c_str(), 0700);
    ::mkdir((dir / "cfg/quillet").c_str(), 0700);
    ::mkdir(file.c_str(), 0700);  // a folder where the file should be
    TRegistry reg(file);
    EXPECT_TRUE(reg.OpenKey("Software", false));
    EXPECT_FALSE(reg.DamageReport().empty());
    // A folder has no text and so no line to blame; 0 stands for that.
    EXPECT_EQ(reg.DamageLine(), 0);
}

// The new text must be complete elsewhere before it takes the place of the old one. Writing into
// the file itself would leave it cut at 100 bytes here.
TEST_F(RegistryStore, SaveThatCannotCompleteIsReportedAndLeavesTheOldFileWhole) {
    WriteHive(kHandWritten);
    const std::string before = ReadFile(file);
    StoreResult saved;
    {
        test::FileSizeLimit full(100);  // any write past 100 bytes fails, as on a full disk
        TRegistry reg(file);
        saved = SaveSettings(reg, Settings{false, true, "/a", "/b", "2048", "737280 (3. 5 DD)"});
    }
    EXPECT_EQ(saved.status, StoreResult::Status::Failed);
    // The program's key is already in the hand-written file, so the first thing the save sets, and
    // the one the message names, is a value.
    EXPECT_EQ(saved.error, "Failed to set data for 'create bat'");
    EXPECT_EQ(ReadFile(file), before);
    // No temporary file is left behind.
    int entries = 0;
    // Counts whatever is neither the file nor its lock, so a leftover is found under any name.
    for (const auto& e : std::filesystem::directory_iterator(dir / "cfg/quillet"))
        entries += e.path().filename() != "registry.reg" && e.path().filename() != "registry.reg.lock";
    EXPECT_EQ(entries, 0);
}

TEST_F(RegistryStore, FolderThatCannotBeMadeIsReported) {
    // With a plain file named cfg, the folder cfg/quillet below it cannot be made.
    WriteFile(dir / "cfg", "a file where the folder should be");
    TRegistry reg(file);
    const StoreResult saved = SaveSettings(reg, Settings{});
    EXPECT_EQ(saved.status, StoreResult::Status::Failed);
    // There is no hive yet, so the maker's key has to be made first, and the message names that
    // key and not a value as in the test above.
    EXPECT_EQ(saved.error, "Failed to set data for 'Tulvane Interactive'");
}

// Two copies of the program saving at once: the file is always whole and
// holds the six values of one save, never some of each.
TEST_F(RegistryStore, ConcurrentSavesNeverMix) {
    WriteHive(kHandWritten);
    // The two sets differ in each of the six values, so one value from the wrong save is enough to
    // be noticed.
    const Settings a{true, false, "/a/open", "/a/save/", "1111", "737280 (3. 5 DD)"};
    const Settings b{false, true, "/b/open", "/b/save/", "2222", "1457664 (3.5 HD)"};
    // What is tested is that saves never mix, not how long a busy machine
    // keeps one waiting for the lock: each waits as long as it takes.
    constexpr std::chrono::milliseconds kPatient{120000};
    // Each save uses a new TRegistry and so reads the file afresh, as a newly started copy would.
    auto saver = [&](const Settings& s) {
        for (int i = 0; i < 150; ++i) {
            TRegistry reg(file, kPatient);
            if (SaveSettings(reg, s).status != StoreResult::Status::Done) throw std::runtime_error("save failed");
        }
    };
    {
        // One save before the children start, so the loop below finds a or b from its first load.
        // The hand-written buffer size, 65536, belongs to neither and would be taken for b.
        TRegistry first(file);
        SaveSettings(first, a);
    }
    std::vector<pid_t> children;
    for (const Settings* s : {&a, &b}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has to end through _exit: by returning it would go on into the fixture's
            // clean-up and the remaining tests as a second copy of the test program.
            try {
                saver(*s);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int checks = 0;
    // The flag is worked out before the load in each turn, so one more load follows after both
    // children have ended, and the final state is checked too.
    bool running = true;
    while (running) {
        running = false;
        for (pid_t pid : children)
            if (::waitpid(pid, nullptr, WNOHANG) == 0) running = true;
        TRegistry reg(file, kPatient);
        const LoadedSettings loaded = LoadSettings(reg);
        ASSERT_TRUE(loaded.damage.empty()) << loaded.damage;
        ASSERT_EQ(loaded.outcome, LoadedSettings::Outcome::Complete);
        // The buffer size tells which save this is; the other five values must then come from that
        // same save.
        const bool fromA = *loaded.bufferSize == "1111";
        const Settings& s = fromA ? a : b;
        EXPECT_EQ(*loaded.createBat, s.createBat);
        EXPECT_EQ(*loaded.deleteFiles, s.deleteFiles);
        EXPECT_EQ(*loaded.initOpenPath, s.initOpenPath);
        EXPECT_EQ(*loaded.initSavePath, s.initSavePath);
        EXPECT_EQ(*loaded.splitSize, s.splitSize);
        ++checks;
    }
    // Shows that the parent did read while the children were at work, not just once at the end.
    EXPECT_GT(checks, 1);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The other products are still there.
    const ParsedRegistry final = ParseRegistryText(ReadFile(file));
    ASSERT_TRUE(final.ok);
    // Hundreds of saves later the key of another maker must still be in the file, since each save
    // writes the whole tree again.
    EXPECT_NE(Key(final.root, {"Software", "Another Maker", "Tool"}).FindValue("Setting"), nullptr);
}

// The text leaves 137,094 bytes up to 16 MiB, enough for the program's own key, so the file must
// still be accepted when it is read back.
TEST_F(RegistryStore, FileAtTheSizeLimitLoadsAndSavesWhole) {
    WriteHive(FileAtTheSizeLimit());
    RegKey expected = ParseRegistryText(ReadFile(file)).root;
    const Settings settings{false, true, "/in", "/out/", "4096", "737280 (3. 5 DD)"};
    {
        TRegistry reg(file);
        ASSERT_TRUE(reg.OpenKey("SOFTWARE\\many values", false));
        EXPECT_EQ(reg.ReadString("value 0123456"), "0123456");
        // Nothing was changed under this key, and the same object goes on to save the settings.
        reg.CloseKey();
        const StoreResult saved = SaveSettings(reg, settings);
        ASSERT_EQ(saved.status, StoreResult::Status::Done) << saved.error;
    }
    // This text has no key of the maker, so the save has to make both levels.
    RegKey& ours = expected.FindSubkey("Software")->AddSubkey("Tulvane Interactive").AddSubkey("Quillet2.0");
    ours.SetValue("create bat", REG_DWORD, std::string(4, '\0'));
    ours.SetValue("delete files", REG_DWORD, std::string("\1\0\0\0", 4));
    ours.SetValue("init open path", REG_SZ, "/in");
    ours.SetValue("init save path", REG_SZ, "/out/");
    ours.SetValue("buffer size", REG_SZ, "4096");
    ours.SetValue("split size", REG_SZ, "737280 (3. 5 DD)");
    // These last three are not among the settings given above, so their defaults are stored:
    // checksums on, recovery data off, one part.
    ours.SetValue("create checksums", REG_DWORD, std::string("\1\0\0\0", 4));
    ours.SetValue("create recovery data", REG_DWORD, std::string(4, '\0'));
    ours.SetValue("recovery parts", REG_DWORD, std::string("\1\0\0\0", 4));
    // EXPECT_TRUE again, so a difference does not print two trees of this size.
    EXPECT_TRUE(ParseRegistryText(ReadFile(file)).root == expected);
    TRegistry reg(file);
    const LoadedSettings loaded = LoadSettings(reg);
    EXPECT_EQ(loaded.outcome, LoadedSettings::Outcome::Complete);
    EXPECT_EQ(loaded.problem, StoreProblem::None);
}

// The first copy has read its settings and shows them (or a message): a
// second copy starting now reads and saves without waiting for it, and the
// first one's own change later goes on top of that save.
TEST_F(RegistryStore, LockIsHeldOnlyWhileTheFileIsReadOrWritten) {
    WriteHive(kHandWritten);
    TRegistry first(file);
    ASSERT_TRUE(first.OpenKey("Software\\Tulvane Interactive\\Quillet2.0", false));
    EXPECT_EQ(first.ReadString("buffer size"), "65536");
    // Held in memory for now: the second copy must neither see this change nor be kept waiting by
    // it.
    first.WriteString("buffer size", "1111");

    const Settings b{false, true, "/b/open", "/b/save/", "2222", "1457664 (3.5 HD)"};
    // The results 1 and 2 tell a failed load from a failed save; -1 means that the time ran out.
    const int second = RunElsewhere(
        [&] {
            TRegistry other(file);
            if (LoadSettings(other).outcome != LoadedSettings::Outcome::Complete) return 1;
            TRegistry saver(file);
            return SaveSettings(saver, b).status == StoreResult::Status::Done ? 0 : 2;
        },
        20);
    ASSERT_EQ(second, 0) << "-1: the second copy was still waiting";

    // The file has changed since first read it. CloseKey must apply its one change to the tree as
    // it is now, not write back the tree it read at the start.
    first.CloseKey();
    TRegistry reg(file);
    const LoadedSettings loaded = LoadSettings(reg);
    ASSERT_EQ(loaded.outcome, LoadedSettings::Outcome::Complete);
    // The buffer size is the first copy's, stored last. The open path and the flag are from the
    // second copy's save, which writing back the old tree would have lost.
    EXPECT_EQ(*loaded.bufferSize, "1111");
    EXPECT_EQ(*loaded.initOpenPath, "/b/open");
    EXPECT_EQ(*loaded.deleteFiles, true);
    EXPECT_NE(Key(ParseRegistryText(ReadFile(file)).root, {"Software", "Another Maker", "Tool"}).FindValue("Setting"),
              nullptr);
}

// A copy that keeps the lock (it hangs, or sits on a slow network folder):
// start-up goes on with the defaults and says so; nothing is saved or wiped
// blindly, and once the lock is free everything works again.
TEST_F(RegistryStore, LockHeldTooLongIsReportedAndNothingIsStored) {
    // The holder never lets go while it is held: a short wait tells the same
    // as the program's.
    constexpr std::chrono::milliseconds kWait{50};
    WriteHive(kHandWritten);
    TRegistry late(file, kWait);  // read before the lock was taken, stored after
    ASSERT_TRUE(late.OpenKey("Software\\Tulvane Interactive\\Quillet2.0", false));
    late.WriteString("buffer size", "1");
    {
        // The lock is held until the end of this block; the save after the block must then
        // succeed.
        LockHolder holder(file);
        ASSERT_TRUE(holder.Held());
        const int started = RunElsewhere(
            [&] {
                TRegistry reg(file, kWait);
                const LoadedSettings loaded = LoadSettings(reg);
                const bool asNew = loaded.outcome == LoadedSettings::Outcome::NoSettingsKey;
                // Start-up must get three things: the problem Busy, the outcome of a missing key
                // so that the defaults are used, and a text for the message.
                return loaded.problem == StoreProblem::Busy && asNew && !loaded.damage.empty() ? 0 : 1;
            },
            20);
        ASSERT_EQ(started, 0) << "-1: start-up waited for the lock without end";

        TRegistry saver(file, kWait);
        const StoreResult saved = SaveSettings(saver, Settings{});
        EXPECT_EQ(saved.status, StoreResult::Status::Busy);
        EXPECT_EQ(saved.file, file);
        TRegistry wiper(file, kWait);
        EXPECT_EQ(WipeSettings(wiper).status, StoreResult::Status::Busy);
        // SaveSettings and WipeSettings return a status, but CloseKey called directly raises. The
        // exception carries the same problem, and its message names the value that was not stored.
        try {
            late.CloseKey();
            ADD_FAILURE() << "stored without the lock";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.problem(), StoreProblem::Busy);
            EXPECT_STREQ(e.what(), "Failed to set data for 'buffer size'");
        }
        // Three attempts to store have failed by now, and the file must be the same byte for byte.
        EXPECT_EQ(ReadFile(file), kHandWritten);
    }
    TRegistry reg(file);
    EXPECT_EQ(SaveSettings(reg, Settings{}).status, StoreResult::Status::Done);
    EXPECT_NE(ReadFile(file), kHandWritten);
}

// Settings kept in a dotfiles folder behind a link: the link stays a link,
// the file it leads to is written (and created when it is not there yet), a
// damaged one is moved aside beside it and that is reported.
TEST_F(RegistryStore, LinkedFileStaysALinkAndIsWrittenWhereItLeads) {
    struct Case {
        const char* what;
        std::string link;         // what registry.reg holds
        const char* content;      // of dotfiles/quillet.reg; nullptr: not there yet
        bool viaSecondLink;       // dotfiles/current.reg -> quillet.reg in between
    };
    const std::string target = dir / "dotfiles/quillet.reg";
    // The relative link counts from the folder it lies in, cfg/quillet, so two steps up lead to
    // the test's folder.
    const Case cases[] = {
        {"absolute link", target, kHandWritten, false},
        {"relative link", "../../dotfiles/quillet.reg", kHandWritten, false},
        {"link to a link", dir / "dotfiles/current.reg", kHandWritten, true},
        {"link to nothing yet", target, nullptr, false},
        {"link to a damaged file", target, "REGEDIT4\ngarbage\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "cfg");
        std::filesystem::remove_all(dir / "dotfiles");
        ::mkdir((dir / "dotfiles").c_str(), 0700);
        // Called for the folders it makes; the empty file goes at once to make room for the link.
        WriteHive("");
        ::unlink(file.c_str());
        ASSERT_EQ(::symlink(c.link.c_str(), file.c_str()), 0);
        if (c.viaSecondLink) {
            ASSERT_EQ(::symlink("quillet.reg", (dir / "dotfiles/current.reg").c_str()), 0);
        }
        if (c.content) WriteFile(target, c.content);
        // The parser itself decides what counts as damaged, so the table needs no column for it.
        const bool damaged = c.content && !ParseRegistryText(c.content).ok;

        TRegistry reg(file);
        // The path is that of the file at the end of all links, even when that file does not exist
        // yet.
        EXPECT_EQ(reg.FilePath(), target);
        const StoreResult saved = SaveSettings(reg, Settings{false, true, "/in", "/out/", "4096", "x"});
        EXPECT_EQ(saved.status, StoreResult::Status::Done) << saved.error;
        // The damaged file is moved within its own folder, beside the target and not beside the
        // link.
        EXPECT_EQ(saved.movedAside, damaged ? target + ".damaged" : "");

        struct stat st {};
        // lstat looks at the link itself, where stat would follow it and report the file behind
        // it.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The link keeps its text as well: a relative one must not come back as absolute.
        EXPECT_EQ(LinkTarget(file), c.link);
        if (!test::Exists(target)) {
            ADD_FAILURE() << "nothing was written where the link leads";
            // Goes on with the next case, as reading a missing file would tell no more about this
            // one.
            continue;
        }
        const ParsedRegistry stored = ParseRegistryText(ReadFile(target));
        ASSERT_TRUE(stored.ok);
        EXPECT_EQ(Key(stored.root, {"Software", "Tulvane Interactive", "Quillet2.0"}).FindValue("buffer size")->data,
                  "4096");
        // Other products can be expected where there was a sound file to take them from.
        if (c.content && !damaged) {
            EXPECT_NE(Key(stored.root, {"Software", "Another Maker", "Tool"}).FindValue("Setting"), nullptr);
        }
        if (damaged) {
            EXPECT_EQ(ReadFile(target + ".damaged"), c.content);
        }
        // Nothing was left beside the link but its lock, nor beside the file.
        for (const auto& e : std::filesystem::directory_iterator(dir / "cfg/quillet")) {
            const std::string name = e.path().filename();
            EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name;
        }
        for (const auto& e : std::filesystem::directory_iterator(dir / "dotfiles")) {
            const std::string name = e.path().filename();
            EXPECT_TRUE(name == "quillet.reg" || name == "current.reg" || (damaged && name == "quillet.reg.damaged"))
                << name;
        }
    }
}

// A folder, a FIFO or a device where the settings file should be, itself or
// at the end of a link: never opened for reading, moved aside or replaced.
TEST_F(RegistryStore, WhatIsNotAFileIsNeverMovedOrReplaced) {
    struct Kind {
        const char* what;
        std::function<bool(const std::string&)> make;
    };
    const Kind kinds[] = {
        {"folder",
         [](const std::string& p) {
             // A file goes into the folder, so that the check below can tell the same folder with
             // its content from an emptied one.
             return ::mkdir(p.c_str(), 0700) == 0 && (WriteFile(p + "/inside", "kept"), true);
         }},
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    for (const bool linked : {false, true}) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(k.what) + (linked ? " behind a link" : ""));
            std::filesystem::remove_all(dir / "cfg");
            std::filesystem::remove_all(dir / "dotfiles");
            ::mkdir((dir / "dotfiles").c_str(), 0700);
            WriteHive("");
            ::unlink(file.c_str());
            const std::string thing = linked ? dir / "dotfiles/quillet.reg" : file;
            if (linked) {
                ASSERT_EQ(::symlink(thing.c_str(), file.c_str()), 0);
            }
            if (!k.make(thing)) {
                // Taken at once, because later calls may change errno.
                const std::string why = std::strerror(errno);
                // Making a device usually needs special rights, so that case may be left out. A
                // folder or FIFO that cannot be made is a failure of the test.
                ASSERT_STREQ(k.what, "device") << why;
                std::printf("no device made here (%s): that case is left out\n", why.c_str());
                continue;
            }
            struct stat before {};
            ASSERT_EQ(::lstat(thing.c_str(), &before), 0);

            {
                TRegistry reg(file);
                const LoadedSettings loaded = LoadSettings(reg);
                EXPECT_EQ(loaded.problem, StoreProblem::NotAFile);
                // Behind a link the path reported is that of the thing itself, which is what the
                // user has to deal with.
                EXPECT_EQ(loaded.file, thing);
                EXPECT_EQ(loaded.outcome, LoadedSettings::Outcome::NoSettingsKey);  // the defaults
            }
            {
                TRegistry reg(file);
                const StoreResult saved = SaveSettings(reg, Settings{});
                EXPECT_EQ(saved.status, StoreResult::Status::NotAFile);
                EXPECT_EQ(saved.file, thing);
            }
            {
                TRegistry reg(file);
                EXPECT_EQ(WipeSettings(reg).status, StoreResult::Status::NotAFile);
            }
            struct stat after {};
            ASSERT_EQ(::lstat(thing.c_str(), &after), 0);
            // The same inode and mode mean that it was not deleted and made anew under the old
            // name.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_FALSE(test::Exists(thing + ".damaged"));
            if (S_ISDIR(before.st_mode)) {
                EXPECT_EQ(ReadFile(thing + "/inside"), "kept");
            }
            if (linked) {
                // The link must not have been replaced by a file either.
                EXPECT_EQ(LinkTarget(file), thing);
            }
        }
    }
}

// A text the window shows just as it is stored goes back with its bytes and
// type; one that was changed is stored as shown.
TEST_F(RegistryStore, TextShownAsStoredKeepsItsBytes) {
    const std::string hive =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n"
        "\"create bat\"=dword:00000001\n\"delete files\"=dword:00000000\n"
        "\"init open path\"=\"C:\\\\Dokumenty\\\\P\xf8\xedloha\"\n"      // 8-bit text, not UTF-8
        "\"init save path\"=hex(2):2f,6f,75,74,00,6f,6c,64,00\n"        // "/out", a zero byte, more
        "\"buffer size\"=\"4096\"\n\"split size\"=\"1457664 (3.5 HD)\"\n";
    // A window that cannot show those bytes shows '?'.
    const ShownText shown = [](const std::string& stored) {
        std::string text = stored;
        for (char& ch : text)
            if (static_cast<unsigned char>(ch) >= 0x80) ch = '?';
        return text;
    };
    struct Case {
        const char* what;
        Settings settings;
        RegValue openPath;
        RegValue savePath;
    };
    // In the first case both paths equal the shown form, so the open path keeps its 8-bit bytes
    // and the save path its type and all nine bytes, though just "/out" was shown. In the second
    // both differ and are stored as REG_SZ with the new text.
    const Case cases[] = {
        {"unchanged", {true, false, "C:\\Dokumenty\\P??loha", "/out", "8192", "1457664 (3.5 HD)"},
         {"init open path", REG_SZ, "C:\\Dokumenty\\P\xf8\xedloha"},
         {"init save path", REG_EXPAND_SZ, std::string("/out\0old\0", 9)}},
        {"changed", {true, false, "C:\\Dokumenty\\Příloha", "/out/new", "8192", "1457664 (3.5 HD)"},
         {"init open path", REG_SZ, "C:\\Dokumenty\\Příloha"},
         {"init save path", REG_SZ, "/out/new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHive(hive);
        {
            TRegistry reg(file);
            ASSERT_EQ(SaveSettings(reg, c.settings, shown).status, StoreResult::Status::Done);
        }
        const ParsedRegistry stored = ParseRegistryText(ReadFile(file));
        ASSERT_TRUE(stored.ok);
        const RegKey& ours = Key(stored.root, {"Software", "Tulvane Interactive", "Quillet2.0"});
        EXPECT_EQ(*ours.FindValue("init open path"), c.openPath);
        EXPECT_EQ(*ours.FindValue("init save path"), c.savePath);
        // The buffer size was changed in both cases and must be stored even where the paths stay
        // as they were.
        EXPECT_EQ(ours.FindValue("buffer size")->data, "8192");
    }
}

// A copy of the program killed while it saves, again and again: the file
// is always whole, and at most one recognisable file is left beside it,
// which the next load removes.
TEST_F(RegistryStore, ASaveKilledAtAnyMomentLeavesNothingBehind) {
    WriteHive(kHandWritten);
    const Settings a{true, false, "/a/open", "/a/save/", "1111", "737280 (3. 5 DD)"};
    const Settings b{false, true, "/b/open", "/b/save/", "2222", "1457664 (3.5 HD)"};
    const std::string folder = dir / "cfg/quillet";
    // What a kill between naming and renaming leaves goes with the next load.
    WriteFile(folder + "/registry.reg.new", "REGEDIT4\n");
    {
        TRegistry reg(file);
        // The leftover is not damage: the load removes it without a report.
        EXPECT_TRUE(LoadSettings(reg).damage.empty());
    }
    EXPECT_FALSE(test::Exists(folder + "/registry.reg.new"));
    int leftAfterKill = 0;
    // The pause before the kill is round * 373 % 5000 microseconds: 0, 373, 746 and so on to 4849
    // in round 13, then 222 in round 14. No two of the 20 rounds wait equally long.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            ::close(ready[0]);
            // Saves b, a, b and so on without end until it is killed, so a kill may fall at any
            // point of a save.
            for (int i = 0;; ++i) {
                TRegistry reg(file);
                SaveSettings(reg, i % 2 ? a : b);
                // One byte after the first save tells the parent to start its pause. From then on
                // the file holds a complete set, which the load after the kill relies on.
                if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // Waits for that byte. The parent has closed its own writing end, so if the child died
        // early, read would return 0 and the test would fail instead of waiting on.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(round * 373 % 5000));  // a different moment each round
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);

        // Looked at before the load, which would remove the file being counted.
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string name = e.path().filename();
            if (name == "registry.reg.new") {
                ++leftAfterKill;
                continue;
            }
            EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name;
        }
        TRegistry reg(file);
        const LoadedSettings loaded = LoadSettings(reg);
        EXPECT_TRUE(loaded.damage.empty()) << loaded.damage;
        ASSERT_EQ(loaded.outcome, LoadedSettings::Outcome::Complete);
        // Either set is right, since the kill may fall before or after a save takes effect.
        EXPECT_TRUE(*loaded.bufferSize == "1111" || *loaded.bufferSize == "2222");
        EXPECT_FALSE(test::Exists(folder + "/registry.reg.new"));
    }
    // Said, not asserted: how often a kill fell between naming and renaming.
    std::printf("left for the next load after %d of 20 kills\n", leftAfterKill);
}

// Changes the environment of the whole test process, so both variables are noted first and put
// back at the end.
TEST(RegistryPath, FollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the pointer from getenv may no longer be valid once the variable is set
    // anew.
    const std::string keep = saved ? saved : "";
    const char* savedHome = std::getenv("HOME");
    const std::string keepHome = savedHome ? savedHome : "";
    // Runs on leaving the test. XDG_CONFIG_HOME needs no else branch, since the last step of the
    // test unsets it anyway; HOME is still set then and has to be removed if it was not there
    // before.
    const ScopeExit restore([had = saved != nullptr, keep, hadHome = savedHome != nullptr, keepHome] {
        if (had) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
        if (hadHome) ::setenv("HOME", keepHome.c_str(), 1);
        else ::unsetenv("HOME");
    });
    ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    EXPECT_EQ(TRegistry::UserFilePath(), "/somewhere/cfg/quillet/registry.reg");
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    // A relative path does not count as set, and the folder .config in HOME is used, just as when
    // the variable is missing.
    EXPECT_EQ(TRegistry::UserFilePath(), "/home/someone/.config/quillet/registry.reg");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(TRegistry::UserFilePath(), "/home/someone/.config/quillet/registry.reg");
}

}  // namespace
}  // namespace quillet
