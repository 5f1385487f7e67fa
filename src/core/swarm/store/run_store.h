// Where a swarm run lives and how it is named: the runs root, the run directory and its
// fixed subdirectories, run ids and their rule, the run state machine, the per-run lock and
// the event trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// Opens a run's folder below its workspace (the folder that holds .quillmesh/swarm/runs; for
// a folder found elsewhere, the run folder itself) without following a link; with `create`,
// missing folders are made. Every write of a run goes through the folder returned, so a link
// anywhere from the workspace down fails with "<path of the link>: a link, never followed".
// Other failures read "<run dir>: <reason>".
Result<base::DirHandle> open_swarm_run_dir(const std::string& run_dir, bool create = true);
// The folder `rel` ("handoffs/outbox", "prompts", ...) of the run open as `run`, entered and,
// with `create`, made the same way; failures as open_swarm_run_dir's.
Result<base::DirHandle> open_swarm_run_folder(const base::DirHandle& run,
                                              const std::string& run_dir, const std::string& rel,
                                              bool create = true);
// Writes <run dir>/<rel> whole (write_atomic_at in its folder, made when missing).
Status write_swarm_run_file(const std::string& run_dir, const std::string& rel,
                            std::string_view content, const base::FsService& fs = {});

// Removes a run's folder and everything below it, reached as open_swarm_run_dir reaches it
// (a link on the way fails and nothing is removed).
Status remove_swarm_run_dir(const std::string& run_dir);

// artifacts, the five handoff states, prompts, worktrees and runner/opencode/agents; the
// first failure is returned unchanged.
Status ensure_swarm_run_dirs(const std::string& run_dir);

// "s" YYYYMMDD "T" HHMMSS "Z" from the current UTC time.
std::string swarm_new_run_id();
struct NewRun {
    std::string run_id;
    std::string run_dir;
};
// Creates a new run's directory exclusively, with its subdirectories. An id whose directory
// exists already is passed over for the next second's; after a few tries, and on any other
// failure, the error reads "mkdir run failed: " and the reason.
Result<NewRun> swarm_create_run(const std::string& workspace);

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

// Appends {"ts":...,"kind":...,"detail":...} and a line feed to <run dir>/trace.jsonl,
// creating the directory and the file when missing; an existing trace is never replaced.
// An event that cannot be written fails with the trace's path and why, and the verb that
// wrote it fails with it: a step the trace does not show was not reported as done.
[[nodiscard]] Status append_swarm_trace(const std::string& run_dir, const std::string& kind,
                                        const std::string& detail, const base::FsService& fs = {});

}  // namespace quillmesh::core::swarm
