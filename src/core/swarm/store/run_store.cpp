/*
 * Creates, opens, cleans and removes run folders, working through directory handles. A run path is
 * split into a root and a relative part; the root is opened, or taken from the thread's scope, and
 * the run is reached from that handle. The first opening of a run in a scope also sweeps its
 * leftover temporaries. The rules for run ids, the table of state changes, the run lock and the
 * trace, whose appends take that lock, are kept here too.
 */
#include "core/swarm/store/run_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/run_dir.h"
#include "platform/clock/clock.h"
#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

// A run that meets another's id waits for the next second, so an id always names the second
// its run began in.
constexpr base::RunDirPolicy kRunDirPolicy{base::RunIdClash::wait_for_next_second, 3, 0777};

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

// split_run_dir looks for this layout as text and run_in_checkout in run_discovery.cpp builds it
// again, so a change here must be made there too.
std::string swarm_runs_dir(const std::string& workspace) {
    return base::path_join(workspace, ".quillmesh", "swarm", "runs");
}

std::string swarm_run_dir(const std::string& workspace, const std::string& run_id) {
    return base::path_join(swarm_runs_dir(workspace), run_id);
}

// State shared by the nested scopes of a thread; the outermost one owns it, and the kept handles
// go when that scope ends.
struct SwarmRootScope::Roots {
    // The roots opened in this scope, by the path they were found at.
    std::map<std::string, base::Dir> roots;
    // The run folders whose temporaries were swept in this scope.
    std::set<std::string> swept;
};

namespace {

// Null outside any scope; root_of then opens a fresh root each time and open_swarm_run_dir sweeps
// nothing.
thread_local SwarmRootScope::Roots* t_roots = nullptr;

}  // namespace

SwarmRootScope::SwarmRootScope() : outer_(t_roots) {
    // An inner scope (a verb that runs another) keeps the outer one's roots.
    if (outer_) return;
    roots_ = std::make_unique<Roots>();
    t_roots = roots_.get();
}

// Only the scope that made the roots resets the pointer, and does so before roots_ is freed. Its
// outer_ is null, so the thread is left without a scope.
SwarmRootScope::~SwarmRootScope() {
    if (roots_) t_roots = outer_;
}

namespace {

// The folders a run owns that writers put temporaries in; worktrees/ holds the user's
// checkouts and is never swept.
constexpr const char* kSweptFolders[] = {
    "",
    "artifacts",
    "handoffs",
    "handoffs/outbox",
    "handoffs/queued",
    "handoffs/active",
    "handoffs/completed",
    "handoffs/failed",
    "handoffs/audit",
    "prompts",
    "runner",
    "runner/opencode",
    "runner/opencode/agents",
};

// Where the run folder's root lies: the folder holding .quillmesh/swarm/runs, else the
// folder holding the run folder; and the run folder relative to it.
std::pair<std::string, std::string> split_run_dir(const std::string& run_dir) {
    // For example /w/.quillmesh/swarm/runs/s1 has the mark from 2 to 24 and gives /w and
    // .quillmesh/swarm/runs/s1. The last mark counts, so a workspace nested in another's run keeps
    // its own root. A longer name such as runs-old has no slash at the end position and takes the
    // parent folder instead.
    const std::string runs_mark = "/.quillmesh/swarm/runs";
    const size_t at = run_dir.rfind(runs_mark);
    const size_t end = at == std::string::npos ? 0 : at + runs_mark.size();
    if (at != std::string::npos && at > 0 && (end == run_dir.size() || run_dir[end] == '/'))
        return {run_dir.substr(0, at), run_dir.substr(at + 1)};
    return {base::parent_path(run_dir), base::base_name(run_dir)};
}

// A root at <workspace>/projects/<name> that is a link is a registered project: the link is
// read through the workspace's handle (a linked projects/ leading out is refused there) and
// the repository it names is the root, opened once from the link's target.
Result<base::Dir> open_root_at(const std::string& root, bool create, platform::fs::Disk* disk) {
    base::Dir::Options options;
    options.disk = disk;
    const std::string projects = base::parent_path(root);
    if (base::base_name(projects) == "projects" && base::is_symlink(root)) {
        auto workspace = base::Dir::open_root(base::parent_path(projects), options);
        if (!workspace) return workspace;
        auto target = workspace->read_link("projects/" + base::base_name(root));
        if (!target) return Result<base::Dir>(target.error());
        // A relative target counts from projects/, where the link lies. create is not set on this
        // branch, so a linked repository is never created here.
        return base::Dir::open_root(
            target->starts_with("/") ? *target : base::path_join(projects, *target), options);
    }
    options.create = create;
    return base::Dir::open_root(root, options);
}

// Returns a duplicate of the kept handle, so the caller can move or close its own while the
// scope's stays open. A failed opening is not kept, and the next call tries again.
Result<base::Dir> root_of(const std::string& root, bool create, platform::fs::Disk* disk) {
    // A test's disk gets roots of its own.
    if (!t_roots || disk) return open_root_at(root, create, disk);
    auto it = t_roots->roots.find(root);
    if (it == t_roots->roots.end()) {
        auto opened = open_root_at(root, create, disk);
        if (!opened) return opened;
        it = t_roots->roots.emplace(root, std::move(*opened)).first;
    }
    return it->second.dup();
}

}  // namespace

