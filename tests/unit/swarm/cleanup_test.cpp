// swarm cleanup with real git worktrees, a real tmux server and fake multiplexer programs.
#include <gtest/gtest.h>

#include "git_workspace_fixture.h"
#include "platform/process/child.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::GitWorkspace;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::run_program;
using quillmesh::testing::RunSpec;
using quillmesh::testing::TempDir;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

namespace {

// The exact text shown when a dirty worktree stops the clean-up. The path must be the one git
// tracks as the worktree, in the form the fixture returns.
std::string refusal(const std::string& path) {
    return "Worktree contains uncommitted changes. Quillmesh will not remove it.\n\nPath:\n  " +
           path + "\n\nResolve or preserve the changes, then rerun cleanup with --force.";
}

// Sends the request through the workspace's run, with the two flags that decide whether anything
// may be removed.
SwarmReport cleanup(const Workspace& w, const std::string& id, bool force, bool dry_run) {
    SwarmOptions o;
    o.subcommand = "cleanup";
    o.run_id = id;
    o.force = force;
    o.dry_run = dry_run;
    return w.run(o);
}

// A tmux server of the test's own, in a socket directory inside its TempDir.
struct TmuxServer {
    // Looked up when the object is built. An empty result means tmux is not installed, which the
    // test checks before it uses the server.
    std::string tmux = quillmesh::platform::process::find_program("tmux");
    std::string socket;
    explicit TmuxServer(std::string sock) : socket(std::move(sock)) {}
    int tmux_run(const std::vector<std::string>& args) const {
        RunSpec spec;
        // The socket option has to come before the tmux command, so it is put in front of the
        // caller's arguments.
        spec.args = {"-L", socket};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        return run_program(tmux, spec).code;
    }
    bool alive() const { return tmux_run({"has-session"}) == 0; }
    // Stops the server even when a failed ASSERT leaves the test early. After a successful
    // clean-up the server is already gone and the failing exit code is ignored.
    ~TmuxServer() { tmux_run({"kill-server"}); }
};

TEST(SwarmCleanup, RealWorktreesAndTmuxServer) {
    GitWorkspace w;
    // Set before the server starts, so that the test and the clean-up look for the socket in the
    // same directory. The server object is declared after w and is therefore destroyed first,
    // while this setting and the directory still exist.
    w.env.set("TMUX_TMPDIR", w.t("tmux"));
    quillmesh::testing::make_dirs(w.t("tmux"));
    w.state("s01", "cleanup_pending", R"(,"backend":"tmux")");
    const std::string impl = w.worktree("s01", "implementer");
    const std::string rev = w.worktree("s01", "reviewer");
    // The untracked file makes only the reviewer worktree dirty; the implementer one stays clean.
    w.t.write(w.rel("s01", "worktrees/reviewer/untracked.txt"), "work in progress");
    // A plain file beside the worktrees must be neither counted nor deleted, so the dry run
    // reports 2 and the file is still there at the end.
    w.write("s01", "worktrees/notes.txt", "not a worktree");

    // A dry run only counts. It succeeds with or without force, even though one worktree is dirty.
    for (bool force : {false, true}) {
        const auto dry = cleanup(w, "s01", force, true);
        EXPECT_TRUE(dry.ok);
        EXPECT_EQ(dry.message,
                  "Would remove 2 worktrees, keep branches (branches never deleted automatically)");
        EXPECT_EQ(dry.data.entries, (Data{{"subcommand", "cleanup"},
                                          {"run_id", "s01"},
                                          {"mode", "dry-run"},
                                          {"worktrees", "2"}}));
    }
    const auto refused = cleanup(w, "s01", false, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, refusal(rev));
    EXPECT_TRUE(refused.data.entries.empty());
    // One dirty worktree stops the whole clean-up before anything changes: the clean implementer
    // worktree stays too, and no trace is written.
    EXPECT_TRUE(path_exists(impl + "/.git"));
    EXPECT_TRUE(path_exists(rev + "/untracked.txt"));
    EXPECT_FALSE(path_exists(w.t(w.rel("s01", "trace.jsonl"))));

    // These names must match the ones the clean-up derives from the run id: socket
    // quillmesh-swarm-s01 and session swarm-s01. With other names this server would survive.
    TmuxServer server("quillmesh-swarm-s01");
    ASSERT_FALSE(server.tmux.empty()) << "tmux is needed";
    // The sleep keeps the session open long enough for the clean-up to find it.
    ASSERT_EQ(server.tmux_run({"new-session", "-d", "-s", "swarm-s01", "sleep 300"}), 0);
    ASSERT_TRUE(server.alive());

    const auto done = cleanup(w, "s01", true, false);
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "Cleanup completed for s01 (branches preserved).");
    EXPECT_EQ(done.data.entries, (Data{{"subcommand", "cleanup"}, {"run_id", "s01"}}));
    EXPECT_FALSE(path_exists(impl));
    EXPECT_FALSE(path_exists(rev));
    EXPECT_TRUE(path_exists(w.t(w.rel("s01", "worktrees/notes.txt"))));
    // Git's own list must drop the worktrees as well, not just the directories on disk. The
    // branches stay, so committed work can still be reached.
    EXPECT_EQ(w.worktree_list().find("worktrees/"), std::string::npos) << w.worktree_list();
    EXPECT_TRUE(w.has_branch("quillmesh-swarm/s01/implementer"));
    EXPECT_TRUE(w.has_branch("quillmesh-swarm/s01/reviewer"));
    EXPECT_FALSE(server.alive());
    // Cleaning up does not move the run to another state; only the trace records that it happened.
    EXPECT_EQ(read_swarm_state(w.dir("s01"))->run_state, "cleanup_pending");
    EXPECT_NE(read_file(w.t(w.rel("s01", "trace.jsonl")))
                  .find(R"("kind":"cleanup_completed","detail":"s01")"),
              std::string::npos);
}

