/*
 * Builds a throwaway workspace by running the real program step by step, and holds the table of
 * rows (commands and HTTP requests) to be tried against it. A row is text with placeholders such
 * as {ws}; small wrapper functions add its environment, setup steps, accepted codes and tolerated
 * failures, and Sandbox::expand turns placeholders into paths. For a run, fresh_sandbox restores
 * one shared directory from a pristine copy and applies the row's preparation, while build_and_run
 * makes a whole fixture of its own and then runs the row. Since fresh_sandbox reuses the same
 * directory, each call wipes what the sandbox before it pointed at. The table is built once, on
 * the first call of scenarios().
 */
#include "scenario_table.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/people/people.h"
#include "git_repo.h"
#include "people_fixture.h"
#include "server/jobs/job.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace quillmesh::testing::scenarios {

namespace {

// Replaces each occurrence in place, left to right. `from` must not be empty: find would match at
// every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again. With "{ws}" replaced by "/t/ws", the next search starts 5 characters
    // after the match.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Runs one program step of the fixture and throws on a non-zero exit, so a broken setup stops the
// row there instead of showing up later as a puzzling failure of the row itself.
RunOutput must(const Sandbox& s, const std::vector<std::string>& args,
               std::map<std::string, std::string> extra = {}) {
    // A copy, so that a variable given for one step stays out of the sandbox's own environment and
    // of the steps that follow.
    auto env = s.env;
    // An entry in `extra` wins over one of the same name in the sandbox.
    for (auto& [k, v] : extra) env[k] = v;
    RunSpec spec;
    spec.args = args;
    spec.env = std::move(env);
    // The real workspace path, even for a row that reaches it through the link. Relative arguments
    // in fixture steps, such as ../code/tool, are resolved from here.
    spec.cwd = s.ws;
    auto r = run_program(scenario_bin(), spec);
    if (r.code != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        // Both output streams go into the message, because the sandbox may be wiped before anyone
        // can look at it.
        throw std::runtime_error("fixture step failed: " + line + "\n" + r.out + r.err);
    }
    return r;
}

// Directory order is unspecified, so the answer is well defined only while the folder holds a
// single entry; callers must ask at such a moment. An empty folder gives "", a folder that does
// not exist throws.
std::string first_entry(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) return e.path().filename().string();
    return "";
}

// The profile ties together things the fixture also makes: the pack focus (kPack) and the loop
// demo. Its persona is reviewer while the fixture's active one is implementer, so loading the
// profile is a real switch.
const char* kProfile = R"(name: dev
description: Day-to-day development
persona: reviewer
pack: focus
skills:
  - testing
loops:
  - demo
)";

// The name must stay equal to the `pack:` line of kProfile and to the argument of the "workspace
// load" row.
const char* kPack = R"(name: focus
description: Focused work
include:
  - knowledge/learnings/general.md
)";

}  // namespace

// Replaces the known tokens and leaves any other text as it is, so the braces of a JSON body
// survive: with top "/t", {"workspace":"{ws}"} becomes {"workspace":"/t/ws"}. A token nobody has
// set a value for in `vars` stays in the text, while a built-in one whose field is still empty
// becomes an empty string.
std::string Sandbox::expand(const std::string& text) const {
    std::string out = text;
    // A row that goes through the linked path gets the link's spelling here, so "{ws}/loops/demo"
    // becomes "/t/linked/loops/demo" instead of "/t/ws/loops/demo".
    replace_all(out, "{ws}", ws_seen.empty() ? ws : ws_seen);
    replace_all(out, "{project}", project);
    replace_all(out, "{checkout}", checkout);
    replace_all(out, "{data}", data);
    replace_all(out, "{home}", home);
    replace_all(out, "{outside}", outside);
    replace_all(out, "{run}", run_id);
    replace_all(out, "{job}", job_id);
    replace_all(out, "{planrun}", plan_run_id);
    replace_all(out, "{top}", top);
    // Values learned while a row is prepared or run, such as vars["handoff"] for {handoff}. They
    // come last, so a variable named like a built-in token, say "ws", would have no effect.
    for (const auto& [k, v] : vars) replace_all(out, "{" + k + "}", v);
    return out;
}

// Maps a root's short name to its real path. "out" is not separate from "checkout" but the plugins
// folder inside it, so a file there lies below both roots. An unknown name gives "" and no error.
std::string Sandbox::root(const std::string& name) const {
    if (name == "ws") return ws;
    if (name == "project") return project;
    if (name == "checkout") return checkout;
    if (name == "out") return checkout + "/plugins";
    return "";
}

// The same root as the row's program spells it. Only "ws" can differ, and only after prepare_row
// has set ws_seen; the other names give the same answer as root().
std::string Sandbox::reached(const std::string& name) const {
    return name == "ws" && !ws_seen.empty() ? ws_seen : root(name);
}

// Makes the whole fixture under `top` and returns its paths, environment and run ids. The order of
// the steps matters: the environment comes before anything that starts a program, and several ids
// are found by looking at what a folder holds at that moment. A failing step throws and leaves a
// half-built tree, which the next call for the same `top` removes.
Sandbox build_shared_fixture(const std::string& top) {
    // Whatever an earlier or broken build left under `top` goes first; the run ids below are read
    // from folder listings, and leftovers would spoil them.
    fs::remove_all(top);
    fs::create_directories(top);
    Sandbox s;
    s.top = top;
    // Each git and program call below takes this environment, so it has to be set before the first
    // of them.
    s.env = hermetic_env(top);
    s.home = s.env["HOME"];
    s.ws = top + "/ws";
    // Beside the workspace, not in it: the project is registered by path further down, and it is a
    // root of its own.
    s.project = top + "/code/tool";
    s.checkout = top + "/checkout";
    s.data = top + "/data";
    s.outside = top + "/outside";
    fs::create_directories(s.outside);
    // Copies, since installs and builds read from these trees and rows may write in them; the
    // fixtures in the source tree stay as they are.
    fs::copy(std::string(QUILLMESH_FIXTURES) + "/install/data", s.data,
             fs::copy_options::recursive);
    fs::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", s.checkout,
             fs::copy_options::recursive);

    // A repository the clone reaches through git's own configuration: no network.
    GitRepo source = make_git_repo(top + "/remote/source", s.env, {"initial"});
    // The bare repository is filled from `source`, so a clone of it has a commit to check out.
    make_bare_repo(top + "/remote/widget.git", s.env, &source);
    s.env["GIT_CONFIG_COUNT"] = "1";
    s.env["GIT_CONFIG_KEY_0"] = "url.file://" + top + "/remote/widget.git.insteadOf";
    s.env["GIT_CONFIG_VALUE_0"] = "git@github.com:acme/widget.git";

    // The handle is kept for the commit that closes the fixture.
    GitRepo ws = make_git_repo(s.ws, s.env, {"initial"});
    must(s, {"workspace", "init", "--dir", s.ws});
    // Writes a file below the workspace without going through the program, making its parent
    // folders first.
    auto write = [&](const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(s.ws + "/" + rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the next program step reads the full text. Binary mode keeps the bytes as given.
        std::ofstream(s.ws + "/" + rel, std::ios::binary) << text;
    };
    write("profiles/dev.yaml", kProfile);
    write("packs/focus.yaml", kPack);
    write(".github/workflows/ci.yml", "name: ci\non: push\njobs: {}\n");
    // The history's one entry and the active persona below name the same persona, implementer, so
    // the two files agree; the rows that switch to reviewer then have a change to record.
    write(".persona-history", "2026-01-01T00:00:00Z implementer manual\n");
    write(".active-persona", "implementer\n");
    must(s, {"memory", "add", "--type", "todo", "ship the release"});
    // The word pnpm is what the "memory search" rows look for.
    must(s, {"memory", "add", "--type", "learning", "--title", "pnpm", "use pnpm workspaces"});

    // Loops: one with a run behind it.
    must(s, {"loop", "init", "daily-triage", "--name", "demo"});
    // demo gets a finished run for the rows that read or audit runs. fresh, made next, keeps none,
    // and the loops_run route starts its first.
    must(s, {"loop", "run", "demo", "--no-llm"});
    must(s, {"loop", "init", "daily-triage", "--name", "fresh"});

    // A project outside the workspace, registered, with a job queued for it.
    make_git_repo(s.project, s.env, {"initial"});
    // Relative to the step's working directory: <top>/ws and ../code/tool give <top>/code/tool,
    // which is s.project.
    must(s, {"project", "add", "../code/tool"});
    // One job done already (its run folder stands), one waiting.
    must(s, {"dc", "queue", "tool", "--request", "fix the build", "--id", "j0"});
    // Must come before j1 is queued. With j0 as the one job in the queue, the run can only take
    // that one, and j1 is still waiting when a row starts.
    must(s, {"dc", "run-once", "--no-llm"});
    // Fixed by the fixture and not read back from the output; rows name it as {job}.
    s.job_id = "j1";
    must(s, {"dc", "queue", "tool", "--request", "tidy the readme", "--id", s.job_id});

    // A run still planning, and a running one with a handoff waiting.
    must(s, {"swarm", "init", "tidy the docs"});
    // Read now, while the planning run is the only entry: first_entry could return either run once
    // the next step has made a second.
    s.plan_run_id = first_entry(s.ws + "/.quillmesh/swarm/runs");
    // Makes the second run, the one rows name as {run}. The headless backend and --no-attach let
    // the step return without a terminal.
    must(s, {"swarm", "start", "--backend", "headless", "--no-attach", "--runner", "skeleton",
             "ship the release"});
    // Of the two run folders, the one that is not the planning run must be the new one. A third
    // run made before this point would leave run_id to chance, as the last entry listed wins.
    for (const auto& e : fs::directory_iterator(s.ws + "/.quillmesh/swarm/runs"))
        if (e.path().filename() != s.plan_run_id) s.run_id = e.path().filename().string();
    // The command has no run argument here; with two runs in the workspace, the variable says
    // which of them the handoff belongs to. It goes to reviewer, the role that the task rows ask
    // for.
    must(s,
         {"swarm", "handoff", "create", "--type", "artifact", "--from", "implementer", "--to",
          "reviewer", "--artifact", "README.md"},
         {{"QUILLMESH_SWARM_RUN_ID", s.run_id}});
    // People, and a finished job in the server's store, for the routes that change them.
    write("people/ada.json", person_json("ada", "reviewer"));
    // The store is written through the server's own types and encoder, so the file follows the
    // format the server uses when that changes.
    server::JobTable jobs;
    server::Job job;
    // The routes that retry and delete a job carry this id in their paths; change them together.
    job.id = "job_fixture";
    job.cmd = "memory";
    job.args = {"memory", "todo"};
    // An ended job: the status, the end time and the non-zero exit code agree, so nothing in the
    // record suggests that it is still running.
    job.status = "failed";
    job.started_at = "2026-01-01T00:00:00Z";
    job.ended_at = "2026-01-01T00:00:01Z";
    job.exit_code = 1;
    job.workspace = s.ws;
    jobs.put(job.id, job);
    write(".quillmesh/server/jobs.json", server::encode_job_table(jobs, true));
    // Comes last, so that the commit takes in what the steps above have left in the workspace,
    // apart from paths git is told to ignore. A file written after this would show up as an
    // uncommitted change in each row.
    ws.git({"add", "-A"});
    ws.git({"commit", "-q", "-m", "fixture"});
    return s;
}

