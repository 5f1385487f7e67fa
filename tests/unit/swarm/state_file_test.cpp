/*
 * Checks the record of a swarm run as text, as a file and as the basis of the budget check.
 * Encoding is pinned byte for byte and decoding by a table of accepted and refused texts; the two
 * then meet in a round trip through a temporary directory. Further tests cover files that are
 * missing, oversized or only half replaced. The budget tests write a state file and ask
 * check_budget about it under a fixed clock, so they depend on both the writer and the reader.
 */
#include "core/swarm/store/state_file.h"

#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "failing_disk.h"
#include "platform/clock/clock.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
namespace clk = quillmesh::platform::clock;

namespace {

// A record with values that are hard to carry through text: quotes, control characters, characters
// of two and four bytes, and a whole number held as a double. The version has to be 2, because the
// reader returns 2 for what it accepts and any other value would break the round trip.
SwarmStateFile sample() {
    SwarmStateFile s;
    s.version = 2;
    s.run_id = "s20260314T091502Z";
    s.recipe = "pair";
    s.backend = "tmux";
    s.runner = "opencode";
    s.model_profile = "balanced";
    s.run_state = "running";
    s.created_at = "2026-03-14T09:15:02.999Z";
    s.task = "fix \"it\"\n\t\xC3\xA9 \xF0\x9F\x98\x80";
    // In order: tokens, cost, wall seconds, concurrency.
    s.budget = {900000, 4.0, 7200, 1};
    s.budget_consumed = {12, 0.5};
    s.personas.set("implementer", "coder");
    s.personas.set("reviewer", "critic");
    s.policy.set("implementer", "balanced");
    s.policy.set("implementer_ui", "tmux");
    s.active_roles = {"implementer"};
    s.role_runners.set("implementer", "opencode");
    s.role_models.set("implementer", "sonnet");
    s.worktrees.push_back({"implementer", "quillmesh-swarm/s1/implementer", "/w/x", false});
    return s;
}

// Empty members are written out too, in a fixed order, and the encoder writes the version it is
// given, even 0. The text has no newline at its end; the one in the file is added when it is
// written.
TEST(SwarmStateFile, EmptyRecordWritesEveryMember) {
    EXPECT_EQ(encode_swarm_state({}),
              R"({"version":0,"run_id":"","recipe":"","backend":"","runner":"","model_profile":"",)"
              R"("run_state":"","created_at":"","task":"","budget":{"max_total_tokens":0,)"
              R"("max_cost_usd":0,"max_wall_seconds":0,"max_concurrency":0},"budget_consumed":)"
              R"({"total_tokens":0,"total_cost":0},"personas":{},"policy":{},"active_roles":[],)"
              R"("person_bindings":{},"role_runners":{},"role_models":{},"worktrees":[]})");
}

TEST(SwarmStateFile, WrittenRecordReadsBackEqual) {
    TempDir t;
    const SwarmStateFile s = sample();
    // Neither directory of this path exists yet; the write has to make both.
    ASSERT_TRUE(write_swarm_state(t("new/run"), s));
    const std::string text = read_file(t("new/run/state.json"));
    // The first newline is also the last byte, so the record is a single line and the newline
    // inside the task was escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // Characters outside ASCII are escaped, those above U+FFFF as a surrogate pair. U+1F600 less
    // 10000 is F600; its upper ten bits, 3D, give D83D and its lower ten, 200, give DE00. The
    // mixed case of the hex digits is part of the expected text.
    EXPECT_NE(text.find(R"("task":"fix \"it\"\n\t\u00e9 \uD83D\ude00")"), std::string::npos);
    EXPECT_NE(text.find(R"("budget":{"max_total_tokens":900000,"max_cost_usd":4,)"
                        R"("max_wall_seconds":7200,"max_concurrency":1},"budget_consumed":)"
                        R"({"total_tokens":12,"total_cost":0.5})"),
              std::string::npos);
    auto back = read_swarm_state(t("new/run"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == s);
}

TEST(SwarmStateFile, FloatText) {
    const std::vector<std::pair<double, std::string>> cases = {
        {8.0, "8"},         {0.5, "0.5"},           {12.75, "12.75"}, {0.0001, "0.0001"},
        {0.00009, "9e-05"}, {999999.5, "999999.5"}, {2e6, "2e+06"},   {1234567.0, "1.234567e+06"},
        {-0.0, "-0"},
    };
    for (const auto& [v, text] : cases) {
        SwarmStateFile s;
        s.budget.max_cost_usd = v;
        // The comma ends the number, so that "8" cannot match the beginning of a longer one.
        EXPECT_NE(encode_swarm_state(s).find("\"max_cost_usd\":" + text + ","), std::string::npos)
            << text;
    }
}

TEST(SwarmStateFile, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
        // Optional: a row without it tests acceptance alone.
        std::function<void(const SwarmStateFile&)> check = {};
    };
    // Versions up to 2 are read as 2, and higher or fractional ones are refused. Numbers may come
    // as strings, but a number is not taken for a string. Null leaves a string or a map empty, yet
    // is refused for the version, the budget and its cost. Unknown members are skipped, and names
    // must match in case. When a member is repeated, the later string or array replaces the
    // earlier one, while objects are merged.
    const std::vector<Case> cases = {
        {"{}\n", true,
         [](auto& s) {
             // Missing members keep their defaults; the version alone is filled in.
             SwarmStateFile fresh;
             fresh.version = 2;
             EXPECT_TRUE(s == fresh);
         }},
        {R"({"version":1})", true, [](auto& s) { EXPECT_EQ(s.version, 2); }},
        {R"({"version":-4})", true, [](auto& s) { EXPECT_EQ(s.version, 2); }},
        {R"({"version":3})", false},
        {R"({"version":"2"})", true},
        {R"({"version":1e1})", false},  // 10: above the supported version
        {R"({"version":2.0,"task":"a","task":"b"})", true, [](auto& s) { EXPECT_EQ(s.task, "b"); }},
        {R"({"version":7.5})", false},
        {R"({"version":null})", false},
        {R"({"version":true})", false},
        {"\xEF\xBB\xBF{}", false},
        {"", false},
        {"  \n", false},
        {"[]", false},
        {R"("s")", false},
        {"{", false},
        {R"({"task":5})", false},
        {R"({"task":false})", false},
        {R"({"task":null})", true, [](auto& s) { EXPECT_EQ(s.task, ""); }},
        {R"({"task":[1, 2]})", true, [](auto& s) { EXPECT_EQ(s.task, "[1, 2]"); }},
        {R"({"t\u0061sk":"decoded"})", true, [](auto& s) { EXPECT_EQ(s.task, "decoded"); }},
        {R"({"Run_ID":"x"})", true, [](auto& s) { EXPECT_EQ(s.run_id, ""); }},
        {R"({"task":"\ud800"})", false},
        {R"({"budget":null})", false},
        {R"({"budget":{}})", true, [](auto& s) { EXPECT_EQ(s.budget.max_total_tokens, 0); }},
        {R"({"budget":{"max_total_tokens":"900000","max_cost_usd":4}})", true,
         [](auto& s) {
             EXPECT_EQ(s.budget.max_total_tokens, 900000);
             EXPECT_EQ(s.budget.max_cost_usd, 4.0);
         }},
        {R"({"budget":{"max_total_tokens":1e3}})", true,
         [](auto& s) { EXPECT_EQ(s.budget.max_total_tokens, 1000); }},
        {R"({"budget":{"max_total_tokens":900000.5}})", false},
        {R"({"budget":{"max_cost_usd":null}})", false},
        {R"({"budget":{"max_total_tokens":5},"budget":{"max_wall_seconds":9}})", true,
         [](auto& s) {
             // The second budget changes just the members it names, so the tokens of the first
             // survive.
             EXPECT_EQ(s.budget.max_total_tokens, 5);
             EXPECT_EQ(s.budget.max_wall_seconds, 9);
         }},
        {R"({"personas":null})", true},
        {R"({"personas":[]})", false},
        {R"({"personas":{"a":1}})", false},
        {R"({"policy":{"a":"1"},"policy":{"b":"2"}})", true,
         [](auto& s) { EXPECT_EQ(s.policy.size(), 2u); }},
        {R"({"active_roles":["a","b"],"active_roles":["c"]})", true,
         [](auto& s) { EXPECT_EQ(s.active_roles, std::vector<std::string>{"c"}); }},
        {R"({"active_roles":{}})", false},
        {R"({"active_roles":"a"})", false},
        {R"({"active_roles":[1]})", false},
        {R"({"worktrees":[{}]})", true,
         [](auto& s) { EXPECT_TRUE(s.worktrees == std::vector<SwarmWorktree>{{}}); }},
        {R"({"worktrees":[null]})", false},
        {R"({"worktrees":[{"exists":"true"}]})", false},
        {R"({"extra":{"a":[null,{"b":[]}]},"task":"kept"})", true,
         [](auto& s) { EXPECT_EQ(s.task, "kept"); }},
    };
    for (const auto& c : cases) {
        auto s = decode_swarm_state(c.text);
        EXPECT_EQ(bool(s), c.accepted) << c.text;
        // A refused text has no value to look at, and calling an empty std::function would throw,
        // so both are tested first.
        if (s && c.check) c.check(*s);
    }
}

// A missing file, a directory in its place and an empty file give the same answer, so a caller
// cannot tell them apart.
TEST(SwarmStateFile, ReadGivesNoneForAnythingButAGoodFile) {
    TempDir t;
    EXPECT_FALSE(read_swarm_state(t("none")));
    quillmesh::testing::make_dirs(t("dir/state.json"));
    EXPECT_FALSE(read_swarm_state(t("dir")));
    t.write("empty/state.json", "");
    EXPECT_FALSE(read_swarm_state(t("empty")));
}

// A record past the cap is never taken in whole: it reads as no record.
TEST(SwarmStateFile, RecordsOverTheCapAreUnreadable) {
    TempDir t;
    // Well-formed records, each padded past the cap with white space after its first byte.
    auto padded = [](const std::string& text) {
        // The spaces alone fill the cap, so the total is over it by the length of the text. White
        // space after the opening brace is valid JSON, which leaves the size as the one reason to
        // refuse the record.
        return text.substr(0, 1) + std::string(kSwarmRecordMaxBytes, ' ') + text.substr(1);
    };
    ASSERT_TRUE(write_swarm_state(t.path(), sample()));
    ASSERT_TRUE(write_swarm_approvals(t.path(), {SwarmGate{}}));
    HandoffRecord h;
    h.version = 1;
    h.htype = "artifact";
    h.from_role = "implementer";
    h.to_role = "reviewer";
    h.handoff_id = "h1";
    t.write("handoffs/queued/h1.json", encode_handoff(h));
    // Each record is read once before it is padded; otherwise the empty results below could come
    // from a record that was bad from the start.
    ASSERT_TRUE(read_swarm_state(t.path()));
    ASSERT_EQ(read_swarm_approvals(t.path()).size(), 1u);
    ASSERT_EQ(list_handoffs(t.path(), "queued").size(), 1u);

    for (const char* file : {"state.json", "approvals.json", "handoffs/queued/h1.json"})
        t.write(file, padded(read_file(t(file))));
    // The state gives no value, while the other two give empty lists: an oversized approvals file
    // looks the same as one without gates.
    EXPECT_FALSE(read_swarm_state(t.path()));
    EXPECT_TRUE(read_swarm_approvals(t.path()).empty());
    EXPECT_TRUE(list_handoffs(t.path(), "queued").empty());
}

TEST(SwarmStateFile, AFailedRewriteKeepsTheOldFile) {
    TempDir t;
    ASSERT_TRUE(write_swarm_state(t.path(), sample()));
    const std::string before = read_file(t("state.json"));
    // Each of these steps comes before the new file has taken the old one's name, so a failure in
    // any of them must leave the old bytes in place.
    for (auto op : {FailingDisk::Op::write, FailingDisk::Op::sync, FailingDisk::Op::rename}) {
        FailingDisk disk(op, 1);
        quillmesh::core::base::FsService fs;
        fs.disk = &disk;
        SwarmStateFile changed = sample();
        // Makes the new text differ from the old, or the comparison below could not notice a
        // replacement.
        changed.run_state = "paused";
        const auto written = write_swarm_state(t.path(), changed, fs);
        EXPECT_FALSE(written);
        EXPECT_EQ(read_file(t("state.json")), before);
    }
    auto names = quillmesh::core::base::list_directory(t.path());
    EXPECT_EQ(names->size(), 1u);  // no temporary file left
}

TEST(SwarmBudget, Check) {
    TempDir t;
    // The same instant as the created_at text below, 2026-03-14T09:15:02Z, in seconds since 1970.
    const auto created = clk::TimePoint(std::chrono::seconds(1773479702));
    // Starts from a fresh record on each call, so no setting carries over from the step before.
    auto state_with = [&](auto change) {
        SwarmStateFile s;
        s.recipe = "pair";
        s.created_at = "2026-03-14T09:15:02.000Z";
        change(s);
        EXPECT_TRUE(write_swarm_state(t.path(), s));
    };
    // The clock is fixed for this one check and released when the call returns.
    auto over_at = [&](int seconds_after) {
        clk::ScopedFixedTime fixed(created + std::chrono::seconds(seconds_after));
        return check_budget(t.path()).has_value();
    };
    // Unset budget: the recipe's 7200 seconds.
    state_with([](SwarmStateFile&) {});
    // Reaching the limit is enough: one second less is within it, 7200 exactly is over.
    EXPECT_FALSE(over_at(7199));
    EXPECT_TRUE(over_at(7200));
    EXPECT_EQ(*check_budget(t.path()), "budget_exhausted");
    // Own budget: tokens alone limit; the recipe's time does not apply.
    state_with([](SwarmStateFile& s) {
        s.budget.max_total_tokens = 100;
        s.budget_consumed.total_tokens = 99;
    });
    // 99 of 100 tokens are used, and 100000 seconds would be far past the recipe's 7200 if that
    // still counted.
    EXPECT_FALSE(over_at(100000));
    state_with([](SwarmStateFile& s) {
        s.budget.max_total_tokens = 100;
        s.budget_consumed.total_tokens = 100;
    });
    EXPECT_TRUE(over_at(0));
    // A cost set without tokens is replaced by the recipe's 4.0.
    state_with([](SwarmStateFile& s) {
        s.budget.max_cost_usd = 1.0;
        s.budget_consumed.total_cost = 1.5;
    });
    // With max_total_tokens at 0 the budget counts as unset, so 1.5 is measured against 4.0 and
    // not against 1.0.
    EXPECT_FALSE(over_at(0));
    state_with([](SwarmStateFile& s) { s.budget_consumed.total_cost = 4.0; });
    EXPECT_TRUE(over_at(0));
    // Negative tokens: own limits, none of them reached.
    state_with([](SwarmStateFile& s) {
        s.budget.max_total_tokens = -1;
        s.budget_consumed.total_tokens = 5;
    });
    // A limit of -1 is not 0, so the recipe's limits stay out; it is not positive either, so 5
    // tokens do not reach it.
    EXPECT_FALSE(over_at(1000000));
    // A creation time that does not parse counts as now; one in the future is never over.
    state_with([](SwarmStateFile& s) { s.created_at = ""; });
    EXPECT_FALSE(over_at(1000000));
    state_with([](SwarmStateFile& s) { s.created_at = "2030-01-01T00:00:00Z"; });
    EXPECT_FALSE(over_at(0));
    state_with([](SwarmStateFile& s) { s.created_at = "2026-03-14T11:15:02+02:00"; });
    // 11:15:02 at +02:00 is 09:15:02 UTC, the usual creation time. If the offset were ignored, the
    // run would seem to be 0 seconds old here and not 7200.
    EXPECT_TRUE(over_at(7200));
    // More seconds ago than 32 bits hold: over, not wrapped round to below the limit.
    state_with([](SwarmStateFile& s) { s.created_at = "1950-01-01T00:00:00Z"; });
    // The age is about 2.4 billion seconds, above the 2147483647 that a signed 32-bit number
    // holds; wrapped round it would be negative and look like a time in the future.
    EXPECT_TRUE(over_at(0));
    // A run without a state file has no budget to exceed, so the answer is no value.
    EXPECT_FALSE(check_budget(t("elsewhere")));
}

}  // namespace
