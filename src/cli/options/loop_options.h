// Options of the loop verbs.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct LoopOptions {
    std::string subcommand;
    std::string workspace;
    std::string name;         // the loop; for init the template pattern
    std::string custom_name;  // "--name": the new loop's name for init
    bool force = false;
    bool quiet = false;
    std::string runner;  // "skeleton" when --no-llm is given without a runner
    std::string model;
    std::string pack;
    bool no_llm = false;
    bool dry_run = false;
    std::string cron;
    bool list_mode = false;
    bool remove_mode = false;
    bool status_mode = false;
    std::string platform;
};

// The gate verbs read their real arguments from the process; for them only `subcommand`
// matters here.
Result<LoopOptions> parse_loop_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
