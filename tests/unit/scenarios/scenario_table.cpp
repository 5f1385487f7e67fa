#include "scenario_table.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "git_repo.h"
#include "people_fixture.h"
#include "server/jobs/job.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace quillmesh::testing::scenarios {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

RunOutput must(const Sandbox& s, const std::vector<std::string>& args,
               std::map<std::string, std::string> extra = {}) {
    auto env = s.env;
    for (auto& [k, v] : extra) env[k] = v;
    RunSpec spec;
    spec.args = args;
    spec.env = std::move(env);
    spec.cwd = s.ws;
    auto r = run_program(scenario_bin(), spec);
    if (r.code != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        throw std::runtime_error("fixture step failed: " + line + "\n" + r.out + r.err);
    }
    return r;
}

std::string first_entry(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) return e.path().filename().string();
    return "";
}

const char* kProfile = R"(name: dev
description: Day-to-day development
persona: reviewer
pack: focus
skills:
  - testing
loops:
  - demo
)";

const char* kPack = R"(name: focus
description: Focused work
include:
  - knowledge/learnings/general.md
)";

}  // namespace

std::string Sandbox::expand(const std::string& text) const {
    std::string out = text;
    replace_all(out, "{ws}", ws);
    replace_all(out, "{project}", project);
    replace_all(out, "{checkout}", checkout);
    replace_all(out, "{data}", data);
    replace_all(out, "{home}", home);
    replace_all(out, "{outside}", outside);
    replace_all(out, "{run}", run_id);
    replace_all(out, "{job}", job_id);
    replace_all(out, "{planrun}", plan_run_id);
    replace_all(out, "{top}", top);
    for (const auto& [k, v] : vars) replace_all(out, "{" + k + "}", v);
    return out;
}

std::string Sandbox::root(const std::string& name) const {
    if (name == "ws") return ws;
    if (name == "project") return project;
    if (name == "checkout") return checkout;
    if (name == "out") return checkout + "/plugins";
    return "";
}

