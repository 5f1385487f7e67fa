// The command line's entry: judges the argument list and runs one command.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::cli {

// Takes the argument list (program path first) and returns the process exit code.
int run(const std::vector<std::string>& args);

}  // namespace quillmesh::cli
