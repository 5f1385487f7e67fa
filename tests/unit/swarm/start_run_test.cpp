// swarm start from the checks on: the run it leaves on disk for each recipe, the writes
// that may fail it, and the launch decision with its attach and report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/paths.h"
#include "core/swarm/catalogue/config.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/verbs/start_stages.h"
#include "failing_disk.h"
#include "git_repo.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"
#include "start_fixture.h"

namespace {

using namespace quillmesh::testing;
using quillmesh::core::swarm::read_swarm_state;
using quillmesh::core::swarm::record_swarm_start;
using quillmesh::core::swarm::resolve_swarm_config;
using quillmesh::core::swarm::resolve_swarm_role_execution;
using quillmesh::core::swarm::SwarmStartPlan;
using Data = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;
namespace process = quillmesh::platform::process;

// Closes the message of a report, after the run directory or after a spawn warning. The newline in
// front is part of it and none follows, so expected messages append it directly.
const std::string kAdrLine =
    "\n  UI spawn fail-closed (ADR-020); filesystem state is authoritative (ADR-008).";

// Counts characters the way a manifest's size_chars does, in code points and not bytes: bytes of
// the form 10xxxxxx continue a UTF-8 character and are skipped. The two bytes C3 A9 count as 1,
// because A9 & C0 is 80.
size_t code_points(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length is compared first because the subtraction is unsigned: with a tail longer than
    // the text it would wrap round to a huge position, and compare would throw out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), std::string::npos, tail) == 0;
}

// A workspace that is a git repository with one commit; git is found on the system PATH.
struct GitStart : StartWorkspace {
    GitRepo repo;
    GitStart() {
        // The base constructor has already set PATH to bin alone, so this replaces it. Keeping bin
        // in front lets a fake placed there win over a system program. With the system directories
        // back, a real multiplexer could be found too, so tests on this workspace name the
        // headless backend.
        env.set("PATH", bin + ":/usr/bin:/bin");
        repo = make_git_repo(t.path(), hermetic_env(t("git-env")));
    }
};

// Runs the verb once for each recipe and compares the report, the files and the trace. Pair starts
// in the running state with a worktree for its implementer; team and full stop at
// awaiting_plan_approval, with an extra plan gate and no worktree.
TEST(SwarmStart, HeadlessStartLeavesTheRunOfEachRecipe) {
    struct Case {
        std::string recipe;
        std::string state;
        // In the order their prompts are composed, since the expected trace is built by walking
        // this list.
        Lines roles;
    };
    const Case cases[] = {
        {"pair", "running", {"implementer", "reviewer", "integrator"}},
        {"team", "awaiting_plan_approval", {"planner", "implementer", "reviewer", "architect"}},
        {"full",
         "awaiting_plan_approval",
         {"planner", "implementer", "refactorer", "architect", "hardener", "qa"}},
    };
    for (const auto& c : cases) {
        GitStart w;
        SwarmOptions o;
        // Needed here because this test calls run() directly; the fixture's start() would have
        // filled in the subcommand itself.
        o.subcommand = "start";
        o.recipe = c.recipe;
        o.backend = "headless";
        o.task = "x";
        o.attach = true;  // headless never attaches
        const SwarmReport r = w.run(o);
        ASSERT_TRUE(r.ok) << c.recipe << ": " << r.message;
        const std::string id = *r.data.find("run_id");
        const std::string run_dir = w.dir(id);
        EXPECT_EQ(r.message, "[swarm] started " + id + " recipe=" + c.recipe +
                                 " backend=headless runner=opencode model_profile=balanced "
                                 "state=" +
                                 c.state + "\n  " + run_dir + kAdrLine);
        // The position counts as well as the content: workspace has to be the eighth of the ten
        // entries.
        ASSERT_EQ(r.data.size(), 10u);
        EXPECT_EQ(r.data.entries[7],
                  (std::pair<std::string, std::string>{"workspace", w.t.path()}));
        EXPECT_EQ(*r.data.find("person_bindings"), "{}");

        EXPECT_EQ(read_file(run_dir + "/artifacts/task-contract.md"), "x");
        // The file is compared as one exact text. The plan gate's literal ends in a comma so that
        // it can stand in front of the final gate; for pair it is left out and the final gate is
        // alone in the array.
        const std::string final_gate =
            R"({"id":"final","description":"Final integration approval: required before )"
            R"(base-branch merge.","required":true,"approved":false,"rejected":false,"reason":""})";
        const std::string plan_gate =
            R"({"id":"plan","description":"Plan approval: review task contract before )"
            R"(implementation.","required":true,"approved":false,"rejected":false,"reason":""},)";
        EXPECT_EQ(read_file(run_dir + "/approvals.json"),
                  "{\"gates\":[" + (c.recipe == "pair" ? "" : plan_gate) + final_gate + "]}\n");

        auto state = read_swarm_state(run_dir);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->run_state, c.state);
        EXPECT_EQ(state->task, "x");
        // No role is active even when the run is in the running state, since a headless start
        // launches nobody. The runners are recorded all the same, one for each role of the recipe.
        EXPECT_TRUE(state->active_roles.empty());
        EXPECT_EQ(state->role_runners.size(), c.roles.size());

        Lines expected_trace;
        if (c.recipe == "pair") {
            // The record has to agree with the disk and with git: the path holds a .git entry, and
            // the branch resolves in the repository around the workspace.
            ASSERT_EQ(state->worktrees.size(), 1u);
            const auto& tree = state->worktrees[0];
            EXPECT_EQ(tree.branch, "quillmesh-swarm/" + id + "/implementer");
            EXPECT_EQ(tree.path, run_dir + "/worktrees/implementer");
            EXPECT_TRUE(path_exists(tree.path + "/.git"));
            w.repo.git({"rev-parse", "--verify", "--quiet", tree.branch});
            // Goes in before the prompts because the worktree is made before any prompt is
            // composed. The detail is role, branch and path joined by colons.
            expected_trace.push_back("worktree_created=implementer:" + tree.branch + ":" +
                                     tree.path);
        } else {
            EXPECT_TRUE(state->worktrees.empty());
        }
        for (const auto& role : c.roles) {
            const std::string prompt = read_file(run_dir + "/prompts/" + role + ".md");
            const std::string manifest = read_file(run_dir + "/prompts/" + role + ".manifest.json");
            EXPECT_FALSE(prompt.empty()) << role;
            // rfind with position 0 is a prefix test: it looks at the start of the text and
            // nowhere else.
            EXPECT_EQ(manifest.rfind("{\"role\":\"" + role + "\",\"persona\":", 0), 0u) << manifest;
            // The size is worked out again from the prompt file on disk, so prompt and manifest
            // must describe the same text. The comma after the number keeps 12 from matching 120.
            EXPECT_NE(manifest.find("\"size_chars\":" + std::to_string(code_points(prompt)) + ","),
                      std::string::npos)
                << manifest;
            EXPECT_TRUE(ends_with(manifest, "\"is_interactive\":false}\n")) << manifest;
            // The stub manifests written early in a start contain a run_id and the final ones do
            // not, so its absence shows that the stub was replaced when the prompt was composed.
            EXPECT_EQ(manifest.find("run_id"), std::string::npos);
            expected_trace.push_back("prompt_composed=" + role);
        }
        // Comes last: a run is announced as created after its prompts are in place.
        expected_trace.push_back("run_created=" + id);
        EXPECT_EQ(w.trace(id), expected_trace);
        // One manifest is compared whole, which fixes the order of its members and of its
        // includes. As this run has a task, the includes name task_contract; a blank task gives
        // interactive_bootstrap in that place.
        if (c.recipe == "pair") {
            const std::string prompt = read_file(run_dir + "/prompts/implementer.md");
            EXPECT_EQ(read_file(run_dir + "/prompts/implementer.manifest.json"),
                      R"({"role":"implementer","persona":"implementer","policy":"writer",)"
                      R"("recipe":"pair","includes":["global_protocol","recipe_workflow",)"
                      R"("persona","task_contract","skills"],"size_chars":)" +
                          std::to_string(code_points(prompt)) +
                          R"(,"model_profile_task":"coding","is_interactive":false})"
                          "\n");
        }
    }
}

