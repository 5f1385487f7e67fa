#include "core/swarm/store/trace_target.h"

#include <sys/stat.h>

#include "core/base/paths.h"

namespace quillmesh::core::swarm {

Status check_swarm_trace(const std::string& run_dir) {
    const std::string path = base::path_join(run_dir, "trace.jsonl");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return ok_status();
    return Status::failure("Cannot write the run's trace: " + path + " is not a regular file", 1);
}

}  // namespace quillmesh::core::swarm
