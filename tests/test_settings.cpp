// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration page: defaults, the buffer-size rules and the settings
// that survive a restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QApplication>
#include <QTest>

#include "platform/Controls.h"
#include "registry/Registry.h"
#include "registry/RegistryFile.h"
#include "settings/SettingsStore.h"
#include "support/OtherProcess.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

class Configuration : public WindowTest {
protected:
    Configuration() { createInSetUp = false; }

    // A settings file as if saved earlier, with the given lines in our key.
    void StoreSettings(const std::string& valueLines) {
        ::mkdir(ConfigHome().c_str(), 0700);
        ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
        WriteFile(SettingsFile(),
                  "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n" + valueLines);
    }

    static std::string Complete(const std::string& bufferLine, const std::string& splitLine) {
        return "\"create bat\"=dword:00000000\n\"delete files\"=dword:00000001\n"
               "\"init open path\"=\"/data/in\"\n\"init save path\"=\"/data/parts/\"\n" +
               bufferLine + splitLine;
    }

    void Restart() {
        window.reset();
        CreateWindows();
    }

    bool Checked(const char* name) { return Find<QCheckBox>(name)->isChecked(); }

    void ExpectDefaultsShown() {
        EXPECT_EQ(Text("EditBufferSize"), "102400");
        EXPECT_EQ(Text("ComboSplitSize"), "1457664 (3.5 HD)");
        EXPECT_EQ(Text("ComboInitSplit"), "1457664 (3.5 HD)");
        EXPECT_TRUE(Checked("CheckBoxBat"));
        EXPECT_FALSE(Checked("CheckBoxDelete"));
        EXPECT_TRUE(Checked("CheckBoxChecksums"));
        EXPECT_FALSE(Checked("CheckBoxRecovery"));
        EXPECT_EQ(Text("EditOInitPath"), "");
        EXPECT_EQ(Text("EditSInitPath"), "");
    }
};

TEST_F(Configuration, FirstStartShowsTheDefaults) {
    CreateWindows();
    ExpectDefaultsShown();
    // No base name is held, so parts go beside the input.
    EXPECT_EQ(window->SaveDialogSplit.FileName, "");
    // Setting the part size from code computed no plan.
    EXPECT_EQ(Text("SizeLabel"), "velikost neznámá");
    EXPECT_TRUE(dialogs.messages.empty());
    // Nothing was written on the way.
    EXPECT_FALSE(Exists(SettingsFile()));
}

TEST_F(Configuration, SavedSettingsComeBackAfterARestart) {
    CreateWindows();
    ShowPage(2);
    TypeInto(Find<QComboBox>("ComboInitSplit"), QStringLiteral("737280 (3. 5 DD)"));
    Click(Find<QCheckBox>("CheckBoxBat"));
    Click(Find<QCheckBox>("CheckBoxDelete"));
    Click(Find<QCheckBox>("CheckBoxRecovery"));
    TypeInto(Find<QLineEdit>("EditOInitPath"), QString::fromStdString(dir / "in"));
    TypeInto(Find<QLineEdit>("EditSInitPath"), QString::fromStdString(dir / "parts/"));
    TypeInto(Find<QLineEdit>("EditBufferSize"), QStringLiteral("65536"));
    Click(Find<QPushButton>("ButtonSOptions"));
    EXPECT_TRUE(dialogs.messages.empty());  // no message confirms a save

    Restart();
    EXPECT_EQ(Text("ComboInitSplit"), "737280 (3. 5 DD)");
    EXPECT_EQ(Text("ComboSplitSize"), "737280 (3. 5 DD)");
    EXPECT_FALSE(Checked("CheckBoxBat"));
    EXPECT_TRUE(Checked("CheckBoxDelete"));
    EXPECT_TRUE(Checked("CheckBoxRecovery"));
    EXPECT_EQ(Text("EditOInitPath"), dir / "in");
    EXPECT_EQ(Text("EditSInitPath"), dir / "parts/");
    EXPECT_EQ(Text("EditBufferSize"), "65536");
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, dir / "in");
    EXPECT_EQ(window->OpenDialogMerge.InitialDir, dir / "in");
    EXPECT_EQ(window->SaveDialogSplit.InitialDir, dir / "parts/");
    EXPECT_EQ(window->SaveDialogSplit.FileName, dir / "parts/");
    EXPECT_EQ(window->SaveDialogMerge.InitialDir, dir / "parts/");

    // The start-up part size and folder act on the split page.
    ::mkdir((dir / "in").c_str(), 0755);
    MakeSparseFile(dir / "in/film.avi", 3 * 737280 + 5);
    dialogs.ChooseWith([&](const TFileDialog& d) {
        EXPECT_EQ(d.InitialDir, dir / "in");
        return std::optional<std::string>(dir / "in/film.avi");
    });
    ShowPage(0);
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(window->PartSize, 737280);
    EXPECT_EQ(Text("EditDisksSplit"), "4");
    EXPECT_EQ(Text("EditSaveSplit"), (dir / "parts/film.avi") + ".###");
}

