// Options of the workspace and project verbs.
#pragma once

#include <string>
#include <vector>

#include "core/workspace/workspace.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

struct ProjectOptions {
    std::string subcommand;
    std::string workspace;  // also "--repo", "--C" and "-C"
    std::string arg;        // owner/repo of clone, path of add, name of remove
    bool ssh = false;
};

Result<core::workspace::WorkspaceOptions> parse_workspace_options(
    const std::vector<std::string>& args);
Result<ProjectOptions> parse_project_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
