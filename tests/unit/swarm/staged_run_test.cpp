// init, plan, activate and deactivate through the dispatcher.
#include "core/swarm/verbs/staged_run.h"

#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/state_file.h"
#include "platform/clock/clock.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::count_lines;
using quillmesh::testing::gate_ids;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

SwarmOptions init_options(const std::string& recipe = "", const std::string& runner = "",
                          const std::string& profile = "") {
    SwarmOptions o;
    o.subcommand = "init";
    o.recipe = recipe;
    o.runner = runner;
    o.model_profile = profile;
    return o;
}

// Only the subcommand and a backend are set, so recipe, runner and profile arrive empty and the
// expected values are the defaults init fills in: pair, opencode and balanced.
TEST(SwarmInit, DefaultsMakeAHeadlessPairRunInPlanning) {
    Workspace w;
    SwarmOptions o = init_options();
    o.backend = "tmux";  // not carried into the run
    const auto r = w.run(o);
    ASSERT_TRUE(r.ok) << r.message;
    // The id is taken by position, as the second entry. The ASSERT after it matters because the
    // paths checked below are built from this id.
    const std::string id = r.data.entries.at(1).second;
    ASSERT_TRUE(swarm_valid_run_id(id));
    EXPECT_EQ(r.message, "Swarm run initialized: " + id + "\n  " + w.dir(id));
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "init"},
                                    {"run_id", id},
                                    {"recipe", "pair"},
                                    {"run_state", "planning"},
                                    {"workspace", w.t.path()}}));

    const std::string state = read_file(w.t(w.rel(id, "state.json")));
    // rfind with position 0 matches only at the very start, so this is a prefix test. It pins the
    // key order and the compact JSON, and stops at created_at because that value changes with the
    // clock.
    EXPECT_EQ(state.rfind(R"({"version":1,"run_id":")" + id +
                              R"(","recipe":"pair","backend":"headless","runner":"opencode",)"
                              R"("model_profile":"balanced","run_state":"planning","created_at":")",
                          0),
              0u)
        << state;
    const auto s = read_swarm_state(w.dir(id));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->budget.max_total_tokens, 0);
    EXPECT_TRUE(s->active_roles.empty());
    EXPECT_EQ(s->task, "");
    // The time itself can't be predicted here, so only its length is checked: a stamp with
    // milliseconds such as 2025-01-01T12:00:00.123Z has 24 characters.
    EXPECT_EQ(s->created_at.size(), 24u);
    // A pair run has the final gate alone; the team run in the next test puts a plan gate before
    // it.
    EXPECT_EQ(gate_ids(read_swarm_approvals(w.dir(id))), std::vector<std::string>{"final"});
    EXPECT_EQ(read_file(w.t(w.rel(id, "artifacts/task-contract.md"))), "");
    for (const char* sub :
         {"handoffs/queued", "handoffs/failed", "prompts", "worktrees", "runner/opencode/agents"})
        EXPECT_TRUE(path_exists(w.t(w.rel(id, sub)))) << sub;
    const std::string trace = w.trace(id);
    EXPECT_EQ(count_lines(trace), 1u);
    // The closing quote after the id makes the detail match in full, so a longer value that merely
    // begins with the id would fail.
    EXPECT_NE(trace.find(R"("kind":"run_initialized","detail":")" + id + "\""), std::string::npos);
}

TEST(SwarmInit, TeamRunKeepsTheTaskByteForByte) {
    Workspace w;
    SwarmOptions o = init_options("team", "skeleton", "private");
    // The inner newline and the trailing space are there to catch trimming or line handling. The
    // text has to survive both as a plain file and as an escaped JSON string in the state.
    o.task = "fix login\nand the logout ";
    const auto r = w.run(o);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string id = r.data.entries.at(1).second;
    EXPECT_EQ(read_file(w.t(w.rel(id, "artifacts/task-contract.md"))), o.task);
    const auto s = read_swarm_state(w.dir(id));
    EXPECT_EQ(s->task, o.task);
    EXPECT_EQ(s->runner, "skeleton");
    EXPECT_EQ(s->model_profile, "private");
    EXPECT_EQ(gate_ids(read_swarm_approvals(w.dir(id))),
              (std::vector<std::string>{"plan", "final"}));
}

