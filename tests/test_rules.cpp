// SPDX-License-Identifier: GPL-3.0-or-later
// The small rules the window only shows: buffer bounds and the base name of
// the parts.
#include <gtest/gtest.h>

#include "files/Numbers.h"
#include "settings/BufferSize.h"
#include "settings/Defaults.h"
#include "split/SplitPlan.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// Drives the two text corrections of the buffer size through one table, then the conversion to a
// usable number. A value in the result is the text that replaces the input; nullopt means the text
// stays. Too small a number is left alone during a change, so 1023 becomes 1024 only on exit.
TEST(BufferRules, UpperBoundAtEveryChangeLowerBoundOnLeaving) {
    struct Case {
        const char* text;
        std::optional<std::string> afterChange;
        std::optional<std::string> afterExit;
    };
    const Case cases[] = {
        {"102400", std::nullopt, std::nullopt},
        {"2048000", std::nullopt, std::nullopt},
        {"2048001", "2048000", std::nullopt},
        {"9999999", "2048000", std::nullopt},
        {"1024", std::nullopt, std::nullopt},
        {"1023", std::nullopt, "1024"},
        {"500", std::nullopt, "1024"},
        {"", std::nullopt, "1024"},
        {"abc", std::nullopt, "1024"},
        {"-5", std::nullopt, "1024"},
        {"4294968320", std::nullopt, std::nullopt},  // wraps round to 1024
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both calls get the row's original text, not each other's result, so 9999999 expects
        // nullopt on exit: that step doesn't look at the upper bound.
        EXPECT_EQ(BufferTextAfterChange(c.text), c.afterChange);
        EXPECT_EQ(BufferTextAfterExit(c.text), c.afterExit);
    }
    EXPECT_EQ(UsableBufferSize(""), std::nullopt);
    EXPECT_EQ(UsableBufferSize("0"), std::nullopt);
    // Leading digits are enough, and the 1024 minimum isn't applied here; only a missing number or
    // zero gives nullopt.
    EXPECT_EQ(UsableBufferSize("1 byte"), 1);
    // The defaults are within the bounds they are checked against.
    const std::int32_t preset = ReadNumber(DefaultSettings().bufferSize);
    EXPECT_TRUE(preset >= kMinBufferSize && preset <= kMaxBufferSize);
}

// The result joins the held text up to its last slash with the input's file name:
// "/media/floppy/x" and "/home/u/film.avi" give "/media/floppy/film.avi". An empty held text
// yields the input's whole path, while one without a slash yields the bare name.
TEST(PartNames, BaseNameFollowsTheHeldFolderAndTheInputsName) {
    struct Case {
        const char* held;
        const char* input;
        const char* base;
    };
    const Case cases[] = {
        {"", "/video/film.avi", "/video/film.avi"},
        // A backslash is part of a name, never a folder's end.
        {"", "/data/a\\b.avi", "/data/a\\b.avi"},
        {"/media/floppy/x", "/data/a\\b.avi", "/media/floppy/a\\b.avi"},
        {"C:\\parts\\", "/data/a\\b.avi", "a\\b.avi"},
        {"/media/floppy/x", "/home/u/film.avi", "/media/floppy/film.avi"},
        {"x", "/home/u/film.avi", "film.avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " + " + c.input);
        EXPECT_EQ(BaseNameFor(c.held, c.input), c.base);
    }
    EXPECT_EQ(ShownBaseName("/out/film.avi"), "/out/film.avi.###");
    // Part numbers count from 1 and are zero-padded to three digits, so 12 becomes 012.
    EXPECT_EQ(PartName("/out/film.avi", 1), "/out/film.avi.001");
    EXPECT_EQ(PartName("/out/film.avi", 12), "/out/film.avi.012");
}

}  // namespace
}  // namespace quillet