// Both starts share one workspace and follow each other directly, so the time alone may not tell
// them apart; the ids must differ and both runs must stay readable. White space counts as no task
// when the prompt is composed.
TEST(SwarmStart, TwoStartsInOneSecondMakeTwoRunsAndABlankTaskIsInteractive) {
    StartWorkspace w;
    SwarmOptions o;
    o.backend = "headless";
    o.task = " \t\n";
    const SwarmReport first = w.start(o);
    const SwarmReport second = w.start(o);
    ASSERT_TRUE(first.ok && second.ok) << first.message << second.message;
    const std::string a = *first.data.find("run_id"), b = *second.data.find("run_id");
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        EXPECT_TRUE(read_swarm_state(w.dir(id))) << id;
        const std::string manifest = read_file(w.dir(id) + "/prompts/reviewer.manifest.json");
        EXPECT_NE(manifest.find(R"("persona","interactive_bootstrap","skills"],)"),
                  std::string::npos)
            << manifest;
        EXPECT_TRUE(ends_with(manifest, "\"is_interactive\":true}\n"));
        // The blank task is still written to the contract byte for byte, not trimmed to nothing.
        EXPECT_EQ(read_file(w.dir(id) + "/artifacts/task-contract.md"), o.task);
    }
}

// A missing worktree does not fail the start. The failure goes into the trace ahead of the
// prompts, and the state must not list a worktree that is not there, or later readers would follow
// a path to nothing.
TEST(SwarmStart, AWorktreeThatCannotBeMadeIsTracedAndTheStartGoesOn) {
    struct Case {
        std::string name;
        // Chooses the workspace: a repository with one commit, or a plain directory.
        bool git;
        std::string base_ref;
    };
    for (const Case& c : {Case{"a base ref read as an option", true, "-x"},
                          Case{"no repository around the workspace", false, "HEAD"}}) {
        std::unique_ptr<StartWorkspace> w =
            c.git ? std::make_unique<GitStart>() : std::make_unique<StartWorkspace>();
        SwarmOptions o;
        o.backend = "headless";
        o.task = "x";
        o.base_ref = c.base_ref;
        const SwarmReport r = w->start(o);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.message;
        const std::string id = *r.data.find("run_id");
        const Lines trace = w->trace(id);
        ASSERT_FALSE(trace.empty());
        // The text after the role is the reason for the failure and differs between the cases, so
        // the prefix alone is compared.
        EXPECT_EQ(trace[0].rfind("worktree_failed=implementer:", 0), 0u) << c.name << trace[0];
        EXPECT_TRUE(read_swarm_state(w->dir(id))->worktrees.empty()) << c.name;
        EXPECT_FALSE(path_exists(w->dir(id) + "/worktrees/implementer")) << c.name;
    }
}

