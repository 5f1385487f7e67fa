// swarm promote: the recipe raise over hand-built runs, and the integrator merge in a real
// git repository whose integrator worktree sits where swarm start puts it.
#include "core/swarm/verbs/promote.h"

#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/state_file.h"
#include "git_repo.h"
#include "platform/process/child.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::gate_ids;
using quillmesh::testing::GitRepo;
using quillmesh::testing::make_git_repo;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::write_script;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string kRun = "s20250101T000000Z";
// Has to equal the branch name that promote works out from the run ID, since the merge tests
// create this branch and expect it in the messages.
const std::string kBranch = "quillmesh-swarm/" + kRun + "/integrator";

// With only an id this asks for the integrator merge. A value in to or recipe turns the same
// subcommand into a recipe raise, so the defaults decide which half of promote a test reaches.
SwarmOptions promote(const std::string& id, const std::string& to = "",
                     const std::string& recipe = "", bool force = false) {
    SwarmOptions o;
    o.subcommand = "promote";
    o.run_id = id;
    o.to_recipe = to;
    o.recipe = recipe;
    o.force = force;
    return o;
}

TEST(SwarmPromoteRaise, AddsTheMissingGatesAndKeepsTheOthers) {
    Workspace w;
    w.state(kRun, "running");
    // Already approved and with its own description, so a raise that rebuilt the gate from the
    // defaults would show up in the checks below.
    SwarmGate final_gate{"final", "custom text", true, true, false, "ok by me"};
    w.gates(kRun, {final_gate});
    const auto r = w.run(promote(kRun, "team"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message,
              "Promoted " + kRun + ": pair -> team (run ID preserved, artifacts intact)");
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "promote"},
                                    {"run_id", kRun},
                                    {"from", "pair"},
                                    {"to", "team"},
                                    {"recipe", "team"}}));
    const auto gates = read_swarm_approvals(w.dir(kRun));
    // The existing gate keeps its place and the added one follows, which is why the checks below
    // can index gates[0] as final and gates[1] as plan.
    ASSERT_EQ(gate_ids(gates), (std::vector<std::string>{"final", "plan"}));
    EXPECT_TRUE(gates[0].approved);
    EXPECT_EQ(gates[0].description, "custom text");
    EXPECT_TRUE(gates[1].required);
    EXPECT_FALSE(gates[1].approved);
    const auto s = read_swarm_state(w.dir(kRun));
    EXPECT_EQ(s->recipe, "team");
    // A raise changes the recipe only; the run goes on in the state it was in.
    EXPECT_EQ(s->run_state, "running");
    const std::string trace = w.trace(kRun);
    EXPECT_NE(trace.find(R"("kind":"recipe_promoted","detail":"pair->team")"), std::string::npos);
}

TEST(SwarmPromoteRaise, TargetAndRankTable) {
    // The first two rows fix where the target comes from: recipe is used when to is empty, and to
    // wins when both are given. The rows from "" and "solo" show that a recipe outside the
    // built-ins can still be raised: "" may go to pair, whereas pair to pair is refused because
    // the rank does not increase.
    const struct {
        std::string from, to, recipe;
        std::string message;  // empty: raised to `expect`
        std::string expect;
    } cases[] = {
        {"pair", "", "full", "", "full"},
        {"pair", "team", "full", "", "team"},
        {"", "pair", "", "", "pair"},
        {"solo", "full", "", "", "full"},
        {"team", "full", "", "", "full"},
        {"pair", "pair", "", "Cannot promote pair -> pair (must increase: pair->team->full)", ""},
        {"full", "team", "", "Cannot promote full -> team (must increase: pair->team->full)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to + "/" + c.recipe);
        Workspace w;
        // The run is cancelled on purpose: the merge refuses that state, while a raise is expected
        // to work from it.
        w.state(kRun, "cancelled", "", c.from);
        const auto r = w.run(promote(kRun, c.to, c.recipe));
        EXPECT_EQ(r.ok, c.message.empty()) << r.message;
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
            // A refused raise must write nothing, neither a new recipe nor an approvals file.
            EXPECT_EQ(read_swarm_state(w.dir(kRun))->recipe, c.from);
            EXPECT_FALSE(path_exists(w.t(w.rel(kRun, "approvals.json"))));
            continue;
        }
        EXPECT_EQ(read_swarm_state(w.dir(kRun))->recipe, c.expect);
        // Without approvals.json the run gets exactly the target's defaults.
        EXPECT_EQ(gate_ids(read_swarm_approvals(w.dir(kRun))),
                  gate_ids(swarm_default_gates(c.expect)));
    }
}

