// Options of the workspace and project verbs.
#pragma once

#include <string>
#include <vector>

#include "core/project/project.h"
#include "core/workspace/workspace.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

Result<core::workspace::WorkspaceOptions> parse_workspace_options(
    const std::vector<std::string>& args);
Result<core::project::ProjectOptions> parse_project_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