// Neither call waits for the clock, so both normally fall within one second, and ids that differed
// by second alone would collide. The two tasks tell the runs apart: if the second init reused the
// first directory, reading the first state would give "two".
TEST(SwarmInit, TwoInitsInOneSecondMakeTwoRuns) {
    Workspace w;
    SwarmOptions first = init_options();
    first.task = "one";
    SwarmOptions second = init_options();
    second.task = "two";
    const auto a = w.run(first);
    const auto b = w.run(second);
    ASSERT_TRUE(a.ok && b.ok) << a.message << b.message;
    const std::string ida = a.data.entries.at(1).second, idb = b.data.entries.at(1).second;
    EXPECT_NE(ida, idb);
    EXPECT_EQ(read_swarm_state(w.dir(ida))->task, "one");
    EXPECT_EQ(read_swarm_state(w.dir(idb))->task, "two");
    // One line in the first trace shows that the second init didn't append its own event there.
    EXPECT_EQ(count_lines(w.trace(ida)), 1u);
}

// The second case has two faults, recipe solo and runner gemini, and expects the recipe message,
// which fixes the recipe check before the runner check. Recipe refusals carry no data, while
// runner and profile refusals return the subcommand and the offending value. "Team" shows that
// recipe names are case-sensitive.
TEST(SwarmInit, RefusalsInCheckOrderWriteNothing) {
    const struct {
        SwarmOptions options;
        std::string message;
        Data data;
    } cases[] = {
        {init_options("Team"), "Unknown recipe 'Team'. Built-ins: pair, team, full", {}},
        {init_options("solo", "gemini"), "Unknown recipe 'solo'. Built-ins: pair, team, full", {}},
        {init_options("team", "gemini"),
         "Unknown runner 'gemini'. Use auto|skeleton|opencode|claude|codex|cursor|copilot|muse",
         {{"subcommand", "init"}, {"runner", "gemini"}}},
        {init_options("", "auto", "cheap"),
         "Unknown model-profile 'cheap'. Use economy|balanced|quality|private",
         {{"subcommand", "init"}, {"model_profile", "cheap"}}},
    };
    // Each case is copied because the table is const and dry_run is set on the options below.
    for (auto c : cases) {
        for (bool dry : {false, true}) {
            // A new workspace for each pass keeps the check for .quillmesh honest, since a
            // directory made by an earlier pass can't be mistaken for this one's.
            Workspace w;
            c.options.dry_run = dry;
            const auto r = w.run(c.options);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, c.message);
            EXPECT_EQ(r.data.entries, c.data);
            EXPECT_FALSE(path_exists(w.t(".quillmesh")));
        }
    }
}

TEST(SwarmInit, DryRunNamesTheRolesAndWritesNothing) {
    Workspace w;
    SwarmOptions o = init_options("full", "claude");
    o.dry_run = true;
    const auto r = w.run(o);
    ASSERT_TRUE(r.ok);
    // A dry run still generates a valid id, but reports it as the last entry, not the second as a
    // real init does.
    const std::string id = r.data.entries.back().second;
    EXPECT_TRUE(swarm_valid_run_id(id));
    EXPECT_EQ(r.message, "[swarm] dry-run init recipe=full run_id=" + id +
                             "\n  roles: planner, implementer, refactorer, architect, hardener, "
                             "qa\n  no filesystem writes");
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "init"},
                                    {"mode", "dry-run"},
                                    {"recipe", "full"},
                                    {"runner", "claude"},
                                    {"model_profile", "balanced"},
                                    {"run_id", id}}));
    EXPECT_FALSE(path_exists(w.t(".quillmesh")));
}

// --- plan ---

const std::string kRun = "s20250101T000000Z";

// Leaves the other options at their defaults, so a test that uses it depends on the verb, the id
// and the role alone.
SwarmOptions with_id(const std::string& verb, const std::string& id, const std::string& role = "") {
    SwarmOptions o;
    o.subcommand = verb;
    o.run_id = id;
    o.role = role;
    return o;
}

