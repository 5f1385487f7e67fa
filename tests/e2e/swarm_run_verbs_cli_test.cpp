// The staged run verbs and the task queue through the built executable, in a git checkout
// that serves as the workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli_machine.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "git_repo.h"
#include "platform/json/json_value.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;

namespace {

// Drives the built executable from inside a fresh git checkout and checks what it prints, its exit
// codes and the files it leaves under the run directory. A test starts with init, which returns
// the new run's id, and passes that id to later verbs through swarm. The verbs share state through
// the run's files on disk, so the order of calls matters. What a run recorded is read back with
// trace_kinds or the store's own readers.
struct RepoMachine : CliMachine {
    GitRepo repo = make_git_repo(t("repo"), env);
    RepoMachine() { cwd = repo.path; }
    RunOutput swarm(std::vector<std::string> args) const {
        args.insert(args.begin(), "swarm");
        return run(args);
    }
    std::string run_dir(const std::string& id) const {
        return repo.path + "/.quillmesh/swarm/runs/" + id;
    }
    // The new run's id from init's first line.
    std::string init(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"init"};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = swarm(all);
        // An ASSERT would not compile here because it returns void from a method that returns a
        // string, so a failure is recorded and the code goes on.
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::string prefix = "Swarm run initialized: ";
        EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        // The prefix is 23 characters long. With a 17-character id the newline sits at index 40,
        // and 40 - 23 gives the id's length.
        const std::string id = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
        // Comparing the whole output also pins the second line to the run directory and rules out
        // extra text.
        EXPECT_EQ(r.out, prefix + id + "\n  " + run_dir(id) + "\n");
        return id;
    }
    std::vector<std::string> trace_kinds(const std::string& id) const {
        std::vector<std::string> kinds;
        const std::string trace = read_file(run_dir(id) + "/trace.jsonl");
        for (const auto& line : quillmesh::core::base::split_lines(trace)) {
            if (line.empty()) continue;
            auto doc = quillmesh::platform::json::parse(line);
            const auto* kind = doc ? doc->find("kind") : nullptr;
            // A line that does not parse or has no kind still adds a "?", so a damaged trace fails
            // the comparison instead of looking shorter.
            kinds.push_back(kind ? kind->string_or("?") : "?");
        }
        return kinds;
    }
};

TEST(SwarmRunVerbsCli, AStagedTeamRunFromInitToCancel) {
    RepoMachine m;
    const std::string id = m.init({"--recipe", "team", "fix", "login"});
    EXPECT_EQ(read_file(m.run_dir(id) + "/artifacts/task-contract.md"), "fix login");

    // The rows form one sequence on one run. Pause is refused because the plan still awaits
    // approval, resume moves the run to running, and the last stop is refused because cancel came
    // before it.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
    } steps[] = {
        {{"plan", id},
         "plan created at " + m.run_dir(id) + "/artifacts/plan.md state=awaiting_plan_approval\n",
         0},
        {{"activate", id, "planner"}, "Activated planner for " + id + "\n", 0},
        {{"activate", id, "--role", "reviewer"}, "Activated reviewer for " + id + "\n", 0},
        {{"deactivate", id, "planner"}, "Deactivated planner for " + id + "\n", 0},
        {{"pause", id}, "Invalid transition 'awaiting_plan_approval' -> 'paused'\n", 1},
        {{"resume", id}, "Resumed " + id + ": awaiting_plan_approval -> running\n", 0},
        {{"stop", id},
         "Run " + id + " stopped (state preserved). Resume with: quillmesh swarm resume " + id +
             "\n",
         0},
        {{"cancel", id}, "Cancelled " + id + "\n", 0},
        {{"stop", id}, "Cannot stop from state 'cancelled'\n", 1},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the verb's name labels the failure.
    for (const auto& s : steps) {
        const auto r = m.swarm(s.args);
        EXPECT_EQ(r.out, s.out) << s.args[0];
        EXPECT_EQ(r.code, s.code) << s.args[0];
    }
    // The refused pause and the second stop leave no entry of their own here.
    EXPECT_EQ(m.trace_kinds(id),
              (std::vector<std::string>{"run_initialized", "plan_created", "agent_activated",
                                        "agent_activated", "agent_deactivated", "run_state_changed",
                                        "role_state_changed", "role_stopped", "run_cancelled"}));
    // Runs after the trace comparison, so its own activation cannot disturb that list. Planner was
    // deactivated above and reviewer was not, hence "reviewer,qa".
    const auto json = m.swarm({"activate", id, "qa", "--json"});
    EXPECT_EQ(json.out, R"({"command":"swarm","ok":true,"message":"Activated qa for )" + id +
                            R"(","data":{"subcommand":"activate","run_id":")" + id +
                            R"(","role":"qa","active_roles":"reviewer,qa"},"checks":[]})"
                            "\n");
}