Result<base::Dir> open_swarm_run_dir(const std::string& run_dir, bool create,
                                     platform::fs::Disk* disk) {
    const auto [root_path, rel] = split_run_dir(run_dir);
    auto root = root_of(root_path, create, disk);
    if (!root) return root;
    auto run = create ? root->make(rel) : root->open(rel);
    if (!run) return run;
    // insert tells whether the path is new to this scope, so a run is swept once per scope, before
    // the caller writes through the handle.
    if (t_roots && t_roots->swept.insert(run->path()).second) sweep_swarm_run(*run);
    return run;
}

Result<base::Dir> open_swarm_run_folder(const base::Dir& run, const std::string& rel, bool create) {
    return create ? run.make(rel) : run.open(rel);
}

// The folder is made first: prompts/a.md needs prompts/, while a bare name has no folder part and
// goes straight to the write.
Status write_swarm_run_file(const base::Dir& run, const std::string& rel,
                            std::string_view content) {
    const std::string folder = base::parent_path(rel);
    if (!folder.empty() && folder != ".")
        if (auto made = run.make(folder); !made) return Status(made.error());
    return run.write_atomic(rel, content);
}

Status write_swarm_run_file(const std::string& run_dir, const std::string& rel,
                            std::string_view content, const base::FsService& fs) {
    auto run = open_swarm_run_dir(run_dir, true, fs.disk);
    if (!run) return Status(run.error());
    return write_swarm_run_file(*run, rel, content);
}

std::vector<std::string> sweep_swarm_run(const base::Dir& run) {
    std::vector<std::string> removed;
    // The empty entry stands for the run folder itself, which has a call of its own.
    for (const char* rel : kSweptFolders)
        for (auto& path : *rel ? run.sweep_temp_files_in(rel) : run.sweep_temp_files())
            removed.push_back(std::move(path));
    // Temporaries of the outbox writer of earlier releases: ".tmp-<pid>-<id>".
    if (auto outbox = run.open("handoffs/outbox"))
        for (auto& path : outbox->sweep_temp_files("outbox", [](const std::string& name) {
                 return base::leftover_pid(name, ".tmp-", '-');
             }))
            removed.push_back(std::move(path));
    return removed;
}

// Opens the folder above the run and removes the run by its name there. split_run_dir accepts the
// runs folder itself, which this relies on.
Status remove_swarm_run_dir(const std::string& run_dir) {
    auto runs = open_swarm_run_dir(base::parent_path(run_dir), false);
    if (!runs) return Status(runs.error());
    return runs->remove_tree(base::base_name(run_dir));
}

namespace {

// Stops at the first folder that fails. A new folder that writers put temporaries in belongs in
// kSweptFolders too.
Status make_run_folders(const base::Dir& run) {
    for (const char* sub : {"artifacts", "handoffs/outbox", "handoffs/queued", "handoffs/active",
                            "handoffs/completed", "handoffs/failed", "prompts", "worktrees",
                            "runner/opencode/agents"}) {
        auto made = run.make(sub);
        if (!made) return Status::failure("mkdir_all failed: " + made.message(), 1);
    }
    return ok_status();
}

}  // namespace

Status ensure_swarm_run_dirs(const std::string& run_dir) {
    auto run = open_swarm_run_dir(run_dir);
    if (!run) return Status::failure("mkdir_all failed: " + run.message(), 1);
    return make_run_folders(*run);
}

std::string swarm_new_run_id() {
    return "s" + platform::clock::compact_stamp(platform::clock::now());
}

// The workspace must exist already, as only folders below it are made. The id comes from a
// function of the time, so waiting for the next second yields a new one after a clash.
Result<NewRun> swarm_create_run(const std::string& workspace, platform::fs::Disk* disk) {
    auto fail = [](const std::string& reason) {
        return Result<NewRun>::failure("mkdir run failed: " + reason, 1);
    };
    auto root = root_of(workspace, false, disk);
    if (!root) return fail(root.message());
    auto runs = root->make(".quillmesh/swarm/runs");
    if (!runs) return fail(runs.message());
    auto made = base::create_run_dir(
        *runs, [](platform::clock::TimePoint t) { return "s" + platform::clock::compact_stamp(t); },
        kRunDirPolicy);
    if (!made)
        return fail(made.error().code == base::kRunIdsTaken
                        ? made.message() + ": a run of this id exists already"
                        : made.message());
    if (Status dirs = make_run_folders(made->dir); !dirs) return fail(dirs.message());
    const std::string run_dir = swarm_run_dir(workspace, made->id);
    // A run just made needs no sweep, so a later open in this scope skips it. The path must be
    // read before the handle is moved out below.
    if (t_roots) t_roots->swept.insert(made->dir.path());
    return NewRun{made->id, run_dir, std::move(made->dir)};
}