// A preset chosen from the list is stored as the combo's whole text and
// comes back so; a stored text, of this version or an earlier one, is read
// with the field's rule, units and 64 bits included.
TEST_F(Configuration, StartUpPartSizesAreStoredWholeAndReadWithTheirUnits) {
    CreateWindows();
    ShowPage(2);
    ChooseItem(Find<QComboBox>("ComboInitSplit"), 4);
    Click(Find<QPushButton>("ButtonSOptions"));
    EXPECT_TRUE(dialogs.messages.empty());
    Restart();
    EXPECT_EQ(Text("ComboInitSplit"), "4294967295 (FAT32 - největší soubor)");
    EXPECT_EQ(Text("ComboSplitSize"), "4294967295 (FAT32 - největší soubor)");

    struct Case {
        const char* stored;
        std::int64_t partSize;
        const char* parts;  // of a file of 10 GiB
    };
    const Case cases[] = {
        {"1457664 (3.5 HD)", 1457664, "7367"},
        {"4294967296", 4294967296, "3"},  // once read wrapped, as 0
        {"700M (typed)", 700 << 20, "15"},
        {"8GB", 8000000000, "2"},
    };
    ::mkdir((dir / "in").c_str(), 0755);
    MakeSparseFile(dir / "in/film.avi", std::int64_t{10} << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        StoreSettings(Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"" + std::string(c.stored) + "\"\n"));
        Restart();
        EXPECT_EQ(Text("ComboInitSplit"), c.stored);
        EXPECT_EQ(Text("ComboSplitSize"), c.stored);
        dialogs.Choose(dir / "in/film.avi");
        Click(Find<QPushButton>("ButtonOBrowse"));
        EXPECT_EQ(window->PartSize, c.partSize);
        EXPECT_EQ(Text("EditDisksSplit"), c.parts);
    }
}

TEST_F(Configuration, StoredBufferSizeIsBroughtWithinBounds) {
    struct Case {
        const char* what;
        std::string line;
        const char* shown;
    };
    const Case cases[] = {
        {"within", "\"buffer size\"=\"4096\"\n", "4096"},
        {"above", "\"buffer size\"=\"99999999\"\n", "2048000"},
        {"below", "\"buffer size\"=\"12\"\n", "1024"},
        {"empty", "\"buffer size\"=\"\"\n", "1024"},
        {"missing", "", "1024"},
        {"no number", "\"buffer size\"=\"fast\"\n", "1024"},
        // Reads as 1024 by the 32-bit rule, so it is within bounds and stays.
        {"wrapped past 32 bits", "\"buffer size\"=\"4294968320\"\n", "4294968320"},
        {"negative", "\"buffer size\"=\"-5000\"\n", "1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreSettings(Complete(c.line, "\"split size\"=\"1457664\"\n"));
        Restart();
        EXPECT_EQ(Text("EditBufferSize"), c.shown);
        EXPECT_TRUE(dialogs.messages.empty());
    }
}

TEST_F(Configuration, MissingSplitSizeLeavesBothCombosEmpty) {
    StoreSettings(Complete("\"buffer size\"=\"4096\"\n", ""));
    CreateWindows();
    EXPECT_EQ(Text("ComboSplitSize"), "");
    EXPECT_EQ(Text("ComboInitSplit"), "");
    MakeSparseFile(dir / "f", 5000000);
    dialogs.Choose(dir / "f");
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Text("EditOInitPath"), "/data/in");
}