// Builds by hand the plan that the checks of a start would produce, so that a test can call
// record_swarm_start directly and hand it a file service with a failing disk. The runner and model
// profile must be set before role_execution, which is resolved from them.
SwarmStartPlan pair_plan(const std::string& workspace) {
    SwarmStartPlan p;
    p.workspace = workspace;
    p.backend = "headless";
    p.runner = "opencode";
    p.model_profile = "balanced";
    p.recipe = *resolve_swarm_config(workspace, "pair", "", "");
    p.recipe_name = "pair";
    p.role_execution =
        *resolve_swarm_role_execution(workspace, "pair", {}, {}, {}, p.runner, p.model_profile);
    return p;
}

// Every file a start writes fails it, naming the file, as init fails; what was written before
// a failure stays, and no prompt_composed line is written for a prompt that is not there.
TEST(SwarmStart, EveryWriteThatFailsFailsTheStart) {
    struct Case {
        std::string failing;  // a part of the path whose writes fail
        std::string message;  // the start's failure
        // Which files must exist after the failure. Read with the trace, the rows give the order
        // of a start: contract, stub manifests, worktree, state, approvals, then the prompts one
        // by one. In the last row the implementer's prompt is already composed when the reviewer's
        // fails.
        bool contract, stubs, state;
        Lines trace;  // kinds only
    };
    const Case cases[] = {
        {"artifacts/task-contract.md", "write task-contract failed: ", false, false, false, {}},
        {"prompts/reviewer.manifest.json", "write manifest failed: ", true, false, false, {}},
        {"state.json", "write state failed: ", true, true, false, {"worktree_failed"}},
        {"approvals.json", "write approvals failed: ", true, true, true, {"worktree_failed"}},
        {"prompts/reviewer.md",
         "write prompt failed: ",
         true,
         true,
         true,
         {"worktree_failed", "prompt_composed"}},
    };
    for (const auto& c : cases) {
        StartWorkspace w;
        FailingDisk disk;
        // Returning false makes the operation fail. A write begins by creating a temporary file
        // exclusively, and its path contains the name of the file it is for, so matching a part of
        // the path stops that one file. "prompts/reviewer.md" does not match
        // "prompts/reviewer.manifest.json", as the names part after "reviewer.m".
        disk.before = [&](FailingDisk::Op op, const std::string& from, const std::string&) {
            return op != FailingDisk::Op::create_exclusive ||
                   from.find(c.failing) == std::string::npos;
        };
        quillmesh::core::base::FsService fs;
        // The service holds a pointer to the disk, so the disk has to outlive each use of it.
        fs.disk = &disk;
        SwarmOptions o;
        o.task = "x";
        auto run = record_swarm_start(pair_plan(w.t.path()), o, fs);
        const auto runs = quillmesh::core::base::list_directory(w.t(".quillmesh/swarm/runs"));
        ASSERT_TRUE(runs && runs->size() == 1u) << c.failing;
        // A failed start returns no run, so the id is taken from the one directory it left behind.
        const std::string id = runs->front();
        ASSERT_FALSE(run.ok()) << c.failing;
        // Two prefixes in a row: the step of the start that failed, then the lower write that
        // caused it.
        EXPECT_EQ(run.message().rfind(c.message + "write temp failed: ", 0), 0u) << run.message();
        EXPECT_NE(run.message().find(c.failing), std::string::npos) << run.message();
        // Holds in every row: the start either stopped before the prompts or failed on this one.
        EXPECT_FALSE(path_exists(w.dir(id) + "/prompts/reviewer.md")) << c.failing;
        // A stub stays until its prompt is composed.
        if (c.stubs) {
            EXPECT_NE(read_file(w.dir(id) + "/prompts/reviewer.manifest.json").find("\"run_id\""),
                      std::string::npos);
        }
        EXPECT_EQ(path_exists(w.dir(id) + "/state.json"), c.state) << c.failing;
        EXPECT_EQ(path_exists(w.dir(id) + "/artifacts/task-contract.md"), c.contract);
        Lines kinds;
        // The details hold paths and reasons that vary, so each line is cut at its first "=".
        for (const auto& line : w.trace(id)) kinds.push_back(line.substr(0, line.find('=')));
        EXPECT_EQ(kinds, c.trace) << c.failing;
    }
}