TEST(SwarmPlan, FreshTeamRunGetsItsPlanAndWaitsForApproval) {
    using namespace std::chrono_literals;
    // Pins the clock to 2025-01-01T12:00:00.123Z, the stamp expected in the plan's Generated line.
    // The guard has to stay in scope while the plan is made, or the comparison of the whole file
    // would depend on the real time.
    quillmesh::platform::clock::ScopedFixedTime at(
        quillmesh::platform::clock::TimePoint(1735732800123ms));
    Workspace w;
    // The extra text starts with a comma because it is a fragment that continues the JSON object
    // of the seeded state.
    w.state(kRun, "planning", R"(,"task":"fix login")", "team");
    const auto r = w.verb("plan", kRun);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string path = w.dir(kRun) + "/artifacts/plan.md";
    EXPECT_EQ(r.message, "plan created at " + path + " state=awaiting_plan_approval");
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "plan"},
                                    {"run_id", kRun},
                                    {"run_state", "awaiting_plan_approval"},
                                    {"plan_path", path}}));
    std::string expected = "# Plan for " + kRun +
                           "\n\nRecipe: team\nRoles: planner, implementer, reviewer, architect\n"
                           "Task: fix login\n\nGenerated: 2025-01-01T12:00:00.123Z\n";
    // The sections follow the same role order as the Roles line, each opened by a blank line. The
    // file is compared as a whole, so a swapped role or an extra newline fails.
    for (const char* role : {"planner", "implementer", "reviewer", "architect"})
        expected += std::string("\n## ") + role + "\nPrompt for " + role +
                    " (recipe team) \u2014 task: fix login\n";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "awaiting_plan_approval");

    // Again: the plan is rewritten, the state stays, and a second trace line follows.
    EXPECT_TRUE(w.verb("plan", kRun).ok);
    const std::string trace = w.trace(kRun);
    // Two plans give exactly two lines, so seeding the state adds nothing to the trace and a
    // repeated plan is still recorded.
    EXPECT_EQ(count_lines(trace), 2u);
    EXPECT_NE(trace.find(R"("kind":"plan_created","detail":")" + kRun + "\""), std::string::npos);
}

// Planning moves on to awaiting_plan_approval, but a run already in one of these states gets its
// plan without being set back. Comparing the raw bytes of state.json also rules out a rewrite that
// changes some other field.
TEST(SwarmPlan, LaterStatesKeepTheirStateAndOddRunsStillRender) {
    for (const std::string state : {"running", "paused", "cancelled"}) {
        Workspace w;
        w.state(kRun, state);
        const std::string before = read_file(w.t(w.rel(kRun, "state.json")));
        const auto r = w.verb("plan", kRun);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.message.ends_with(" state=" + state));
        EXPECT_EQ(r.data.entries.at(2).second, state);
        EXPECT_EQ(read_file(w.t(w.rel(kRun, "state.json"))), before);
    }
    // The renderer is called directly with a recipe that isn't built in. It doesn't fail: the role
    // list is empty, no role sections follow, and an empty task still prints its label with the
    // trailing space.
    EXPECT_EQ(swarm_plan_text("r1x", "custom", "", "T"),
              "# Plan for r1x\n\nRecipe: custom\nRoles: \nTask: \n\nGenerated: T\n");
}

TEST(SwarmPlan, AFailedWriteLeavesTheStateAlone) {
    Workspace w;
    w.state(kRun, "planning");
    // A plain file named artifacts makes it impossible to put plan.md below that path, which
    // forces the write to fail without touching permissions.
    w.write(kRun, "artifacts", "a file where the directory belongs");
    const auto r = w.verb("plan", kRun);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("write plan failed: ")) << r.message;
    EXPECT_TRUE(r.data.entries.empty());
    // The state and the trace must change only after the plan is on disk. In the other order, a
    // failed write would leave a run waiting for approval of a plan that doesn't exist.
    EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "planning");
    EXPECT_FALSE(path_exists(w.t(w.rel(kRun, "trace.jsonl"))));
}

