// Options of the workspace and project verbs.
#pragma once

#include <string>
#include <vector>

#include "core/project/project.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

struct WorkspaceOptions {
    std::string subcommand;
    std::string dir;
    std::string name;
    std::string workspace;
    bool explain = false;
    bool json = false;
    std::string arg;  // persona, pack file, history count or surface, by verb
    std::string profile;
    std::string pack;
};

Result<WorkspaceOptions> parse_workspace_options(const std::vector<std::string>& args);
Result<core::project::ProjectOptions> parse_project_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