// Swaps the process replacement for one that records its call and fails with ENOEXEC.
struct FakeReplacement {
    // The program's path first, then its argv, so the program appears twice. Stays empty as long
    // as no replacement is attempted.
    std::vector<std::string> call;
    process::ReplaceProcessFn previous;
    FakeReplacement() {
        // The hook is global and the lambda captures this, so the object must stay where it is and
        // the destructor must put the earlier function back before the captured pointer dies.
        previous = process::set_replace_process(
            [this](const std::string& path, const std::vector<std::string>& argv) {
                call = argv;
                call.insert(call.begin(), path);
                // A replacement that succeeds does not return. Handing back an error number sends
                // the start down its failure path and keeps the test process alive.
                return ENOEXEC;
            });
    }
    ~FakeReplacement() { process::set_replace_process(previous); }
};

// Fake multiplexers that answer their version probe, list the workspace's runs as Herdr
// workspaces (unless `list` is off) and fail everything else, logging every call.
struct LaunchWorkspace : StartWorkspace {
    explicit LaunchWorkspace(bool list = true) {
        // The log line comes before the case, so the version probe is recorded too. Both scripts
        // use just what the shell has built in, because PATH holds nothing but bin.
        write_script(bin + "/tmux",
                     "echo \"tmux $*\" >> " + t("calls") +
                         "\ncase \"$1\" in -V) echo 'tmux 3.3a'; exit 0;; esac\nexit 1\n");
        const std::string listing =
            list ? "for d in " + t(".quillmesh/swarm/runs") +
                       "/*; do printf '{\"label\":\"swarm-%s\",\"workspace_id\":\"w1\"}\\n' "
                       "\"${d##*/}\"; done\n"
                 : "";
        write_script(bin + "/herdr", "echo \"herdr $*\" >> " + t("calls") +
                                         "\ncase \"$1\" in --version) echo 'herdr 1.0'; exit 0;; "
                                         "esac\nif [ \"$1 $2\" = 'workspace list' ]; then\n" +
                                         listing + "exit 0\nfi\nexit 1\n");
    }
    // The log appears with the first call, so a missing file means that no fake has run.
    std::string calls() const { return path_exists(t("calls")) ? read_file(t("calls")) : ""; }
};

