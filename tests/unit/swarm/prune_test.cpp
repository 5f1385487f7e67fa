// swarm prune: old runs and one run, with real git worktrees, fake herdr, tmux and git
// programs that log their arguments, ages set with touch -d and a fixed clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/verbs/cleanup.h"
#include "git_workspace_fixture.h"
#include "platform/clock/clock.h"
#include "unremovable.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::GitWorkspace;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::run_program;
using quillmesh::testing::RunSpec;
using quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

namespace {

// Ages in these tests are counted in seconds, so 9 * kDay is 777600.
constexpr int64_t kDay = 86400;

// Reads the platform clock rather than the system time, so under a ScopedFixedTime the stamped
// ages are measured from the same frozen instant.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               quillmesh::platform::clock::now().time_since_epoch())
        .count();
}

// The modification time of the run directory and everything in it, `age` seconds before the
// (possibly fixed) clock.
void age_tree(const std::string& dir, int64_t age) {
    // find passes the directory itself and everything below it to touch. The -h stamps a symbolic
    // link itself instead of its target, and "@N" is read as seconds since the epoch. A negative
    // age gives a time in the future.
    RunSpec spec;
    spec.args = {dir,  "-exec", "/usr/bin/touch",
                 "-h", "-d",    "@" + std::to_string(unix_now() - age),
                 "{}", "+"};
    // A failed ASSERT leaves only this helper, not the calling test, so a later mismatch in
    // reported ages may start here.
    ASSERT_EQ(run_program("/usr/bin/find", spec).code, 0);
}
void set_age(const SwarmWorkspace& w, const std::string& id, int64_t age) {
    age_tree(w.dir(id), age);
}

// The id and threshold together choose the form of the verb. An id with an empty older_than prunes
// that one run, both empty means all runs older than 7d, and a given older_than means all runs
// whatever the id says.
SwarmReport prune(const SwarmWorkspace& w, const std::string& id, const std::string& older_than,
                  bool force = false, bool dry_run = false) {
    SwarmOptions o;
    o.subcommand = "prune";
    o.run_id = id;
    o.older_than = older_than;
    o.force = force;
    o.dry_run = dry_run;
    return w.run(o);
}

// Keeps the order in which list_directory returns the names, so callers can build an expected
// message without assuming which worktree comes first. The run must have a worktrees directory,
// since the result is dereferenced unchecked.
std::string worktree_names(const SwarmWorkspace& w, const std::string& id) {
    return quillmesh::core::base::join_strings(
        *quillmesh::core::base::list_directory(w.dir(id) + "/worktrees"), ",");
}

// Searches the raw text of the trace, so a piece has to match the key order and quoting as
// written. A run without a trace file gives false.
bool trace_has(const SwarmWorkspace& w, const std::string& id, const std::string& piece) {
    const std::string path = w.t(w.rel(id, "trace.jsonl"));
    return path_exists(path) && read_file(path).find(piece) != std::string::npos;
}

// Real git; herdr and tmux are fakes, so no real server is touched.
struct PruneWorkspace : GitWorkspace {
    PruneWorkspace() {
        fake_path();
        fake("herdr");
        fake("tmux");
    }
};

