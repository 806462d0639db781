// SPDX-License-Identifier: GPL-3.0-or-later
// What a series is: the names of its parts and companions, one look at its
// folder, whether a recovery set describes its parts, where a join stands in
// it, and what a join makes of companions that describe other parts.
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "join/JoinRun.h"
#include "join/SeriesPosition.h"
#include "join/SeriesVerify.h"
#include "recovery/RecoverySet.h"
#include "recovery/RecoveryWriter.h"
#include "files/FileSystems.h"
#include "series/ChecksumList.h"
#include "series/Companions.h"
#include "series/SeriesFolder.h"
#include "series/SeriesNames.h"
#include "support/Jobs.h"
#include "support/Par2.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

// The one rule for a part's number: the suffix as the split writes it.
TEST(SeriesNames, APartsNumberIsReadOnlyAsTheSplitWritesIt) {
    struct Case {
        const char* name;
        const char* stem;
        std::optional<std::int64_t> number;
    };
    const Case cases[] = {
        {"x.001", "x", 1},
        {"x.999", "x", 999},
        {"x.1000", "x", 1000},
        {"a.b.042", "a.b", 42},
        {"x.001.001", "x.001", 1},
        {"x.01", "x", std::nullopt},     // too few digits
        {"x.0001", "x", std::nullopt},   // more than the split pads
        {"x.000", "x", std::nullopt},    // no part 0
        {"x.01a", "x", std::nullopt},
        {"x.-01", "x", std::nullopt},
        {"x.001", "y", std::nullopt},
        {"xx.001", "x", std::nullopt},
        {"x.001", "x.0", std::nullopt},
        {"x_001", "x", std::nullopt},
        {"x.9999999999999999999", "x", std::nullopt},  // past 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.stem);
        EXPECT_EQ(PartNumberOf(c.name, c.stem), c.number);
    }
    EXPECT_EQ(SeriesBaseOf("/d/film.avi.001"), "/d/film.avi");
    EXPECT_EQ(SeriesBaseOf("/d/film.avi.002"), std::nullopt);
    EXPECT_EQ(SeriesBaseOf("/d/.001"), std::nullopt);
    EXPECT_EQ(SeriesBaseOf(".001"), std::nullopt);
}

// A name is a file of every series it could belong to: the lock of a
// target so named keeps a split of that series away.
TEST(SeriesNames, TheSeriesANameBelongsTo) {
    struct Case {
        const char* name;
        bool folded;
        std::vector<std::string> stems;
    };
    const Case cases[] = {
        {"x.001", false, {"x"}},
        {"x.1000", false, {"x"}},
        {"x.bat", false, {"x"}},
        {"x.sha256", false, {"x"}},
        {"x.par2", false, {"x"}},
        {"x.vol0+1.par2", false, {"x.vol0+1", "x"}},
        {"x.vol00+01.par2", false, {"x.vol00+01", "x"}},
        {"x.BAT", false, {}},
        {"x.0001", false, {}},
        {"notes.txt", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SeriesStemsOf(c.name, c.folded), c.stems);
    }
    // Where names fold, the name comes folded and the suffixes are folded to match.
    EXPECT_EQ(SeriesStemsOf(FoldedName("X.Bat"), true), std::vector<std::string>{FoldedName("X")});
    EXPECT_EQ(SeriesStemsOf(FoldedName("X.VOL0+1.PAR2"), true),
              (std::vector<std::string>{FoldedName("X.VOL0+1"), FoldedName("X")}));
    EXPECT_TRUE(IsRecoveryFileName("x.par2", "x"));
    EXPECT_TRUE(IsRecoveryFileName("x.vol3+2.par2", "x"));
    EXPECT_FALSE(IsRecoveryFileName("x.y.par2", "x"));
    EXPECT_FALSE(IsRecoveryFileName("xx.par2", "x"));
    EXPECT_EQ(RecoveryVolumeName("/d/x", 0, 1), "/d/x.vol0+1.par2");
}

