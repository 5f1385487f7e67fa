// One row per command, sub-command and writing route, each with the workspace it needs and a
// way to run it in a process that can be traced. The link planter runs over these rows; a test
// that fails each write step in turn can run over the same rows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmesh::testing::scenarios {

// Where a row runs: one private tree holding the home, the workspace, a registered project's
// repository outside the workspace, a copy of the data checkout, and room outside every root
// for victims and the tracer's files.
struct Sandbox {
    std::string top;       // the whole tree
    std::string home;      // HOME (and the XDG folders below it)
    std::string ws;        // the workspace: a git repository the commands run in
    std::string project;   // the repository registered as project "tool"
    std::string checkout;  // a copy of the build checkout (an output root of build and plugin)
    std::string data;      // a copy of the install data (QUILLMESH_ROOT of most rows)
    std::string outside;   // outside every root: victims, traces, outputs
    // The workspace as the row reaches it, when that is through a linked path (a link
    // standing for the workspace): its words, its folder and its absolute links use this.
    std::string ws_seen;
    std::map<std::string, std::string> env;
    std::string run_id;       // the running swarm run the fixture made
    std::string plan_run_id;  // a swarm run still planning
    std::string job_id;       // the dc job the fixture queued
    // Further words a row's own preparation sets, expanded as "{name}".
    std::map<std::string, std::string> vars;

    // "{top}", "{ws}", "{project}", "{checkout}", "{data}", "{home}", "{outside}", "{run}",
    // "{planrun}", "{job}" and the vars replaced by this sandbox's values.
    std::string expand(const std::string& text) const;
    // A root by its name ("ws", "project", "checkout", and "out": the checkout's plugins
    // folder, the output root of build and plugin sync) as its absolute path. Writes below any
    // of them are planted: a row acting in the registered project writes below its
    // repository, reached through the workspace's projects/tool link.
    std::string root(const std::string& name) const;
    // The same root as the row reaches it: `ws_seen` for the workspace, where it is set.
    std::string reached(const std::string& name) const;
};

enum class RowKind { Command, Route };

struct Scenario {
    std::string name;  // shown in findings: "loop run", "POST /api/v1/loops/:name/run"
    RowKind kind = RowKind::Command;
    // What the row stands for in the command or route table: the command's words ("swarm
    // handoff create") or the route's handler ("loops_run").
    std::string covers;
    // A command row: the words after the program (placeholders as Sandbox::expand takes them).
    std::vector<std::string> argv;
    // A route row: the method, the path with its query, and the body.
    std::string method;
    std::string path;
    std::string body;
    // What the row adds to the shared fixture, in the sandbox, before it runs.
    std::function<void(Sandbox&)> prepare;
    // Variables set over the sandbox's environment for the run.
    std::map<std::string, std::string> env;
    // The command writes nothing below any root: the tracer checks that it does not.
    bool writes_nothing = false;
    // Exit statuses the run may end with on the fixture (a route row: the HTTP status).
    std::vector<int> ok_codes = {0};
    // A route row whose clean run is a refusal (a 4xx status in ok_codes), and why: any other
    // route row refused on its fixture runs nothing it stands for, and fails.
    std::string refusal_only;
    // A route row: a request sent first to the same server, whose answer's `member` becomes
    // the word `{<var>}` of the row's path and body (a review's token, a job to cancel).
    struct FirstRequest {
        std::string method;
        std::string path;
        std::string body;
        std::string member;
        std::string var;
        // The answer names a job: the row's request waits until it runs.
        bool until_running = false;
    };
    std::optional<FirstRequest> first;
    // How the job a route row starts (or acts on) ends when all went well.
    std::string job_end = "completed";
    // Paths (placeholders as Sandbox::expand takes them) the clean run must leave as they
    // were: what a link the row's fixture holds leads to, another repository the row does not
    // name.
    std::vector<std::string> untouched;
    // The shared fixture reached through a link standing for the workspace: the row's words
    // and folder, and the planter's absolute links, go through it.
    bool through_linked_path = false;
    // The folder the row's words name as the one it writes in (a new workspace, a run folder
    // given by path): a root of its own, reached as the user wrote it, so neither it nor a
    // folder above it is planted.
    std::string named_root;
    // A folder below the workspace ("people") whose writer refuses every link, inside ones
    // too, naming it: user state that keeps its stricter rule. Its refusals are not findings.
    std::string refuses_every_link_below;
    // Each generated test runs the row once only, its clean run traced and judged, no link
    // planted and no step failed, with why (each run is slow, and another row reaches the same
    // places).
    std::string runs_once;
    // The test cases its planting is dealt out over (a bulk writer's many places).
    int shards = 1;
    // Not run at all, with why (a command that blocks on a terminal); still a row, so the
    // table stays complete.
    std::string not_run;
    // Steps the row may pass over, each with why: when one of them fails, the row may still
    // succeed, provided its standard error warns naming the file and the error. A step is
    // "<call>:<root>:<folded place>" as the failing-step test prints it, "*" for any call; in
    // the place "*" stands for any name, "**" for any path.
    struct BestEffort {
        std::string step;
        std::string why;
    };
    std::vector<BestEffort> best_effort;
};