TEST_F(Configuration, ReadFailuresStopTheLoadWithTheStoreReport) {
    struct Case {
        const char* what;
        std::string lines;
        const char* report;
        bool batChecked;     // as designed (checked) unless read
        bool deleteChecked;  // as designed (unchecked) unless read
        const char* openPath;
    };
    const Case cases[] = {
        {"missing create bat", "\"delete files\"=dword:1\n", "Failed to get data for 'create bat'.", true, false, ""},
        {"create bat as text", "\"create bat\"=\"0\"\n", "Invalid data type for 'create bat'.", true, false, ""},
        {"delete files too long", "\"create bat\"=dword:0\n\"delete files\"=hex(4):01,00,00,00,00\n",
         "Failed to get data for 'delete files'.", false, false, ""},
        {"open path as a number",
         "\"create bat\"=dword:0\n\"delete files\"=dword:1\n\"init open path\"=dword:5\n",
         "Invalid data type for 'init open path'.", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreSettings(c.lines);
        dialogs.messages.clear();
        Restart();
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_EQ(dialogs.messages[0].caption, "Quillet v 2.0");
        EXPECT_EQ(dialogs.messages[0].text, c.report);
        EXPECT_EQ(dialogs.messages[0].icon, MessageIcon::Error);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(Checked("CheckBoxBat"), c.batChecked);
        EXPECT_EQ(Checked("CheckBoxDelete"), c.deleteChecked);
        EXPECT_EQ(Text("EditOInitPath"), c.openPath);
        // The load stopped before the buffer size: the field stays empty.
        EXPECT_EQ(Text("EditBufferSize"), "");
        EXPECT_EQ(Text("ComboSplitSize"), "");
        EXPECT_EQ(window->Registry, nullptr);
    }
}

// How many lost parts the recovery data rebuilds, stored after the flags:
// a DWORD of 1 to 99 comes back in the control beside the box, anything
// else reads as 1, quietly, with every other value applied; the control
// takes input only while the box is checked, and a save stores it.
TEST_F(Configuration, RecoveryPartsReadAsOneUnlessStoredWithinBounds) {
    struct Case {
        const char* what;
        const char* data;  // after the value's name; nullptr: no line
        int shown;
    };
    const Case cases[] = {
        {"missing", nullptr, 1},
        {"as text", "=\"3\"\n", 1},
        {"as binary", "=hex:03,00,00,00\n", 1},
        {"a DWORD too long", "=hex(4):03,00,00,00,00\n", 1},
        {"a DWORD of 0", "=dword:00000000\n", 1},
        {"a DWORD past the bound", "=dword:00000064\n", 1},
        {"a DWORD below 0", "=dword:ffffffff\n", 1},
        {"a DWORD of 3", "=dword:00000003\n", 3},
        {"a DWORD at the bound", "=dword:00000063\n", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = c.data ? std::string("\"recovery parts\"") + c.data : "";
        StoreSettings(Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"737280 (3. 5 DD)\"\n") +
                      "\"create recovery data\"=dword:00000001\n" + line);
        dialogs.messages.clear();
        Restart();
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
        auto* parts = Find<QSpinBox>("SpinRecoveryParts");
        EXPECT_EQ(parts->value(), c.shown);
        EXPECT_TRUE(parts->isEnabled());
        EXPECT_TRUE(Checked("CheckBoxRecovery"));
        EXPECT_EQ(Text("EditBufferSize"), "4096");
        EXPECT_EQ(Text("ComboInitSplit"), "737280 (3. 5 DD)");
    }
    // Typed, saved and read back; off with the box.
    ShowPage(2);
    auto* parts = Find<QSpinBox>("SpinRecoveryParts");
    parts->setFocus(Qt::TabFocusReason);
    parts->selectAll();
    QTest::keyClicks(parts, "7");
    QTest::keyClick(parts, Qt::Key_Tab);
    EXPECT_EQ(parts->value(), 7);
    Click(Find<QPushButton>("ButtonSOptions"));
    EXPECT_NE(ReadFile(SettingsFile()).find("\"recovery parts\"=dword:00000007"), std::string::npos);
    Click(Find<QCheckBox>("CheckBoxRecovery"));
    EXPECT_FALSE(parts->isEnabled());
    Restart();
    EXPECT_EQ(Find<QSpinBox>("SpinRecoveryParts")->value(), 7);
    Click(Find<QPushButton>("ButtonDefOptions"));
    EXPECT_EQ(Find<QSpinBox>("SpinRecoveryParts")->value(), 1);
}

// A flag added after the others, stored as anything but a DWORD, reads as
// its default: no message, and every other value is applied as stored,
// the folders of the dialogs and the split size too.
TEST_F(Configuration, AddedFlagOfAnotherTypeReadsAsItsDefault) {
    struct Flag {
        const char* value;
        const char* box;
        bool byDefault;
    };
    const Flag flags[] = {
        {"create checksums", "CheckBoxChecksums", true},
        {"create recovery data", "CheckBoxRecovery", false},
    };
    struct Case {
        const char* what;
        const char* data;  // after the value's name; nullptr: no line
        bool byDefault;    // read as the default, else as the other state
    };
    const Case cases[] = {
        {"missing", nullptr, true},
        {"as text", "=\"0\"\n", true},
        {"as text saying 1", "=\"1\"\n", true},
        {"as expandable text", "=hex(2):30,00\n", true},
        {"as binary", "=hex:00,00,00,00\n", true},
        {"as a 64-bit number", "=hex(b):00,00,00,00,00,00,00,00\n", true},
        {"a DWORD too long", "=hex(4):00,00,00,00,00\n", true},
    };
    for (const Flag& flag : flags) {
        SCOPED_TRACE(flag.value);
        // A DWORD of the other state than the default is read as stored.
        std::vector<Case> all(std::begin(cases), std::end(cases));
        all.push_back({"a DWORD, not the default", flag.byDefault ? "=dword:00000000\n" : "=dword:00000001\n", false});
        for (const auto& c : all) {
            SCOPED_TRACE(c.what);
            const std::string line = c.data ? "\"" + std::string(flag.value) + "\"" + c.data : "";
            StoreSettings(Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"737280 (3. 5 DD)\"\n") + line);
            const std::string stored = ReadFile(SettingsFile());
            dialogs.messages.clear();
            Restart();
            EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
            EXPECT_EQ(Checked(flag.box), c.byDefault ? flag.byDefault : !flag.byDefault);
            EXPECT_FALSE(Checked("CheckBoxBat"));
            EXPECT_TRUE(Checked("CheckBoxDelete"));
            EXPECT_EQ(Text("EditBufferSize"), "4096");
            EXPECT_EQ(Text("ComboInitSplit"), "737280 (3. 5 DD)");
            EXPECT_EQ(Text("ComboSplitSize"), "737280 (3. 5 DD)");
            EXPECT_EQ(Text("EditOInitPath"), "/data/in");
            EXPECT_EQ(Text("EditSInitPath"), "/data/parts/");
            EXPECT_EQ(window->OpenDialogSplit.InitialDir, "/data/in");
            EXPECT_EQ(window->OpenDialogMerge.InitialDir, "/data/in");
            EXPECT_EQ(window->SaveDialogSplit.InitialDir, "/data/parts/");
            EXPECT_EQ(window->SaveDialogSplit.FileName, "/data/parts/");
            EXPECT_EQ(window->SaveDialogMerge.InitialDir, "/data/parts/");
            EXPECT_EQ(ReadFile(SettingsFile()), stored);  // nothing rewritten by a load
        }
    }
}