Sandbox build_shared_fixture(const std::string& top) {
    fs::remove_all(top);
    fs::create_directories(top);
    Sandbox s;
    s.top = top;
    s.env = hermetic_env(top);
    s.home = s.env["HOME"];
    s.ws = top + "/ws";
    s.project = top + "/code/tool";
    s.checkout = top + "/checkout";
    s.data = top + "/data";
    s.outside = top + "/outside";
    fs::create_directories(s.outside);
    fs::copy(std::string(QUILLMESH_FIXTURES) + "/install/data", s.data,
             fs::copy_options::recursive);
    fs::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", s.checkout,
             fs::copy_options::recursive);

    // A repository the clone reaches through git's own configuration: no network.
    GitRepo source = make_git_repo(top + "/remote/source", s.env, {"initial"});
    make_bare_repo(top + "/remote/widget.git", s.env, &source);
    s.env["GIT_CONFIG_COUNT"] = "1";
    s.env["GIT_CONFIG_KEY_0"] = "url.file://" + top + "/remote/widget.git.insteadOf";
    s.env["GIT_CONFIG_VALUE_0"] = "git@github.com:acme/widget.git";

    GitRepo ws = make_git_repo(s.ws, s.env, {"initial"});
    must(s, {"workspace", "init", "--dir", s.ws});
    auto write = [&](const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(s.ws + "/" + rel).parent_path());
        std::ofstream(s.ws + "/" + rel, std::ios::binary) << text;
    };
    write("profiles/dev.yaml", kProfile);
    write("packs/focus.yaml", kPack);
    write(".github/workflows/ci.yml", "name: ci\non: push\njobs: {}\n");
    write(".persona-history", "2026-01-01T00:00:00Z implementer manual\n");
    write(".active-persona", "implementer\n");
    must(s, {"memory", "add", "--type", "todo", "ship the release"});
    must(s, {"memory", "add", "--type", "learning", "--title", "pnpm", "use pnpm workspaces"});

    // Loops: one with a run behind it.
    must(s, {"loop", "init", "daily-triage", "--name", "demo"});
    must(s, {"loop", "run", "demo", "--no-llm"});
    must(s, {"loop", "init", "daily-triage", "--name", "fresh"});

    // A project outside the workspace, registered, with a job queued for it.
    make_git_repo(s.project, s.env, {"initial"});
    must(s, {"project", "add", "../code/tool"});
    // One job done already (its run folder stands), one waiting.
    must(s, {"dc", "queue", "tool", "--request", "fix the build", "--id", "j0"});
    must(s, {"dc", "run-once", "--no-llm"});
    s.job_id = "j1";
    must(s, {"dc", "queue", "tool", "--request", "tidy the readme", "--id", s.job_id});

    // A run still planning, and a running one with a handoff waiting.
    must(s, {"swarm", "init", "tidy the docs"});
    s.plan_run_id = first_entry(s.ws + "/.quillmesh/swarm/runs");
    must(s, {"swarm", "start", "--backend", "headless", "--no-attach", "--runner", "skeleton",
             "ship the release"});
    for (const auto& e : fs::directory_iterator(s.ws + "/.quillmesh/swarm/runs"))
        if (e.path().filename() != s.plan_run_id) s.run_id = e.path().filename().string();
    must(s,
         {"swarm", "handoff", "create", "--type", "artifact", "--from", "implementer", "--to",
          "reviewer", "--artifact", "README.md"},
         {{"QUILLMESH_SWARM_RUN_ID", s.run_id}});
    // People, and a finished job in the server's store, for the routes that change them.
    write("people/ada.json", person_json("ada", "reviewer"));
    server::JobTable jobs;
    server::Job job;
    job.id = "job_fixture";
    job.cmd = "memory";
    job.args = {"memory", "todo"};
    job.status = "failed";
    job.started_at = "2026-01-01T00:00:00Z";
    job.ended_at = "2026-01-01T00:00:01Z";
    job.exit_code = 1;
    job.workspace = s.ws;
    jobs.put(job.id, job);
    write(".quillmesh/server/jobs.json", server::encode_job_table(jobs, true));
    ws.git({"add", "-A"});
    ws.git({"commit", "-q", "-m", "fixture"});
    return s;
}