// Takes three runs through a dry run, a real run and a forced run under the default 7d. old1 is
// clean and goes at once, old2 is held back by an unsaved file until forced, and young, at 6 days,
// has to outlast all three.
TEST(SwarmPrune, OldRunsWithRealWorktrees) {
    PruneWorkspace w;
    w.state("old1", "running");
    const std::string old1_impl = w.worktree("old1", "implementer");
    w.worktree("old1", "reviewer");
    // A role branch with no worktree of its own. It would stay behind if only the branches of the
    // worktrees found on disk were deleted.
    w.repo.git({"branch", "quillmesh-swarm/old1/integrator"});
    w.state("old2", "completed");
    const std::string old2_impl = w.worktree("old2", "implementer");
    // An untracked file is enough to make the worktree dirty; nothing has to be staged or changed.
    w.t.write(w.rel("old2", "worktrees/implementer/wip.txt"), "unsaved");
    w.state("young", "running");
    w.worktree("young", "implementer");
    // Ages are set last because creating worktrees and files gives them current times, which would
    // make the runs look young again.
    set_age(w, "old1", 9 * kDay);
    set_age(w, "old2", 8 * kDay);
    set_age(w, "young", 6 * kDay);

    const auto dry = prune(w, "", "", false, true);
    EXPECT_TRUE(dry.ok);
    // The message lists runs from youngest to oldest, so old2 at 8d comes before old1 at 9d. It
    // shows every worktree but only the first one's branch: from "implementer,reviewer" the substr
    // below takes "implementer".
    const std::string old1_names = worktree_names(w, "old1");
    EXPECT_EQ(dry.message,
              "[dry-run] Would prune old2 (age 8d, worktrees: implementer, branch: "
              "quillmesh-swarm/old2/implementer)\n[dry-run] Would prune old1 (age 9d, worktrees: " +
                  old1_names + ", branch: quillmesh-swarm/old1/" +
                  old1_names.substr(0, old1_names.find(',')) + ")");
    // The dry run counts by age alone. It reports 2 although old2 is dirty, while the real run
    // below removes 1 and skips 1.
    EXPECT_EQ(
        dry.data.entries,
        (Data{
            {"subcommand", "prune"}, {"mode", "dry-run"}, {"older_than", "7d"}, {"pruned", "2"}}));
    EXPECT_TRUE(path_exists(old1_impl));
    // No herdr or tmux command was logged, so the dry run left the backends alone. Git is the real
    // program here and does not show up in this log.
    EXPECT_TRUE(w.calls().empty());

    const auto r = prune(w, "", "");
    EXPECT_TRUE(r.ok);
    // A skipped dirty run is reported but does not make the all-runs form fail.
    EXPECT_EQ(r.message, "Pruned 1 runs (older than 7d) (skipped 1 dirty; use --force)");
    EXPECT_EQ(
        r.data.entries,
        (Data{{"subcommand", "prune"}, {"older_than", "7d"}, {"pruned", "1"}, {"skipped", "1"}}));
    EXPECT_FALSE(path_exists(w.dir("old1")));
    for (const char* role : {"implementer", "reviewer", "integrator"})
        EXPECT_FALSE(w.has_branch(std::string("quillmesh-swarm/old1/") + role)) << role;
    // Git's own list must have dropped the worktrees too. Deleting just the directories would
    // leave stale entries in the repository.
    EXPECT_EQ(w.worktree_list().find("old1"), std::string::npos);
    // The dirty run keeps everything and says why.
    EXPECT_TRUE(path_exists(old2_impl + "/wip.txt"));
    EXPECT_TRUE(w.has_branch("quillmesh-swarm/old2/implementer"));
    // The piece ends right after the path without a closing quote, so more text may follow the
    // path in the detail.
    EXPECT_TRUE(trace_has(w, "old2", R"("kind":"prune_skip_dirty","detail":")" + old2_impl));
    EXPECT_TRUE(path_exists(w.dir("young")));

    // The skip renewed its age; once old again, --force takes it.
    set_age(w, "old2", 8 * kDay);
    const auto forced = prune(w, "", "", true);
    // With nothing skipped, the remark about dirty runs is absent from the message.
    EXPECT_EQ(forced.message, "Pruned 1 runs (older than 7d)");
    EXPECT_FALSE(path_exists(w.dir("old2")));
    EXPECT_FALSE(w.has_branch("quillmesh-swarm/old2/implementer"));
    // Force overrides the dirty check but not the age limit, so the 6-day run is still there.
    EXPECT_TRUE(w.has_branch("quillmesh-swarm/young/implementer"));
}

// Checks how an age is rounded for display, which ages meet a threshold, and that a malformed
// threshold removes nothing.
TEST(SwarmPrune, AgesAndThresholds) {
    SwarmWorkspace w;
    // The clock stands still from stamping to pruning. Otherwise one passing second would turn
    // 3599s into 1h and spoil the exact ages below.
    const quillmesh::platform::clock::ScopedFixedTime fixed(quillmesh::platform::clock::now());
    // The ages sit on both sides of each change of unit: 3599 stays in seconds, 3600 becomes 1h,
    // 86399 is cut down to 23h rather than rounded up, and 86400 becomes 1d. The last run is
    // stamped 10 seconds after the clock's time.
    const std::pair<std::string, int64_t> runs[] = {
        {"r3599", 3599},   {"r3600", 3600},     {"r86399", 86399},
        {"r86400", 86400}, {"r864000", 864000}, {"future", -10},
    };
    // These runs are bare directories with no state.json and no worktrees, and they are still
    // listed.
    for (const auto& [id, age] : runs) {
        make_dirs(w.dir(id));
        set_age(w, id, age);
    }
    // With no worktree to name a branch after, the message says "none" and ends the run's branch
    // prefix in a literal "/...".
    auto line = [](const std::string& id, const std::string& age) {
        return "[dry-run] Would prune " + id + " (age " + age +
               ", worktrees: none, branch: quillmesh-swarm/" + id + "/...)";
    };
    // A threshold of 0s takes every age from zero up, which is 5 of the 6 runs. The future run has
    // an age of -10 and is left out.
    const auto all = prune(w, "", "0s", false, true);
    EXPECT_EQ(all.message, line("r3599", "3599s") + "\n" + line("r3600", "1h") + "\n" +
                               line("r86399", "23h") + "\n" + line("r86400", "1d") + "\n" +
                               line("r864000", "10d"));
    EXPECT_EQ(*all.data.find("pruned"), "5");
    // An age equal to the threshold is old.
    EXPECT_EQ(*prune(w, "", "1h", false, true).data.find("pruned"), "4");
    // The default 7d is 604800 seconds, so of these runs only the one aged 864000 is old enough.
    EXPECT_EQ(prune(w, "", "", false, true).message, line("r864000", "10d"));

    // When no run matches, the dry run gives a count in place of its usual line per run.
    const auto none = prune(w, "", "30d", false, true);
    EXPECT_EQ(none.message, "[dry-run] Would prune 0 runs (older than 30d)");
    EXPECT_EQ(
        none.data.entries,
        (Data{
            {"subcommand", "prune"}, {"mode", "dry-run"}, {"older_than", "30d"}, {"pruned", "0"}}));
    EXPECT_EQ(prune(w, "", "30d").message, "Pruned 0 runs (older than 30d)");

    // A threshold that cannot be parsed fails the verb with no data instead of falling back to the
    // 7d default.
    const auto bad = prune(w, "", "7y");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message,
              "invalid --older-than \"7y\": unknown duration unit: y (use s,m,h,d,w e.g. 7d)");
    EXPECT_TRUE(bad.data.entries.empty());
    // All six directories remain, because each call above was a dry run, matched no run or was
    // refused.
    for (const auto& [id, age] : runs) EXPECT_TRUE(path_exists(w.dir(id))) << id;
}

