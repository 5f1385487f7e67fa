/*
 * Sources are tried in a fixed order and the first one naming a directory wins; has_marker is only
 * the test handed to the upward walk.
 */
#include "core/base/workspace_root.h"

#include <cstdlib>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::base {

namespace {

bool has_marker(const std::string& d) {
    return is_file(path_join(d, "AGENTS.md")) || is_directory(path_join(d, "knowledge")) ||
           is_file(path_join(d, ".active-pack")) || is_file(path_join(d, ".active-persona"));
}

}  // namespace

std::optional<std::string> find_workspace_root(const std::string& dir) {
    if (!dir.empty()) {
        // A non-empty dir that is no directory ends the search here, so a mistyped path never
        // falls back to another workspace.
        if (is_directory(dir)) return dir;
        return std::nullopt;
    }
    for (const char* name : {"QUILLMESH_WORKSPACE", "HARNESS_DIR"}) {
        std::string v = trim(env_or_empty(name));
        if (!v.empty() && is_directory(v)) return v;
    }
    return walk_up_from_cwd(has_marker);
}

}  // namespace quillmesh::core::base