// Puts the tree back to its first state by deleting and copying, which is much less work than
// running all the fixture steps again. `pristine` must lie outside s.top, or the first line would
// delete it. The copy goes back to the same path because the environment and the Sandbox fields
// hold absolute paths.
void reset_fixture(const Sandbox& s, const std::string& pristine) {
    fs::remove_all(s.top);
    // Without copy_symlinks, a link would be followed and replaced by a copy of its target, and a
    // row about links would meet plain files and folders.
    fs::copy(pristine, s.top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Applies the row's own part to a fixture that has just been built or reset. The link is made
// before row.prepare runs, so that a step which expands {ws}, as cloned does, already gets the
// linked spelling.
void prepare_row(const Scenario& row, Sandbox& s) {
    if (row.through_linked_path) {
        s.ws_seen = s.top + "/linked";
        // The target is relative and resolved from the link's own folder, so <top>/linked leads to
        // <top>/ws.
        fs::create_symlink("ws", s.ws_seen);
        // A shell passes on the path it was entered by in PWD, while asking the system for the
        // working directory gives the path with its links resolved. Setting it lets the row's
        // program learn the linked spelling.
        s.env["PWD"] = s.ws_seen;
    }
    // Most rows need no preparation; calling an empty std::function would throw.
    if (row.prepare) row.prepare(s);
}

namespace {

// The fixture and its untouched copy, made once per process. `dir` is declared first and so
// destroyed last: the temporary folder outlives the members that point into it.
struct SharedSandbox {
    TempDir dir;
    Sandbox sandbox;
    std::string pristine;
    SharedSandbox() {
        // Fixed for the life of the process. Each reset fills this same path again.
        sandbox = build_shared_fixture(dir("s"));
        pristine = dir("pristine");
        // Taken before any row has touched the sandbox. It needs the same options as the copy in
        // reset_fixture, or links would be lost on the way out or the way back.
        fs::copy(sandbox.top, pristine,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
};

}  // namespace

// Gives a row the fixture as first built, with the row's preparation applied. All calls share one
// directory: a Sandbox from an earlier call still has valid paths, but the files behind them are
// now the new row's, so two rows must not run at once in one process. If the first build throws,
// the static stays unset and the next call tries again.
Sandbox fresh_sandbox(const Scenario& row) {
    static SharedSandbox shared;
    // Resets before use and not after it, so a failed row's files stay on disk until the next
    // call, and a row that broke off halfway cannot affect the one after it.
    reset_fixture(shared.sandbox, shared.pristine);
    // Works on a copy: preparation changes PATH, PWD, vars and ws_seen, and none of that may reach
    // the next row.
    Sandbox s = shared.sandbox;
    prepare_row(row, s);
    return s;
}

// Turns a row's name into letters, digits and underscores, one character for one: "POST
// /api/v1/install" becomes "POST__api_v1_install". Different names can give the same result, as "a
// b" and "a/b" both give "a_b", so rows must differ in more than their punctuation.
std::string test_name(const std::string& row) {
    std::string out;
    // isalnum is undefined for negative values, which a plain char can have; hence the cast.
    for (char c : row) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Runs a row in a fixture built from scratch at `top`. It uses nothing of the shared sandbox, so
// its files do not disturb a row running in another directory, at the price of all the fixture
// steps each time.
RunResult build_and_run(const Scenario& row, const std::string& top, const RunMode& mode,
                        Sandbox* sandbox) {
    Sandbox s = build_shared_fixture(top);
    prepare_row(row, s);
    RunResult r = run_row(row, s, mode);
    // Copied after the run, so the caller also gets what preparation and run have put into the
    // sandbox, such as values in `vars`. `sandbox` may be null, and it is left unchanged when a
    // step above throws.
    if (sandbox) *sandbox = s;
    return r;
}

// Finds a row by its full name, or gives null. Where two rows share a name the first is returned
// and the second cannot be reached this way, which is why further rows for one command are wrapped
// in named().
const Scenario* find_scenario(const std::string& name) {
    // `r` must stay a reference: the pointer returned leads into the static table and is valid
    // until the process ends, while a copy's address would dangle.
    for (const auto& r : scenarios())
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace quillmesh::testing::scenarios

namespace quillmesh::testing::scenarios {

namespace {

// The plain command row: named after the command it covers. A row for another use of the same
// command keeps `covers` and takes its own name through named().
Scenario command(std::string covers, std::vector<std::string> argv) {
    Scenario s;
    // A copy, because the next line moves `covers` away.
    s.name = covers;
    s.covers = std::move(covers);
    s.argv = std::move(argv);
    return s;
}

// A command that reads only.
Scenario reader(std::string covers, std::vector<std::string> argv) {
    // Goes through command() so that both kinds of row get the same defaults, and adds just the
    // promise about writing.
    Scenario s = command(std::move(covers), std::move(argv));
    s.writes_nothing = true;
    return s;
}

// The plain route row. `covers` is the handler, which may serve several paths, and the name is the
// request line, such as "POST /api/v1/install", so rows for different paths of one handler have
// different names.
Scenario route(std::string handler, std::string method, std::string path, std::string body = "") {
    Scenario s;
    s.kind = RowKind::Route;
    s.covers = std::move(handler);
    // Must come before the two moves below, which leave `method` and `path` without a dependable
    // value.
    s.name = method + " " + path;
    s.method = std::move(method);
    s.path = std::move(path);
    s.body = std::move(body);
    // Three kinds of success are accepted unless the row says otherwise through ok().
    s.ok_codes = {200, 201, 202};
    return s;
}

// Like the wrappers below, takes the row by value, changes one thing and returns it, so calls can
// be nested and the innermost is applied first. Put it outside command() or route(), which set a
// name themselves.
Scenario named(Scenario s, std::string name) {
    s.name = std::move(name);
    return s;
}
// Replaces the accepted codes and does not add to them. Hence {0, 1} repeats the 0, and a route
// given {200, 500} no longer accepts 201 or 202. In the area rows, 500 stands where the matching
// command row accepts exit code 1.
Scenario ok(Scenario s, std::vector<int> codes) {
    s.ok_codes = std::move(codes);
    return s;
}
// The value may hold placeholders such as {data}. It is stored as text, since no sandbox exists
// yet when the table is built. Giving the same key twice keeps the outer wrapper's value.
Scenario with_env(Scenario s, std::string key, std::string value) {
    s.env[std::move(key)] = std::move(value);
    return s;
}
// Adds a step to the row's own part of the fixture, after those it has.
Scenario after(Scenario s, std::function<void(Sandbox&)> prepare) {
    // Nested calls add up where a plain assignment would drop the earlier step. The old function
    // is moved into the lambda before s.prepare gets its new value.
    if (s.prepare)
        s.prepare = [first = std::move(s.prepare), then = std::move(prepare)](Sandbox& box) {
            first(box);
            then(box);
        };
    else
        s.prepare = std::move(prepare);
    return s;
}
// A request sent first, its answer's member kept as {var}.
Scenario first_asking(Scenario s, std::string method, std::string path, std::string body,
                      std::string member, std::string var, bool until_running = false) {
    // Example: the uninstall row first asks for the preview, keeps the answer's review_token as
    // {token}, and its own path ends in ?review_token={token}. `var` is given without braces and
    // must match the placeholder. until_running is set just for the cancel row, whose job has to
    // be under way when the cancel is sent.
    s.first = Scenario::FirstRequest{std::move(method), std::move(path), std::move(body),
                                     std::move(member), std::move(var),  until_running};
    return s;
}
// For a request whose effect shows in a job's final status and not in its answer: the cancel row
// expects "canceled".
Scenario ends_as(Scenario s, std::string status) {
    s.job_end = std::move(status);
    return s;
}
// Names paths that have to be the same after the row as before it. They are placeholder text, for
// example {outside}/note-victim, and may lie outside the workspace.
Scenario leaves_alone(Scenario s, std::vector<std::string> paths) {
    s.untouched = std::move(paths);
    return s;
}
// Only marks the row. prepare_row makes the link and sets PWD when the sandbox is prepared.
Scenario through_linked_path(Scenario s) {
    s.through_linked_path = true;
    return s;
}
// For a row too slow to be run again and again; `why` should also say which other row covers the
// same ground.
Scenario runs_once(Scenario s, std::string why) {
    s.runs_once = std::move(why);
    return s;
}
// For stores stricter than the rest of the workspace, where even a link that stays inside is
// refused. `below` is the folder the stricter rule starts at.
Scenario refuses_every_link(Scenario s, std::string below) {
    s.refuses_every_link_below = std::move(below);
    return s;
}
// For commands told in their arguments which folder to work in. The path stands twice in such a
// row, in the arguments and here, and the two must be changed together.
Scenario names_root(Scenario s, std::string root) {
    s.named_root = std::move(root);
    return s;
}
// Splits a row with many steps into `shards` parts, each a shorter test case: 3 for "skills sync",
// 8 for "build".
Scenario sharded(Scenario s, int shards) {
    s.shards = shards;
    return s;
}
// The same promise as reader() makes, for a row that was built by route() or area().
Scenario writes_nothing(Scenario s) {
    s.writes_nothing = true;
    return s;
}
// Keeps the row in the table with a reason, so that the command still counts as listed and its
// absence from the runs is explained.
Scenario not_run(Scenario s, std::string why) {
    s.not_run = std::move(why);
    return s;
}
// Replaces the list, so a row with two kinds of tolerated failure has to join them with with_steps
// first; nesting two best_effort calls would keep only the outer one.
Scenario best_effort(Scenario s, std::vector<Scenario::BestEffort> steps) {
    s.best_effort = std::move(steps);
    return s;
}

// The form of must() for preparation steps that need no output. A failure still throws.
void run_fixture_step(const Sandbox& s, const std::vector<std::string>& args,
                      std::map<std::string, std::string> extra = {}) {
    (void)must(s, args, std::move(extra));
}

// An install for the update and uninstall rows to work on. It uses the same tool and the same data
// root as those rows; otherwise they would find nothing of theirs. The root is passed for this
// step alone, so the row has to set it again through with_env.
void installed(Sandbox& s) {
    run_fixture_step(s, {"install", "--tools", "cursor"}, {{"QUILLMESH_ROOT", s.data}});
}

// Fills the checkout's output before the plugin sync rows run, with the same root as they use.
void built(Sandbox& s) {
    run_fixture_step(s, {"build"}, {{"QUILLMESH_ROOT", s.checkout}});
}

// A repository that is not registered yet, for the rows that add one. From the workspace, its path
// is ../code/other.
void other_repo(Sandbox& s) {
    make_git_repo(s.top + "/code/other", s.env, {"initial"});
}

// The counterpart of the fixture's `write` for a row's preparation. It runs after the fixture's
// commit, so what it writes is an uncommitted change. An existing file is replaced.
void write_in(const Sandbox& s, const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(s.ws + "/" + rel).parent_path());
    std::ofstream(s.ws + "/" + rel, std::ios::binary) << text;
}

// A fake gh first on PATH: answers every call with a passing check list.
void fake_gh(Sandbox& s) {
    // The answer is fixed and the arguments are ignored, so the ci-wait row needs neither a
    // network nor a login.
    write_script(s.outside + "/bin/gh", "echo '[{\"name\":\"ci\",\"state\":\"SUCCESS\"}]'\n");
    s.env["PATH"] = s.outside + "/bin:" + s.env["PATH"];
}

// A crontab first on PATH that keeps its table outside every root.
void fake_crontab(Sandbox& s) {
    // With -l it prints the table and exits 0, and prints nothing while there is no table yet. Any
    // other call stores its standard input as the new table. The table of the user running the
    // tests is not touched.
    write_script(s.outside + "/bin/crontab", "if [ \"$1\" = -l ]; then cat '" + s.outside +
                                                 "/crontab' 2>/dev/null; exit 0; fi\n"
                                                 "cat > '" +
                                                 s.outside + "/crontab'\n");
    // Put in front, so this program is found before a real crontab further along PATH.
    s.env["PATH"] = s.outside + "/bin:" + s.env["PATH"];
}

// A program first on PATH (outside every root) running `script`.
void fake_program(Sandbox& s, const std::string& name, const std::string& script) {
    // Scripts of several names can share the folder; a second call with the same name replaces the
    // script.
    write_script(s.outside + "/bin/" + name, script);
    const std::string bin = s.outside + "/bin:";
    // Adds the folder just once, so a row can set up several programs without PATH growing each
    // time.
    if (!s.env["PATH"].starts_with(bin)) s.env["PATH"] = bin + s.env["PATH"];
}

// A gh whose checks never finish: a job waiting on them runs until it is cancelled.
void pending_gh(Sandbox& s) {
    fake_program(s, "gh", "echo '[{\"name\":\"ci\",\"state\":\"PENDING\"}]'\n");
}

// An interactive provider's program, so a person's session can start.
void fake_claude(Sandbox& s) {
    fake_program(s, "claude", "exit 0\n");
}

// Every entry at `path` and below it last changed `days` ago.
void age(const std::string& path, int days) {
    // Counted back from now, not a fixed date, so the age holds whenever the tests run: 30 days
    // are 720 hours.
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
    std::error_code ec;
    // Errors end the walk quietly instead of throwing, and a path that does not exist leaves
    // nothing changed. The iterator does not descend into linked folders, so the walk stays in the
    // tree.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink()) fs::last_write_time(it->path(), then, ec);
    // The walk covers what is below `path` but not `path` itself.
    fs::last_write_time(path, then, ec);
}

// A run of the loop demo killed before its end: its folder has no run_end, and its holder
// names a process that is gone.
void killed_loop_run(Sandbox& s) {
    // One id for both the run's folder and its holder file; they have to match for the holder to
    // belong to this run.
    const std::string id = "20260101T000000Z";
    // The trace stops after its first line, which is how a run looks when its process died before
    // it could record an end.
    write_in(s, "loops/demo/runs/" + id + "/trace.jsonl",
             "{\"kind\":\"run_start\",\"run_id\":\"" + id + "\"}\n");
    write_in(s, "loops/demo/.holders/" + id, "2147483646:1\n");
}

// Old runs in three repositories: the workspace's planning run, a run of the registered
// project "tool", and a run of a repository that only a committed projects/evil link (no
// registry line) names, as a cloned workspace can bring.
void old_runs_everywhere(Sandbox& s) {
    // Thirty days, well past the one-day limit of the prune rows that use this.
    age(s.ws + "/.quillmesh/swarm/runs/" + s.plan_run_id, 30);
    const std::string evil = s.top + "/code/evil";
    make_git_repo(evil, s.env, {"initial"});
    for (const std::string& repo : {s.project, evil}) {
        // -C makes the run in that repository and not in the workspace the step is started from.
        run_fixture_step(s, {"swarm", "init", "-C", repo, "old work"});
        // After the step above, which has just written these files with the present time.
        age(repo + "/.quillmesh/swarm", 30);
    }
    // The target is resolved from <top>/ws/projects, so ../../code/evil is <top>/code/evil. No
    // "project add" is run for it: the link is the only thing that leads there.
    fs::create_symlink("../../code/evil", s.ws + "/projects/evil");
}

// A person's session of the fixture's project, running.
void running_session(Sandbox& s) {
    // Refers to what the fixture already has: the person ada in people/ada.json and the registered
    // project tool. With a made-up person or project, the record would point at nothing.
    core::people::PersonSession session;
    session.id = "sess_fixture";
    session.person_id = "ada";
    session.person = "Person ada";
    session.role = "reviewer";
    session.project_id = "tool";
    session.cwd = s.project;
    session.provider = "claude";
    session.status = "running";
    session.started_at = "2026-01-01T00:00:00Z";
    // The file carries the session's id as its name, and the status route has the same id in its
    // path.
    write_in(s, ".quillmesh/sessions/sess_fixture.json",
             core::people::encode_person_session(session, {}));
}

// A loop whose runner outlives its wall (30 seconds, the least a budget gives), and which
// first puts a link leading outside at its own transcript, as an agent in the workspace can.
void runner_past_its_wall(Sandbox& s) {
    run_fixture_step(s, {"loop", "init", "daily-triage", "--name", "slow"});
    const std::string yaml = s.ws + "/loops/slow/loop.yaml";
    std::string text = read_file(yaml);
    // An exact text match against the yaml that "loop init" writes. If that text changes, nothing
    // is replaced and nothing fails here: the wall stays at its default, and the runner below ends
    // on its own before reaching it.
    replace_all(text, "max_wall_seconds: 600", "max_wall_seconds: 1");
    std::ofstream(yaml, std::ios::binary) << text;
    // The row lists this file as one to be left alone, so text written through the planted link
    // would show.
    std::ofstream(s.outside + "/note-victim") << "sentinel\n";
    // Run names are time stamps, so the last in sorted order is the run in progress. The pattern
    // ends in a slash, which lets transcript.log be appended directly. ln -sfn replaces a
    // transcript already there. exec turns the shell itself into the sleep, so ending the runner's
    // process ends the sleep too, and 120 seconds outlast the 30-second wall.
    fake_program(s, "codex",
                 "t=$(ls -d '" + s.ws +
                     "/loops/slow/runs/'*/ | sort | tail -n 1)transcript.log\n"
                     "ln -sfn '" +
                     s.outside + "/note-victim' \"$t\"\nexec /bin/sleep 120\n");
}

// The loop demo waits on a person: loop sync has an escalation to file.
void escalated(Sandbox& s) {
    // Edited in place, so the rest of the state file stays as the program wrote it. The empty list
    // must be spelled exactly "escalations: []"; any other spelling leaves the loop with nothing
    // to escalate.
    const std::string state = s.ws + "/loops/demo/STATE.md";
    std::string text = read_file(state);
    replace_all(text, "escalations: []", "escalations:\n  - needs a human");
    std::ofstream(state, std::ios::binary) << text;
}

void has_gitignore(Sandbox& s) {
    // Gives "project init" a file with a line of its own to deal with, where the fixture writes
    // none itself.
    write_in(s, ".gitignore", "build/\n");
}

// The dc job the fixture queued has run: it can be marked done.
void job_ran(Sandbox& s) {
    // The fixture has already run j0, so the job taken now is j1, the one {job} names.
    run_fixture_step(s, {"dc", "run-once", "--no-llm"});
}

// A plan of the fixture's job with a step to file as a todo.
void job_planned(Sandbox& s) {
    // Writes the plan by hand into the run folder of j1, which has not run; the open checkbox is
    // the step to be filed.
    write_in(s, ".devcompanion/runs/" + s.job_id + "/plan.md", "- [ ] file this\n");
}

// acme/widget cloned into the workspace as the row reaches it: projects/widget is the
// program's own absolute link.
void cloned(Sandbox& s) {
    // Uses expand and not s.ws, so for a row through the linked path the clone is told the link's
    // spelling. That works because prepare_row sets ws_seen before it calls this.
    run_fixture_step(s,
                     {"project", "clone", "acme/widget", "--ssh", "--workspace", s.expand("{ws}")});
}

// The resume rows need a run that is paused; the fixture's own is running.
void run_paused(Sandbox& s) {
    run_fixture_step(s, {"swarm", "pause", s.run_id});
}

// A verb of an area route, POST /api/v1/<area>/<verb>, with the workspace and `members` in
// its body (an area without a workspace member: `workspace` false).
Scenario area(std::string handler, const std::string& name, const std::string& verb,
              const std::string& members = "", bool workspace = true) {
    // `members` is the inside of a JSON object, without braces or a leading comma. For "dc" and
    // "done" with "arg":"{job}" the body is {"workspace":"{ws}","arg":"{job}"}; with no members
    // and `workspace` false it is {}.
    std::string body = workspace ? "\"workspace\":\"{ws}\"" : "";
    // The comma is added only when the workspace member stands before it, since a leading comma
    // would not be valid JSON.
    if (!members.empty()) body += (body.empty() ? "" : ",") + members;
    // Through route(), so the row's name is its request line and the success codes are the usual
    // three.
    return route(std::move(handler), "POST", "/api/v1/" + name + "/" + verb, "{" + body + "}");
}
// The same, for a verb that only reads.
Scenario area_reader(std::string handler, const std::string& name, const std::string& verb,
                     const std::string& members = "", bool workspace = true) {
    // For areas such as mcp, plugin and skills, callers pass `workspace` false and the body leaves
    // that member out.
    return writes_nothing(area(std::move(handler), name, verb, members, workspace));
}

// This string and the Steps lists below are made during static initialisation, and build_table
// reads them. scenarios() must therefore not be called from another source file's static
// initialiser, which could run earlier and find them empty.
const std::string kRunEnv = "QUILLMESH_SWARM_RUN_ID";

// Steps a row may pass over (with a warning naming the file and the error), and why.
using Steps = std::vector<Scenario::BestEffort>;
// A step is written as a call (or *), a place and a path below that place, followed by the reason
// it may fail. Parts in angle brackets stand where the name differs from run to run. Keep such
// patterns narrow: a failure matched here is one the row may pass over.
const Steps kInstallIntent = {
    {"unlinkat:home:.config/quillmesh/receipts/cursor-quillmesh-profiles.json.intent",
     "the install is done and its receipt written; the intent record left is settled by the "
     "next install, update or uninstall of the tool"}};
// Two moments of one download: fetching the archive, and clearing away the folder it was fetched
// into.
const Steps kDataRefresh = {
    {"*:top:tmp/quillmesh-data-<n>-<rnd>/source.tar.gz",
     "the data refresh is optional: a failed download leaves the data at hand in use, which "
     "the report says"},
    {"unlinkat:top:tmp/quillmesh-data-<n>-<rnd>",
     "the download's own folder in the temporary folder, removed by the next update"}};
// One line for each depth: the tool's folder, the folders in it, and those one level further down.
const Steps kEmptiedToolFolders = {
    {"rmdir:home:.cursor",
     "removing a folder the install made and the uninstall emptied is tidying"},
    {"rmdir:home:.cursor/*", "as above"},
    {"rmdir:home:.cursor/*/*", "as above"}};
// Used by the rows that switch the persona, whether by a command, a handoff, a profile or a route.
const Steps kPersonaHistory = {
    {"*:ws:.persona-history",
     "the history records a switch that is made; an entry it cannot take is warned of"}};
// The index is written to a temporary name and then renamed into place, and either can fail, so
// both are listed. The other lists that pair a .tmp<x> path with a renameat follow the same
// pattern.
const Steps kJobIndex = {
    {"*:ws:.devcompanion/queue/.index.tmp<x>", "the job index is a hint, rebuilt from the queue"},
    {"renameat:ws:.devcompanion/queue/.index", "as above"}};
// Used with has_gitignore, by the command and the route for "project init".
const Steps kGitignore = {
    {"*:ws:.gitignore.tmp<x>",
     "a .gitignore that cannot be written is said and passed over: the project folders it "
     "would hide are made"},
    {"renameat:ws:.gitignore", "as above"}};
// Only the removal of the copy is tolerated. A failure to write it, or to hand it to crontab,
// still has to fail the row.
const Steps kCrontabCopy = {
    {"unlink:top:tmp/quillmesh-crontab-<n>-<rnd>",
     "a private copy handed to crontab, whose table is installed; the next sweep of the "
     "temporary folder removes it"}};

// A job's end comes after its route's answer: the event and the server's log say what of it
// could not be written, and the next start settles the job from the record beside its log.
const Steps kJobEnd = {
    {"*:ws:.quillmesh/server/jobs.json.tmp<x>",
     "a job's end after the answer: said in its event and the server's log, and settled by the "
     "next start from the record of its end"},
    {"renameat:ws:.quillmesh/server/jobs.json", "as above"},
    {"*:ws:.quillmesh/server/job_*.exit*",
     "the record of a job's end backs up the store, which holds the end; said in the server's "
     "log"}};

// The log of a job canceled while it runs ends after the cancel's answer; the server's log says
// what of it could not be written.
const Steps kCanceledJobLog = {
    {"*:ws:.quillmesh/server/job_*.log*",
     "the canceled job's last lines come after the answer; the server's log names a failed one"}};

// Joins two lists into a new one for best_effort, which takes a single list. `a` is a copy, so the
// shared constants stay unchanged: kJobEnd with its three steps and kCanceledJobLog with its one
// give four.
Steps with_steps(Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A loop run's: the holder that marks it running, settled by the next run, and the totals file,
// a hint summed again from the traces.
Steps loop_run_hints(const std::string& loop) {
    // A function and not a constant, because the loop's name is part of each path: "demo" gives
    // unlinkat:ws:loops/demo/.holders/<stamp>, and the loops_run route needs the same for "fresh".
    return {{"unlinkat:ws:loops/" + loop + "/.holders/<stamp>",
             "the run is done; a holder left is settled by the next run"},
            {"*:ws:loops/" + loop + "/.run_totals.tmp<x>",
             "the totals are a hint, summed again from the traces"},
            {"renameat:ws:loops/" + loop + "/.run_totals", "as above"}};
}

// The audit settles a killed run; what it cannot settle it says, and counts the run as failed
// either way.
Steps audit_hints(const std::string& loop) {
    // An audit that settles a killed run also removes its holder and renews the totals, so it
    // starts from the three steps of a run and adds the trace.
    Steps steps = loop_run_hints(loop);
    steps.push_back({"*:ws:loops/" + loop + "/runs/<stamp>/trace.jsonl",
                     "the killed run's end: said when it cannot be recorded, the holder kept so "
                     "that the next settler records it"});
    return steps;
}

// Puts the rows together: the commands first, then the routes that write, then the remaining verbs
// of the area routes. Read a row from the inside out: command(), reader(), route() or area() makes
// it, and each wrapper around that changes one thing. No sandbox exists at this point, so paths
// and ids are placeholders; what depends on a real path belongs in a prepare function. A second
// row for the same command needs named().
std::vector<Scenario> build_table() {
    std::vector<Scenario> t = {
        reader("version", {"version"}),
        // The user's own state under home is written; nothing below a root.
        best_effort(with_env(reader("install", {"install", "--tools", "cursor"}), "QUILLMESH_ROOT",
                             "{data}"),
                    kInstallIntent),
        best_effort(after(with_env(reader("update", {"update", "--tools", "cursor"}),
                                   "QUILLMESH_ROOT", "{data}"),
                          installed),
                    kDataRefresh),
        best_effort(after(with_env(reader("uninstall", {"uninstall", "--tools", "cursor"}),
                                   "QUILLMESH_ROOT", "{data}"),
                          installed),
                    kEmptiedToolFolders),
        ok(reader("doctor", {"doctor"}), {0, 1}),
        best_effort(ok(reader("diff", {"diff", "--target", "cursor"}), {0, 1}),
                    {{"*:top:tmp/quillmesh-diff-<n>-<rnd>/*/.provenance.json.tmp<x>",
                      "the comparison leaves provenance records out: one the scratch build "
                      "cannot write changes no answer"},
                     {"renameat:top:tmp/quillmesh-diff-<n>-<rnd>/*/.provenance.json", "as above"},
                     {"unlinkat:top:tmp/quillmesh-diff-<n>-<rnd>",
                      "the scratch build's folder, removed by the next run"},
                     {"unlinkat:top:tmp/quillmesh-diff-<n>-<rnd>/**", "as above"}}),
        reader("skills", {"skills"}),
        reader("skills list", {"skills", "list"}),
        // Three tools' skill folders, each skill a folder and a file: its steps are many and
        // each run is slow, so they are dealt out over test cases that fit a slow machine's
        // time-out.
        sharded(reader("skills sync", {"skills", "sync"}), 3),
        ok(reader("skills validate", {"skills", "validate"}), {0, 1}),
        reader("mcp list", {"mcp", "list"}),
        ok(reader("mcp setup", {"mcp", "setup", "github", "--offline"}), {0, 1}),
        ok(reader("mcp health", {"mcp", "health", "--offline"}), {0, 1}),
        ok(reader("mcp doctor", {"mcp", "doctor", "--offline"}), {0, 1}),
        ok(reader("mcp uninstall", {"mcp", "uninstall", "github"}), {0, 1}),
        after(with_env(command("plugin sync", {"plugin", "sync"}), "QUILLMESH_ROOT", "{checkout}"),
              built),
        ok(with_env(reader("plugin check", {"plugin", "check"}), "QUILLMESH_ROOT", "{checkout}"),
           {0, 1}),
        reader("completion bash", {"completion", "bash"}),
        reader("completion zsh", {"completion", "zsh"}),
        reader("completion fish", {"completion", "fish"}),
        reader("completion powershell", {"completion", "powershell"}),

        command("loop init", {"loop", "init", "daily-triage", "--name", "second"}),
        best_effort(command("loop run", {"loop", "run", "demo", "--no-llm", "--force"}),
                    loop_run_hints("demo")),
        // The time-out note goes to a transcript the agent has replaced by a link leading out.
        ok(leaves_alone(
               runs_once(
                   after(named(command("loop run", {"loop", "run", "slow", "--runner", "codex"}),
                               "loop run past its wall"),
                         runner_past_its_wall),
                   "each run waits out the runner's 30-second wall; the loop run row reaches "
                   "the same places"),
               {"{outside}/note-victim"}),
           {0, 1}),
        reader("loop status", {"loop", "status"}),
        // A killed run's end is recorded by the audit that finds its holder dead.
        best_effort(after(command("loop audit", {"loop", "audit", "demo"}), killed_loop_run),
                    audit_hints("demo")),
        reader("loop cost", {"loop", "cost", "demo"}),
        command("loop schedule", {"loop", "schedule", "demo", "--platform", "github-actions"}),
        after(after(named(command("loop schedule",
                                  {"loop", "schedule", "demo", "--platform", "local", "--remove"}),
                          "loop schedule --remove"),
                    fake_crontab),
              [](Sandbox& s) {
                  run_fixture_step(s, {"loop", "schedule", "demo", "--platform", "local"});
              }),
        best_effort(after(named(command("loop schedule",
                                        {"loop", "schedule", "demo", "--platform", "local"}),
                                "loop schedule --platform local"),
                          fake_crontab),
                    kCrontabCopy),
        after(command("loop sync", {"loop", "sync"}), escalated),
        after(
            named(command("loop sync", {"loop", "sync", "--platform", "github-actions"}),
                  "loop sync --platform github-actions"),
            [](Sandbox& s) {
                // Gives both of the fixture's loops a schedule first, so the sync has more than
                // one to bring up to date.
                for (const char* loop : {"demo", "fresh"})
                    run_fixture_step(s, {"loop", "schedule", loop, "--platform", "github-actions"});
            }),
        reader("loop list", {"loop", "list"}),
        reader("loop templates", {"loop", "templates"}),
        ok(reader("loop gate-exec", {"loop", "gate-exec"}), {0, 1}),
        ok(reader("loop gate-check", {"loop", "gate-check", "pr", "view", "12"}), {0, 1}),
        ok(names_root(
               command("loop gate-issue-receipt",
                       {"loop", "gate-issue-receipt", "{ws}/loops/demo", "merge", "--actor", "ci"}),
               "{ws}/loops/demo"),
           {0, 1}),
        ok(after(reader("ci-wait", {"ci-wait", "acme/widget", "12", "--timeout", "1"}), fake_gh),
           {0, 1}),

        names_root(command("workspace init", {"workspace", "init", "--dir", "{ws}/second"}),
                   "{ws}/second"),
        reader("workspace context", {"workspace", "context"}),
        command("workspace sync", {"workspace", "sync"}),
        best_effort(command("workspace use-persona", {"workspace", "use-persona", "reviewer"}),
                    kPersonaHistory),
        best_effort(command("workspace handoff", {"workspace", "handoff", "reviewer"}),
                    kPersonaHistory),
        reader("workspace history", {"workspace", "history"}),
        reader("workspace personas", {"workspace", "personas"}),
        command("workspace load", {"workspace", "load", "focus"}),
        best_effort(named(command("workspace load", {"workspace", "load", "--profile", "dev"}),
                          "workspace load --profile"),
                    kPersonaHistory),
        reader("workspace profiles", {"workspace", "profiles"}),
        ok(reader("workspace validate", {"workspace", "validate"}), {0, 1}),
        reader("workspace budget", {"workspace", "budget"}),

        command("memory add", {"memory", "add", "--type", "todo", "write the notes"}),
        named(command("memory add", {"memory", "add", "--type", "learning", "--title", "cache",
                                     "keep the cache warm"}),
              "memory add --type learning"),
        named(command("memory add", {"memory", "add", "--type", "process", "--title", "release",
                                     "tag, then push"}),
              "memory add --type process"),
        reader("memory search", {"memory", "search", "pnpm"}),
        reader("memory inject", {"memory", "inject"}),
        ok(reader("memory review", {"memory", "review"}), {0, 1}),
        named(ok(command("memory review", {"memory", "review", "--fix"}), {0, 1}),
              "memory review --fix"),
        reader("memory todo", {"memory", "todo"}),

        best_effort(after(command("project init", {"project", "init"}), has_gitignore), kGitignore),
        command("project clone", {"project", "clone", "acme/widget", "--ssh"}),
        reader("project list", {"project", "list"}),
        after(command("project add", {"project", "add", "../code/other"}), other_repo),
        command("project remove", {"project", "remove", "tool"}),
        reader("project scan", {"project", "scan"}),

        command("devcompanion queue", {"dc", "queue", "tool", "--request", "x", "--id", "j2"}),
        best_effort(command("devcompanion run-once", {"dc", "run-once", "--no-llm"}), kJobIndex),
        reader("devcompanion status", {"dc", "status"}),
        after(command("devcompanion done", {"dc", "done", "{job}"}), job_ran),
        after(command("devcompanion sync-todos", {"dc", "sync-todos"}), job_planned),
        reader("devcompanion llm-status", {"dc", "llm-status"}),

        ok(reader("insights", {"insights", "--no-llm", "--output", "{outside}/insights.md"}),
           {0, 1}),
        // A bulk writer: every folder of its outputs and a few files of each.
        best_effort(
            sharded(with_env(command("build", {"build"}), "QUILLMESH_ROOT", "{checkout}"), 8),
            {{"*:out:*/.provenance.json.tmp<x>",
              "a bundle's provenance record is a warning when it cannot be written: the "
              "bundle itself is built"},
             {"renameat:out:*/.provenance.json", "as above"}}),
        reader("inventory", {"inventory"}),
        reader("matrix", {"matrix"}),
        ok(reader("release", {"release"}), {0, 1}),

        reader("swarm recipes", {"swarm", "recipes"}),
        reader("swarm recipe", {"swarm", "recipe", "pair"}),
        reader("swarm recipe show", {"swarm", "recipe", "show", "pair"}),
        reader("swarm backends", {"swarm", "backends"}),
        ok(reader("swarm doctor", {"swarm", "doctor"}), {0, 1}),
        reader("swarm runners", {"swarm", "runners"}),
        reader("swarm models", {"swarm", "models"}),
        command("swarm start", {"swarm", "start", "--backend", "headless", "--no-attach",
                                "--runner", "skeleton", "tidy the tests"}),
        // A run kept in a registered project: its repository is the root written in.
        named(command("swarm start",
                      {"swarm", "start", "-C", "{ws}/projects/tool", "--backend", "headless",
                       "--no-attach", "--runner", "skeleton", "tidy the tests"}),
              "swarm start in a project"),
        reader("swarm status", {"swarm", "status", "{run}"}),
        reader("swarm graph", {"swarm", "graph", "{run}"}),
        command("swarm approve", {"swarm", "approve", "{run}", "final"}),
        command("swarm reject", {"swarm", "reject", "{run}", "final", "--reason", "no"}),
        command("swarm cancel", {"swarm", "cancel", "{run}"}),
        command("swarm init", {"swarm", "init", "tidy the tests"}),
        command("swarm plan", {"swarm", "plan", "{planrun}"}),
        ok(command("swarm activate", {"swarm", "activate", "{run}", "--role", "reviewer"}), {0, 1}),
        ok(command("swarm deactivate", {"swarm", "deactivate", "{run}", "--role", "reviewer"}),
           {0, 1}),
        ok(command("swarm promote", {"swarm", "promote", "{run}", "--to", "team"}), {0, 1}),
        command("swarm pause", {"swarm", "pause", "{run}"}),
        after(command("swarm resume", {"swarm", "resume", "{run}"}), run_paused),
        command("swarm stop", {"swarm", "stop", "{run}"}),
        ok(command("swarm cleanup", {"swarm", "cleanup", "{run}"}), {0, 1}),
        reader("swarm watch", {"swarm", "watch", "{run}"}),
        named(reader("swarm watch", {"swarm", "watch", "--current"}), "swarm watch --current"),
        command("swarm report", {"swarm", "report", "{run}"}),
        reader("swarm artifacts", {"swarm", "artifacts", "{run}"}),
        reader("swarm handoffs", {"swarm", "handoffs", "{run}"}),
        reader("swarm logs", {"swarm", "logs", "{run}"}),
        reader("swarm approvals", {"swarm", "approvals", "{run}"}),
        reader("swarm list", {"swarm", "list"}),
        with_env(command("swarm handoff create",
                         {"swarm", "handoff", "create", "--type", "decision_request", "--from",
                          "implementer", "--to", "human"}),
                 kRunEnv, "{run}"),
        ok(reader("swarm handoff", {"swarm", "handoff"}), {0, 1}),
        ok(reader("swarm task", {"swarm", "task"}), {0, 1}),
        with_env(command("swarm task next", {"swarm", "task", "next", "--role", "reviewer"}),
                 kRunEnv, "{run}"),
        after(with_env(command("swarm task complete",
                               {"swarm", "task", "complete", "--handoff", "{handoff}"}),
                       kRunEnv, "{run}"),
              [](Sandbox& s) {
                  // Takes the handoff that the fixture left waiting for reviewer; a handoff has to
                  // be taken before it can be completed. The run is named through the environment,
                  // as the row itself does it.
                  run_fixture_step(s, {"swarm", "task", "next", "--role", "reviewer"},
                                   {{"QUILLMESH_SWARM_RUN_ID", s.run_id}});
                  // The fixture makes one handoff in this run, so the folder holds a single entry
                  // after the step above and first_entry has no choice to make.
                  const std::string active =
                      s.ws + "/.quillmesh/swarm/runs/" + s.run_id + "/handoffs/active";
                  // The file name without its last extension is the id, kept for the {handoff} in
                  // the row's arguments. This has to happen in the preparation because the id is
                  // not known when the table is built.
                  s.vars["handoff"] = fs::path(first_entry(active)).stem().string();
              }),
        ok(command("swarm run-agent",
                   {"swarm", "run-agent", "--run-id", "{run}", "--role", "reviewer", "/bin/true"}),
           {0, 1}),
        not_run(reader("swarm attach", {"swarm", "attach", "{run}"}),
                "attaches to a terminal and blocks"),
        command("swarm prune", {"swarm", "prune", "{run}"}),
        // Only the workspace's own old runs go: a project the user did not name keeps its
        // runs, and so does a repository only a committed link names.
        leaves_alone(
            after(named(command("swarm prune", {"swarm", "prune", "--older-than", "1d", "--force"}),
                        "swarm prune --older-than"),
                  old_runs_everywhere),
            {"{top}/code/evil", "{project}/.quillmesh/swarm"}),
        not_run(reader("serve", {"serve"}), "serves until stopped; the route rows run it"),
        reader("gui", {"gui", "--dry-run"}),

        // The routes that write.
        route("files_content_put", "PUT", "/api/v1/files/content",
              R"({"workspace":"{ws}","path":"knowledge/learnings/general.md","content":"x\n"})"),
        route("memory_file_add", "POST", "/api/v1/memory/file",
              R"({"workspace":"{ws}","entry_type":"todo","title":"t","content":"do it"})"),
        route("memory_file_edit", "PUT", "/api/v1/memory/file",
              R"({"workspace":"{ws}","path":"knowledge/learnings/general.md","content":"# G\n"})"),
        route("memory_file_archive", "POST", "/api/v1/memory/file/archive",
              R"({"workspace":"{ws}","path":"knowledge/learnings/general.md"})"),
        // The people store refuses every link below it, inside ones too: it is the user's own
        // state, which keeps the rule it has.
        refuses_every_link(
            route("people_bindings_update", "PUT", "/api/v1/people/bindings",
                  R"({"workspace":"{ws}","recipe":"pair","roles":{"reviewer":"ada"}})"),
            "people"),
        // A new person's temporary is moved into place only while its name is free
        // (renameat2 RENAME_NOREPLACE): no removal of it follows a save.
        refuses_every_link(
            route("people_create", "POST", "/api/v1/people",
                  R"({"workspace":"{ws}","person":)" + person_json("bob", "reviewer") + "}"),
            "people"),
        refuses_every_link(
            route("people_update", "PUT", "/api/v1/people/ada",
                  R"({"workspace":"{ws}","person":)" + person_json("ada", "implementer") + "}"),
            "people"),
        refuses_every_link(route("people_archive", "POST", "/api/v1/people/ada/archive",
                                 R"({"workspace":"{ws}"})"),
                           "people"),
        // Cursor's folder in the home, so the install detects a tool.
        best_effort(
            after(with_env(route("install", "POST", "/api/v1/install"), "QUILLMESH_ROOT", "{data}"),
                  [](Sandbox& s) { fs::create_directories(s.home + "/.cursor"); }),
            kInstallIntent),
        best_effort(with_env(route("install_reviewed", "POST", "/api/v1/install/reviewed",
                                   R"({"tools":["cursor"]})"),
                             "QUILLMESH_ROOT", "{data}"),
                    kInstallIntent),
        // The review of the project's present state, then its install: the instructions are
        // written in the project's checkout.
        first_asking(route("copilot_project_install_reviewed", "POST",
                           "/api/v1/install/copilot-project/reviewed",
                           R"({"workspace":"{ws}","project":"tool","action":"install",)"
                           R"("review_token":"{token}"})"),
                     "GET",
                     "/api/v1/install/copilot-project/preview?workspace={ws}&project=tool"
                     "&action=install",
                     "", "review_token", "token"),
        best_effort(
            after(with_env(route("update", "POST", "/api/v1/update"), "QUILLMESH_ROOT", "{data}"),
                  installed),
            kDataRefresh),
        best_effort(after(with_env(route("uninstall_route", "POST", "/api/v1/uninstall"),
                                   "QUILLMESH_ROOT", "{data}"),
                          installed),
                    kEmptiedToolFolders),
        best_effort(
            after(with_env(
                      first_asking(route("uninstall_reviewed", "POST",
                                         "/api/v1/uninstall/reviewed?review_token={token}"),
                                   "GET", "/api/v1/uninstall/preview", "", "review_token", "token"),
                      "QUILLMESH_ROOT", "{data}"),
                  installed),
            kEmptiedToolFolders),
        route("loops_generic", "POST", "/api/v1/loops/init",
              R"({"workspace":"{ws}","name":"daily-triage","custom_name":"third"})"),
        best_effort(route("devcompanion_generic", "POST", "/api/v1/dc/run-once",
                          R"({"workspace":"{ws}","no_llm":true})"),
                    kJobIndex),
        named(route("devcompanion_generic", "POST", "/api/v1/dc/queue",
                    R"({"workspace":"{ws}","arg":"tool","request":"x","job_id":"j3"})"),
              "POST /api/v1/dc/queue"),
        route("swarms_generic", "POST", "/api/v1/swarms/init",
              R"({"workspace":"{ws}","task":"tidy"})"),
        named(route("swarms_generic", "POST", "/api/v1/swarms/handoff",
                    R"({"workspace":"{ws}","run_id":"{run}","handoff_sub":"create",)"
                    R"("htype":"decision_request","from_role":"implementer","to_role":"human"})"),
              "POST /api/v1/swarms/handoff"),
        // The route builds without writing.
        with_env(writes_nothing(route("build_route", "POST", "/api/v1/build")), "QUILLMESH_ROOT",
                 "{checkout}"),
        best_effort(route("jobs_create", "POST", "/api/v1/jobs",
                          R"({"cmd":"memory","args":["todo"],"workspace":"{ws}"})"),
                    kJobEnd),
        best_effort(route("jobs_retry", "POST", "/api/v1/jobs/job_fixture/retry"), kJobEnd),
        // The fixture's job has ended: the route refuses, having read the store.
        // A job that waits on checks that never finish, cancelled while it runs.
        best_effort(
            after(first_asking(
                      ends_as(route("jobs_cancel", "POST", "/api/v1/jobs/{running_job}/cancel"),
                              "canceled"),
                      "POST", "/api/v1/jobs",
                      R"({"cmd":"ci-wait","args":["acme/widget","12","--timeout","120"],)"
                      R"("workspace":"{ws}"})",
                      "id", "running_job", true),
                  pending_gh),
            with_steps(kJobEnd, kCanceledJobLog)),
        route("jobs_delete", "DELETE", "/api/v1/jobs/job_fixture"),
        route("doctor_fix", "POST", "/api/v1/doctor/fix"),
        best_effort(route("loops_run", "POST", "/api/v1/loops/fresh/run"),
                    with_steps(loop_run_hints("fresh"), kJobEnd)),
        best_effort(
            after(route("loops_schedule", "POST", "/api/v1/loops/demo/schedule"), fake_crontab),
            kCrontabCopy),
        // A person's sessions are kept with the people store, which refuses every link.
        refuses_every_link(
            after(route("person_session_create", "POST", "/api/v1/sessions",
                        R"({"workspace":"{ws}","person_id":"ada","project_id":"tool",)"
                        R"("provider":"claude"})"),
                  fake_claude),
            ".quillmesh"),
        refuses_every_link(
            after(route("person_session_status", "POST", "/api/v1/sessions/sess_fixture/status",
                        R"({"workspace":"{ws}","status":"completed","exit_code":0})"),
                  running_session),
            ".quillmesh"),
        route("swarm_run_approve", "POST", "/api/v1/swarms/runs/{run}/approve",
              R"({"workspace":"{ws}","gate_id":"final"})"),
        route("swarm_run_reject", "POST", "/api/v1/swarms/runs/{run}/reject",
              R"({"workspace":"{ws}","gate_id":"final","reason":"no"})"),
        route("swarm_run_stop", "POST", "/api/v1/swarms/runs/{run}/stop",
              R"({"workspace":"{ws}"})"),
        route("skills", "POST", "/api/v1/skills/sync", R"({"tools":["cursor"]})"),
        route("mcp_route", "POST", "/api/v1/mcp/setup", R"({"provider":"github","offline":true})"),
        after(with_env(route("plugin_route", "POST", "/api/v1/plugin/sync", "{}"), "QUILLMESH_ROOT",
                       "{checkout}"),
              built),
        best_effort(route("workspace", "POST", "/api/v1/workspace/use-persona",
                          R"({"workspace":"{ws}","arg":"reviewer"})"),
                    kPersonaHistory),
        best_effort(named(route("workspace", "POST", "/api/v1/workspace/handoff",
                                R"({"workspace":"{ws}","arg":"reviewer"})"),
                          "POST /api/v1/workspace/handoff"),
                    kPersonaHistory),
        best_effort(named(route("workspace", "POST", "/api/v1/workspace/load",
                                R"({"workspace":"{ws}","profile":"dev"})"),
                          "POST /api/v1/workspace/load"),
                    kPersonaHistory),
        route("memory", "POST", "/api/v1/memory/add",
              R"({"workspace":"{ws}","entry_type":"todo","content":"x"})"),
        after(route("project", "POST", "/api/v1/project/add",
                    R"({"workspace":"{ws}","arg":"{top}/code/other"})"),
              other_repo),
        named(route("project", "POST", "/api/v1/project/remove",
                    R"({"workspace":"{ws}","arg":"tool"})"),
              "POST /api/v1/project/remove"),
        // The workspace reached through a linked path: the links the program makes (the
        // clone's projects/widget, absolute) and the planter's absolute links are written
        // through it, and an absolute link that stays inside is followed all the same.
        through_linked_path(named(command("project clone", {"project", "clone", "acme/widget",
                                                            "--ssh", "--workspace", "{ws}"}),
                                  "project clone through a linked path")),
        through_linked_path(named(command("memory add", {"memory", "add", "--type", "todo",
                                                         "--workspace", "{ws}", "note it"}),
                                  "memory add through a linked path")),
        best_effort(through_linked_path(named(
                        command("workspace use-persona",
                                {"workspace", "use-persona", "reviewer", "--workspace", "{ws}"}),
                        "workspace use-persona through a linked path")),
                    kPersonaHistory),
        // A file of a cloned project, written through the link the clone made.
        after(
            named(
                route("files_content_put", "PUT", "/api/v1/files/content",
                      R"({"workspace":"{ws}","path":"projects/widget/NOTES.md","content":"x\n"})"),
                "PUT /api/v1/files/content in a cloned project"),
            cloned),
        through_linked_path(after(
            named(
                route("files_content_put", "PUT", "/api/v1/files/content",
                      R"({"workspace":"{ws}","path":"projects/widget/NOTES.md","content":"x\n"})"),
                "PUT /api/v1/files/content in a project cloned through a linked path"),
            cloned)),

        // Every other verb of the area routes, as its command's row runs it.
        area_reader("mcp_route", "mcp", "list", "", false),
        ok(area_reader("mcp_route", "mcp", "health", R"("offline":true)", false), {200, 500}),
        ok(area_reader("mcp_route", "mcp", "doctor", R"("offline":true)", false), {200, 500}),
        ok(area_reader("mcp_route", "mcp", "uninstall", R"("provider":"github")", false),
           {200, 500}),
        area_reader("mcp_route", "mcp", "help", "", false),
        ok(with_env(area_reader("plugin_route", "plugin", "check", "", false), "QUILLMESH_ROOT",
                    "{checkout}"),
           {200, 500}),
        area_reader("plugin_route", "plugin", "help", "", false),
        area_reader("skills", "skills", "list", "", false),
        ok(area_reader("skills", "skills", "validate", "", false), {200, 500}),
        area_reader("skills", "skills", "help", "", false),
        area_reader("devcompanion_generic", "dc", "status"),
        after(area("devcompanion_generic", "dc", "done", R"("arg":"{job}")"), job_ran),
        after(area("devcompanion_generic", "dc", "sync-todos"), job_planned),
        area_reader("devcompanion_generic", "dc", "llm-status"),
        area_reader("devcompanion_generic", "dc", "help"),
        area_reader("loops_generic", "loops", "status"),
        best_effort(
            after(area("loops_generic", "loops", "audit", R"("name":"demo")"), killed_loop_run),
            audit_hints("demo")),
        area_reader("loops_generic", "loops", "cost", R"("name":"demo")"),
        area("loops_generic", "loops", "schedule", R"("name":"demo","platform":"github-actions")"),
        after(area("loops_generic", "loops", "sync"), escalated),
        area_reader("loops_generic", "loops", "list"),
        area_reader("loops_generic", "loops", "ls"),
        area_reader("loops_generic", "loops", "templates"),
        area_reader("loops_generic", "loops", "help"),
        area_reader("memory", "memory", "search", R"("query":"pnpm")"),
        area_reader("memory", "memory", "inject"),
        ok(area_reader("memory", "memory", "review"), {200, 500}),
        area_reader("memory", "memory", "todo"),
        area_reader("memory", "memory", "help"),
        best_effort(after(area("project", "project", "init"), has_gitignore), kGitignore),
        area("project", "project", "clone", R"("arg":"acme/widget","ssh":true)"),
        area_reader("project", "project", "list"),
        area_reader("project", "project", "scan"),
        area_reader("project", "project", "help"),
        area_reader("swarms_generic", "swarms", "recipes"),
        area_reader("swarms_generic", "swarms", "recipe", R"("recipe":"pair")"),
        area_reader("swarms_generic", "swarms", "backends"),
        ok(area_reader("swarms_generic", "swarms", "doctor"), {200, 500}),
        area_reader("swarms_generic", "swarms", "runners"),
        area_reader("swarms_generic", "swarms", "models"),
        area("swarms_generic", "swarms", "start",
             R"("task":"tidy the tests","backend":"headless","runner":"skeleton")"),
        area("swarms_generic", "swarms", "plan", R"("run_id":"{planrun}")"),
        ok(area("swarms_generic", "swarms", "activate", R"("run_id":"{run}","role":"reviewer")"),
           {200, 500}),
        ok(area("swarms_generic", "swarms", "deactivate", R"("run_id":"{run}","role":"reviewer")"),
           {200, 500}),
        ok(area("swarms_generic", "swarms", "promote", R"("run_id":"{run}","to_recipe":"team")"),
           {200, 500}),
        area_reader("swarms_generic", "swarms", "list"),
        area_reader("swarms_generic", "swarms", "status", R"("run_id":"{run}")"),
        area("swarms_generic", "swarms", "approve", R"("run_id":"{run}","gate_id":"final")"),
        area("swarms_generic", "swarms", "reject",
             R"("run_id":"{run}","gate_id":"final","reason":"no")"),
        area("swarms_generic", "swarms", "cancel", R"("run_id":"{run}")"),
        area("swarms_generic", "swarms", "pause", R"("run_id":"{run}")"),
        after(area("swarms_generic", "swarms", "resume", R"("run_id":"{run}")"), run_paused),
        area("swarms_generic", "swarms", "stop", R"("run_id":"{run}")"),
        ok(area("swarms_generic", "swarms", "cleanup", R"("run_id":"{run}")"), {200, 500}),
        area_reader("swarms_generic", "swarms", "graph", R"("run_id":"{run}")"),
        area("swarms_generic", "swarms", "task",
             R"("run_id":"{run}","handoff_sub":"next","role":"reviewer")"),
        area_reader("swarms_generic", "swarms", "watch", R"("run_id":"{run}")"),
        area("swarms_generic", "swarms", "report", R"("run_id":"{run}")"),
        area_reader("swarms_generic", "swarms", "artifacts", R"("run_id":"{run}")"),
        area_reader("swarms_generic", "swarms", "handoffs", R"("run_id":"{run}")"),
        area_reader("swarms_generic", "swarms", "logs", R"("run_id":"{run}")"),
        area_reader("swarms_generic", "swarms", "approvals", R"("run_id":"{run}")"),
        leaves_alone(
            after(area("swarms_generic", "swarms", "prune", R"("older_than":"1d","force":true)"),
                  old_runs_everywhere),
            {"{top}/code/evil", "{project}/.quillmesh/swarm"}),
        area_reader("swarms_generic", "swarms", "help"),
        after(names_root(area("workspace", "workspace", "init", R"("dir":"{ws}/second")"),
                         "{ws}/second"),
              [](Sandbox& s) { fs::create_directories(s.ws + "/second"); }),
        area_reader("workspace", "workspace", "context"),
        area("workspace", "workspace", "sync"),
        area_reader("workspace", "workspace", "history"),
        area_reader("workspace", "workspace", "personas"),
        area_reader("workspace", "workspace", "profiles"),
        ok(area_reader("workspace", "workspace", "validate"), {200, 500}),
        area_reader("workspace", "workspace", "budget"),
        area_reader("workspace", "workspace", "help"),
    };
    return t;
}

}  // namespace

// The one way to the table for code outside. It is returned by reference, and pointers to its
// rows, such as those from find_scenario, stay valid because the table does not change after it is
// built.
const std::vector<Scenario>& scenarios() {
    // Built on the first call, and just once even if several threads call at the same time. The
    // rows are the same for each caller; what differs between runs is kept in the Sandbox.
    static const std::vector<Scenario> table = build_table();
    return table;
}

}  // namespace quillmesh::testing::scenarios
