// A failure nobody looked at stops the program, naming where it was made; every way of
// looking, and every way of handing the duty on, keeps it alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/rewrite_text_file.h"
#include "platform/result.h"

namespace quillmesh {
namespace {

// The abort names the line the failure was made on.
constexpr int kFullDiskLine = __LINE__ + 2;
Status full_disk() {
    return Status::failure("No space left on device", 28);
}

constexpr int kUnreadLine = __LINE__ + 2;
Result<std::string> text_or(bool fail) {
    if (fail) return Error{"cannot read x", 1};
    return std::string("x");
}

std::string dropped_line(int line) {
    return "internal error: a failure was dropped at "
           "tests/unit/platform/result/checked_result_test.cpp:" +
           std::to_string(line) + ": No space left on device";
}

TEST(CheckedResult, EachWayOfLookingKeepsTheProgramAlive) {
    const std::vector<std::pair<const char*, std::function<void()>>> looks = {
        {"ok", [] { EXPECT_FALSE(full_disk().ok()); }},
        {"bool", [] { EXPECT_FALSE(static_cast<bool>(full_disk())); }},
        {"error", [] { EXPECT_EQ(full_disk().error().code, 28); }},
        {"message", [] { EXPECT_EQ(full_disk().message(), "No space left on device"); }},
        {"value_or", [] { EXPECT_EQ(text_or(true).value_or("y"), "y"); }},
        {"ignore", [] { full_disk().ignore("the test drops it"); }},
        {"moved and looked at",
         [] {
             Status first = full_disk();
             Status second = std::move(first);
             EXPECT_FALSE(second);
         }},
        {"success never looked at", [] { std::optional<Status> fine(ok_status()); }},
    };
    for (const auto& [name, look] : looks) {
        SCOPED_TRACE(name);
        look();
    }
}

TEST(CheckedResultDeathTest, AFailureNobodyLookedAtAbortsNamingWhereItWasMade) {
    // Held where the build cannot see it unused.
    EXPECT_DEATH({ std::optional<Status> dropped(full_disk()); }, dropped_line(kFullDiskLine));
    // The copy carries the duty, whatever was done with the original.
    EXPECT_DEATH(
        {
            Status first = full_disk();
            EXPECT_FALSE(first.ok());
            std::optional<Status> copy(first);
        },
        dropped_line(kFullDiskLine));
    // A moved-into result is new: looking at the old one does not excuse it.
    EXPECT_DEATH(
        {
            Status first = full_disk();
            std::vector<Status> kept;
            kept.push_back(std::move(first));
            EXPECT_FALSE(first.ok());
        },
        dropped_line(kFullDiskLine));
    // Overwriting a failure drops it.
    EXPECT_DEATH(
        {
            Status st = full_disk();
            st = ok_status();
            EXPECT_TRUE(st.ok());
        },
        dropped_line(kFullDiskLine));
    // The place is where the failure was made, here the error record's conversion.
    EXPECT_DEATH({ std::optional<Result<std::string>> r(text_or(true)); },
                 "checked_result_test.cpp:" + std::to_string(kUnreadLine) + ": cannot read x");
}

TEST(CheckedResultDeathTest, ARewriteThatFailedMustBeLookedAtToo) {
    core::base::RewriteOutcome looked;
    looked.fail(core::base::RewriteStep::write, "No space left on device");
    EXPECT_EQ(looked.failed(), core::base::RewriteStep::write);
    EXPECT_DEATH(
        {
            core::base::RewriteOutcome dropped;
            dropped.fail(core::base::RewriteStep::write, "No space left on device");
        },
        "a failure was dropped at tests/unit/platform/result/checked_result_test.cpp:[0-9]+: "
        "No space left on device");
}

TEST(CheckedResultDeathTest, TheReporterSetTakesTheLineFirst) {
    EXPECT_DEATH(
        {
            set_dropped_failure_reporter([](std::string_view line) noexcept {
                std::fprintf(stderr, "[reporter] %.*s", static_cast<int>(line.size()), line.data());
            });
            std::optional<Status> dropped(full_disk());
        },
        "\\[reporter\\] internal error: a failure was dropped at");
}

}  // namespace
}  // namespace quillmesh
