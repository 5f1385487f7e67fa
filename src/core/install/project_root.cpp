/*
 * Turns a workspace and a project name into the real directory behind the project's symlink,
 * checking the workspace, the name and the link in that order.
 */
#include "core/install/project_root.h"

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"

namespace quillmesh::core::install {

Result<std::string> resolve_project_files_root(const std::string& workspace,
                                               const std::string& project) {
    using R = Result<std::string>;
    auto ws = base::find_workspace_root(workspace);
    std::string ws_real = ws ? base::real_path(*ws) : std::string();
    if (ws_real.empty()) return R::failure("workspace not found");
    std::string name = base::trim(project);
    auto link = base::join_component(base::path_join(ws_real, "projects"), name);
    // This check comes before the file system is asked about the link; a percent sign is refused
    // even where join_component accepts the name.
    if (!link || name.find('%') != std::string::npos) return R::failure("invalid project");
    // An ordinary directory under projects is refused too.
    if (!base::is_symlink(*link)) return R::failure("project not found");
    std::string real = base::real_path(*link);
    if (real.empty() || !base::is_directory(real)) return R::failure("project not found");
    return real;
}

}  // namespace quillmesh::core::install