// Recipe and task are left unset; the start then takes the pair recipe, as the expected messages
// show.
SwarmOptions skeleton_on(const std::string& backend) {
    SwarmOptions o;
    o.backend = backend;
    o.runner = "skeleton";
    return o;
}

TEST(SwarmStartLaunch, OptionsDecideSessionsCiLineAndAttach) {
    struct Case {
        std::string backend;
        bool attach, no_attach, launch_sessions, json;
        // Here opened means that a session was tried: the fakes refuse to create one, and the
        // prefix searched for below matches the failure line as well.
        bool opened, ci_line, attached;
    };
    // What the rows show: no_attach wins over attach; launch_sessions opens a session even with
    // no_attach; json keeps the session but drops the attach; the CI line appears for herdr when
    // no session is tried; tmux stays silent there; headless ignores attach.
    const Case cases[] = {
        {"herdr", true, false, false, false, true, false, true},
        {"herdr", true, false, false, true, true, false, false},
        {"herdr", false, true, false, false, false, true, false},
        {"herdr", true, true, false, false, false, true, false},
        {"herdr", false, true, true, false, true, false, false},
        {"tmux", false, true, false, false, false, false, false},
        {"headless", true, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the row in failure output, since the cases have no names of their own.
        const std::string row = c.backend + " attach=" + std::to_string(c.attach) +
                                " no_attach=" + std::to_string(c.no_attach) +
                                " launch=" + std::to_string(c.launch_sessions) +
                                " json=" + std::to_string(c.json);
        LaunchWorkspace w;
        // Has to be in place before the start: without it an attach would replace the test process
        // itself.
        FakeReplacement exec;
        SwarmOptions o = skeleton_on(c.backend);
        o.attach = c.attach;
        o.no_attach = c.no_attach;
        o.launch_sessions = c.launch_sessions;
        o.json = c.json;
        ::testing::internal::CaptureStdout();
        const SwarmReport r = w.start(o);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto runs = quillmesh::core::base::list_directory(w.t(".quillmesh/swarm/runs"));
        ASSERT_TRUE(runs && runs->size() == 1u) << row << r.message;
        const std::string id = runs->front();
        const Lines trace = w.trace(id);
        // A headless row searches for tmux_session as well and expects to find none.
        const std::string session_line = c.backend == "herdr" ? "herdr_workspace" : "tmux_session";
        const bool traced = std::any_of(trace.begin(), trace.end(), [&](const std::string& l) {
            return l.rfind(session_line, 0) == 0;
        });
        EXPECT_EQ(traced, c.opened) << row;
        // Nothing but the availability probe and the workspace lookup ran.
        if (!c.opened) {
            // The leading space fits the log format, where each call is written as the program's
            // name and then its arguments.
            EXPECT_EQ(w.calls().find(" workspace create"), std::string::npos) << w.calls();
        }
        if (c.attached) {
            // w1 is the id the fake listing printed for this run's label, so the attach looked the
            // workspace up and did not use the label itself.
            EXPECT_EQ(exec.call, (Lines{w.bin + "/herdr", "herdr", "workspace", "focus", "w1"}))
                << row;
            // The line is printed before the replacement, since nothing could be printed after one
            // that works. When the replacement fails, the report becomes a failure with no data,
            // although the run is on disk.
            EXPECT_EQ(out, "Attaching to herdr: herdr workspace focus w1 (swarm-" + id + ")\n");
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, "herdr attach failed: " + std::string(std::strerror(ENOEXEC)));
            EXPECT_TRUE(r.data.empty());
            continue;
        }
        EXPECT_TRUE(exec.call.empty()) << row;
        EXPECT_EQ(out, "") << row;
        ASSERT_TRUE(r.ok) << row << ": " << r.message;
        // The newline at the end stops a longer label from passing for this one.
        const std::string ci =
            "\n  Herdr: --no-attach (CI mode); workspace not created. Create manually: herdr "
            "workspace create --cwd " +
            w.t.path() + " --label swarm-" + id + "\n";
        EXPECT_EQ(r.message.find(ci) != std::string::npos, c.ci_line) << row << r.message;
        // The whole message can be compared only when no CI line and no spawn warning has been
        // added to it, which leaves the tmux and headless rows.
        if (!c.opened && !c.ci_line) {
            EXPECT_EQ(r.message, "[swarm] started " + id + " recipe=pair backend=" + c.backend +
                                     " runner=skeleton model_profile=balanced state=running\n  " +
                                     w.dir(id) + kAdrLine)
                << row;
        }
    }
}