// The cases go from a missing id, through badly formed ones, to a well-formed id with no run.
// "../x" is refused for its form, before it is looked up as a run.
TEST(SwarmPlan, RefusalsBeforeAnyFile) {
    Workspace w;
    const struct {
        std::string id, message;
    } cases[] = {
        {"", "Usage: quillmesh swarm plan <run-id>"},
        {"ab", "Invalid run_id 'ab'"},
        {"../x", "Invalid run_id '../x'"},
        {kRun, "Run not found: " + kRun},
    };
    for (const auto& c : cases) {
        const auto r = w.verb("plan", c.id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_FALSE(path_exists(w.t(w.rel(kRun))));
}

// --- activate and deactivate ---

TEST(SwarmActivation, KeepsTheListInOrderWithoutDuplicates) {
    // The run is cancelled on purpose: activation works in that state and must not alter it. Human
    // and qa are accepted although the team recipe lists neither.
    Workspace w;
    w.state(kRun, "cancelled", "", "team");
    struct Step {
        std::string verb, role, active;
        bool writes;
    };
    // New roles go to the end, and removing reviewer closes the gap without reordering the rest.
    // "Planner" matches nothing, so deactivating it succeeds as a no-op, whereas activating the
    // same name is refused in the Refusals test.
    const Step steps[] = {
        {"activate", "planner", "planner", true},
        {"activate", "reviewer", "planner,reviewer", true},
        {"activate", "planner", "planner,reviewer", false},
        {"activate", "implementer", "planner,reviewer,implementer", true},
        {"activate", "human", "planner,reviewer,implementer,human", true},
        {"activate", "qa", "planner,reviewer,implementer,human,qa", true},
        {"deactivate", "reviewer", "planner,implementer,human,qa", true},
        {"deactivate", "Planner", "planner,implementer,human,qa", false},
        {"deactivate", "reviewer", "planner,implementer,human,qa", false},
    };
    size_t trace_lines = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.verb + " " + s.role);
        const std::string before = read_file(w.t(w.rel(kRun, "state.json")));
        const auto r = w.run(with_id(s.verb, kRun, s.role));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message,
                  (s.verb == "activate" ? "Activated " : "Deactivated ") + s.role + " for " + kRun);
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", s.verb},
                                        {"run_id", kRun},
                                        {"role", s.role},
                                        {"active_roles", s.active}}));
        const std::string after = read_file(w.t(w.rel(kRun, "state.json")));
        // The writes flag compares file bytes, so a step that changes nothing must leave
        // state.json identical.
        EXPECT_EQ(after != before, s.writes);
        const auto state = read_swarm_state(w.dir(kRun));
        EXPECT_EQ(quillmesh::core::base::join_strings(state->active_roles, ","), s.active);
        EXPECT_EQ(state->run_state, "cancelled");
        const std::string trace = w.trace(kRun);
        // The counter rises on each step, including those that write no state: a repeated
        // activation is reported and traced like a first one.
        EXPECT_EQ(count_lines(trace), ++trace_lines);
        // Adding "d" to the verb gives the event kind, so activate is looked up as
        // agent_activated.
        EXPECT_NE(trace.find("\"kind\":\"agent_" + s.verb + "d\",\"detail\":\"" + s.role + "\""),
                  std::string::npos);
    }
}

// The active_roles entry stays in the report with an empty value when the list runs out, so a
// reader of the data can rely on the key.
TEST(SwarmActivation, DeactivatingTheOnlyRoleLeavesAnEmptyList) {
    Workspace w;
    w.state(kRun, "running", R"(,"active_roles":["reviewer"])");
    const auto r = w.run(with_id("deactivate", kRun, "reviewer"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.entries.back(), (std::pair<std::string, std::string>{"active_roles", ""}));
    EXPECT_TRUE(read_swarm_state(w.dir(kRun))->active_roles.empty());
}

// The table fixes an order: missing arguments first, then the form of the id, then whether the run
// exists. "nosuchrun" without a role therefore gets the usage text, and with a role "Run not
// found". The bad roles cover a capital, a single letter, 33 letters, a leading digit and a space.
TEST(SwarmActivation, Refusals) {
    Workspace w;
    w.state(kRun, "running");
    const struct {
        std::string verb, id, role, message;
    } cases[] = {
        {"activate", kRun, "", "Usage: quillmesh swarm activate <run-id> <role>"},
        {"activate", "", "planner", "Usage: quillmesh swarm activate <run-id> <role>"},
        {"deactivate", "nosuchrun", "", "Usage: quillmesh swarm deactivate <run-id> <role>"},
        {"deactivate", "../x", "planner", "Invalid run_id '../x'"},
        {"activate", "nosuchrun", "planner", "Run not found: nosuchrun"},
        {"activate", kRun, "Planner", "Invalid role: Planner"},
        {"activate", kRun, "p", "Invalid role: p"},
        {"activate", kRun, std::string(33, 'a'), "Invalid role: " + std::string(33, 'a')},
        {"activate", kRun, "9lives", "Invalid role: 9lives"},
        {"activate", kRun, "code review", "Invalid role: code review"},
    };
    // The bad role cases name a run that exists, so its state is captured once here and compared
    // after the whole table.
    const std::string before = read_file(w.t(w.rel(kRun, "state.json")));
    for (const auto& c : cases) {
        const auto r = w.run(with_id(c.verb, c.id, c.role));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.data.entries.empty());
    }
    EXPECT_EQ(read_file(w.t(w.rel(kRun, "state.json"))), before);
    EXPECT_FALSE(path_exists(w.t(w.rel(kRun, "trace.jsonl"))));
    EXPECT_FALSE(path_exists(w.t(w.rel("nosuchrun"))));
}

}  // namespace
