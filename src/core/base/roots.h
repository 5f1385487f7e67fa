// Where the data tree, a checkout and the repository are, and the offline flag.
#pragma once

#include <string>

#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::base {

struct DataRoot {
    std::string root;  // a directory, or "embedded"
    std::string
        source;  // "override", "xdg_data", "xdg_cache", "embedded", "fhs", "checkout", "cwd"
};

// The first data root that passes, in order: QUILLMESH_ROOT / AI_WORKSPACE, the data
// directory, the cache directory, the embedded store, /usr/share/quillmesh/data, "data"
// beside the executable, a checkout at or above the current directory, the current
// directory. Fails (code 0) when none does.
Result<DataRoot> find_quillmesh_root_with(const FsService& fs);

bool is_valid_quillmesh_root(const std::string& path);
bool is_harness_workspace(const std::string& path);
bool has_quillmesh_tool_data(const std::string& path);

// The directory holding distributions/, from the data root.
Result<std::string> find_repo_root();
// A checkout of the data tree on disk, or "" when none is found.
std::string lookup_checkout_root();
// The data root that find_quillmesh_root_with finds, else a checkout, else "".
std::string data_root_or_checkout();
// QUILLMESH_OFFLINE is "1", "true" or "yes" (trimmed, any case).
bool doctor_is_offline();

// The running executable's path with links resolved, or "": found once at start-up from the
// name the program was started by, never through /proc.
std::string executable_path();

// For tests: pretend the executable lives at `path` while this lives ("" restores).
class ScopedExecutablePath {
  public:
    explicit ScopedExecutablePath(std::string path);
    ~ScopedExecutablePath();
    ScopedExecutablePath(const ScopedExecutablePath&) = delete;
    ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;

  private:
    std::string previous_;
    bool had_previous_;
};

}  // namespace quillmesh::core::base
