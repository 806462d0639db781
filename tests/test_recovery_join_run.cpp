// SPDX-License-Identifier: GPL-3.0-or-later
// The join run over a series with recovery data, without a window: why it
// asks when the data cannot rebuild a part, and a stop in the middle of a
// rebuild.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/PathHelpers.h"
#include "join/JoinRun.h"
#include "recovery/RecoverySet.h"
#include "recovery/RecoveryWriter.h"
#include "support/Jobs.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::ReadFile;
using test::ScriptedUser;
using test::WriteFile;

// parts parts of partSize bytes named x.001… in folder, with recovery data
// for them; the bytes of them all.
std::string SeriesWithRecovery(const std::string& folder, int parts, std::size_t partSize) {
    const std::string bytes = test::PatternBytes(parts * partSize, 3);
    RecoveryEncoder encoder(folder, "x", partSize);
    for (int n = 1; n <= parts; ++n) {
        const std::string part = bytes.substr((n - 1) * partSize, partSize);
        WriteFile(folder + "/x" + PartSuffix(n), part);
        encoder.Add(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        encoder.EndPart("x" + PartSuffix(n));
    }
    EXPECT_EQ(encoder.Write(), RecoveryWriteStatus::Written);
    return bytes;
}

// One part lost is rebuilt without a question and counted, its reads shown
// in the percent to their end; two lost are asked about as a part missing,
// the first of them named, nothing rebuilt.
TEST(RecoveryJoinRun, OneLostPartIsRebuiltTwoAreAskedAbout) {
    for (const int lost : {1, 2}) {
        SCOPED_TRACE(lost);
        test::TempDir dir;
        const std::string bytes = SeriesWithRecovery(dir.path(), 4, 3000);
        for (int n = 2; n < 2 + lost; ++n) ::unlink((dir / ("x" + PartSuffix(n))).c_str());
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
        // What the percent was told between the first part and the next.
        std::vector<std::pair<std::int64_t, std::int64_t>> between;
        std::int64_t joined = 0;
        user.onJoined = [&](const JoinCounters& counters) { joined = counters.joined; };
        job.hooks.progress = [&](std::int64_t done, std::int64_t planned) {
            if (joined == 1) between.emplace_back(done, planned);
        };
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        // The rebuild reads the block and the three others: four parts' bytes.
        const bool rebuildShown = std::any_of(between.begin(), between.end(), [](const auto& p) {
            return p.second == 4 * 3000 && p.first == p.second;
        });
        EXPECT_EQ(rebuildShown, lost == 1);
        ASSERT_EQ(user.reasons, std::vector<AskReason>{AskReason::PartMissing});
        if (lost == 1) {
            EXPECT_EQ(user.questions, std::vector<std::string>{"x.005 nenalezen (obnovených souborů: 1). Co teď?"});
            EXPECT_EQ(result.counters.rebuilt, 1);
            EXPECT_EQ(result.counters.joined, 4);
            EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
        } else {
            EXPECT_EQ(user.questions, std::vector<std::string>{"x.002 nenalezen. Co teď?"});
            EXPECT_EQ(result.counters.rebuilt, 0);
            EXPECT_TRUE(ReadFile(dir / "joined") == bytes.substr(0, 3000));
            EXPECT_FALSE(Exists(dir / "x.002") || Exists(dir / "x.003"));
        }
    }
}

// A part rebuilt over a file of its name keeps that file beside it and
// says where: recovery data left by an older split rebuilds the bytes it
// describes, and the later part under the name, which it calls damaged,
// would be lost. A damaged part is kept the same way; a lost one leaves
// nothing beside it, and a name kept before is never taken.
TEST(RecoveryJoinRun, WhatARebuildReplacesIsKeptBesideIt) {
    struct Case {
        const char* what;
        const char* under;  // the bytes under x.002 at the join; nullptr: none
        bool keptBefore;    // x.002.quillet-kept is there already
        const char* keptAs;  // where the bytes under x.002 are kept; nullptr: nowhere
    };
    const Case cases[] = {
        {"a later split's part", "later", false, "x.002.quillet-kept"},
        {"a damaged part", "damaged", false, "x.002.quillet-kept"},
        {"a name kept before", "later", true, "x.002.quillet-kept-2"},
        {"a lost part", nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string bytes = SeriesWithRecovery(dir.path(), 3, 3000);
        std::string under;
        if (c.under && std::string(c.under) == "damaged") {
            under = bytes.substr(3000, 3000);
            under[100] = static_cast<char>(under[100] ^ 1);
        } else if (c.under) {
            under = test::PatternBytes(3000, 9);
        }
        ::unlink((dir / "x.002").c_str());
        if (c.under) WriteFile(dir / "x.002", under);
        if (c.keptBefore) WriteFile(dir / "x.002.quillet-kept", "kept before");
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(result.counters.rebuilt, 1);
        EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
        EXPECT_TRUE(ReadFile(dir / "x.002") == bytes.substr(3000, 3000));
        if (c.keptAs) {
            EXPECT_EQ(user.told, std::vector<std::string>{std::string("Soubor x.002 byl obnoven z obnovovacích dat -> "
                                                                      "původní je uložen jako ") +
                                                          c.keptAs});
            EXPECT_TRUE(ReadFile(dir / c.keptAs) == under);
        } else {
            EXPECT_TRUE(user.told.empty());
            EXPECT_FALSE(Exists(dir / "x.002.quillet-kept"));
        }
        if (c.keptBefore) {
            EXPECT_EQ(ReadFile(dir / "x.002.quillet-kept"), "kept before");
        }
        EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    }
}

// A stop while the lost part is being rebuilt ends the run as stopped:
// nothing under the part's name, nothing half-written beside it, and with
// delete on the part joined before it is kept, as the whole was not verified.
TEST(RecoveryJoinRun, StopDuringARebuildLeavesNoPartAndDeletesNothing) {
    test::TempDir dir;
    const std::string bytes = SeriesWithRecovery(dir.path(), 3, 64 * 1024);
    ::unlink((dir / "x.002").c_str());
    ScriptedUser user;
    user.picks = {dir / "x.001"};
    int asked = -1;  // counted once the first part is in
    user.onJoined = [&](const JoinCounters&) { asked = 0; };
    JoinJob job = test::JoinJobFor(dir / "joined", true, 4096);
    job.hooks.tuning.rebuildWindow = 4096;  // many steps, a stop between any two
    job.hooks.stopRequested = [&] { return asked >= 0 && ++asked > 3; };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_GT(asked, 3);
    EXPECT_FALSE(Exists(dir / "x.002"));
    EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    EXPECT_TRUE(ReadFile(dir / "x.001") == bytes.substr(0, 64 * 1024));
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes.substr(0, 64 * 1024));
    EXPECT_TRUE(user.questions.empty());
}

}  // namespace
}  // namespace quillet
