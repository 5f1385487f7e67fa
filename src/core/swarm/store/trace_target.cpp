#include "core/swarm/store/trace_target.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

Status check_swarm_trace(const std::string& run_dir) {
    const std::string path = base::path_join(run_dir, "trace.jsonl");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return ok_status();
    return Status::failure("Cannot write the run's trace: " + path + " is not a regular file", 1);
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
