// The bridge from a parsed leaf to the dispatcher: the rebuilt argument list, the output
// mode and the help answer of a leaf.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/render.h"
#include "platform/cli/command.h"

namespace quillmesh::cli {

// Names from the first level below the root down to `cmd` (own names, never aliases).
std::vector<std::string> command_path(const platform::cli::Command& cmd);

// json when the "json" flag is true, else quiet when "quiet" is, else text.
OutputMode mode_from_cmd(const std::vector<platform::cli::Flag>& flags);

// The rest of the command path, then every found flag in long form (in the flag list's
// order, values as separate tokens), then the positional arguments.
std::vector<std::string> rebuild_arguments(const platform::cli::Command& cmd);

// Runs the command reached by the parse and returns its exit code.
int invoke_from_cli_cmd(const platform::cli::Command& cmd);

// The execute callback of every leaf.
std::optional<int> qmx_exec(platform::cli::Command& cmd);

}  // namespace quillmesh::cli
