#include "core/swarm/store/run_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core/base/paths.h"
#include "platform/clock/clock.h"
#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

// How often a run id that is taken already is passed over for the next second's.
constexpr int kRunIdTries = 3;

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

Status ensure_swarm_run_dirs(const std::string& run_dir) {
    const base::FsService fs;
    for (const char* sub : {"artifacts", "handoffs/outbox", "handoffs/queued", "handoffs/active",
                            "handoffs/completed", "handoffs/failed", "prompts", "worktrees",
                            "runner/opencode/agents"}) {
        Status made = fs.ensure_dir(base::path_join(run_dir, sub));
        if (!made) return made;
    }
    return ok_status();
}

std::string swarm_new_run_id() {
    const std::string stamp = platform::clock::utc_stamp_millis(platform::clock::now());
    std::string date = stamp.substr(0, 10);
    std::string time = stamp.substr(11, 8);
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    time.erase(std::remove(time.begin(), time.end(), ':'), time.end());
    return "s" + date + "T" + time + "Z";
}

Result<NewRun> swarm_create_run(const std::string& workspace) {
    auto fail = [](const std::string& reason) {
        return Result<NewRun>::failure("mkdir run failed: " + reason, 1);
    };
    const std::string root = swarm_runs_dir(workspace);
    if (Status made = base::FsService{}.ensure_dir(root); !made) return fail(made.message());
    std::string last;
    for (int attempt = 0; attempt < kRunIdTries; ++attempt) {
        NewRun run;
        run.run_id = swarm_new_run_id();
        run.run_dir = swarm_run_dir(workspace, run.run_id);
        if (::mkdir(run.run_dir.c_str(), 0777) == 0) {
            if (Status dirs = ensure_swarm_run_dirs(run.run_dir); !dirs)
                return fail(dirs.message());
            return run;
        }
        if (errno != EEXIST) return fail(run.run_dir + ": " + std::strerror(errno));
        last = run.run_dir;
        // Another run took this second: wait for the next one.
        auto now = platform::clock::now();
        auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
        std::this_thread::sleep_for(next - now);
    }
    return fail(last + ": a run of this id exists already");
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
    auto names = base::list_directory(swarm_runs_dir(workspace));
    if (!names || names->empty()) return Result<std::string>::failure("No run found", 1);
    return *std::max_element(names->begin(), names->end());
}

namespace {

// Run directories whose lock this thread holds, with how often it took each.
thread_local std::map<std::string, int> held_run_locks;

}  // namespace

SwarmRunLock::SwarmRunLock(const std::string& run_dir) {
    key_ = base::resolved_path(run_dir).value_or(run_dir);
    int& count = held_run_locks[key_];
    if (count++ == 0) lock_ = std::make_unique<base::FileLock>(key_);
}

SwarmRunLock::~SwarmRunLock() {
    lock_.reset();
    auto it = held_run_locks.find(key_);
    if (it != held_run_locks.end() && --it->second == 0) held_run_locks.erase(it);
}

void append_swarm_trace(const std::string& run_dir, const std::string& kind,
                        const std::string& detail, const base::FsService& fs) {
    platform::json::WriteOptions options;
    options.escape_non_ascii = true;
    platform::json::Writer w(options);
    w.begin_object()
        .member("ts", platform::clock::utc_stamp_millis(platform::clock::now()))
        .member("kind", kind)
        .member("detail", detail)
        .end_object();
    const std::string line = w.take() + "\n";

    SwarmRunLock lock(run_dir);
    if (!fs.ensure_dir(run_dir)) return;
    platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();
    // Appending never rewrites what is there, so an unreadable trace keeps its lines.
    disk.append(base::path_join(run_dir, "trace.jsonl"), line.data(), line.size());
}

}  // namespace quillmesh::core::swarm
