#include "core/swarm/store/run_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/base/paths.h"
#include "core/base/remove_tree.h"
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

std::string swarm_runs_dir(const std::string& workspace) {
    return base::path_join(workspace, ".quillmesh", "swarm", "runs");
}

std::string swarm_run_dir(const std::string& workspace, const std::string& run_id) {
    return base::path_join(swarm_runs_dir(workspace), run_id);
}

namespace {

Result<base::DirHandle> named_failure(const std::string& path,
                                      const Result<base::DirHandle>& failed) {
    if (failed.error().code == ELOOP) return failed.error();
    return Result<base::DirHandle>::failure(path + ": " + failed.message(), failed.error().code);
}

}  // namespace

Result<base::DirHandle> open_swarm_run_dir(const std::string& run_dir, bool create) {
    const std::string runs_mark = "/.quillmesh/swarm/runs";
    const size_t at = run_dir.rfind(runs_mark);
    const size_t end = at == std::string::npos ? 0 : at + runs_mark.size();
    std::string root = base::parent_path(run_dir);
    if (at != std::string::npos && at > 0 && (end == run_dir.size() || run_dir[end] == '/'))
        root = run_dir.substr(0, at);
    else if (create && !base::FsService{}.ensure_user_dir(root))
        return Result<base::DirHandle>::failure(run_dir + ": cannot make " + root, 1);
    auto opened = base::open_dir_below(root, run_dir, create);
    if (!opened) return named_failure(run_dir, opened);
    return opened;
}

Result<base::DirHandle> open_swarm_run_folder(const base::DirHandle& run,
                                              const std::string& run_dir, const std::string& rel,
                                              bool create) {
    auto opened = base::open_dir_at(run, run_dir, rel, create);
    if (!opened) return named_failure(base::path_join(run_dir, rel), opened);
    return opened;
}

Status write_swarm_run_file(const std::string& run_dir, const std::string& rel,
                            std::string_view content, const base::FsService& fs) {
    auto run = open_swarm_run_dir(run_dir);
    if (!run) return Status::failure(run.message(), 1);
    const std::string folder = base::parent_path(rel);
    base::DirHandle in;
    if (!folder.empty() && folder != ".") {
        auto opened = open_swarm_run_folder(*run, run_dir, folder);
        if (!opened) return Status::failure(opened.message(), 1);
        in = std::move(*opened);
    }
    const base::DirHandle& dir = in.fd() >= 0 ? in : *run;
    return fs.write_atomic_at(dir, base::path_join(run_dir, folder), base::base_name(rel), content);
}

Status remove_swarm_run_dir(const std::string& run_dir) {
    const std::string runs = base::parent_path(run_dir);
    auto parent = open_swarm_run_dir(runs, false);
    if (!parent) return Status::failure(parent.message(), 1);
    return base::remove_tree_at(parent->fd(), base::base_name(run_dir));
}

namespace {

Status make_run_folders(const base::DirHandle& run, const std::string& run_dir) {
    for (const char* sub : {"artifacts", "handoffs/outbox", "handoffs/queued", "handoffs/active",
                            "handoffs/completed", "handoffs/failed", "prompts", "worktrees",
                            "runner/opencode/agents"}) {
        auto made = open_swarm_run_folder(run, run_dir, sub);
        if (!made) return Status::failure("mkdir_all failed: " + made.message(), 1);
    }
    return ok_status();
}

}  // namespace

Status ensure_swarm_run_dirs(const std::string& run_dir) {
    auto run = open_swarm_run_dir(run_dir);
    if (!run) return Status::failure("mkdir_all failed: " + run.message(), 1);
    return make_run_folders(*run, run_dir);
}

std::string swarm_new_run_id() {
    return "s" + platform::clock::compact_stamp(platform::clock::now());
}

Result<NewRun> swarm_create_run(const std::string& workspace) {
    auto fail = [](const std::string& reason) {
        return Result<NewRun>::failure("mkdir run failed: " + reason, 1);
    };
    auto made = base::create_run_dir_by_path(
        swarm_runs_dir(workspace),
        [](platform::clock::TimePoint t) { return "s" + platform::clock::compact_stamp(t); },
        kRunDirPolicy, workspace);
    if (!made)
        return fail(made.error().code == base::kRunIdsTaken
                        ? made.message() + ": a run of this id exists already"
                        : made.message());
    if (Status dirs = make_run_folders(made->dir, made->path); !dirs) return fail(dirs.message());
    return NewRun{made->id, made->path};
}

bool swarm_valid_run_id(const std::string& id) {
    if (id.size() < 3 || id.size() > 65) return false;
    const char first = id[0];
    if (first == '.' || first == '_' || first == '-') return false;
    return std::all_of(id.begin(), id.end(), is_id_byte);
}

std::string swarm_invalid_run_id_message(const std::string& id) {
    return "Invalid run_id '" + id + "'";
}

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

Result<std::string> swarm_resolve_run_id(const std::string& workspace, const std::string& run_id) {
    if (!run_id.empty()) return run_id;
    std::string env = base::env_or_empty("QUILLMESH_SWARM_RUN_ID");
    if (!env.empty()) return env;
    // Only run directories count: a file or a stray name beside them is no run.
    const std::string runs = swarm_runs_dir(workspace);
    std::string greatest;
    for (const auto& name : base::list_directory(runs).value_or(std::vector<std::string>{})) {
        const std::string path = base::path_join(runs, name);
        if (swarm_valid_run_id(name) && !base::is_symlink(path) && base::is_directory(path) &&
            name > greatest)
            greatest = name;
    }
    if (greatest.empty()) return Result<std::string>::failure("No run found", 1);
    return greatest;
}

base::FileLock lock_swarm_run(const std::string& run_dir, const base::FsService& fs) {
    return base::FileLock::directory(run_dir, fs);
}

Status append_swarm_trace(const std::string& run_dir, const std::string& kind,
                          const std::string& detail, const base::FsService& fs) {
    platform::json::WriteOptions options;
    options.escape_non_ascii = true;
    platform::json::Writer w(options);
    w.begin_object()
        .member("ts", platform::clock::now_stamp())
        .member("kind", kind)
        .member("detail", detail)
        .end_object();
    const std::string line = w.take() + "\n";

    const std::string trace = base::path_join(run_dir, "trace.jsonl");
    auto run = open_swarm_run_dir(run_dir);
    if (!run)
        return Status::failure("cannot append " + kind + " to " + trace + ": " + run.message(), 1);
    base::FileLock lock = lock_swarm_run(run_dir, fs);
    if (!lock.held()) return lock.status();
    platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();
    // Appending never rewrites what is there, so an unreadable trace keeps its lines.
    if (disk.append_at(run->fd(), "trace.jsonl", line.data(), line.size()) != 0)
        return Status::failure(
            "cannot append " + kind + " to " + trace + ": " + std::strerror(errno), 1);
    return ok_status();
}

}  // namespace quillmesh::core::swarm
