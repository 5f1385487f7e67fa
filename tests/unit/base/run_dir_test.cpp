/*
 * Checks how a run directory named after the current time is created when its name is taken or its
 * path cannot be made. A frozen clock makes the ids predictable, and a new temporary parent for
 * each policy keeps earlier runs from causing clashes. Refusals come in two kinds: kRunIdsTaken
 * when the tries are used up, and code 0 for the other failures.
 */
#include "core/base/run_dir.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/paths.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

namespace clk = platform::clock;
using quillmesh::testing::TempDir;

// 2026-03-14 09:15:02.999 UTC: a clash under the waiting policy waits one millisecond.
const clk::TimePoint kFixed{std::chrono::milliseconds(1773479702999)};

TEST(RunDir, ClashPolicies) {
    struct Case {
        RunIdClash on_clash;
        std::vector<std::string> ids;  // what three creations in a row give; "" for a refusal
    } cases[] = {
        {RunIdClash::next_second, {"20260314T091502Z", "20260314T091503Z", ""}},
        // The clock stands still, so every try meets the same id.
        {RunIdClash::wait_for_next_second, {"20260314T091502Z", "", ""}},
    };
    for (const auto& c : cases) {
        TempDir t;
        clk::ScopedFixedTime fixed(kFixed);
        const std::string parent = t("made/runs");
        for (const auto& want : c.ids) {
            // Two tries per call: next_second takes 02, then 03, and the third call finds both
            // taken. The missing parent made/runs is created on the way.
            auto made = create_run_dir_by_path(parent, clk::compact_stamp, {c.on_clash, 2, 0755});
            if (want.empty()) {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error().code, kRunIdsTaken);
                // Just the start of the id is compared, so the check fits whichever candidate the
                // message names.
                EXPECT_TRUE(made.message().starts_with(parent + "/2026031")) << made.message();
                continue;
            }
            ASSERT_TRUE(made) << made.message();
            EXPECT_EQ(made->id, want);
            EXPECT_EQ(made->path, parent + "/" + want);
            EXPECT_TRUE(is_directory(made->path));
        }
    }
}

TEST(RunDir, OtherFailuresNameThePath) {
    TempDir t;
    t.write("runs", "a file where the parent belongs");
    auto made = create_run_dir_by_path(t("runs"), clk::compact_stamp, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, 0);

    // A plain file counts as a clash just as a directory does, and with one try the call is
    // refused at once.
    t.write("ok/runs/x", "a file where the run belongs");
    auto taken = create_run_dir_by_path(t("ok/runs"), [](clk::TimePoint) { return std::string("x"); },
                                {RunIdClash::next_second, 1, 0755});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, kRunIdsTaken);
    EXPECT_EQ(taken.message(), t("ok/runs/x"));

    // x is a file, so nothing can be made below it; this is no clash, and the message adds a
    // reason after the path.
    auto deeper =
        create_run_dir_by_path(t("ok/runs"), [](clk::TimePoint) { return std::string("x/y"); }, {});
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().code, 0);
    EXPECT_TRUE(deeper.message().starts_with(t("ok/runs/x/y") + ": ")) << deeper.message();
}

}  // namespace
}  // namespace quillmesh::core::base