// A trace line appended in place, a handoff moved to another folder or a rewritten state
// leaves the run directory's own time alone: the run is busy all the same.
TEST(SwarmPrune, AgeIsTakenFromTheNewestActivity) {
    struct Case {
        std::string name;
        // Runs after the tree has been aged, so what it touches is the only recent thing in the
        // run.
        std::function<void(const SwarmWorkspace&)> activity;
    };
    const Case cases[] = {
        {"trace line",
         [](const SwarmWorkspace& w) { ASSERT_TRUE(append_swarm_trace(w.dir("busy"), "x", "y")); }},
        {"handoff moved",
         [](const SwarmWorkspace& w) {
             // A rename keeps the file's own old time and renews only the two folders it moves
             // between. The age therefore has to take in the times of nested directories as well
             // as files.
             std::filesystem::rename(w.dir("busy") + "/handoffs/queued/h1.json",
                                     w.dir("busy") + "/handoffs/active/h1.json");
         }},
        {"state written", [](const SwarmWorkspace& w) { w.state("busy", "running"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwarmWorkspace w;
        w.state("busy", "running");
        // The trace file and the active folder exist before ageing. The activities then change
        // something already there and do not add a new entry to the run directory.
        ASSERT_TRUE(append_swarm_trace(w.dir("busy"), "started", "busy"));
        w.write("busy", "handoffs/queued/h1.json", "{}");
        make_dirs(w.dir("busy") + "/handoffs/active");
        set_age(w, "busy", 8 * kDay);
        c.activity(w);
        // The file's own time alone is kept new: the directory stays 8 days old.
        RunSpec spec;
        // Puts only the top directory back to 8 days, without going into its contents. A check
        // that looked at this one time would call the run old and prune it.
        spec.args = {"-d", "@" + std::to_string(unix_now() - 8 * kDay), w.dir("busy")};
        ASSERT_EQ(run_program("/usr/bin/touch", spec).code, 0);
        EXPECT_EQ(prune(w, "", "", false, true).message,
                  "[dry-run] Would prune 0 runs (older than 7d)");
        // The real run must agree with the dry run, as this is where a busy run would lose its
        // state.
        EXPECT_EQ(prune(w, "", "").message, "Pruned 0 runs (older than 7d)");
        EXPECT_TRUE(path_exists(w.dir("busy") + "/state.json"));
    }
}

// The one-run form ignores age: rn1 was created a moment ago and was never stamped older, yet it
// can be pruned by name.
TEST(SwarmPrune, OneRun) {
    PruneWorkspace w;
    w.state("rn1", "running");
    const std::string impl = w.worktree("rn1", "implementer");
    const std::string rev = w.worktree("rn1", "reviewer");
    w.repo.git({"branch", "quillmesh-swarm/rn1/integrator"});
    w.t.write(w.rel("rn1", "worktrees/implementer/wip.txt"), "unsaved");

    // The dry run does not test for unsaved work, so it announces the prune that the next call
    // refuses. It shows the run's directory instead of an age.
    const auto dry = prune(w, "rn1", "", false, true);
    EXPECT_EQ(dry.message, "[dry-run] Would prune rn1 (" + w.dir("rn1") + ")");
    EXPECT_EQ(dry.data.entries,
              (Data{{"subcommand", "prune"}, {"run_id", "rn1"}, {"mode", "dry-run"}}));

    // Here a dirty worktree fails the verb, whereas the all-runs form skips the run and still
    // succeeds. The data names the run but carries no "pruned" entry.
    const auto refused = prune(w, "rn1", "");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Worktree dirty, refusing removal without --force: " + impl);
    EXPECT_EQ(refused.data.entries, (Data{{"subcommand", "prune"}, {"run_id", "rn1"}}));
    EXPECT_TRUE(path_exists(impl + "/wip.txt"));
    // The clean reviewer worktree stays too, so a refusal does not leave the run half removed.
    EXPECT_TRUE(path_exists(rev + "/.git"));
    EXPECT_TRUE(trace_has(w, "rn1", R"("kind":"prune_skip_dirty","detail":")" + impl));

    const auto pruned = prune(w, "rn1", "", true);
    EXPECT_TRUE(pruned.ok);
    EXPECT_EQ(pruned.message, "Pruned rn1");
    EXPECT_EQ(pruned.data.entries,
              (Data{{"subcommand", "prune"}, {"run_id", "rn1"}, {"pruned", "1"}}));
    EXPECT_FALSE(path_exists(w.dir("rn1")));
    for (const char* role : {"implementer", "reviewer", "integrator"})
        EXPECT_FALSE(w.has_branch(std::string("quillmesh-swarm/rn1/") + role)) << role;

    // Without state.json (a start killed before it wrote one): every branch under the run's
    // own prefix goes, and no other.
    make_dirs(w.dir("rn2"));
    // This worktree brings its branch with it, though no state.json records a recipe from which
    // role names could be taken.
    w.worktree("rn2", "implementer");
    // Each name is a near miss: rn22 begins with rn2 but lacks the slash after it, rn3 is another
    // run, the third has no quillmesh-swarm/ in front, and the last holds the whole prefix but not
    // at its start.
    const std::vector<std::string> kept = {"quillmesh-swarm/rn22/integrator",
                                           "quillmesh-swarm/rn3/integrator", "rn2/integrator",
                                           "feature/quillmesh-swarm/rn2/integrator"};
    for (const auto& branch : kept) w.repo.git({"branch", branch});
    w.repo.git({"branch", "quillmesh-swarm/rn2/integrator"});
    // "helper" is not a role of the built-in recipes, so it goes only if branches are found by
    // prefix and not from a list of roles.
    w.repo.git({"branch", "quillmesh-swarm/rn2/helper"});
    EXPECT_EQ(prune(w, "rn2", "").message, "Pruned rn2");
    for (const char* role : {"implementer", "integrator", "helper"})
        EXPECT_FALSE(w.has_branch(std::string("quillmesh-swarm/rn2/") + role)) << role;
    for (const auto& branch : kept) EXPECT_TRUE(w.has_branch(branch)) << branch;
}

// A run whose directory stays (its entries, or the run itself in runs/, cannot be removed)
// is not counted as pruned: the path and the reason are named and the verb fails.
TEST(SwarmPrune, ARunThatCannotBeRemovedIsNotPruned) {
    // The four cases cross the two forms of the verb with the two places where removal can be
    // blocked.
    struct Case {
        std::string name;
        bool one_run;
        bool block_runs;  // runs/ itself, else the run's own directory
    };
    const std::vector<Case> cases = {
        {"one run, its entries", true, false},
        {"one run, runs/", true, true},
        {"old runs, their entries", false, false},
        {"old runs, runs/", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PruneWorkspace w;
        w.state("rn1", "completed");
        set_age(w, "rn1", 9 * kDay);
        const std::string dir = w.dir("rn1");
        // Blocking the run's own directory protects its entries, while blocking the parent, runs/,
        // lets the entries go but not the run directory itself.
        quillmesh::testing::Unremovable blocked(
            c.block_runs ? quillmesh::core::base::parent_path(dir) : dir);
        // Where removal cannot be blocked, the test is skipped with the reason, since the prune
        // would then simply succeed.
        if (!blocked.done()) GTEST_SKIP() << blocked.why();
        const auto r = prune(w, c.one_run ? "rn1" : "", "");
        EXPECT_FALSE(r.ok);
        const std::string named = "Could not remove " + dir + ": ";
        EXPECT_NE(r.message.find(named), std::string::npos) << r.message;
        // Something has to follow "Could not remove <dir>: ", so a message that ends at the colon
        // without a reason fails here.
        EXPECT_GT(r.message.size(), r.message.find(named) + named.size()) << r.message;
        EXPECT_EQ(r.message.find("Pruned rn1"), std::string::npos) << r.message;
        if (!c.one_run) {
            // The all-runs report keeps its count on the first line and puts the failures on the
            // lines after it.
            EXPECT_TRUE(r.message.starts_with("Pruned 0 runs (older than 7d)\n")) << r.message;
            const std::string* pruned = r.data.find("pruned");
            ASSERT_NE(pruned, nullptr);
            EXPECT_EQ(*pruned, "0");
        }
        EXPECT_TRUE(path_exists(dir));
    }
}

TEST(SwarmPrune, Refusals) {
    SwarmWorkspace w;
    // The first two ids are rejected for their form, before any question of whether the run
    // exists. "nope" is well formed but has no run directory.
    const std::pair<std::string, std::string> cases[] = {
        {"../x", "Invalid run_id '../x'"},
        {"ab", "Invalid run_id 'ab'"},
        {"nope", "Run not found: nope"},
    };
    for (const auto& [id, message] : cases) {
        const auto r = prune(w, id, "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, message);
        // These refusals carry no data, unlike the refusal of a dirty worktree, which still names
        // the subcommand and the run.
        EXPECT_TRUE(r.data.entries.empty());
    }
    // With --older-than the id plays no part.
    EXPECT_EQ(prune(w, "help", "1d", false, true).message,
              "[dry-run] Would prune 0 runs (older than 1d)");
    EXPECT_EQ(prune(w, "nope", "1d").message, "Pruned 0 runs (older than 1d)");
}

// A worktree is deleted only once git said it is clean: a git that cannot tell, and a
// worktree that turned dirty after the test, both keep the run.
TEST(SwarmPrune, NeverDeletesAWorktreeNotProvenClean) {
    struct Case {
        std::string name;
        std::string git;  // the fake git's shell lines before it passes on to the real one
    };
    const Case cases[] = {
        {"status fails", "[ \"$3\" = status ] && exit 128\n"},
        {"dirty on the second look",
         "if [ \"$3\" = status ]; then n=$(cat \"$0.n\" 2>/dev/null || echo 0); "
         "echo $((n+1)) > \"$0.n\"; [ $n -ge 1 ] && echo '?? late.txt'; exit 0; fi\n"},
    };
    for (const auto& c : cases) {
        for (const bool one_run : {false, true}) {
            SCOPED_TRACE(c.name + (one_run ? ", one run" : ", all runs"));
            PruneWorkspace w;
            w.state("rn1", "running");
            const std::string impl = w.worktree("rn1", "implementer");
            set_age(w, "rn1", 9 * kDay);
            // The fake is installed after the worktree is made, so the setup uses real git and
            // does not advance the counter. The absolute path in exec keeps the fake from finding
            // itself again through PATH.
            w.fake("git", c.git + "exec /usr/bin/git \"$@\"\n");
            const auto r = prune(w, one_run ? "rn1" : "", "");
            if (one_run) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.message, "Worktree dirty, refusing removal without --force: " + impl);
            } else {
                EXPECT_TRUE(r.ok);
                // With no run pruned and one skipped, the wording differs from the "Pruned 1 runs
                // ... (skipped 1 dirty" of a mixed result, and the verb still succeeds.
                EXPECT_EQ(r.message, "Would prune 1 but 1 dirty (use --force)");
                EXPECT_EQ(*r.data.find("skipped"), "1");
            }
            EXPECT_TRUE(path_exists(impl + "/.git"));
            EXPECT_TRUE(w.has_branch("quillmesh-swarm/rn1/implementer"));
            EXPECT_TRUE(trace_has(w, "rn1", R"("kind":"prune_skip_dirty")"));
        }
    }
}

// A registered project's runs are pruned only when the user names the project; then git runs
// in the project's own repository. A link and a registry line both come with a cloned
// workspace, so neither proves the user made them.
TEST(SwarmPrune, AProjectsRunsArePrunedOnlyWhereTheUserNamesIt) {
    SwarmWorkspace w;
    // Pruning also cleans up tmux sockets, so the socket directory is moved into the test's own
    // folder, away from the user's real one.
    w.env.set("TMUX_TMPDIR", w.t("tmux"));
    const auto project = quillmesh::testing::make_git_repo(
        w.t("proj"), quillmesh::testing::hermetic_env(w.t("git-env")));
    make_dirs(w.t("ws/projects"));
    // The project is made known to the workspace in both ways, by this link and by the registry
    // line below, so the first prune has every hint available and must still leave the project
    // alone.
    ASSERT_EQ(::symlink(project.path.c_str(), w.t("ws/projects/proj").c_str()), 0);
    w.t.write("ws/projects.yaml", "projects:\n  - name: proj\n    path: " + project.path + "\n");
    const std::string run_dir = project.path + "/.quillmesh/swarm/runs/old1";
    w.t.write("proj/.quillmesh/swarm/runs/old1/state.json", R"({"recipe":"pair"})");
    ASSERT_TRUE(swarm_create_worktree(project.path, run_dir, "implementer", "old1", ""));
    project.git({"branch", "quillmesh-swarm/old1/reviewer"});
    age_tree(run_dir, 9 * kDay);
    // The workspace gets an old run of its own, so the first prune has something to remove and
    // cannot pass by doing nothing.
    w.t.write("ws/.quillmesh/swarm/runs/own1/state.json", R"({"recipe":"pair"})");
    age_tree(w.t("ws/.quillmesh/swarm/runs/own1"), 9 * kDay);

    SwarmOptions o;
    o.subcommand = "prune";
    o.workspace = w.t("ws");
    // With force set, a dirty worktree cannot be the reason why the project's run survives the
    // first call.
    o.force = true;
    auto r = run_swarm(o);
    // The count is 1, for own1. Had the project's old1 been taken as well, it would be 2.
    EXPECT_EQ(r.message, "Pruned 1 runs (older than 7d)");
    EXPECT_FALSE(path_exists(w.t("ws/.quillmesh/swarm/runs/own1")));
    EXPECT_TRUE(path_exists(run_dir + "/state.json"));
    EXPECT_NE(project.git({"worktree", "list"}).out.find("old1"), std::string::npos);
    EXPECT_FALSE(project.git({"branch", "--list", "quillmesh-swarm/*"}).out.empty());

    // The same link now serves as the workspace path itself, which counts as the user naming the
    // project.
    o.workspace = w.t("ws/projects/proj");
    r = run_swarm(o);
    EXPECT_EQ(r.message, "Pruned 1 runs (older than 7d)");
    EXPECT_FALSE(path_exists(run_dir));
    // The reviewer branch has no worktree, so an empty list shows that branches were deleted in
    // the project's repository and not only worktrees removed.
    EXPECT_TRUE(project.git({"branch", "--list", "quillmesh-swarm/*"}).out.empty());
    EXPECT_EQ(project.git({"worktree", "list"}).out.find("old1"), std::string::npos);
}

// Git is a fake here as well, so its commands land in the same log as those of herdr and tmux and
// the order between all three can be compared.
TEST(SwarmPrune, BackendCommandsInOrder) {
    GitWorkspace w;
    w.fake_path(true);
    w.fake("git");
    w.fake("tmux");
    // The plain listing maps the label swarm-rn1 to the id w7. The --json form fails with exit
    // code 2, which makes the caller fall back to the plain listing.
    w.fake("herdr",
           "case \"$*\" in\n"
           "'workspace list') echo '[{\"label\":\"swarm-rn1\",\"workspace_id\":\"w7\"}]';;\n"
           "'workspace list --json') echo 'error: unknown flag --json' >&2; exit 2;;\n"
           "esac\n");
    w.state("rn1", "running");
    w.write("rn1", "worktrees/notes.txt", "");  // an entry that is no worktree
    ASSERT_EQ(prune(w, "rn1", "").message, "Pruned rn1");
    // The workspace is closed by the id found in the listing, then closed and deleted by its
    // label.
    const Lines herdr_r1 = {"herdr workspace list", "herdr workspace close w7",
                            "herdr workspace close swarm-rn1", "herdr workspace delete swarm-rn1"};
    // Both socket names are handled. Pane pids are read before each kill-server, because a server
    // that is gone can no longer list them. The last two lines are the rejected --json listing and
    // its plain retry.
    const Lines tmux_r1 = {"tmux -L swarm-rn1 list-panes -a -F #{pane_pid}",
                           "tmux -L swarm-rn1 kill-server",
                           "tmux -L quillmesh-swarm-rn1 list-panes -a -F #{pane_pid}",
                           "tmux -L quillmesh-swarm-rn1 kill-server",
                           "herdr workspace list --json",
                           "herdr workspace list"};
    // After --end-of-options git cannot take a branch name for an option.
    const std::string branch_d = "git branch -D --end-of-options quillmesh-swarm/rn1/";
    // A plain file is neither tested nor removed, and notes.txt is no role name, so no
    // branch is named after it.
    Lines expected;
    expected.insert(expected.end(), herdr_r1.begin(), herdr_r1.end());
    expected.insert(expected.end(), tmux_r1.begin(), tmux_r1.end());
    // In the one-run form the role branches are deleted last, after the backends have been cleaned
    // up.
    for (const char* role : {"implementer", "reviewer", "integrator"})
        expected.push_back(branch_d + role);
    EXPECT_EQ(w.calls(), expected);

    // All runs: role branches before herdr and tmux, a listing at the end, and a run name
    // that breaks the id rule names no branch.
    std::remove((w.bin + "/calls.log").c_str());
    w.state("rn1", "running", "", "team");
    make_dirs(w.dir("x"));
    // At 9 and 10 days rn1 is the younger run and is handled first, which fixes the order of the
    // two blocks of commands.
    set_age(w, "rn1", 9 * kDay);
    set_age(w, "x", 10 * kDay);
    ASSERT_EQ(prune(w, "", "").message, "Pruned 2 runs (older than 7d)");
    const std::string team = "git branch -D --end-of-options quillmesh-swarm/rn1/";
    // The branches follow the role order of the team recipe in the new state, not that of the
    // recipe used above.
    Lines all = {team + "planner", team + "implementer", team + "reviewer", team + "architect"};
    all.insert(all.end(), herdr_r1.begin(), herdr_r1.end());
    all.insert(all.end(), tmux_r1.begin(), tmux_r1.end());
    // The listing has no label swarm-x, so there is no close by id, only the two commands by
    // label. No git line appears, yet x still counts among the 2 pruned runs.
    const Lines x = {"herdr workspace list",
                     "herdr workspace close swarm-x",
                     "herdr workspace delete swarm-x",
                     "tmux -L swarm-x list-panes -a -F #{pane_pid}",
                     "tmux -L swarm-x kill-server",
                     "tmux -L quillmesh-swarm-x list-panes -a -F #{pane_pid}",
                     "tmux -L quillmesh-swarm-x kill-server",
                     "herdr workspace list --json",
                     "herdr workspace list"};
    all.insert(all.end(), x.begin(), x.end());
    all.push_back("herdr workspace list --json");
    all.push_back("herdr workspace list");
    EXPECT_EQ(w.calls(), all);
}

// Binds a unix socket at `path`, as a tmux server leaves one behind.
void make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero
    // that strcpy writes, so a long temporary directory fails here instead of overrunning it.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the socket file, and closing the descriptor afterwards does not remove it,
    // which leaves the kind of leftover the cleanup has to deal with.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    ::close(fd);
}

// Cleanup may remove a file only if it has the run's exact name, is a socket, belongs to the user
// and lies in the user's own directory. Each file that must stay breaks one of these conditions.
TEST(SwarmPrune, SocketCleanupStaysInTheUsersOwnTmuxDirectory) {
    PruneWorkspace w;
    w.env.set("TMUX_TMPDIR", w.t("tmp"));
    // tmux keeps its sockets in a folder named tmux-<uid> under TMUX_TMPDIR, so this is the one
    // folder the cleanup may work in.
    const std::string own = w.t("tmp/tmux-" + std::to_string(::getuid()));
    const std::string other = w.t("tmp/tmux-4242");
    make_dirs(own);
    make_dirs(other);
    make_socket(own + "/swarm-r1");
    make_socket(own + "/quillmesh-swarm-r1");
    // The name starts with that of run r1, so it would be lost if names were matched by prefix.
    make_socket(own + "/quillmesh-swarm-r10");
    make_socket(other + "/swarm-r1");
    w.t.write("tmp/tmux-" + std::to_string(::getuid()) + "/swarm-r2", "a plain file");
    make_socket(w.t("elsewhere.sock"));
    // The link has the right name and leads to a real socket, so a check that followed links would
    // accept it.
    ASSERT_EQ(::symlink(w.t("elsewhere.sock").c_str(), (own + "/quillmesh-swarm-r2").c_str()), 0);

    tmux_cleanup_for_run("r1");
    EXPECT_FALSE(path_exists(own + "/swarm-r1"));
    EXPECT_FALSE(path_exists(own + "/quillmesh-swarm-r1"));
    EXPECT_TRUE(path_exists(own + "/quillmesh-swarm-r10"));
    EXPECT_TRUE(path_exists(other + "/swarm-r1"));

    tmux_cleanup_for_run("r2");
    EXPECT_TRUE(path_exists(own + "/swarm-r2"));
    // lstat looks at the link itself, so this proves the link is still there. The next check
    // covers the socket it points to.
    struct stat st {};
    EXPECT_EQ(::lstat((own + "/quillmesh-swarm-r2").c_str(), &st), 0);
    EXPECT_TRUE(path_exists(w.t("elsewhere.sock")));

    if (::geteuid() == 0) {  // only root can hand a socket to someone else
        make_socket(own + "/swarm-r3");
        // The socket now belongs to another user id though it lies in the user's own directory, so
        // the owner of the file has to be checked as well as the folder.
        ASSERT_EQ(::lchown((own + "/swarm-r3").c_str(), 4242, 4242), 0);
        tmux_cleanup_for_run("r3");
        EXPECT_TRUE(path_exists(own + "/swarm-r3"));
    }
}

}  // namespace
