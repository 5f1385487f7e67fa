// Options of the workspace and project verbs.
#pragma once

#include <string>
#include <vector>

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

struct ProjectOptions {
    std::string subcommand;
    std::string workspace;  // also "--repo", "--C" and "-C"
    std::string arg;        // owner/repo of clone, path of add, name of remove
    bool ssh = false;
};

Result<WorkspaceOptions> parse_workspace_options(const std::vector<std::string>& args);
Result<ProjectOptions> parse_project_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
