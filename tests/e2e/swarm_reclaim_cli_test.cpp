// swarm graph, attach, prune and cleanup through the built executable.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/commands/commands.h"
#include "cli_machine.h"
#include "test_support.h"
#include "unremovable.h"

using namespace quillmesh::testing;

namespace {

// Runs the built program's swarm verbs over hand-written run directories and checks exit codes,
// output and what is left on disk. ReclaimMachine adds a workspace to CliMachine and puts its own
// directory at the front of PATH, so a script placed there is found before an installed tool. A
// test writes a run with state, sets its file times back with age_days, and then calls swarm. That
// order matters, because files written after the aging would carry fresh times.
struct ReclaimMachine : CliMachine {
    std::string ws = t("ws");
    std::string bin = t("fake-bin");

    ReclaimMachine() {
        make_dirs(bin);
        make_dirs(ws);
        env["PATH"] = bin + ":" + env["PATH"];
    }
    // The absolute form of the directory that state writes to by a path relative to t; the two
    // must stay in step.
    std::string run_dir(const std::string& id) const { return ws + "/.quillmesh/swarm/runs/" + id; }
    void state(const std::string& id, const std::string& backend) const {
        t.write("ws/.quillmesh/swarm/runs/" + id + "/state.json",
                R"({"version":2,"run_id":")" + id + R"(","recipe":"pair","backend":")" + backend +
                    R"(","run_state":"running"})");
    }
    // Sets the times of the run directory and everything below it, so no newer file inside makes
    // the run look young. For 9 days it subtracts 777600 seconds from now. The -h option changes a
    // symbolic link itself instead of its target. Both programs are named by absolute path, so the
    // fake directory on PATH has no effect here.
    void age_days(const std::string& id, int days) const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        RunSpec spec;
        spec.args = {run_dir(id), "-exec", "/usr/bin/touch",
                     "-h",        "-d",    "@" + std::to_string(now - days * 86400),
                     "{}",        "+"};
        EXPECT_EQ(run_program("/usr/bin/find", spec).code, 0);
    }
    // Turns {"graph", "run1"} into swarm graph run1 --workspace <ws>. The workspace goes last, so
    // the verb stays right behind "swarm".
    RunOutput swarm(std::vector<std::string> args) const {
        args.insert(args.begin(), "swarm");
        args.insert(args.end(), {"--workspace", ws});
        return run(args);
    }
};

TEST(SwarmReclaimCli, GraphTextAndJson) {
    ReclaimMachine m;
    m.state("s20260301T090000Z", "tmux");
    const auto text = m.swarm({"graph", "s20260301T090000Z"});
    EXPECT_EQ(text.code, 0);
    EXPECT_TRUE(
        text.out.starts_with("Graph swarm-s20260301T090000Z \u2014 recipe=pair "
                             "backend=tmux state=running\n  [unspawned] implementer\n"))
        << text.out;
    // The state file names only the recipe, so the roles and edges here come from the pair recipe.
    // With no handoffs on disk, all three counts are zero.
    const std::string doc =
        R"({"run_id":"s20260301T090000Z","recipe":"pair","backend":"tmux","state":"running",)"
        R"("nodes":[{"role":"implementer","status":"unspawned"},{"role":"reviewer","status":"unspawned"},)"
        R"({"role":"integrator","status":"unspawned"}],"edges":[{"from":"implementer","to":"reviewer","kind":"successor"},)"
        R"({"from":"reviewer","to":"integrator","kind":"successor"},{"from":"reviewer","to":"implementer","kind":"feedback"},)"
        R"({"from":"integrator","to":"reviewer","kind":"feedback"}],"handoffs":{"queued":0,"active":0,"completed":0}})";
    const auto json = m.swarm({"graph", "s20260301T090000Z", "--json"});
    EXPECT_EQ(json.code, 0);
    // The document is the message and the data's "json", each a JSON string.
    std::string quoted;
    // Escaping the quotes is enough because the document holds no backslashes or control
    // characters.
    for (char c : doc) quoted += (c == '"') ? std::string("\\\"") : std::string(1, c);
    EXPECT_EQ(json.out, R"({"command":"swarm","ok":true,"message":")" + quoted +
                            R"(","data":{"subcommand":"graph","json":")" + quoted +
                            R"("},"checks":[]})" + "\n");
    // The helper still appends --workspace and its value, so this also shows that neither is taken
    // for the missing run id.
    const auto missing = m.swarm({"graph"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "Usage: quillmesh swarm graph <run-id> [--json]\n");
}

