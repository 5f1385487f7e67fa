// The results that the areas' "help" verbs answer with. The pages live with the commands, a
// floor above the server, so the command line hands them over before it serves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/command_result.h"

namespace quillmesh::server {

// The help result of a command ("skills", "loop", "devcompanion", ...) for a workspace that
// the request named ("" when none).
using HelpResults = std::function<std::optional<core::CommandResult>(std::string_view command,
                                                                     const std::string& workspace)>;

// Set once, before the server takes requests.
void set_help_results(HelpResults results);
// None when no pages were handed over or the command has none.
std::optional<core::CommandResult> help_result(std::string_view command,
                                               const std::string& workspace = "");

}  // namespace quillmesh::server
