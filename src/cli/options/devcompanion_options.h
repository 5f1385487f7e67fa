// Options of the dev-companion verbs.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct DevcompanionOptions {
    std::string subcommand;
    std::string workspace;
    std::string arg;  // the project of queue; for done a copy of job_id
    std::string template_name;
    std::string request;
    std::string job_id;
    bool no_llm = false;
};

Result<DevcompanionOptions> parse_dc_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