// A tmux wrapper stands in for the client: the process becomes it, so its output and exit
// code are the command's.
TEST(SwarmReclaimCli, AttachHandsTheTerminalToTmux) {
    ReclaimMachine m;
    // Exit code 7 differs from the 0 and 1 the other tests here expect, so it can be told apart as
    // the script's own.
    write_script(m.bin + "/tmux", "#!/bin/sh\necho \"wrapper $*\"\nexit 7\n");
    m.state("run1", "tmux");
    const auto r = m.swarm({"attach", "run1"});
    // The announcement has to be written out before the process is replaced; text still in a
    // buffer at that point would be lost.
    EXPECT_EQ(r.out,
              "Attaching to tmux: tmux -L quillmesh-swarm-run1 attach -t swarm-run1\n"
              "wrapper -L quillmesh-swarm-run1 attach -t swarm-run1\n");
    EXPECT_EQ(r.code, 7);

    m.state("run2", "headless");
    const auto headless = m.swarm({"attach", "run2"});
    EXPECT_EQ(headless.code, 1);
    EXPECT_EQ(headless.out, "Attach not supported for backend headless: use herdr or tmux\n");
}

TEST(SwarmReclaimCli, PruneAndCleanupHelpAndDryRun) {
    ReclaimMachine m;
    const std::string help = quillmesh::cli::commands::swarm_prune_help_page();
    size_t lines = 0;
    for (char c : help) lines += c == '\n';
    EXPECT_EQ(lines, 18u);
    for (const char* verb : {"prune", "cleanup"}) {
        const auto r = m.swarm({verb, "help"});
        EXPECT_EQ(r.code, 0) << verb;
        // The page, then the line feed every printed message ends with.
        EXPECT_EQ(r.out, help + "\n") << verb;
    }

    m.state("s20260301T090000Z", "headless");
    // This directory under worktrees supplies the name in both the worktree list and the branch of
    // the dry-run line. It is written before the aging so that it gets old too.
    m.t.write("ws/.quillmesh/swarm/runs/s20260301T090000Z/worktrees/implementer/f", "");
    m.state("s20260310T090000Z", "headless");
    m.age_days("s20260301T090000Z", 9);
    m.age_days("s20260310T090000Z", 2);
    const auto dry = m.swarm({"prune", "--dry-run"});
    EXPECT_EQ(dry.code, 0);
    // The whole output is compared, so the run aged 2 days must not appear: without --older-than,
    // 9 days is old enough and 2 is not.
    EXPECT_EQ(dry.out,
              "[dry-run] Would prune s20260301T090000Z (age 9d, worktrees: implementer, branch: "
              "quillmesh-swarm/s20260301T090000Z/implementer)\n");
    // Finding the id right after the prefix means that it stands in the first line. With a limit
    // of one day both runs qualify, and the younger must be named first.
    EXPECT_EQ(m.swarm({"prune", "--older-than", "1d", "--dry-run"}).out.find("s20260310T090000Z"),
              0u + std::string("[dry-run] Would prune ").size());

    const auto bad = m.swarm({"prune", "--older-than", "soon"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "invalid --older-than \"soon\": invalid duration: soon\n");
    // Neither the dry runs nor the refused duration may have removed anything.
    EXPECT_TRUE(path_exists(m.run_dir("s20260301T090000Z")));
}

// A run whose directory cannot be removed is not reported pruned: exit 1, ok false, and the
// path with the reason.
TEST(SwarmReclaimCli, PruneFailsWhenARunCannotBeRemoved) {
    ReclaimMachine m;
    const std::string id = "s20260301T090000Z";
    m.state(id, "headless");
    m.age_days(id, 9);
    Unremovable blocked(m.run_dir(id));
    // Where the directory cannot be made unremovable, the failure under test cannot arise, so the
    // test is skipped with the reason.
    if (!blocked.done()) GTEST_SKIP() << blocked.why();
    // The second pass works on the same run, so it depends on the first having left the directory
    // in place.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args = {"prune"};
        if (json) args.push_back("--json");
        const auto r = m.swarm(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        // Both streams are searched together, so the check does not depend on which one carries
        // the message in either mode.
        EXPECT_NE((r.out + r.err).find("Could not remove " + m.run_dir(id) + ": "),
                  std::string::npos)
            << r.out << r.err;
        if (json) {
            EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("Pruned 1"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(path_exists(m.run_dir(id)));
}

}  // namespace