// A spawn that fails leaves the run in place and tells the user how to retry. With herdr and no
// attach the start still succeeds; with tmux and an attach asked for it fails, but keeps its data.
TEST(SwarmStartLaunch, AFailedSpawnIsAWarningWithItsRetryCommand) {
    {
        LaunchWorkspace w;
        SwarmOptions o = skeleton_on("herdr");
        o.launch_sessions = true;
        o.no_attach = true;
        const SwarmReport r = w.start(o);
        ASSERT_TRUE(r.ok) << r.message;
        const std::string id = *r.data.find("run_id");
        const std::string retry =
            " (filesystem state intact; retry: herdr workspace create --cwd " + w.t.path() +
            " --label swarm-" + id + ")" + kAdrLine;
        // The text between this opening and the retry command is the reason for the failure, which
        // is not compared.
        EXPECT_NE(r.message.find("\n  Herdr spawn warning: "), std::string::npos) << r.message;
        EXPECT_TRUE(ends_with(r.message, retry)) << r.message;
        // The launch comes after the run has been recorded, so its outcome is the last line of the
        // trace.
        EXPECT_EQ(w.trace(id).back().rfind("herdr_workspace_failed=", 0), 0u);
    }
    // A tmux server that did not start is not attached to: the report says what failed.
    LaunchWorkspace w;
    FakeReplacement exec;
    SwarmOptions o = skeleton_on("tmux");
    o.attach = true;
    const SwarmReport r = w.start(o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(exec.call.empty());
    const std::string id = *r.data.find("run_id");
    // Unlike a failed attach to herdr, this failure keeps all ten entries, so a caller can still
    // find the run.
    EXPECT_EQ(r.data.size(), 10u);
    EXPECT_NE(r.message.find("\n  tmux spawn warning: "), std::string::npos) << r.message;
    EXPECT_TRUE(ends_with(r.message, " (filesystem state intact; retry: tmux -L quillmesh-swarm-" +
                                         id + " new-session -d -s swarm-" + id + ")" + kAdrLine))
        << r.message;
    EXPECT_EQ(w.trace(id).back().rfind("tmux_session_failed=", 0), 0u);
}

// The spawn fails and the listing is empty, so there is nothing to focus. The attach error becomes
// the whole message and no replacement is tried, but the recorded state stays readable.
TEST(SwarmStartLaunch, HerdrAttachWithoutItsWorkspaceFails) {
    LaunchWorkspace w(false);
    FakeReplacement exec;
    SwarmOptions o = skeleton_on("herdr");
    o.attach = true;
    const SwarmReport r = w.start(o);
    const auto runs = quillmesh::core::base::list_directory(w.t(".quillmesh/swarm/runs"));
    ASSERT_TRUE(runs && runs->size() == 1u);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "herdr workspace for swarm-" + runs->front() +
                             " not found (checked herdr workspace list)");
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(exec.call.empty());
    EXPECT_TRUE(read_swarm_state(w.dir(runs->front())));
}