TEST(SwarmRunVerbsCli, TaskQueueAndRecipeRaise) {
    RepoMachine m;
    const std::string id = m.init({});
    // A smaller number is claimed first: b and c at 10 go ahead of a at 50, although a sorts first
    // by name. Between the equal two, b precedes c.
    for (const auto& [file, priority] :
         std::vector<std::pair<std::string, int>>{{"b", 10}, {"a", 50}, {"c", 10}}) {
        swarm::HandoffRecord r;
        r.version = 1;
        r.htype = "review";
        r.from_role = "implementer";
        r.to_role = "reviewer";
        r.priority = priority;
        r.handoff_id = file;
        // Written straight into the queue directory, with the file name matching the handoff id.
        m.t.write("repo/.quillmesh/swarm/runs/" + id + "/handoffs/queued/" + file + ".json",
                  swarm::encode_handoff(r) + "\n");
    }
    // Lets the task verbs below find the run without --run-id.
    m.env["QUILLMESH_SWARM_RUN_ID"] = id;
    const auto claimed = m.swarm({"task", "next", "--role", "reviewer"});
    EXPECT_EQ(claimed.code, 0);
    EXPECT_NE(claimed.out.find(R"("handoff_id":"b")"), std::string::npos) << claimed.out;
    const auto second = m.swarm({"task", "next", "--role", "reviewer"});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.out,
              "Role reviewer already has active task (at most one active task per task-mode "
              "role)\n");
    // Completing b frees the reviewer's single slot, so the next claim succeeds and yields c.
    EXPECT_EQ(m.swarm({"task", "complete", "--handoff", "b"}).out, "Completed handoff b\n");
    EXPECT_NE(m.swarm({"task", "next", "--role", "reviewer"}).out.find(R"("handoff_id":"c")"),
              std::string::npos);
    // The flag wins over the variable set above, and an id that would climb out of the runs
    // directory is refused.
    const auto bad = m.swarm({"task", "next", "--role", "reviewer", "--run-id", "../x"});
    EXPECT_EQ(bad.out, "Invalid run_id '../x'\n");
    EXPECT_EQ(bad.code, 1);

    // The run was created without --recipe, so "pair" here is the default.
    const auto raised = m.swarm({"promote", id, "team"});
    EXPECT_EQ(raised.out,
              "Promoted " + id + ": pair -> team (run ID preserved, artifacts intact)\n");
    const auto gates = swarm::read_swarm_approvals(m.run_dir(id));
    // Stops the test before the indexing below if the count is wrong.
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates[0].id, "final");
    EXPECT_EQ(gates[1].id, "plan");
}

// A pipe at a run's trace stalls nothing: every writing verb answers (the bound only catches a
// hang) with the trace named, and another run goes on as before.
TEST(SwarmRunVerbsCli, APipeAtTheTraceIsRefusedByEveryWritingVerb) {
    RepoMachine m;
    const std::string id = m.init({"--recipe", "team", "piped"});
    const std::string other = m.init({"--recipe", "team", "plain"});
    const std::string trace = m.run_dir(id) + "/trace.jsonl";
    // mkfifo fails on an existing path, so the trace that init wrote has to go first.
    ASSERT_EQ(::unlink(trace.c_str()), 0);
    ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> verbs = {
        {"plan", id},
        {"activate", id, "planner"},
        {"deactivate", id, "planner"},
        {"approve", id, "plan"},
        {"reject", id, "plan", "--reason", "no"},
        {"pause", id},
        {"resume", id},
        {"stop", id},
        {"promote", id, "team"},
        {"cancel", id},
        {"cleanup", id},
        {"handoff", "create", "--run-id", id, "--type", "decision_request", "--from", "implementer",
         "--to", "human"},
    };
    for (const auto& verb : verbs) {
        RunSpec spec;
        // Becomes "timeout 20 <executable> swarm plan <id>" for the first row. An expired bound
        // exits with 124, so the expected 1 tells a refusal from a hang.
        spec.args = {"20", QUILLMESH_BIN, "swarm"};
        spec.args.insert(spec.args.end(), verb.begin(), verb.end());
        spec.env = m.env;
        spec.cwd = m.cwd;
        const auto r = run_program("/usr/bin/timeout", spec);
        EXPECT_EQ(r.code, 1) << verb[0] << ": " << r.out << r.err;
        // The exit code alone proves little, since pause also exits with 1 on a run awaiting plan
        // approval. The path shows that the trace was the cause.
        EXPECT_NE((r.out + r.err).find(trace), std::string::npos) << verb[0] << ": " << r.out;
    }
    const auto plan = m.swarm({"plan", other});
    EXPECT_EQ(plan.code, 0) << plan.out << plan.err;
    EXPECT_EQ(m.trace_kinds(other), (std::vector<std::string>{"run_initialized", "plan_created"}));
}

// init never makes its run through a link leading out of the workspace.
TEST(SwarmRunVerbs, InitRefusesALinkedQuillmeshDirectory) {
    RepoMachine m;
    TempDir elsewhere;
    // The link must be in place before init, while the checkout has no .quillmesh yet.
    std::filesystem::create_symlink(elsewhere.path(), m.repo.path + "/.quillmesh");
    const auto r = m.swarm({"init", "x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        (r.out + r.err).find(m.repo.path + "/.quillmesh: a link leading outside " + m.repo.path),
        std::string::npos)
        << r.out << r.err;
    // An empty target shows that init refused before creating anything through the link.
    EXPECT_TRUE(tree_contents(elsewhere.path()).empty());
}

}  // namespace