TEST_F(Configuration, WithoutASoftwareKeyNothingIsLoadedSavedOrWiped) {
    ::mkdir(ConfigHome().c_str(), 0700);
    ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
    const std::string hive = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel]\n\"x\"=\"y\"\n\n";
    WriteFile(SettingsFile(), hive);
    CreateWindows();
    EXPECT_EQ(Text("EditBufferSize"), "");  // design value, no defaults
    EXPECT_EQ(Text("ComboSplitSize"), "");
    ShowPage(2);
    Click(Find<QPushButton>("ButtonSOptions"));
    Click(Find<QPushButton>("ButtonCleanReg"));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(ReadFile(SettingsFile()), hive);
}

TEST_F(Configuration, WipeRemovesOurKeysAndSaysSo) {
    struct Case {
        const char* what;
        std::string hive;  // "" : nothing ever saved
        bool makerStays;
    };
    const Case cases[] = {
        {"only our product", "[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n\"a\"=\"b\"\n", false},
        {"another product of the maker",
         "[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n\"a\"=\"b\"\n"
         "[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Other]\n",
         true},
        {"nothing ever saved", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ConfigHome());
        if (!c.hive.empty()) {
            ::mkdir(ConfigHome().c_str(), 0700);
            ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
            WriteFile(SettingsFile(), "REGEDIT4\n\n" + c.hive);
        }
        Restart();
        dialogs.messages.clear();  // the hive holds no complete settings
        ShowPage(2);
        const std::string bufferBefore = Text("EditBufferSize");
        Click(Find<QPushButton>("ButtonCleanReg"));
        EXPECT_EQ(dialogs.MessageTexts(),
                  std::vector<std::string>{"Pozor!|Záznamy v registru Windows byly úspěšně smazány"});
        EXPECT_EQ(Text("EditBufferSize"), bufferBefore);  // controls keep their values
        if (c.hive.empty()) continue;
        const ParsedRegistry after = ParseRegistryText(ReadFile(SettingsFile()));
        ASSERT_TRUE(after.ok);
        const RegKey* software = after.root.FindSubkey("Software");
        ASSERT_NE(software, nullptr);
        const RegKey* maker = software->FindSubkey("Tulvane Interactive");
        EXPECT_EQ(maker != nullptr, c.makerStays);
        if (maker) {
            EXPECT_EQ(maker->FindSubkey("Quillet2.0"), nullptr);
            EXPECT_NE(maker->FindSubkey("Other"), nullptr);
        }
    }
}

