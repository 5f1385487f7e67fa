// The command line's reading of the loop verbs' words.
#pragma once

#include <string>
#include <vector>

#include "core/loop/loop.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

// The gate verbs read their real arguments from the process; for them only `subcommand`
// matters here.
Result<core::loop::LoopOptions> parse_loop_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
