// The command line's entry: judges the argument list and runs one command.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::cli {

// Takes the argument list (program path first) and returns the process exit code.
int run(const std::vector<std::string>& args);

// The arguments the running command line was given, without the program path; the gate
// verbs read their words from them as typed.
const std::vector<std::string>& process_arguments();

}  // namespace quillmesh::cli