void reset_fixture(const Sandbox& s, const std::string& pristine) {
    fs::remove_all(s.top);
    fs::copy(pristine, s.top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void prepare_row(const Scenario& row, Sandbox& s) {
    if (row.prepare) row.prepare(s);
}

namespace {

struct SharedSandbox {
    TempDir dir;
    Sandbox sandbox;
    std::string pristine;
    SharedSandbox() {
        sandbox = build_shared_fixture(dir("s"));
        pristine = dir("pristine");
        fs::copy(sandbox.top, pristine,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
};

}  // namespace

Sandbox fresh_sandbox(const Scenario& row) {
    static SharedSandbox shared;
    reset_fixture(shared.sandbox, shared.pristine);
    Sandbox s = shared.sandbox;
    prepare_row(row, s);
    return s;
}

std::string test_name(const std::string& row) {
    std::string out;
    for (char c : row) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

RunResult build_and_run(const Scenario& row, const std::string& top, const RunMode& mode,
                        Sandbox* sandbox) {
    Sandbox s = build_shared_fixture(top);
    prepare_row(row, s);
    RunResult r = run_row(row, s, mode);
    if (sandbox) *sandbox = s;
    return r;
}

const Scenario* find_scenario(const std::string& name) {
    for (const auto& r : scenarios())
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace quillmesh::testing::scenarios

namespace quillmesh::testing::scenarios {

namespace {

Scenario command(std::string covers, std::vector<std::string> argv) {
    Scenario s;
    s.name = covers;
    s.covers = std::move(covers);
    s.argv = std::move(argv);
    return s;
}

// A command that reads only.
Scenario reader(std::string covers, std::vector<std::string> argv) {
    Scenario s = command(std::move(covers), std::move(argv));
    s.writes_nothing = true;
    return s;
}

Scenario route(std::string handler, std::string method, std::string path, std::string body = "") {
    Scenario s;
    s.kind = RowKind::Route;
    s.covers = std::move(handler);
    s.name = method + " " + path;
    s.method = std::move(method);
    s.path = std::move(path);
    s.body = std::move(body);
    s.ok_codes = {200, 201, 202};
    return s;
}

Scenario named(Scenario s, std::string name) {
    s.name = std::move(name);
    return s;
}
Scenario ok(Scenario s, std::vector<int> codes) {
    s.ok_codes = std::move(codes);
    return s;
}
Scenario with_env(Scenario s, std::string key, std::string value) {
    s.env[std::move(key)] = std::move(value);
    return s;
}
Scenario after(Scenario s, std::function<void(Sandbox&)> prepare) {
    s.prepare = std::move(prepare);
    return s;
}
Scenario refuses_every_link(Scenario s, std::string below) {
    s.refuses_every_link_below = std::move(below);
    return s;
}
Scenario names_root(Scenario s, std::string root) {
    s.named_root = std::move(root);
    return s;
}
Scenario in_new_folders(Scenario s) {
    s.plants_in_new_folders = true;
    return s;
}
Scenario sharded(Scenario s, int shards) {
    s.shards = shards;
    return s;
}
Scenario writes_nothing(Scenario s) {
    s.writes_nothing = true;
    return s;
}
Scenario not_run(Scenario s, std::string why) {
    s.not_run = std::move(why);
    return s;
}
Scenario best_effort(Scenario s, std::vector<Scenario::BestEffort> steps) {
    s.best_effort = std::move(steps);
    return s;
}

void run_fixture_step(const Sandbox& s, const std::vector<std::string>& args,
                      std::map<std::string, std::string> extra = {}) {
    (void)must(s, args, std::move(extra));
}

void installed(Sandbox& s) {
    run_fixture_step(s, {"install", "--tools", "cursor"}, {{"QUILLMESH_ROOT", s.data}});
}

void built(Sandbox& s) {
    run_fixture_step(s, {"build"}, {{"QUILLMESH_ROOT", s.checkout}});
}

void other_repo(Sandbox& s) {
    make_git_repo(s.top + "/code/other", s.env, {"initial"});
}

void write_in(const Sandbox& s, const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(s.ws + "/" + rel).parent_path());
    std::ofstream(s.ws + "/" + rel, std::ios::binary) << text;
}

// A fake gh first on PATH: answers every call with a passing check list.
void fake_gh(Sandbox& s) {
    write_script(s.outside + "/bin/gh", "echo '[{\"name\":\"ci\",\"state\":\"SUCCESS\"}]'\n");
    s.env["PATH"] = s.outside + "/bin:" + s.env["PATH"];
}

// A crontab first on PATH that keeps its table outside every root.
void fake_crontab(Sandbox& s) {
    write_script(s.outside + "/bin/crontab", "if [ \"$1\" = -l ]; then cat '" + s.outside +
                                                 "/crontab' 2>/dev/null; exit 0; fi\n"
                                                 "cat > '" +
                                                 s.outside + "/crontab'\n");
    s.env["PATH"] = s.outside + "/bin:" + s.env["PATH"];
}

const std::string kRunEnv = "QUILLMESH_SWARM_RUN_ID";

// Steps a row may pass over (with a warning naming the file and the error), and why.
using Steps = std::vector<Scenario::BestEffort>;
const Steps kInstallIntent = {
    {"unlinkat:home:.config/quillmesh/receipts/cursor-quillmesh-profiles.json.intent",
     "the install is done and its receipt written; the intent record left is settled by the "
     "next install, update or uninstall of the tool"}};
const Steps kDataRefresh = {
    {"*:top:tmp/quillmesh-data-<n>-<rnd>/source.tar.gz",
     "the data refresh is optional: a failed download leaves the data at hand in use, which "
     "the report says"},
    {"unlinkat:top:tmp/quillmesh-data-<n>-<rnd>",
     "the download's own folder in the temporary folder, removed by the next update"}};
const Steps kEmptiedToolFolders = {
    {"rmdir:home:.cursor",
     "removing a folder the install made and the uninstall emptied is tidying"},
    {"rmdir:home:.cursor/*", "as above"},
    {"rmdir:home:.cursor/*/*", "as above"}};
const Steps kPersonaHistory = {
    {"*:ws:.persona-history",
     "the history records a switch that is made; an entry it cannot take is warned of"}};
const Steps kJobIndex = {
    {"*:ws:.devcompanion/queue/.index.tmp<x>", "the job index is a hint, rebuilt from the queue"},
    {"renameat:ws:.devcompanion/queue/.index", "as above"}};
const Steps kCrontabCopy = {
    {"unlink:top:tmp/quillmesh-crontab-<n>-<rnd>",
     "a private copy handed to crontab, whose table is installed; the next sweep of the "
     "temporary folder removes it"}};

// A loop run's: the holder that marks it running, settled by the next run, and the totals file,
// a hint summed again from the traces.
Steps loop_run_hints(const std::string& loop) {
    return {{"unlinkat:ws:loops/" + loop + "/.holders/<stamp>",
             "the run is done; a holder left is settled by the next run"},
            {"*:ws:loops/" + loop + "/.run_totals.tmp<x>",
             "the totals are a hint, summed again from the traces"},
            {"renameat:ws:loops/" + loop + "/.run_totals", "as above"}};
}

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
        reader("skills sync", {"skills", "sync"}),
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
        reader("loop status", {"loop", "status"}),
        reader("loop audit", {"loop", "audit", "demo"}),
        reader("loop cost", {"loop", "cost", "demo"}),
        command("loop schedule", {"loop", "schedule", "demo", "--platform", "github-actions"}),
        best_effort(after(named(command("loop schedule",
                                        {"loop", "schedule", "demo", "--platform", "local"}),
                                "loop schedule --platform local"),
                          fake_crontab),
                    kCrontabCopy),
        after(command("loop sync", {"loop", "sync"}),
              [](Sandbox& s) {
                  const std::string state = s.ws + "/loops/demo/STATE.md";
                  std::string text = read_file(state);
                  replace_all(text, "escalations: []", "escalations:\n  - needs a human");
                  std::ofstream(state, std::ios::binary) << text;
              }),
        after(
            named(command("loop sync", {"loop", "sync", "--platform", "github-actions"}),
                  "loop sync --platform github-actions"),
            [](Sandbox& s) {
                for (const char* loop : {"demo", "fresh"})
                    run_fixture_step(s, {"loop", "schedule", loop, "--platform", "github-actions"});
            }),
        reader("loop list", {"loop", "list"}),
        reader("loop templates", {"loop", "templates"}),
        ok(reader("loop gate-exec", {"loop", "gate-exec"}), {0, 1, 2}),
        ok(reader("loop gate-check", {"loop", "gate-check", "pr", "view", "12"}), {0, 1, 2}),
        ok(names_root(
               command("loop gate-issue-receipt",
                       {"loop", "gate-issue-receipt", "{ws}/loops/demo", "merge", "--actor", "ci"}),
               "{ws}/loops/demo"),
           {0, 1, 2}),
        ok(after(reader("ci-wait", {"ci-wait", "acme/widget", "12", "--timeout", "1"}), fake_gh),
           {0, 1, 2}),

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
        named(command("workspace load", {"workspace", "load", "--profile", "dev"}),
              "workspace load --profile"),
        reader("workspace profiles", {"workspace", "profiles"}),
        ok(reader("workspace validate", {"workspace", "validate"}), {0, 1}),
        reader("workspace budget", {"workspace", "budget"}),

        command("memory add", {"memory", "add", "--type", "todo", "write the notes"}),
        named(command("memory add", {"memory", "add", "--type", "learning", "--title", "cache",
                                     "keep the cache warm"}),
              "memory add --type learning"),
        reader("memory search", {"memory", "search", "pnpm"}),
        reader("memory inject", {"memory", "inject"}),
        ok(reader("memory review", {"memory", "review"}), {0, 1}),
        named(ok(command("memory review", {"memory", "review", "--fix"}), {0, 1}),
              "memory review --fix"),
        reader("memory todo", {"memory", "todo"}),

        best_effort(after(command("project init", {"project", "init"}),
                          [](Sandbox& s) { write_in(s, ".gitignore", "build/\n"); }),
                    {{"*:ws:.gitignore.tmp<x>",
                      "a .gitignore that cannot be written is said and passed over: the "
                      "project folders it would hide are made"},
                     {"renameat:ws:.gitignore", "as above"}}),
        command("project clone", {"project", "clone", "acme/widget", "--ssh"}),
        reader("project list", {"project", "list"}),
        after(command("project add", {"project", "add", "../code/other"}), other_repo),
        command("project remove", {"project", "remove", "tool"}),
        reader("project scan", {"project", "scan"}),

        command("devcompanion queue", {"dc", "queue", "tool", "--request", "x", "--id", "j2"}),
        best_effort(command("devcompanion run-once", {"dc", "run-once", "--no-llm"}), kJobIndex),
        reader("devcompanion status", {"dc", "status"}),
        after(command("devcompanion done", {"dc", "done", "{job}"}),
              [](Sandbox& s) {
                  run_fixture_step(s, {"dc", "run-once", "--no-llm"});
              }),
        after(command("devcompanion sync-todos", {"dc", "sync-todos"}),
              [](Sandbox& s) {
                  write_in(s, ".devcompanion/runs/" + s.job_id + "/plan.md", "- [ ] file this\n");
              }),
        reader("devcompanion llm-status", {"dc", "llm-status"}),

        ok(reader("insights", {"insights", "--no-llm", "--output", "{outside}/insights.md"}),
           {0, 1}),
        // A bulk writer: every folder of its outputs and a few files of each.
        best_effort(sharded(in_new_folders(with_env(command("build", {"build"}), "QUILLMESH_ROOT",
                                                    "{checkout}")),
                            8),
                    {{"*:out:*/.provenance.json.tmp<x>",
                      "a bundle's provenance record is a warning when it cannot be written: the "
                      "bundle itself is built"},
                     {"renameat:out:*/.provenance.json", "as above"}}),
        reader("inventory", {"inventory"}),
        reader("matrix", {"matrix"}),
        ok(reader("release", {"release"}), {0, 1, 2}),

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
        after(command("swarm resume", {"swarm", "resume", "{run}"}),
              [](Sandbox& s) {
                  run_fixture_step(s, {"swarm", "pause", s.run_id});
              }),
        command("swarm stop", {"swarm", "stop", "{run}"}),
        ok(command("swarm cleanup", {"swarm", "cleanup", "{run}"}), {0, 1}),
        ok(reader("swarm watch", {"swarm", "watch", "{run}", "--once"}), {0, 1, 2}),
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
        ok(reader("swarm handoff", {"swarm", "handoff"}), {0, 1, 2}),
        ok(reader("swarm task", {"swarm", "task"}), {0, 1, 2}),
        with_env(command("swarm task next", {"swarm", "task", "next", "--role", "reviewer"}),
                 kRunEnv, "{run}"),
        after(with_env(command("swarm task complete",
                               {"swarm", "task", "complete", "--handoff", "{handoff}"}),
                       kRunEnv, "{run}"),
              [](Sandbox& s) {
                  run_fixture_step(s, {"swarm", "task", "next", "--role", "reviewer"},
                                   {{"QUILLMESH_SWARM_RUN_ID", s.run_id}});
                  const std::string active =
                      s.ws + "/.quillmesh/swarm/runs/" + s.run_id + "/handoffs/active";
                  s.vars["handoff"] = fs::path(first_entry(active)).stem().string();
              }),
        ok(command("swarm run-agent",
                   {"swarm", "run-agent", "--run-id", "{run}", "--role", "reviewer", "/bin/true"}),
           {0, 1}),
        not_run(reader("swarm attach", {"swarm", "attach", "{run}"}),
                "attaches to a terminal and blocks"),
        command("swarm prune", {"swarm", "prune", "{run}"}),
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
        best_effort(
            refuses_every_link(
                route("people_create", "POST", "/api/v1/people",
                      R"({"workspace":"{ws}","person":)" + person_json("bob", "reviewer") + "}"),
                "people"),
            {{"unlinkat:ws:people/bob.json.<n>.tmp",
              "the person is saved; the temporary left is swept by the next writer"}}),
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
        // A review that is not the project's present state is refused before anything is written.
        ok(route("copilot_project_install_reviewed", "POST",
                 "/api/v1/install/copilot-project/reviewed",
                 R"({"workspace":"{ws}","project":"tool","action":"install","review_token":"x"})"),
           {409}),
        best_effort(
            after(with_env(route("update", "POST", "/api/v1/update"), "QUILLMESH_ROOT", "{data}"),
                  installed),
            kDataRefresh),
        best_effort(after(with_env(route("uninstall_route", "POST", "/api/v1/uninstall"),
                                   "QUILLMESH_ROOT", "{data}"),
                          installed),
                    kEmptiedToolFolders),
        // Without a review's token the route refuses; it is still run and traced.
        ok(route("uninstall_reviewed", "POST", "/api/v1/uninstall/reviewed"), {400}),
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
        route("jobs_create", "POST", "/api/v1/jobs",
              R"({"cmd":"memory","args":["todo"],"workspace":"{ws}"})"),
        route("jobs_retry", "POST", "/api/v1/jobs/job_fixture/retry"),
        // The fixture's job has ended: the route refuses, having read the store.
        ok(route("jobs_cancel", "POST", "/api/v1/jobs/job_fixture/cancel"), {409}),
        route("jobs_delete", "DELETE", "/api/v1/jobs/job_fixture"),
        route("doctor_fix", "POST", "/api/v1/doctor/fix"),
        best_effort(route("loops_run", "POST", "/api/v1/loops/fresh/run"), loop_run_hints("fresh")),
        best_effort(after(route("loops_schedule", "POST", "/api/v1/loops/demo/schedule"),
                          fake_crontab),
                    kCrontabCopy),
        // No interactive provider runs here: refused after the workspace is read.
        ok(route(
               "person_session_create", "POST", "/api/v1/sessions",
               R"({"workspace":"{ws}","person_id":"ada","project_id":"tool","provider":"claude"})"),
           {400}),
        ok(route("person_session_status", "POST", "/api/v1/sessions/sess_fixture/status",
                 R"({"workspace":"{ws}","status":"exited","exit_code":0})"),
           {200, 400, 404}),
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
        named(route("workspace", "POST", "/api/v1/workspace/load",
                    R"({"workspace":"{ws}","profile":"dev"})"),
              "POST /api/v1/workspace/load"),
        route("memory", "POST", "/api/v1/memory/add",
              R"({"workspace":"{ws}","entry_type":"todo","content":"x"})"),
        after(route("project", "POST", "/api/v1/project/add",
                    R"({"workspace":"{ws}","arg":"{top}/code/other"})"),
              other_repo),
        named(route("project", "POST", "/api/v1/project/remove",
                    R"({"workspace":"{ws}","arg":"tool"})"),
              "POST /api/v1/project/remove"),
    };
    return t;
}

}  // namespace

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = build_table();
    return table;
}

}  // namespace quillmesh::testing::scenarios
