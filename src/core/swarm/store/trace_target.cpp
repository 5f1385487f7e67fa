#include "core/swarm/store/trace_target.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

Status check_swarm_trace(const base::Dir& run, const std::string& run_dir) {
    // A link at the trace's name is followed while it stays inside, as the append follows it;
    // one leading out is refused, naming it.
    auto st = run.stat_followed("trace.jsonl");
    if (!st && st.error().code == ENOENT) return ok_status();
    if (!st) return Status::failure("Cannot write the run's trace: " + st.message(), 1);
    if (S_ISREG(st->st_mode)) return ok_status();
    return Status::failure("Cannot write the run's trace: " + base::path_join(run_dir, "trace.jsonl") +
                               " is not a regular file",
                           1);
}

Status check_swarm_trace(const std::string& run_dir) {
    // A run folder that cannot be opened is the verb's own failure, reported where it opens it.
    auto run = open_swarm_run_dir(run_dir, false);
    if (!run) return ok_status();
    return check_swarm_trace(*run, run_dir);
}

Result<std::string> read_swarm_trace(const std::string& run_dir) {
    const std::string path = base::path_join(run_dir, "trace.jsonl");
    auto read = base::read_regular_file(path, kSwarmTraceMaxBytes);
    if (read) return std::move(*read.text);
    if (read.failure == base::ReadFailure::open && read.error_number == ENOENT)
        return std::string();
    return Result<std::string>::failure(
        "Cannot read the run's trace: " + path + ": " + base::read_failure_text(read), 1);
}

}  // namespace quillmesh::core::swarm
