#include "core/install/project_root.h"

#include <cstdlib>

#include "core/base/text.h"
#include "core/install/files.h"

namespace quillmesh::core::install {
namespace {

std::string find_workspace(const std::string& explicit_dir) {
    if (!explicit_dir.empty()) return path_is_dir(explicit_dir) ? explicit_dir : "";
    for (const char* name : {"QUILLMESH_WORKSPACE", "HARNESS_DIR"}) {
        const char* v = std::getenv(name);
        std::string dir = base::trim(v ? v : "");
        if (!dir.empty() && path_is_dir(dir)) return dir;
    }
    return "";
}

}  // namespace

Result<std::string> resolve_project_files_root(const std::string& workspace,
                                               const std::string& project) {
    using R = Result<std::string>;
    std::string ws = find_workspace(workspace);
    std::string ws_real = real_path(ws);
    if (ws.empty() || ws_real.empty()) return R::failure("workspace not found");
    std::string name = base::trim(project);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\%\0", 4)) != std::string::npos)
        return R::failure("invalid project");
    std::string link = join_path({ws_real, "projects", name});
    if (!path_is_symlink(link)) return R::failure("project not found");
    std::string real = real_path(link);
    if (real.empty() || !path_is_dir(real)) return R::failure("project not found");
    return real;
}

}  // namespace quillmesh::core::install