// A worktree whose status git cannot give is never removed without --force.
TEST(SwarmCleanup, GitThatCannotTellCountsAsDirty) {
    GitWorkspace w;
    w.state("s01", "running");
    const std::string impl = w.worktree("s01", "implementer");
    // The worktree is made before this point, with the real git, because the script below replaces
    // it on PATH.
    w.fake_path();
    // Only the status call fails. Other calls go on to /usr/bin/git, so the forced clean-up below
    // can really remove the worktree; the test needs git at that path.
    w.fake("git", "[ \"$1\" = status ] && exit 128\nexec /usr/bin/git \"$@\"\n");
    const auto r = cleanup(w, "s01", false, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, refusal(impl));
    EXPECT_TRUE(path_exists(impl + "/.git"));
    EXPECT_TRUE(cleanup(w, "s01", true, false).ok);
    EXPECT_FALSE(path_exists(impl));
}

TEST(SwarmCleanup, SessionCommandsPerBackend) {
    const std::string tmux_kill_session = "tmux -L quillmesh-swarm-rn1 kill-session -t swarm-rn1";
    const std::string tmux_kill_server = "tmux -L quillmesh-swarm-rn1 kill-server";
    const std::string herdr_remove = "herdr workspace remove swarm-rn1";
    // The pane processes are listed before the kills in each expected sequence, since a stopped
    // server can no longer report them.
    const std::string tmux_panes = "tmux -L quillmesh-swarm-rn1 list-panes -a -F #{pane_pid}";
    struct Case {
        std::string state;  // "" for no state.json
        Lines calls;
    };
    // Only "tmux" and "headless" narrow the commands. For herdr, auto, an empty backend or no
    // state file at all, both multiplexers are told to stop, so a session is not left behind when
    // its backend is unclear.
    const Case cases[] = {
        {R"({"backend":"tmux"})", {tmux_panes, tmux_kill_session, tmux_kill_server}},
        {R"({"backend":"herdr"})", {tmux_panes, tmux_kill_session, tmux_kill_server, herdr_remove}},
        {R"({"backend":"auto"})", {tmux_panes, tmux_kill_session, tmux_kill_server, herdr_remove}},
        {R"({"backend":""})", {tmux_panes, tmux_kill_session, tmux_kill_server, herdr_remove}},
        {"", {tmux_panes, tmux_kill_session, tmux_kill_server, herdr_remove}},
        {R"({"backend":"headless"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        GitWorkspace w;
        w.fake_path(true);
        w.fake("tmux");
        w.fake("herdr");
        // The run directory is enough for a run to be found; state.json may be missing.
        quillmesh::testing::make_dirs(w.dir("rn1"));
        if (!c.state.empty()) w.write("rn1", "state.json", c.state);
        const auto r = cleanup(w, "rn1", false, false);
        EXPECT_TRUE(r.ok) << r.message;
        // Comparing the full list checks the order and also that no further command was run. For
        // headless it must be empty.
        EXPECT_EQ(w.calls(), c.calls);
    }
    // Without any multiplexer program the clean-up still succeeds and is traced.
    GitWorkspace bare;
    bare.fake_path(true);
    quillmesh::testing::make_dirs(bare.dir("rn1"));
    EXPECT_TRUE(cleanup(bare, "rn1", false, false).ok);
    EXPECT_TRUE(path_exists(bare.t(bare.rel("rn1", "trace.jsonl"))));
}

TEST(SwarmCleanup, Refusals) {
    Workspace w;
    // A run elsewhere (under the home) is not looked for.
    w.t.write("home/.quillmesh/swarm/runs/elsewhere/state.json", R"({"backend":"headless"})");
    // The first three ids fail before any lookup. Two characters are too few, while
    // three-character ids such as rn1 pass elsewhere in these tests. The last id is well formed
    // but has no run in this workspace.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Usage: quillmesh swarm cleanup <run-id> [--force] [--dry-run]"},
        {"ab", "Invalid run_id 'ab'"},
        {"../x", "Invalid run_id '../x'"},
        {"elsewhere", "Run not found: elsewhere"},
    };
    for (const auto& [id, message] : cases) {
        const auto r = cleanup(w, id, false, false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, message);
        EXPECT_TRUE(r.data.entries.empty());
    }
}

}  // namespace