TEST_F(Configuration, DamagedFileIsReportedTheWindowOpensAndTheFileIsKept) {
    ::mkdir(ConfigHome().c_str(), 0700);
    ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
    const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"oops\n";
    WriteFile(SettingsFile(), damaged);
    CreateWindows();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].caption, "Pozor!");
    EXPECT_EQ(dialogs.messages[0].text, "Soubor s nastavením je poškozený -> platí původní nastavení (" +
                                            SettingsFile() + ", řádek 3)");
    EXPECT_EQ(Text("EditBufferSize"), "102400");
    EXPECT_EQ(ReadFile(SettingsFile()), damaged);

    ShowPage(2);
    TypeInto(Find<QLineEdit>("EditBufferSize"), QStringLiteral("8192"));
    Click(Find<QPushButton>("ButtonSOptions"));
    EXPECT_EQ(ReadFile(SettingsFile() + ".damaged"), damaged);
    dialogs.messages.clear();
    Restart();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Text("EditBufferSize"), "8192");
}

TEST_F(Configuration, SaveThatFailsIsReported) {
    CreateWindows();
    // The settings folder's parent is a file: nothing can be stored.
    std::filesystem::remove_all(ConfigHome());
    WriteFile(ConfigHome(), "not a folder");
    ShowPage(2);
    Click(Find<QPushButton>("ButtonSOptions"));
    EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Quillet v 2.0|Failed to set data for 'Tulvane Interactive'."});
    EXPECT_EQ(window->Registry, nullptr);
}

// A second copy started while the first still shows the message about a
// damaged file reads the file at once, instead of waiting for that box.
TEST_F(Configuration, SecondCopyStartsWhileTheFirstShowsTheDamageMessage) {
    ::mkdir(ConfigHome().c_str(), 0700);
    ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
    WriteFile(SettingsFile(), "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"oops\n");
    int second = -100;
    dialogs.OnMessage([&](const MessageCall&) {
        second = RunElsewhere(
            [] {
                TRegistry other;
                return LoadSettings(other).damage.empty() ? 1 : 0;
            },
            20);
    });
    CreateWindows();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(second, 0) << "-1: the second copy was still waiting when the box was closed";
    EXPECT_EQ(Text("EditBufferSize"), "102400");
}

// Another copy that keeps the lock (it hangs): the window opens after a
// short wait with the defaults and says why; a save or a wipe meanwhile
// changes nothing and says so; once the lock is free all is as before.
TEST_F(Configuration, LockedSettingsFileOpensTheWindowWithTheDefaults) {
    StoreSettings(Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"737280 (3. 5 DD)\"\n"));
    const std::string stored = ReadFile(SettingsFile());
    const std::string locked = "Pozor!|Soubor s nastavením je zamčený jiným programem -> ";
    {
        LockHolder holder(SettingsFile());
        ASSERT_TRUE(holder.Held());
        // The holder never lets go: a short wait tells the same.
        tuning.settingsLockWait = std::chrono::milliseconds(50);
        CreateWindows();
        EXPECT_EQ(dialogs.MessageTexts(),
                  std::vector<std::string>{locked + "platí původní nastavení (" + SettingsFile() + ")"});
        ExpectDefaultsShown();

        ShowPage(2);
        dialogs.messages.clear();
        Click(Find<QPushButton>("ButtonSOptions"));
        Click(Find<QPushButton>("ButtonCleanReg"));
        EXPECT_EQ(dialogs.MessageTexts(),
                  (std::vector<std::string>{locked + "nastavení nebylo uloženo (" + SettingsFile() + ")",
                                            locked + "záznamy nebyly smazány (" + SettingsFile() + ")"}));
        EXPECT_EQ(ReadFile(SettingsFile()), stored);
    }
    dialogs.messages.clear();
    Restart();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Text("EditBufferSize"), "4096");
}