// One look at the folder: the parts there, a gap, the recovery files.
TEST(SeriesFolder, PartsGapsAndRecoveryFilesInOneLook) {
    test::TempDir dir;
    for (const char* name : {"s.001", "s.002", "s.004", "s.1000", "s.0005", "t.003", "s.par2", "s.vol0+1.par2",
                             "s.sha256", "s.bat"})
        WriteFile(dir / name, "1");
    const SeriesFolder look = SeriesFolder::Look(dir / "s");
    EXPECT_EQ(look.Parts(), (std::set<std::int64_t>{1, 2, 4, 1000}));
    EXPECT_EQ(look.Highest(), 1000);
    EXPECT_EQ(look.FirstGap(2), std::nullopt);
    EXPECT_EQ(look.FirstGap(5), 3);
    EXPECT_TRUE(look.AnyAfter(999));
    EXPECT_FALSE(look.AnyAfter(1000));
    EXPECT_EQ(look.RecoveryFiles(), (std::vector<std::string>{dir / "s.par2", dir / "s.vol0+1.par2"}));
    EXPECT_EQ(SeriesFolder::Look(dir / "missing/s").Highest(), 0);
}

// Where a join stands after each part joined (the line it matched, 0 for
// none), against a list of three parts with or without the whole's line.
TEST(SeriesPosition, TheNextNumberTheListsEndAndWhatWasChecked) {
    struct After {
        std::int64_t next;
        bool atEnd;
        bool inOrder;
        std::int64_t ahead;
        PartsChecked checked;
    };
    struct Case {
        const char* what;
        std::int64_t listed;
        bool whole;
        std::vector<std::int64_t> matched;  // one a part joined
        After after;
    };
    const Case cases[] = {
        {"nothing joined yet", 3, true, {}, {1, false, true, 2, PartsChecked::None}},
        {"each part its line", 3, true, {1, 2, 3}, {4, true, true, 0, PartsChecked::All}},
        {"the last but one", 3, true, {1, 2}, {3, false, true, 0, PartsChecked::None}},
        {"a list of parts alone has no end", 3, false, {1, 2, 3}, {4, false, true, 0, PartsChecked::All}},
        {"a part no line vouches for", 3, true, {1, 0, 3}, {4, true, false, 0, PartsChecked::Listed}},
        {"a part picked twice goes on after its line", 3, true, {1, 1}, {2, false, false, 3, PartsChecked::None}},
        {"a later part picked first", 3, true, {3}, {4, true, false, 0, PartsChecked::All}},
        {"no list", 0, false, {0, 0}, {3, false, false, 0, PartsChecked::None}},
        {"past a list of parts", 2, false, {1, 2, 0}, {4, false, false, 0, PartsChecked::Listed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeriesPosition position(c.listed, c.whole);
        for (const std::int64_t m : c.matched) position.Joined(m);
        EXPECT_EQ(position.Next(), c.after.next);
        EXPECT_EQ(position.AtListsEnd(), c.after.atEnd);
        EXPECT_EQ(position.InOrder(), c.after.inOrder);
        EXPECT_EQ(position.Ahead(), c.after.ahead);
        EXPECT_EQ(position.Checked(), c.after.checked);
    }
    // Added past the end of a list that names the whole: no end any more.
    SeriesPosition past(2, true);
    past.Joined(1);
    past.Joined(2);
    EXPECT_EQ(past.Length(), 2);
    past.AddedPastTheList();
    EXPECT_EQ(past.Length(), std::nullopt);
    EXPECT_FALSE(past.AtListsEnd());
}

// Parts of partSize made from bytes, named s.001… in folder, with our own
// recovery data for them when asked.
void MakeParts(const std::string& folder, const std::string& bytes, std::size_t partSize, bool recovery) {
    const std::size_t parts = (bytes.size() + partSize - 1) / partSize;
    RecoveryEncoder encoder(folder, RecoveryNamesOf("s"), partSize);
    for (std::size_t n = 1; n <= parts; ++n) {
        const std::string part = bytes.substr((n - 1) * partSize, partSize);
        WriteFile(folder + "/s" + PartSuffix(static_cast<std::int64_t>(n)), part);
        encoder.Add(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        encoder.EndPart("s" + PartSuffix(static_cast<std::int64_t>(n)));
    }
    if (recovery) {
        ASSERT_EQ(encoder.Write(), RecoveryWriteStatus::Written);
    }
}

// The join of the series s.001… in dir into dir/joined, by a user who
// finishes at the first question.
JoinResult JoinToTheEnd(const test::TempDir& dir, test::ScriptedUser& user) {
    user.picks = {dir / "s.001"};
    user.answers = {JoinUi::Choice::Finish};
    return RunJoin(test::JoinJobFor(dir / "joined"), user);
}

// A set describes the parts beside it when most of those it names that are
// there have the lengths it gives them; only parts 1 to N alone make the
// series N parts long.
TEST(SeriesCompanions, ARecoverySetFitsThePartsItDescribes) {
    const std::string bytes = PatternBytes(4000, 5);
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> change;
        SetFit fit;
        std::int64_t parts;
    };
    const Case cases[] = {
        {"the split's own parts", [](const std::string&) {}, SetFit::Fits, 4},
        {"one part lost", [](const std::string& f) { ::unlink((f + "/s.002").c_str()); }, SetFit::Fits, 4},
        {"one part cut short", [](const std::string& f) { ::truncate((f + "/s.003").c_str(), 10); }, SetFit::Fits, 4},
        {"the parts of a split at another size",
         [&bytes](const std::string& f) {
             for (int n = 1; n <= 8; ++n)
                 WriteFile(f + "/s" + PartSuffix(n), bytes.substr(static_cast<std::size_t>(n - 1) * 500, 500));
         },
         SetFit::Unfit, 0},
        {"a set of par2 over parts 2 to 4 alone",
         [](const std::string& f) {
             ::unlink((f + "/s.par2").c_str());
             ::unlink((f + "/s.vol0+1.par2").c_str());
             ASSERT_EQ(test::Par2(f, "create -q -q -s100 -n1 s.par2 s.002 s.003 s.004"), 0);
         },
         SetFit::Fits, 0},
        {"a set of par2 over parts 1, 2 and 4",
         [](const std::string& f) {
             ::unlink((f + "/s.par2").c_str());
             ::unlink((f + "/s.vol0+1.par2").c_str());
             ASSERT_EQ(test::Par2(f, "create -q -q -s100 -n1 s.par2 s.001 s.002 s.004"), 0);
         },
         SetFit::Fits, 0},
        {"a set of par2 over some parts of a split at another size",
         [&bytes](const std::string& f) {
             ::unlink((f + "/s.par2").c_str());
             ::unlink((f + "/s.vol0+1.par2").c_str());
             ASSERT_EQ(test::Par2(f, "create -q -q -s100 -n1 s.par2 s.002 s.003 s.004"), 0);
             for (int n = 1; n <= 8; ++n)
                 WriteFile(f + "/s" + PartSuffix(n), bytes.substr(static_cast<std::size_t>(n - 1) * 500, 500));
         },
         SetFit::Unfit, 0},
        {"a set of par2 over the parts and the batch file",
         [](const std::string& f) {
             ::unlink((f + "/s.par2").c_str());
             ::unlink((f + "/s.vol0+1.par2").c_str());
             WriteFile(f + "/s.bat", "copy /b s.001 + s.002 + s.003 + s.004 s\r\n");
             ASSERT_EQ(test::Par2(f, "create -q -q -s100 -n1 s.par2 s.001 s.002 s.003 s.004 s.bat"), 0);
         },
         SetFit::Fits, 4},
        {"no set", [](const std::string& f) {
             ::unlink((f + "/s.par2").c_str());
             ::unlink((f + "/s.vol0+1.par2").c_str());
         }, SetFit::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        MakeParts(dir.path(), bytes, 1000, true);
        c.change(dir.path());
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("s"));
        const SetDescription described = DescribeSet(set, SeriesFolder::Look(dir / "s"));
        EXPECT_EQ(described.fit, c.fit);
        EXPECT_EQ(described.parts, c.parts);
    }
}

// Parts larger than the 16 KiB whose sum a set holds: a later part cut
// short still starts as the set says, a later part of a split at another
// size does not, nor does a first part tell either way.
TEST(SeriesCompanions, APartCutShortIsKnownByItsFirstBytes) {
    struct Case {
        const char* what;
        std::size_t setPart;  // the parts the set was made for
        std::size_t partSize;  // the parts there now
        std::function<void(const std::string& folder)> change;
        SetFit fit;
        bool zeros;  // a file of zeros, else of varied bytes
    };
    const auto cut = [](std::vector<int> parts) {
        return [parts](const std::string& f) {
            for (const int n : parts) ASSERT_EQ(::truncate((f + "/s" + PartSuffix(n)).c_str(), 17000), 0);
        };
    };
    const Case cases[] = {
        {"three later parts of four cut short", 40000, 40000, cut({2, 3, 4}), SetFit::Fits, false},
        {"the first and two later parts cut short", 40000, 40000, cut({1, 2, 3}), SetFit::Fits, false},
        {"a split at half the size", 80000, 40000, [](const std::string&) {}, SetFit::Unfit, false},
        {"a split at twice the size", 40000, 80000, [](const std::string&) {}, SetFit::Unfit, false},
        {"a split at half the size of a file of zeros", 80000, 40000, [](const std::string&) {}, SetFit::Unfit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string bytes = c.zeros ? std::string(160000, '\0') : PatternBytes(160000, 8);
        MakeParts(dir.path(), bytes, c.setPart, true);
        for (std::size_t n = 1; n <= bytes.size() / c.setPart; ++n)
            ::unlink((dir / ("s" + PartSuffix(static_cast<std::int64_t>(n)))).c_str());
        for (std::size_t n = 1; n <= bytes.size() / c.partSize; ++n)
            WriteFile(dir / ("s" + PartSuffix(static_cast<std::int64_t>(n))),
                      bytes.substr((n - 1) * c.partSize, c.partSize));
        c.change(dir.path());
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("s"));
        EXPECT_EQ(DescribeSet(set, SeriesFolder::Look(dir / "s")).fit, c.fit);
    }
}

// A set whose last part is short ended a file: beside the parts of that
// file grown and split again at the same size, it would "mend" the part of
// its last number back to the older end. Not used: the join gives the new
// file.
TEST(SeriesCompanions, TheSetOfAShorterFileDoesNotMendALongerOne) {
    test::TempDir dir;
    const std::string bytes = PatternBytes(5000, 11);
    MakeParts(dir.path(), bytes.substr(0, 3500), 1000, true);  // s.001 to s.004 (500 bytes) and their set
    MakeParts(dir.path(), bytes, 1000, false);                   // the longer file's parts, s.001 to s.005
    EXPECT_EQ(DescribeSet(RecoverySet::Load(dir.path(), RecoveryNamesOf("s")), SeriesFolder::Look(dir / "s")).fit, SetFit::Unfit);
    test::ScriptedUser user;
    const JoinResult result = JoinToTheEnd(dir, user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(user.told, std::vector<std::string>{"Obnovovací data s.par2 patří k jiným souborům -> nebyla použita"});
    EXPECT_EQ(result.counters.rebuilt, 0);
    EXPECT_EQ(result.counters.joined, 5);
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
    // Its own last part cut short is damage the set mends.
    test::TempDir own;
    MakeParts(own.path(), bytes.substr(0, 3500), 1000, true);
    ASSERT_EQ(::truncate((own / "s.004").c_str(), 200), 0);
    const SetDescription described = DescribeSet(RecoverySet::Load(own.path(), RecoveryNamesOf("s")), SeriesFolder::Look(own / "s"));
    EXPECT_EQ(described.fit, SetFit::Fits);
    EXPECT_EQ(described.parts, 4);
}

// The join, with recovery data of other parts beside the series: said not
// to belong, nothing rebuilt from it and no part called damaged; the parts
// join as without it.
TEST(SeriesCompanions, AJoinNeitherRebuildsNorVouchesWithASetOfOtherParts) {
    test::TempDir dir;
    const std::string older = PatternBytes(4000, 1);
    MakeParts(dir.path(), older, 2000, true);  // s.001, s.002 and their set
    const std::string bytes = PatternBytes(4000, 2);
    MakeParts(dir.path(), bytes, 1000, false);  // the parts of a later split
    test::ScriptedUser user;
    const JoinResult result = JoinToTheEnd(dir, user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(user.told, std::vector<std::string>{"Obnovovací data s.par2 patří k jiným souborům -> nebyla použita"});
    EXPECT_EQ(user.questions, std::vector<std::string>{"s.005 nenalezen. Co teď?"});
    EXPECT_EQ(user.reasons, std::vector<AskReason>{AskReason::SeriesEnd});
    EXPECT_EQ(result.counters.joined, 4);
    EXPECT_EQ(result.counters.rebuilt, 0);
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
}

Sha256Digest Sha256Of(const std::string& bytes) {
    Sha256 sum;
    sum.Update(bytes.data(), bytes.size());
    return sum.Final();
}

// Recovery data made by par2 over some of the parts describes those: a
// part it names is rebuilt from it, and nothing is said against it.
TEST(SeriesCompanions, ASetOverSomePartsMendsThePartsItNames) {
    const std::string bytes = PatternBytes(4000, 4);
    test::TempDir dir;
    MakeParts(dir.path(), bytes, 1000, false);
    ASSERT_EQ(test::Par2(dir.path(), "create -q -q -s1000 -c1 -n1 s.par2 s.002 s.003 s.004"), 0);
    ::unlink((dir / "s.003").c_str());
    test::ScriptedUser user;
    const JoinResult result = JoinToTheEnd(dir, user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(user.told, std::vector<std::string>{});
    EXPECT_EQ(result.counters.rebuilt, 1);
    EXPECT_EQ(result.counters.joined, 4);
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
}

// A list that leaves out the line of one part was made for these parts by
// hand (a split writes every line): not used, and said so by the line it
// lacks, never as another series' list.
TEST(SeriesCompanions, AListWithoutAPartsLineIsToldOfByThatPart) {
    const std::string bytes = PatternBytes(4000, 6);
    for (const int left : {1, 3}) {
        SCOPED_TRACE(left);
        test::TempDir dir;
        MakeParts(dir.path(), bytes, 1000, false);
        std::string list;
        for (int n = 1; n <= 4; ++n) {
            if (n == left) continue;
            const std::string part = bytes.substr(static_cast<std::size_t>(n - 1) * 1000, 1000);
            list += ChecksumLineText(Sha256Of(part), "s" + PartSuffix(n));
        }
        list += ChecksumLineText(Sha256Of(bytes), "s");
        WriteFile(dir / "s.sha256", list);
        test::ScriptedUser user;
        const JoinResult result = JoinToTheEnd(dir, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(user.told, std::vector<std::string>{"Soubor kontrolních součtů s.sha256 neuvádí díl s" +
                                                      PartSuffix(left) + " -> nebyl použit"});
        EXPECT_EQ(result.counters.joined, 4);
        EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
    }
}

// A set that names five parts makes the series five parts long: the fifth
// gone, and not to be rebuilt, is a part missing, asked about as any
// missing part; the one after the fifth is the series' end.
TEST(SeriesCompanions, APartTheSetNamesIsMissingWhereverItIs) {
    const std::string bytes = PatternBytes(5000, 3);
    for (const int lost : {5, 3}) {
        SCOPED_TRACE(lost);
        test::TempDir dir;
        MakeParts(dir.path(), bytes, 1000, false);
        ASSERT_EQ(test::Par2(dir.path(), "create -q -q -s100 -r10 s.par2 s.001 s.002 s.003 s.004 s.005"), 0);
        ::unlink((dir / ("s" + PartSuffix(lost))).c_str());
        test::ScriptedUser user;
        const JoinResult result = JoinToTheEnd(dir, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(user.questions, std::vector<std::string>{"s" + PartSuffix(lost) + " nenalezen. Co teď?"});
        EXPECT_EQ(user.reasons, std::vector<AskReason>{AskReason::PartMissing});
        EXPECT_EQ(user.asked, std::vector<std::string>{dir / ("s" + PartSuffix(lost))});
        EXPECT_EQ(result.counters.joined, lost - 1);
    }
}

// The check of a series with recovery data beside it, as par2 verify
// counts it: every slice of a part lost, of a damaged part only those that
// do not match where they lie; the parts named rebuildable all at once
// while the blocks suffice, none once they do not.
TEST(SeriesVerify, TheCheckCountsWhatTheDataCanRebuild) {
    const std::string bytes = PatternBytes(4000, 31);
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> harm;
        std::uint64_t missingBlocks;
        std::vector<std::string> rebuildable;
        SeriesState state;
    };
    const auto flip = [](const std::string& path, std::size_t at) {
        std::string part = ReadFile(path);
        part.at(at) = static_cast<char>(part[at] ^ 1);
        WriteFile(path, part);
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, 0, {}, SeriesState::Whole},
        {"two parts flipped",
         [&](const std::string& f) {
             flip(f + "/s.002", 600);
             flip(f + "/s.004", 3);
         },
         2, {"s.002", "s.004"}, SeriesState::Repairable},
        {"a part grown by a byte", [](const std::string& f) { WriteFile(f + "/s.003", ReadFile(f + "/s.003") + "!"); }, 0,
         {"s.003"}, SeriesState::Repairable},
        {"a part lost", [](const std::string& f) { ::unlink((f + "/s.003").c_str()); }, 4, {}, SeriesState::NotRepairable},
        {"three slices flipped in two parts",
         [&](const std::string& f) {
             flip(f + "/s.001", 0);
             flip(f + "/s.001", 999);
             flip(f + "/s.004", 500);
         },
         3, {}, SeriesState::NotRepairable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        MakeParts(dir.path(), bytes, 1000, false);
        ASSERT_EQ(test::Par2(dir.path(), "create -q -q -s252 -c2 s.par2 s.001 s.002 s.003 s.004"), 0);
        c.harm(dir.path());
        std::vector<std::string> told;
        const SeriesCheckResult result = CheckSeries(dir / "s", {}, [&](const CheckedPart& part) {
            told.push_back(part.name);
            return true;
        });
        ASSERT_EQ(result.status, SeriesCheckStatus::Checked);
        EXPECT_EQ(told, (std::vector<std::string>{"s.001", "s.002", "s.003", "s.004"}));  // no list: no whole
        EXPECT_EQ(result.whole, std::nullopt);
        EXPECT_EQ(result.recoveryRead, c.state != SeriesState::Whole);
        EXPECT_EQ(result.missingBlocks, c.missingBlocks);
        EXPECT_EQ(result.recoveryBlocks, c.state == SeriesState::Whole ? 0u : 2u);
        EXPECT_EQ(result.rebuildable, c.rebuildable);
        EXPECT_EQ(StateOf(result), c.state);
        // par2 says the same of it.
        EXPECT_EQ(test::Par2(dir.path(), "verify -q s.par2"), static_cast<int>(c.state));
    }
}

// With a list that has the whole's line, the whole is checked once every
// part is there, over the parts' bytes in the same read, and told after
// them; a whole that does not match though the parts do is not repairable.
TEST(SeriesVerify, TheWholeIsCheckedWhenEveryPartIsThere) {
    const std::string bytes = PatternBytes(3000, 32);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "the whole's line" : "another file's line");
        test::TempDir dir;
        MakeParts(dir.path(), bytes, 1000, false);
        std::string list;
        for (int n = 1; n <= 3; ++n)
            list += ChecksumLineText(Sha256Of(bytes.substr(static_cast<std::size_t>(n - 1) * 1000, 1000)), "s" + PartSuffix(n));
        list += ChecksumLineText(Sha256Of(right ? bytes : bytes + "!"), "s");
        WriteFile(dir / "s.sha256", list);
        std::vector<std::pair<std::string, bool>> told;
        const auto tell = [&](const CheckedPart& part) {
            told.emplace_back(part.name, part.whole);
            return true;
        };
        const SeriesCheckResult result = CheckSeries(dir / "s", {}, tell);
        EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"s.001", false}, {"s.002", false}, {"s.003", false}, {"s", true}}));
        EXPECT_EQ(result.ok, 3);
        EXPECT_EQ(result.whole, right ? PartVerdict::Ok : PartVerdict::Failed);
        EXPECT_EQ(StateOf(result), right ? SeriesState::Whole : SeriesState::NotRepairable);
        // A part missing: the whole is not summed.
        ::unlink((dir / "s.002").c_str());
        told.clear();
        const SeriesCheckResult gap = CheckSeries(dir / "s", {}, tell);
        EXPECT_EQ(gap.whole, std::nullopt);
        EXPECT_EQ(told.size(), 3u);
        EXPECT_EQ(StateOf(gap), SeriesState::NotRepairable);
    }
}

