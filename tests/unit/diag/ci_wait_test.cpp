/*
 * Checks what run_ci_wait prints and returns while it polls gh, and the word match ci_has_word.
 * FakeGh puts a script named gh in the sandbox that logs its arguments and replays prepared
 * listings, so a test sees the outcome and the number of polls. FakeTime supplies the pause hook
 * and moves a fixed clock by the length asked for, so 1,800 seconds cost no real waiting. The
 * hanging gh case runs on the real clock instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/diag/ci_wait.h"
#include "platform/clock/clock.h"
#include "sandbox.h"

using namespace quillmesh::testing;
namespace qd = quillmesh::core::diag;
namespace qclock = quillmesh::platform::clock;

namespace {

// A fake gh that records its arguments and prints the listing files in turn (the last one
// again once they run out).
struct FakeGh {
    DiagSandbox s;
    std::string bin = s.bin();
    std::string calls = s.t("calls");

    // The call is logged before it is counted, so the first call has n=1 and prints listing0. With
    // one listing, the third call finds no listing2 and falls back to listing0. The vector must
    // not be empty, as the fallback name uses size() - 1. Text on stderr must stay out of the
    // output the tests compare.
    explicit FakeGh(const std::vector<std::string>& listings) {
        for (size_t i = 0; i < listings.size(); ++i)
            s.t.write("listing" + std::to_string(i), listings[i]);
        write_script(bin + "/gh", "echo \"$*\" >> '" + calls +
                                      "'\n"
                                      "n=$(wc -l < '" +
                                      calls +
                                      "')\n"
                                      "f='" +
                                      s.t("listing") +
                                      "'$((n - 1))\n"
                                      "[ -f \"$f\" ] || f='" +
                                      s.t("listing") + std::to_string(listings.size() - 1) +
                                      "'\n"
                                      "cat \"$f\"\necho oops >&2\n");
    }
    int call_count() const {
        if (!path_exists(calls)) return 0;
        std::string text = read_file(calls);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

// The clock stands still while a poll runs; each pause moves it on by the pause.
struct FakeTime {
    std::optional<qclock::ScopedFixedTime> fixed;
    qclock::TimePoint at = std::chrono::system_clock::from_time_t(1'800'000'000);
    std::vector<long long> pauses;
    FakeTime() { fixed.emplace(at); }
    // The hook keeps a pointer to this object, so the FakeTime must outlive the wait and stay
    // where it is.
    qd::CiWaitSeams seams() {
        return {[this](std::chrono::nanoseconds d) {
            pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
            // The cast lets the sum compile where the clock's tick is coarser than a nanosecond.
            at += std::chrono::duration_cast<qclock::TimePoint::duration>(d);
            fixed.reset();
            fixed.emplace(at);
        }};
    }
};

}  // namespace

TEST(CiWait, WholeWords) {
    struct Case {
        const char* text;
        const char* word;
        bool hit;
    };
    // Tab, dash and full stop end a word, while a letter or underscore continues it: "x-fail."
    // holds fail, "fail_x" does not. An empty word matches nothing.
    const Case cases[] = {
        {"build\tfail\t1m", "fail", true}, {"failed", "fail", false}, {"fail_x", "fail", false},
        {"x-fail.", "fail", true},         {"fail", "fail", true},    {"fai", "fail", false},
        {"anything", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qd::ci_has_word(c.text, c.word), c.hit) << c.text;
}

TEST(CiWait, OutcomeOfOneListing) {
    struct Case {
        std::string listing;
        int code;
        std::string tail;
    };
    // One failure settles the result at once, even beside a pending check, and the listing follows
    // FAIL unchanged, blanks and last newline included. PASS stands without the listing.
    const Case cases[] = {
        {"build\tpass\nlint\tfail\n", 1, "\nFAIL\nbuild\tpass\nlint\tfail\n"},
        {"a\tfail\nb\tpending\n", 1, "\nFAIL\na\tfail\nb\tpending\n"},
        {"  x FAILURE  \n", 1, "\nFAIL\n  x FAILURE  \n"},
        {"a\tpass\n", 0, "\nPASS"},
        {"a SUCCESS", 0, "\nPASS"},
    };
    for (const auto& c : cases) {
        FakeGh gh({c.listing});
        FakeTime time;
        auto out = qd::run_ci_wait("o/r", "7", 100, time.seams());
        EXPECT_EQ(out.code, c.code) << c.listing;
        EXPECT_EQ(out.output, "[ci-wait] Watching o/r#7 (timeout=100s)" + c.tail);
        EXPECT_EQ(read_file(gh.calls), "pr checks 7 --repo o/r\n");
    }
}

// Listings that decide nothing: failed, passed, Success, in-progress, and pass beside pending.
TEST(CiWait, UndecidedListingsWaitUntilTheDeadline) {
    struct Case {
        std::string listing;
        std::string line;
    };
    const std::string pending = "\n[ci-wait] Still running... ";
    const Case cases[] = {
        {"a failed", "\n[ci-wait] Unknown state, continuing..."},
        {"a passed\nb Success", "\n[ci-wait] Unknown state, continuing..."},
        {"a in-progress", "\n[ci-wait] Unknown state, continuing..."},
        {"", "\n[ci-wait] No checks yet, waiting..."},
        {" \r\n\t", "\n[ci-wait] No checks yet, waiting..."},
    };
    for (const auto& c : cases) {
        FakeGh gh({c.listing});
        FakeTime time;
        auto out = qd::run_ci_wait("o/r", "7", 100, time.seams());
        EXPECT_EQ(out.code, 2);
        EXPECT_EQ(out.output, "[ci-wait] Watching o/r#7 (timeout=100s)" + c.line + c.line + c.line +
                                  "\nTIMEOUT")
            << c.listing;
    }

    // With 100 seconds the wait polls with 100 left and pauses 15, polls with 85 left and pauses
    // 30, then polls with 55 left and pauses for just those 55. Each line shows the time left
    // before its pause.
    FakeGh gh({"a pass\nb in_progress"});
    FakeTime time;
    auto out = qd::run_ci_wait("o/r", "7", 100, time.seams());
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.output, "[ci-wait] Watching o/r#7 (timeout=100s)" + pending + "100s remaining" +
                              pending + "85s remaining" + pending + "55s remaining\nTIMEOUT");
    // The last pause ends at the deadline.
    EXPECT_EQ(time.pauses, (std::vector<long long>{15, 30, 55}));
    EXPECT_EQ(gh.call_count(), 3);
}

// A time-out shorter than the first pause ends the wait at the deadline, not at the pause's end.
TEST(CiWait, AShortTimeOutEndsTheWaitAtItsDeadline) {
    FakeGh gh({"a queued"});
    FakeTime time;
    auto out = qd::run_ci_wait("o/r", "7", 1, time.seams());
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(time.pauses, (std::vector<long long>{1}));
    EXPECT_EQ(gh.call_count(), 1);
    EXPECT_TRUE(out.output.ends_with("\nTIMEOUT")) << out.output;
}

TEST(CiWait, PendingThenPass) {
    FakeGh gh({"a queued", "", "a pass"});
    FakeTime time;
    auto out = qd::run_ci_wait("o/r", "12", 1800, time.seams());
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.output,
              "[ci-wait] Watching o/r#12 (timeout=1800s)\n[ci-wait] Still running... 1800s "
              "remaining\n[ci-wait] No checks yet, waiting...\nPASS");
}

TEST(CiWait, NoTimeNoFetch) {
    // The deadline is tested before the first poll, so a gh that would report a pass is not asked.
    // The header still shows the limit as given, -5 included.
    for (int limit : {0, -5}) {
        FakeGh gh({"a pass"});
        FakeTime time;
        auto out = qd::run_ci_wait("o/r", "7", limit, time.seams());
        EXPECT_EQ(out.code, 2);
        EXPECT_EQ(out.output,
                  "[ci-wait] Watching o/r#7 (timeout=" + std::to_string(limit) + "s)\nTIMEOUT");
        EXPECT_EQ(gh.call_count(), 0);
    }
}

TEST(CiWait, DashWordsAreRefusedBeforeGhRuns) {
    for (const auto& [repo, pr] : std::vector<std::pair<std::string, std::string>>{
             {"-x", "7"}, {"o/r", "-x"}, {"--repo=evil", "7"}}) {
        FakeGh gh({"a pass"});
        // gh would take a leading dash as an option, so such words are turned down first. Code 2
        // is also the time-out's code; usage is what tells the two apart.
        auto out = qd::run_ci_wait(repo, pr, 100);
        EXPECT_TRUE(out.usage) << repo << " " << pr;
        EXPECT_EQ(out.code, 2);
        EXPECT_EQ(gh.call_count(), 0);
    }
}

// A gh that answers only long after the deadline is killed there, and counts as an empty
// listing; waited for, its late answer would pass.
TEST(CiWait, HangingGhIsStoppedAtTheDeadline) {
    DiagSandbox s;
    const std::string bin = s.bin();
    write_script(bin + "/gh", "sleep 60\necho 'a pass'\n");
    // The pause hook does nothing and the clock is real, so the one second is spent in gh itself.
    // After the kill, the line for an empty listing is printed and the deadline has passed.
    auto out = qd::run_ci_wait("o/r", "7", 1, {[](std::chrono::nanoseconds) {}});
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(
        out.output,
        "[ci-wait] Watching o/r#7 (timeout=1s)\n[ci-wait] No checks yet, waiting...\nTIMEOUT");
}

TEST(CiWait, MissingGhWaitsLikeNoChecks) {
    DiagSandbox s;
    s.env.set("PATH", s.t("empty"));
    FakeTime time;
    auto out = qd::run_ci_wait("o/r", "7", 20, time.seams());
    EXPECT_EQ(out.code, 2);
    // Twenty seconds give pauses of 15 and 5, hence two polls and two lines before the time-out.
    EXPECT_EQ(out.output,
              "[ci-wait] Watching o/r#7 (timeout=20s)\n[ci-wait] No checks yet, "
              "waiting...\n[ci-wait] No checks yet, waiting...\nTIMEOUT");
}