TEST(SwarmPromote, RefusalsBeforeTheRunIsRead) {
    Workspace w;
    // The rows also fix the order of the checks. "Team" is given with a run that does not exist,
    // and the recipe is what gets reported, so the name is checked before the run is looked up. It
    // also shows that recipe names are case-sensitive.
    const struct {
        SwarmOptions options;
        std::string message;
    } cases[] = {
        {promote(""),
         "Usage: quillmesh swarm promote <run-id> [--to <team|full>] [--force] [--base-ref REF]"},
        {promote("../x", "team"), "Invalid run_id '../x'"},
        {promote("nosuchrun", "Team"), "Unknown recipe 'Team'. Built-ins: pair, team, full"},
        {promote("nosuchrun", "team"), "Run not found: nosuchrun"},
        {promote("nosuchrun"), "Run not found: nosuchrun"},
    };
    for (const auto& c : cases) {
        const auto r = w.run(c.options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.data.entries.empty());
    }
    // The workspace is shared by the whole table, so this one check proves that no refusal created
    // the data directory.
    EXPECT_FALSE(path_exists(w.t(".quillmesh")));
}

// --- the integrator merge ---

// The workspace is a git repository on main; the run's integrator worktree is checked out
// on its branch and holds one commit of its own.
struct MergeWorkspace : Workspace {
    GitRepo repo;
    // Assigned only when the constructor is asked for a branch; tests that pass false must not use
    // it.
    GitRepo integrator;
    std::string head_before;

    explicit MergeWorkspace(const std::string& run_state, bool with_branch = true) {
        // The merge under test creates a commit, and git refuses to commit without an identity.
        // Setting it in the environment avoids depending on the machine's git configuration.
        env.set("GIT_AUTHOR_NAME", "Quillmesh Test");
        env.set("GIT_AUTHOR_EMAIL", "test@example.invalid");
        env.set("GIT_COMMITTER_NAME", "Quillmesh Test");
        env.set("GIT_COMMITTER_EMAIL", "test@example.invalid");
        repo = make_git_repo(t.path(), quillmesh::testing::hermetic_env(t("home")), {});
        // Run data and the test's home directory lie inside the repository. Excluding them keeps
        // them from appearing as untracked files there.
        t.write(".git/info/exclude", ".quillmesh/\nhome/\n");
        repo.commit("initial", {{"app.txt", "one\n"}});
        state(kRun, run_state);
        if (with_branch) {
            integrator = repo.add_worktree(dir(kRun) + "/worktrees/integrator", kBranch);
            // Puts the branch one commit ahead while main stays put, so git could fast-forward.
            // The parent count in the tests relies on this to tell a forced merge commit from a
            // fast-forward.
            integrator.commit("integrated", {{"feature.txt", "feature\n"}});
        }
        // Taken after the setup commits, so any difference a test sees later comes from promote or
        // from the test's own commits.
        head_before = repo.head();
    }
    size_t parents_of_head() const {
        // The output is the commit hash followed by its parents' hashes, separated by spaces, so
        // the number of spaces is the number of parents: "C P1 P2" gives 2, an ordinary commit 1
        // and a root commit 0.
        const std::string line = repo.git({"rev-list", "--parents", "-n", "1", "HEAD"}).out;
        return std::count(line.begin(), line.end(), ' ');
    }
};