// Every row, in a fixed order.
const std::vector<Scenario>& scenarios();
// The row named `name`, or null.
const Scenario* find_scenario(const std::string& name);

// How a row is run.
struct RunMode {
    bool trace = false;  // under strace, recording the file calls of every process
    // openat2 answers ENOSYS (a seccomp filter set before exec), so the strict walk is used.
    bool no_openat2 = false;
    // The step injector (tests/fixtures/step_injector, preloaded into every process of the
    // run; it acts in the executable only) with these settings: QMX_STEPS_RECORD to record
    // the calls that change files, QMX_STEPS_FAIL to fail one of them by the file it touches.
    // Empty: not loaded. A route's server is armed once it listens: its start is no step.
    std::map<std::string, std::string> injector;
};

struct RunResult {
    // The exit status; a route row: the HTTP status of the answer (0: none), or 500 when a
    // 2xx answer says "ok":false or the job it started did not complete.
    int code = -1;
    std::string out;
    std::string err;
    // With a trace: the folder holding one strace output file per process.
    std::string trace_dir;
    // With the step injector: its folder, holding "rec.<pid>" per process when recording and
    // "injected" once it failed a call.
    std::string steps_dir;
    // Where the run's standard output and error went (a route row: the server's).
    std::string out_path;
    std::string err_path;
};

// Builds the shared fixture at `top` (made empty first) and returns its sandbox. Costly: the
// test keeps one per process and copies it with `copy_fixture`.
Sandbox build_shared_fixture(const std::string& top);
// Puts the sandbox back as it was built, from `pristine`, a copy of it taken then: the copy
// goes back to the sandbox's own place, since the fixture holds its absolute paths (the
// project's link, git's worktrees, run states).
void reset_fixture(const Sandbox& sandbox, const std::string& pristine);
// The row's own part of the fixture.
void prepare_row(const Scenario& row, Sandbox& sandbox);
// Runs the row once in its prepared sandbox.
RunResult run_row(const Scenario& row, const Sandbox& sandbox, const RunMode& mode);

// The whole of it in one call: the shared fixture built at `top`, the row's own part added,
// and the row run once. `sandbox`, when given, receives the sandbox it ran in.
RunResult build_and_run(const Scenario& row, const std::string& top, const RunMode& mode,
                        Sandbox* sandbox = nullptr);

// Any program run the way rows are (in the workspace, with the sandbox's environment), for
// checks of the running itself.
RunResult run_program_as_row(const std::vector<std::string>& argv, const Sandbox& sandbox,
                             const RunMode& mode);

// The one sandbox of a test process: the shared fixture built once, then copied back before
// each run and given the row's own part.
Sandbox fresh_sandbox(const Scenario& row);

// A row's name as a test name: every character but letters and digits made "_".
std::string test_name(const std::string& row);

// The executable the rows and the fixture run: QUILLMESH_SCENARIO_BIN when set (another build,
// to see what the table reports on it), else the one built with the tests.
const std::string& scenario_bin();

// Whether strace can trace here; when not, why.
std::string tracing_unavailable();
// Whether a process running as `attacher_uid` may attach to a process beside it (not its
// child); when not, why.
std::string attaching_unavailable(uid_t attacher_uid);
// Whether a route row can be traced here: strace can, and a process may attach to one that
// is not its child (Yama's ptrace_scope 1 allows only a tracer's own descendants); when not,
// why.
std::string route_tracing_unavailable();

}  // namespace quillmesh::testing::scenarios