// Only wall time can have run out at a start: the clock jumps past the recipe's limit as
// soon as the first state.json is in place.
TEST(SwarmStart, ABudgetExhaustedAtStartMovesOnlyARunningRun) {
    using quillmesh::platform::clock::ScopedFixedTime;
    for (const std::string recipe : {"pair", "team"}) {
        StartWorkspace w;
        const auto t0 = quillmesh::platform::clock::now();
        // Fixes the time at which the run is created, so that the jump below is measured from a
        // known moment.
        ScopedFixedTime fixed(t0);
        // Declared after the first fixed time so that it is destroyed before it, as nested scopes
        // must be.
        std::unique_ptr<ScopedFixedTime> later;
        FailingDisk disk;
        disk.after = [&](FailingDisk::Op op, const std::string&, const std::string& to) {
            // A state write ends by renaming its temporary file onto state.json, so this is the
            // moment the file is in place. Four hours are 14400 seconds, against a limit of 7200
            // for pair. Testing for an empty pointer makes the jump happen once, though state.json
            // is written again later.
            if (op == FailingDisk::Op::rename && ends_with(to, "/state.json") && !later)
                later = std::make_unique<ScopedFixedTime>(t0 + std::chrono::hours(4));
        };
        quillmesh::core::base::FsService fs;
        fs.disk = &disk;
        SwarmStartPlan plan = pair_plan(w.t.path());
        plan.recipe = *resolve_swarm_config(w.t.path(), recipe, "", "");
        plan.recipe_name = recipe;
        // The resolved execution belongs to the roles of pair and would not fit the other recipe,
        // so it is cleared for both.
        plan.role_execution = {};
        auto run = record_swarm_start(plan, SwarmOptions{}, fs);
        ASSERT_TRUE(run.ok()) << run.message();
        const bool running = recipe == "pair";
        // The returned state is the one from before the budget check: for pair it still says
        // running while the file already says budget_exhausted. Code that needs the current state
        // has to read the file again.
        EXPECT_EQ(run->state.run_state, running ? "running" : "awaiting_plan_approval");
        EXPECT_EQ(read_swarm_state(run->run_dir)->run_state,
                  running ? "budget_exhausted" : "awaiting_plan_approval");
        const Lines trace = w.trace(run->run_id);
        // The budget line follows run_created. A run that waits for approval is not moved, so
        // there run_created stays last.
        EXPECT_EQ(trace.back(),
                  running ? "budget_exhausted=" + run->run_id : "run_created=" + run->run_id);
    }
}

}  // namespace