// The settings file kept elsewhere behind a link, or something that is not a
// file in its place: a link stays a link and what it leads to is written;
// a damaged file is moved aside and that is said; a folder, a FIFO or a
// device is never moved or replaced, and the window works with the defaults.
TEST_F(Configuration, LinkedOrStrangeSettingsFile) {
    enum class Kind { File, Nothing, Damaged, Fifo, Folder, Device };
    struct Case {
        const char* what;
        Kind kind;
        bool linked;
    };
    const Case cases[] = {
        {"link to a file", Kind::File, true},         {"link to nothing yet", Kind::Nothing, true},
        {"link to a damaged file", Kind::Damaged, true}, {"link to a FIFO", Kind::Fifo, true},
        {"link to a folder", Kind::Folder, true},     {"link to a device", Kind::Device, true},
        {"FIFO in its place", Kind::Fifo, false},     {"folder in its place", Kind::Folder, false},
    };
    const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"oops\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        std::filesystem::remove_all(ConfigHome());
        std::filesystem::remove_all(dir / "dotfiles");
        ::mkdir(ConfigHome().c_str(), 0700);
        ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
        ::mkdir((dir / "dotfiles").c_str(), 0700);
        const std::string target = c.linked ? dir / "dotfiles/quillet.reg" : SettingsFile();
        if (c.linked) {
            ASSERT_EQ(::symlink(target.c_str(), SettingsFile().c_str()), 0);
        }
        bool made = true;
        switch (c.kind) {
        case Kind::File:
            WriteFile(target, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n" +
                                  Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"1457664\"\n"));
            break;
        case Kind::Nothing:
            break;
        case Kind::Damaged:
            WriteFile(target, damaged);
            break;
        case Kind::Fifo:
            made = ::mkfifo(target.c_str(), 0600) == 0;
            break;
        case Kind::Folder:
            made = ::mkdir(target.c_str(), 0700) == 0;
            break;
        case Kind::Device:
            made = ::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
            break;
        }
        if (!made) {
            const std::string why = std::strerror(errno);
            ASSERT_EQ(c.kind, Kind::Device) << why;
            std::printf("no device made here (%s): that case is left out\n", why.c_str());
            continue;
        }
        struct stat before {};
        const bool there = ::lstat(target.c_str(), &before) == 0;
        const bool strange = c.kind == Kind::Fifo || c.kind == Kind::Folder || c.kind == Kind::Device;

        dialogs.messages.clear();
        CreateWindows();
        std::vector<std::string> atStart;
        if (c.kind == Kind::Damaged) {
            atStart = {"Pozor!|Soubor s nastavením je poškozený -> platí původní nastavení (" + target + ", řádek 3)"};
        }
        if (strange) {
            atStart = {"Pozor!|Soubor s nastavením není obyčejný soubor -> platí původní nastavení (" + target + ")"};
        }
        EXPECT_EQ(dialogs.MessageTexts(), atStart);
        EXPECT_EQ(Text("EditBufferSize"), c.kind == Kind::File ? "4096" : "102400");

        dialogs.messages.clear();
        ShowPage(2);
        TypeInto(Find<QLineEdit>("EditBufferSize"), QStringLiteral("8192"));
        Click(Find<QPushButton>("ButtonSOptions"));
        std::vector<std::string> atSave;
        if (c.kind == Kind::Damaged) {
            atSave = {"Pozor!|Poškozený soubor s nastavením byl přejmenován -> " + target + ".damaged"};
        }
        if (strange) {
            atSave = {"Pozor!|Soubor s nastavením není obyčejný soubor -> nastavení nebylo uloženo (" + target + ")"};
        }
        EXPECT_EQ(dialogs.MessageTexts(), atSave);

        if (c.linked) {
            EXPECT_EQ(LinkTarget(SettingsFile()), target);
        }
        if (strange) {
            struct stat after {};
            ASSERT_EQ(::lstat(target.c_str(), &after), 0);
            EXPECT_TRUE(there);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_FALSE(Exists(target + ".damaged"));
            continue;
        }
        if (!Exists(target)) {
            ADD_FAILURE() << "nothing was written where the link leads";
            continue;
        }
        const ParsedRegistry written = ParseRegistryText(ReadFile(target));
        ASSERT_TRUE(written.ok);
        const RegValue* buffer = written.root.FindSubkey("Software")
                                     ->FindSubkey("Tulvane Interactive")
                                     ->FindSubkey("Quillet2.0")
                                     ->FindValue("buffer size");
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->data, "8192");
        if (c.kind == Kind::Damaged) {
            EXPECT_EQ(ReadFile(target + ".damaged"), damaged);
        }
    }
}

