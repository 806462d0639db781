// The join's copy step without a window.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "join/AppendCopy.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

constexpr std::int32_t kBuffer = 1024;

class AppendCopyTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string target = dir / "target";
    std::string part = dir / "part";
};

TEST_F(AppendCopyTest, CopiesOverOrOntoTheEnd) {
    struct Case {
        const char* what;
        std::optional<std::string> targetBefore;  // nothing: no target yet
        std::string source;
        bool append;
        std::string targetAfter;
    };
    const std::string data = PatternBytes(2500);
    const Case cases[] = {
        {"over an existing target", std::string("old contents"), data, false, data},
        {"onto its end", std::string("head-"), data, true, "head-" + data},
        {"append creates a missing target", std::nullopt, data, true, data},
        {"empty source empties the target", std::string("old"), "", false, ""},
        {"empty source appended changes nothing", std::string("old"), "", true, "old"},
        {"empty source appended creates an empty target", std::nullopt, "", true, ""},
        {"exact multiple of the buffer", std::nullopt, PatternBytes(3 * kBuffer), false, PatternBytes(3 * kBuffer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(target.c_str());
        if (c.targetBefore) WriteFile(target, *c.targetBefore);
        WriteFile(part, c.source);
        const AppendResult r = AppendCopy(target, part, c.append, kBuffer);
        EXPECT_EQ(r.status, AppendStatus::Copied);
        EXPECT_EQ(r.size, static_cast<std::int64_t>(c.source.size()));
        EXPECT_EQ(ReadFile(target), c.targetAfter);
        EXPECT_EQ(ReadFile(part), c.source);  // the source is never changed
    }
}

TEST_F(AppendCopyTest, MissingOrStrangeSourcesNeverTouchTheTarget) {
    ::mkfifo((dir / "fifo").c_str(), 0600);
    ::mkdir((dir / "folder").c_str(), 0755);
    for (const std::string& source : {dir / "missing", dir / "fifo", dir / "folder", std::string("/dev/zero")}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(source + (append ? " append" : " over"));
            WriteFile(target, "precious");
            const AppendResult r = AppendCopy(target, source, append, kBuffer);
            EXPECT_EQ(r.status, AppendStatus::SourceNotOpen);
            EXPECT_EQ(r.size, -1);
            EXPECT_EQ(ReadFile(target), "precious");
        }
    }
    ::unlink(target.c_str());
    EXPECT_EQ(AppendCopy(target, dir / "missing", false, kBuffer).status, AppendStatus::SourceNotOpen);
    EXPECT_FALSE(Exists(target));
}

TEST_F(AppendCopyTest, EmptyPathsDoNothing) {
    WriteFile(part, "x");
    EXPECT_EQ(AppendCopy("", part, false, kBuffer).status, AppendStatus::NoPath);
    EXPECT_EQ(AppendCopy(target, "", false, kBuffer).status, AppendStatus::NoPath);
    EXPECT_FALSE(Exists(target));
}

TEST_F(AppendCopyTest, TheTargetIsNeverItsOwnPart) {
    WriteFile(target, "precious");
    ::symlink(target.c_str(), (dir / "link").c_str());
    ::link(target.c_str(), (dir / "hard").c_str());
    for (const std::string& source : {target, dir / "link", dir / "hard", dir.path() + "/./target"}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(source);
            EXPECT_EQ(AppendCopy(target, source, append, kBuffer).status, AppendStatus::SourceIsTarget);
            EXPECT_EQ(ReadFile(target), "precious");
        }
    }
}

TEST_F(AppendCopyTest, FailuresLeaveTheTargetAsItWas) {
    // The kernel copies, or refuses and leaves it to the buffer.
    for (const std::int64_t kernelLimit : {std::int64_t{-1}, std::int64_t{0}}) {
        SCOPED_TRACE("kernel limit " + std::to_string(kernelLimit));
        const test::KernelCopyLimit way(kernelLimit);
        WriteFile(part, PatternBytes(8000));

        WriteFile(target, "precious");
        EXPECT_EQ(AppendCopy(target, part, true, std::nullopt).status, AppendStatus::BadBuffer);
        EXPECT_EQ(ReadFile(target), "precious");

        EXPECT_EQ(AppendCopy(dir / "no/such/folder/t", part, true, kBuffer).status, AppendStatus::TargetNotOpen);
        ::mkfifo((dir / "reader-less").c_str(), 0600);
        EXPECT_EQ(AppendCopy(dir / "reader-less", part, true, kBuffer).status, AppendStatus::TargetNotOpen);

        ::symlink("/dev/full", (dir / "full").c_str());
        EXPECT_EQ(AppendCopy(dir / "full", part, true, kBuffer).status, AppendStatus::WriteFailed);

        {
            // Room for the head and a bit of the part: the append fails midway.
            test::FileSizeLimit limit(5000);
            EXPECT_EQ(AppendCopy(target, part, true, kBuffer).status, AppendStatus::WriteFailed);
        }
        EXPECT_EQ(ReadFile(target), "precious");
        {
            test::FileSizeLimit limit(5000);
            EXPECT_EQ(AppendCopy(target, part, false, kBuffer).status, AppendStatus::WriteFailed);
        }
        EXPECT_EQ(ReadFile(target), "");  // emptied, as a copy over it does first, but no torn part
    }
}

}  // namespace
}  // namespace quillet
