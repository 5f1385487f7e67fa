// Where a parsed command line becomes work: the family is chosen by the top-level name.
#pragma once

#include <string>
#include <vector>

#include "cli/render.h"

namespace quillmesh::cli {

// Runs the command `name` (a top-level command's own name) with the rebuilt argument list,
// prints its outcome and returns the process exit code.
int execute_command(const std::string& name, const std::vector<std::string>& args, OutputMode mode);

}  // namespace quillmesh::cli