// "Vyčistit registry" on a file it cannot read deletes nothing, changes
// nothing, and says so instead of reporting success.
TEST_F(Configuration, WipeOfAFileThatCannotBeReadSaysNothingWasDeleted) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"damaged text", [](const std::string& f) { WriteFile(f, "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"oops\n"); }},
        {"past the size limit", [](const std::string& f) { MakeSparseFile(f, (16 << 20) + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        std::filesystem::remove_all(ConfigHome());
        ::mkdir(ConfigHome().c_str(), 0700);
        ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
        c.make(SettingsFile());
        const std::string before = ReadFile(SettingsFile());
        CreateWindows();
        dialogs.messages.clear();  // what start-up said of the file
        ShowPage(2);
        Click(Find<QPushButton>("ButtonCleanReg"));
        EXPECT_EQ(dialogs.MessageTexts(),
                  std::vector<std::string>{"Pozor!|Soubor s nastavením je poškozený -> záznamy nebyly smazány (" +
                                           SettingsFile() + ")"});
        EXPECT_TRUE(ReadFile(SettingsFile()) == before);
        EXPECT_FALSE(Exists(SettingsFile() + ".damaged"));
    }
}

// A hand-edited file holds texts in an 8-bit code page: a save writes back
// the bytes of every text that was not edited, and an edited one as typed.
TEST_F(Configuration, TextsNotEditedKeepTheirBytes) {
    const std::string openPath = "C:\\Dokumenty\\P\xf8\xedloha";  // "Příloha" in windows-1250
    const std::string savePath = "/data/\xe8\xe1sti/";
    struct Case {
        const char* what;
        const char* field;  // the one edited besides the buffer size, or nullptr
        const char* typed;
        std::string openAfter;
        std::string saveAfter;
    };
    const Case cases[] = {
        {"none edited", nullptr, "", openPath, savePath},
        {"open path edited", "EditOInitPath", "/nova/cesta", "/nova/cesta", savePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        StoreSettings("\"create bat\"=dword:00000001\n\"delete files\"=dword:00000000\n"
                      "\"init open path\"=\"C:\\\\Dokumenty\\\\P\xf8\xedloha\"\n"
                      "\"init save path\"=\"/data/\xe8\xe1sti/\"\n"
                      "\"buffer size\"=\"4096\"\n\"split size\"=\"1457664 (3.5 HD)\"\n");
        CreateWindows();
        ShowPage(2);
        TypeInto(Find<QLineEdit>("EditBufferSize"), QStringLiteral("8192"));
        if (c.field) TypeInto(Find<QLineEdit>(c.field), QString::fromUtf8(c.typed));
        Click(Find<QPushButton>("ButtonSOptions"));
        EXPECT_TRUE(dialogs.messages.empty());

        const ParsedRegistry written = ParseRegistryText(ReadFile(SettingsFile()));
        ASSERT_TRUE(written.ok);
        const RegKey& ours =
            *written.root.FindSubkey("Software")->FindSubkey("Tulvane Interactive")->FindSubkey("Quillet2.0");
        EXPECT_EQ(ours.FindValue("init open path")->data, c.openAfter);
        EXPECT_EQ(ours.FindValue("init save path")->data, c.saveAfter);
        EXPECT_EQ(ours.FindValue("buffer size")->data, "8192");
    }
}

TEST_F(Configuration, DefaultsButtonResetsControlsButNotStoreOrDialogs) {
    StoreSettings(Complete("\"buffer size\"=\"4096\"\n", "\"split size\"=\"737280 (3. 5 DD)\"\n") +
                  "\"create checksums\"=dword:00000000\n\"create recovery data\"=dword:00000001\n");
    CreateWindows();
    const std::string stored = ReadFile(SettingsFile());
    ShowPage(2);
    Click(Find<QPushButton>("ButtonDefOptions"));
    ExpectDefaultsShown();
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, "/data/in");
    EXPECT_EQ(window->SaveDialogSplit.FileName, "/data/parts/");
    EXPECT_EQ(Text("SizeLabel"), "velikost neznámá");
    EXPECT_EQ(ReadFile(SettingsFile()), stored);

    // Folders typed by hand act only after a save and a restart.
    TypeInto(Find<QLineEdit>("EditOInitPath"), QStringLiteral("/elsewhere"));
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, "/data/in");
}

TEST_F(Configuration, BufferSizeKeepsItselfWithinBounds) {
    CreateWindows();
    ShowPage(2);
    auto* buffer = Find<QLineEdit>("EditBufferSize");

    // Upper bound at the keystroke that passes it.
    TypeInto(buffer, QStringLiteral("300000"));
    EXPECT_EQ(buffer->text(), QStringLiteral("300000"));
    QTest::keyClicks(buffer, QStringLiteral("0"));
    EXPECT_EQ(buffer->text(), QStringLiteral("2048000"));

    // Typing stops at seven characters.
    TypeInto(buffer, QStringLiteral("00012345"));
    EXPECT_EQ(buffer->text(), QStringLiteral("0001234"));
    // A longer text set from code can still be shortened, not lengthened.
    SetTextOf(buffer, "  4096 bytes");
    buffer->end(false);
    QTest::keyClicks(buffer, QStringLiteral("s"));
    EXPECT_EQ(buffer->text(), QStringLiteral("  4096 bytes"));
    QTest::keyClick(buffer, Qt::Key_Backspace);
    EXPECT_EQ(buffer->text(), QStringLiteral("  4096 byte"));

    // Lower bound whenever the focus leaves: Tab, a button, a page.
    struct Leave {
        const char* what;
        QString typed;
        std::function<void()> leave;
        QString after;
    };
    const Leave leaves[] = {
        {"tab", QStringLiteral("500"), [&] { QTest::keyClick(buffer, Qt::Key_Tab); }, QStringLiteral("1024")},
        {"within bounds", QStringLiteral("5000"), [&] { QTest::keyClick(buffer, Qt::Key_Tab); }, QStringLiteral("5000")},
        {"click on a button", QStringLiteral("x"), [&] { Click(Find<QPushButton>("ButtonDefOptions")); },
         QStringLiteral("102400")},
        {"page change", QStringLiteral("0"),
         [&] {
             auto* tabs = Find<QTabWidget>("PageControl")->tabBar();
             QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
         },
         QStringLiteral("1024")},
    };
    for (const auto& l : leaves) {
        SCOPED_TRACE(l.what);
        ShowPage(2);
        TypeInto(buffer, l.typed);
        l.leave();
        EXPECT_EQ(buffer->text(), l.after);
    }

    // Also when nothing was typed: a field left empty by start-up.
    ShowPage(2);
    SetTextOf(buffer, "");
    buffer->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(buffer, Qt::Key_Tab);
    EXPECT_EQ(buffer->text(), QStringLiteral("1024"));

    // Text set from code is never cut, but still bounded above.
    SetTextOf(buffer, "  4096 bytes");
    EXPECT_EQ(buffer->text(), QStringLiteral("  4096 bytes"));
    SetTextOf(buffer, "000000000005000000");
    EXPECT_EQ(buffer->text(), QStringLiteral("2048000"));
}

// Taking the window down moves the focus out of the field, and a combo whose
// typed text matches an item reports it as chosen then: no handler may run
// on the half-destroyed window (the sanitizer build catches it).
TEST_F(Configuration, ClosingWithTheFocusInAFieldRunsNoHandler) {
    struct Case {
        const char* field;
        int page;
        const char* typed;
    };
    const Case cases[] = {
        {"EditBufferSize", 2, "5"},
        {"ComboSplitSize", 0, "737280 (3. 5 DD)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        CreateWindows();
        ShowPage(c.page);
        TypeInto(Find<QWidget>(c.field), QString::fromUtf8(c.typed));
        window.reset();
        EXPECT_TRUE(dialogs.messages.empty());
    }
    CreateWindows();  // the fixture's own checks run on a live window
}

}  // namespace
}  // namespace quillet::test