// The repair rebuilds every part the data can at once, keeps each damaged
// file beside it, and checks again; a stop at any point leaves each part
// as it was or rebuilt, never torn, and a kept file only beside a part
// rebuilt.
TEST(SeriesVerify, RepairRebuildsEveryPartAtOnceAndStopsCleanly) {
    const std::string bytes = PatternBytes(4000, 33);
    const auto harmed = [&](const test::TempDir& dir) {
        MakeParts(dir.path(), bytes, 1000, false);
        ASSERT_EQ(test::Par2(dir.path(), "create -q -q -s252 -c6 s.par2 s.001 s.002 s.003 s.004"), 0);
        ::unlink((dir / "s.002").c_str());
        std::string part = ReadFile(dir / "s.004");
        part[10] = static_cast<char>(part[10] ^ 1);
        WriteFile(dir / "s.004", part);
    };
    {
        test::TempDir dir;
        harmed(dir);
        const std::string damaged = ReadFile(dir / "s.004");
        const SeriesRepairResult result = RepairSeries(dir / "s", {});
        EXPECT_FALSE(result.stopped);
        ASSERT_EQ(result.rebuilt.size(), 2u);
        EXPECT_EQ(result.rebuilt[0].name, "s.002");
        EXPECT_EQ(result.rebuilt[0].keptAs, "");
        EXPECT_EQ(result.rebuilt[1].name, "s.004");
        EXPECT_EQ(result.rebuilt[1].keptAs, dir / "s.004.quillet-kept");
        EXPECT_TRUE(result.left.empty());
        EXPECT_EQ(StateOf(result.before), SeriesState::Repairable);
        EXPECT_EQ(StateOf(result.after), SeriesState::Whole);
        for (int n = 1; n <= 4; ++n)
            EXPECT_TRUE(ReadFile(dir / ("s" + PartSuffix(n))) == bytes.substr(static_cast<std::size_t>(n - 1) * 1000, 1000));
        EXPECT_TRUE(ReadFile(dir / "s.004.quillet-kept") == damaged);
        EXPECT_EQ(test::Par2(dir.path(), "verify -q s.par2"), 0);
    }
    int stopped = 0;
    for (int after = 0;; after = after * 2 + 1) {
        SCOPED_TRACE(after);
        test::TempDir dir;
        harmed(dir);
        const std::string damaged = ReadFile(dir / "s.004");
        int asked = 0;
        RunHooks hooks;
        hooks.stopRequested = [&] { return asked++ >= after; };
        const SeriesRepairResult result = RepairSeries(dir / "s", hooks);
        const std::string second = test::Exists(dir / "s.002") ? ReadFile(dir / "s.002") : std::string("gone");
        EXPECT_TRUE(second == "gone" || second == bytes.substr(1000, 1000));
        const std::string fourth = ReadFile(dir / "s.004");
        EXPECT_TRUE(fourth == damaged || fourth == bytes.substr(3000, 1000));
        EXPECT_EQ(test::Exists(dir / "s.004.quillet-kept"), fourth != damaged);
        if (!result.stopped) {
            EXPECT_EQ(StateOf(result.after), SeriesState::Whole);
            break;
        }
        ++stopped;
        ASSERT_LT(after, 1 << 20);
    }
    EXPECT_GT(stopped, 1);
}

}  // namespace
}  // namespace quillet