// Keeps an id usable as one path component: 3 to 65 bytes, no slash and no leading dot, so ".." is
// refused. A leading "-" or "_" is refused as well.
bool swarm_valid_run_id(const std::string& id) {
    if (id.size() < 3 || id.size() > 65) return false;
    const char first = id[0];
    if (first == '.' || first == '_' || first == '-') return false;
    return std::all_of(id.begin(), id.end(), is_id_byte);
}

std::string swarm_invalid_run_id_message(const std::string& id) {
    return "Invalid run_id '" + id + "'";
}

// A state that is not in the table, cleanup_pending among them, gives an empty list and so cannot
// be left. No state lists itself: running to running is refused.
std::vector<std::string> swarm_run_transitions(const std::string& state) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"planning", {"awaiting_plan_approval", "running", "failed", "cancelled"}},
        {"awaiting_plan_approval", {"running", "cancelled", "failed"}},
        {"running",
         {"awaiting_human", "paused", "completed", "failed", "cancelled", "budget_exhausted",
          "cleanup_pending"}},
        {"awaiting_human",
         {"running", "paused", "completed", "failed", "cancelled", "cleanup_pending"}},
        {"paused", {"running", "cancelled", "failed"}},
        {"budget_exhausted", {"running", "cancelled", "cleanup_pending"}},
        {"failed", {"cleanup_pending", "running"}},
        {"completed", {"cleanup_pending"}},
        {"cancelled", {"cleanup_pending"}},
    };
    auto it = table.find(state);
    return it == table.end() ? std::vector<std::string>{} : it->second;
}

bool swarm_can_transition(const std::string& from, const std::string& to) {
    const auto next = swarm_run_transitions(from);
    return std::find(next.begin(), next.end(), to) != next.end();
}

// The first source that has an id wins: the argument, the environment variable, then the greatest
// name in runs/. The first two come back as given, without a look at the disk.
Result<std::string> swarm_resolve_run_id(const std::string& workspace, const std::string& run_id) {
    if (!run_id.empty()) return run_id;
    std::string env = base::env_or_empty("QUILLMESH_SWARM_RUN_ID");
    if (!env.empty()) return env;
    // Only run directories count: a file or a stray name beside them is no run.
    const std::string runs = swarm_runs_dir(workspace);
    std::string greatest;
    for (const auto& name : base::list_directory(runs).value_or(std::vector<std::string>{})) {
        const std::string path = base::path_join(runs, name);
        // Names compare byte by byte, so s20 beats s100, as "2" is above "1". A link to a run
        // folder is passed over.
        if (swarm_valid_run_id(name) && !base::is_symlink(path) && base::is_directory(path) &&
            name > greatest)
            greatest = name;
    }
    if (greatest.empty()) return Result<std::string>::failure("No run found", 1);
    return greatest;
}

// A lock that could not be taken still comes back as an object, so callers test held() before they
// change anything.
base::FileLock lock_swarm_run(const std::string& run_dir, const base::FsService& fs) {
    return base::FileLock::directory(run_dir, fs);
}

base::FileLock lock_swarm_run(const base::Dir& run) {
    return base::FileLock::on(run);
}

namespace {

// One object and one line feed: JSON escapes a line break inside detail, so a record stays on one
// line.
std::string trace_line(const std::string& kind, const std::string& detail) {
    platform::json::WriteOptions options;
    options.escape_non_ascii = true;
    platform::json::Writer w(options);
    w.begin_object()
        .member("ts", platform::clock::now_stamp())
        .member("kind", kind)
        .member("detail", detail)
        .end_object();
    return w.take() + "\n";
}

}  // namespace

Status append_swarm_trace(const base::Dir& run, const std::string& kind,
                          const std::string& detail) {
    // Built before the wait for the lock, so ts is the time of the call and not of the append.
    const std::string line = trace_line(kind, detail);
    base::FileLock lock = lock_swarm_run(run);
    if (!lock.held()) return lock.status();
    // Appending never rewrites what is there, so an unreadable trace keeps its lines. A link
    // at the trace's name is followed while it stays inside; one leading out is refused
    // (check_swarm_trace refuses it before any change).
    Status appended = run.append("trace.jsonl", line, {}, base::AtName::follow_inside);
    if (appended) return appended;
    const std::string said = appended.message();
    const std::string prefix = "cannot append to ";
    // Puts the kind into the message: "cannot append to /r/trace.jsonl: full" becomes "cannot
    // append note to /r/trace.jsonl: full". Any other wording is kept whole behind the path.
    const std::string text =
        said.starts_with(prefix)
            ? "cannot append " + kind + " to " + said.substr(prefix.size())
            : "cannot append " + kind + " to " + run.path_of("trace.jsonl") + ": " + said;
    return Status::failure(text, 1);
}

Status append_swarm_trace(const std::string& run_dir, const std::string& kind,
                          const std::string& detail, const base::FsService& fs) {
    auto run = open_swarm_run_dir(run_dir, true, fs.disk);
    if (!run)
        return Status::failure("cannot append " + kind + " to " +
                                   base::path_join(run_dir, "trace.jsonl") + ": " + run.message(),
                               1);
    return append_swarm_trace(*run, kind, detail);
}

}  // namespace quillmesh::core::swarm