TEST(SwarmPromoteMerge, StateByMergeTable) {
    const struct {
        std::string from;
        bool merges;
    } cases[] = {
        {"running", true},    {"awaiting_human", true},
        {"completed", true},  {"awaiting_plan_approval", true},
        {"paused", true},     {"planning", false},
        {"failed", false},    {"budget_exhausted", false},
        {"cancelled", false}, {"cleanup_pending", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // Every row needs its own repository, because a successful merge moves HEAD and changes
        // the run state.
        MergeWorkspace w(c.from);
        const auto r = w.run(promote(kRun));
        if (!c.merges) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, "Cannot promote from state " + c.from +
                                     " (expected running or awaiting_human)");
            // An unmoved HEAD shows that the state is checked before git merges anything.
            EXPECT_EQ(w.repo.head(), w.head_before);
            EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, c.from);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "Promoted " + kRun + " via " + kBranch + " -> cleanup_pending");
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", "promote"},
                                        {"run_id", kRun},
                                        {"run_state", "cleanup_pending"},
                                        {"branch", kBranch}}));
        // A merge commit, although a fast-forward would have done.
        EXPECT_EQ(w.parents_of_head(), 2u);
        EXPECT_TRUE(path_exists(w.t("feature.txt")));
        EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "cleanup_pending");
        // The closing quote belongs to the search text, so the detail has to be the run ID and
        // nothing more.
        EXPECT_NE(w.trace(kRun).find(R"("kind":"promoted","detail":")" + kRun + "\""),
                  std::string::npos);
    }
}

TEST(SwarmPromoteMerge, AConflictLeavesTheRunUnchanged) {
    MergeWorkspace w("running");
    // Both sides rewrite the same line of app.txt, "one" in the common ancestor, which git cannot
    // merge by itself.
    w.integrator.commit("theirs", {{"app.txt", "theirs\n"}});
    w.repo.commit("ours", {{"app.txt", "ours\n"}});
    // Kept as raw text rather than parsed, so that even a rewrite with the same values but other
    // formatting would be noticed.
    const std::string state_before = read_file(w.t(w.rel(kRun, "state.json")));
    const auto r = w.run(promote(kRun));
    w.repo.git({"merge", "--abort"});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("git merge failed: ")) << r.message;
    EXPECT_NE(r.message.find("CONFLICT"), std::string::npos) << r.message;
    // Trimming must change nothing, so the line break that ends git's output may not reach the
    // message.
    EXPECT_EQ(r.message, quillmesh::core::base::trim(r.message));
    EXPECT_TRUE(r.data.entries.empty());
    EXPECT_EQ(read_file(w.t(w.rel(kRun, "state.json"))), state_before);
    EXPECT_EQ(w.trace(kRun), "");
}

TEST(SwarmPromoteMerge, ADirtyIntegratorNeedsForce) {
    MergeWorkspace w("running");
    // An untracked file is enough to count as dirty; no tracked file has to change.
    w.t.write(w.rel(kRun, "worktrees/integrator/untracked.txt"), "wip\n");
    const auto refused = w.run(promote(kRun));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Worktree dirty, refusing to promote without --force");
    EXPECT_EQ(w.repo.head(), w.head_before);

    // Same workspace, with the untracked file still there, so force is the only difference from
    // the refused call. The merge takes in just what is committed on the branch.
    const auto forced = w.run(promote(kRun, "", "", true));
    EXPECT_TRUE(forced.ok) << forced.message;
    EXPECT_EQ(w.parents_of_head(), 2u);
}

TEST(SwarmPromoteMerge, AStatusGitCannotGiveCountsAsDirty) {
    MergeWorkspace w("running");
    // Looked up before PATH changes. Afterwards the search would find the wrapper itself, which
    // would then exec itself forever.
    const std::string real_git = quillmesh::platform::process::find_program("git");
    // Fails only when the first argument is status and passes other calls on to the real git, so
    // the failed query is the sole thing wrong in an otherwise mergeable workspace.
    write_script(w.t("bin/git"),
                 "[ \"$1\" = status ] && exit 128\nexec '" + real_git + "' \"$@\"\n");
    // The wrapper's directory goes in front so that it is found first; the old PATH stays behind
    // it for the other programs.
    w.env.set("PATH", w.t("bin") + ":" + quillmesh::core::base::env_or_empty("PATH"));
    const auto r = w.run(promote(kRun));
    EXPECT_EQ(r.message, "Worktree dirty, refusing to promote without --force");
    EXPECT_EQ(w.repo.head(), w.head_before);
}

TEST(SwarmPromoteMerge, AMissingBranchIsReportedWithoutAWorktree) {
    // Neither the branch nor its worktree exists. The absent worktree must not be reported as
    // dirty, or the more useful message about the branch would be hidden.
    MergeWorkspace w("running", false);
    const auto r = w.run(promote(kRun));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Branch not found: " + kBranch);
    EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "running");
}

}  // namespace
