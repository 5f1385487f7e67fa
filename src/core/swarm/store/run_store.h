// Where a swarm run lives and how it is named: the runs root, the run directory and its
// fixed subdirectories, run ids and their rule, the run state machine, the per-run lock and
// the event trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/dir.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// The most a run's state, approvals or one handoff record may hold; a bigger file, which no
// writer of ours makes, is read as unreadable rather than taken in whole.
inline constexpr std::uint64_t kSwarmRecordMaxBytes = 4 * 1024 * 1024;
// The same for a run's trace, which only grows: a bigger one is reported unreadable.
inline constexpr std::uint64_t kSwarmTraceMaxBytes = 64 * 1024 * 1024;

// <workspace>/.quillmesh/swarm/runs
std::string swarm_runs_dir(const std::string& workspace);
// The id is joined unchanged: an id from outside must pass swarm_valid_run_id first.
std::string swarm_run_dir(const std::string& workspace, const std::string& run_id);
// A command's or request's own roots: while one lives on a thread, the root of each run
// (the workspace, or a registered project's repository) is opened once, at its first use, and
// every later open of a run below it starts from that descriptor, never from the path again.
// The first open of each run folder in the scope also sweeps the temporaries dead writers left
// in every folder the run owns. run_swarm holds one around every verb.
class SwarmRootScope {
  public:
    SwarmRootScope();
    ~SwarmRootScope();
    SwarmRootScope(const SwarmRootScope&) = delete;
    SwarmRootScope& operator=(const SwarmRootScope&) = delete;
    struct Roots;

  private:
    Roots* outer_;
    std::unique_ptr<Roots> roots_;
};

// Opens a run's folder from its root: the folder that holds .quillmesh/swarm/runs (for a
// folder found elsewhere, the one that holds the run folder). A root at
// <workspace>/projects/<name> is a registered project: the link there is read through the
// workspace's handle and the repository it names is opened as the root. With `create`,
// missing folders are made. Below the root a link that stays inside is followed, one leading
// out is refused as "<path of the link>: a link leading outside <root>"; other failures read
// "<run dir>: <reason>".
[[nodiscard]] Result<base::Dir> open_swarm_run_dir(const std::string& run_dir, bool create = true,
                                                   platform::fs::Disk* disk = nullptr);
// The folder `rel` ("handoffs/outbox", "prompts", ...) of the run open as `run`, entered and,
// with `create`, made the same way; failures as open_swarm_run_dir's.
[[nodiscard]] Result<base::Dir> open_swarm_run_folder(const base::Dir& run, const std::string& rel,
                                                      bool create = true);
// Writes <run>/<rel> whole (write_atomic in its folder, made when missing).
[[nodiscard]] Status write_swarm_run_file(const base::Dir& run, const std::string& rel,
                                          std::string_view content);
[[nodiscard]] Status write_swarm_run_file(const std::string& run_dir, const std::string& rel,
                                          std::string_view content, const base::FsService& fs = {});

// Removes the temporaries of dead writers in every folder the run owns (the run folder, its
// artifacts, handoff states, prompts and runner folders); the paths removed.
std::vector<std::string> sweep_swarm_run(const base::Dir& run);

// Removes a run's folder and everything below it, reached as open_swarm_run_dir reaches it
// (a link leading out on the way fails and nothing is removed).
[[nodiscard]] Status remove_swarm_run_dir(const std::string& run_dir);

// artifacts, the five handoff states, prompts, worktrees and runner/opencode/agents; the
// first failure is returned unchanged.
[[nodiscard]] Status ensure_swarm_run_dirs(const std::string& run_dir);

// "s" YYYYMMDD "T" HHMMSS "Z" from the current UTC time.
std::string swarm_new_run_id();
struct NewRun {
    std::string run_id;
    std::string run_dir;
    base::Dir dir;  // the run folder, open: the new run's files are written through it
};
// Creates a new run's directory exclusively, with its subdirectories. An id whose directory
// exists already is passed over for the next second's; after a few tries, and on any other
// failure, the error reads "mkdir run failed: " and the reason.
[[nodiscard]] Result<NewRun> swarm_create_run(const std::string& workspace,
                                              platform::fs::Disk* disk = nullptr);

// 3 to 65 bytes of ASCII letters, digits, ".", "_" and "-", the first a letter or digit.
bool swarm_valid_run_id(const std::string& id);
// "Invalid run_id '<id>'", the wording every verb uses for a refused id.
std::string swarm_invalid_run_id_message(const std::string& id);

// The states a run in `state` may move to, in the table's order; empty for unknown states.
std::vector<std::string> swarm_run_transitions(const std::string& state);
bool swarm_can_transition(const std::string& from, const std::string& to);

// The option when not empty, else QUILLMESH_SWARM_RUN_ID when not empty, else the greatest
// entry name of the runs root; "No run found" when there is none. The id is not checked.
Result<std::string> swarm_resolve_run_id(const std::string& workspace, const std::string& run_id);

// Serialises every read-modify-write of one run's files (state, approvals, trace, handoff
// queue) across processes and threads: the FileLock of the run directory, which must exist.
// Re-entrant, so store functions that lock for themselves can be called while a verb holds
// the lock around a longer change. When it is not held the caller writes nothing and fails
// with its error.
base::FileLock lock_swarm_run(const std::string& run_dir, const base::FsService& fs = {});
// The same lock taken on the open run folder.
base::FileLock lock_swarm_run(const base::Dir& run);

// Appends {"ts":...,"kind":...,"detail":...} and a line feed to <run dir>/trace.jsonl,
// creating the directory and the file when missing; an existing trace is never replaced.
// An event that cannot be written fails with the trace's path and why, and the verb that
// wrote it fails with it: a step the trace does not show was not reported as done.
[[nodiscard]] Status append_swarm_trace(const std::string& run_dir, const std::string& kind,
                                        const std::string& detail, const base::FsService& fs = {});
[[nodiscard]] Status append_swarm_trace(const base::Dir& run, const std::string& kind,
                                        const std::string& detail);

}  // namespace quillmesh::core::swarm
