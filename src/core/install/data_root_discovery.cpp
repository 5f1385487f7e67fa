/*
 * Picks the data root by trying the environment overrides, the per-user data directory and the
 * embedded store in that order, and fails only when none of them qualifies.
 */
#include "core/install/data_root_discovery.h"

#include <cstdlib>

#include "core/base/store.h"
#include "core/base/text.h"
#include "core/install/files.h"

namespace quillmesh::core::install {
namespace {

bool valid_disk_root(const std::string& dir) {
    return path_is_dir(join_path({dir, "profiles"})) &&
           (path_is_dir(join_path({dir, "skills"})) || path_is_dir(join_path({dir, "loops"})));
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

Result<std::string> discover_data_root() {
    for (const char* name : {"QUILLMESH_ROOT", "AI_WORKSPACE"}) {
        std::string dir = base::trim(env(name));
        // An override that is set but lacks the expected directories is passed over without an
        // error, and the search goes on.
        if (!dir.empty() && valid_disk_root(dir)) return dir;
    }
    std::string xdg = env("XDG_DATA_HOME");
    // With XDG_DATA_HOME unset or empty this is .local/share/quillmesh/data under the home
    // directory.
    std::string data = join_path(
        {xdg.empty() ? join_path({user_home_dir(), ".local", "share"}) : xdg, "quillmesh", "data"});
    if (valid_disk_root(data)) return data;
    if (base::embedded_is_valid_root()) return std::string("embedded");
    return Result<std::string>::failure(
        "Cannot locate quillmesh data directory. Set QUILLMESH_ROOT to your quillmesh checkout "
        "(download sync is owned by #557).");
}

}  // namespace quillmesh::core::install
