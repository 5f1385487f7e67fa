// Where a parsed command line becomes work: the family is chosen by the top-level name.
#pragma once

#include <string>
#include <vector>

#include "cli/render.h"

namespace quillmesh::cli {

// Runs the command `name` (a top-level command's own name) with the rebuilt argument list,
// prints its outcome and returns the process exit code.
int execute_command(const std::string& name, const std::vector<std::string>& args, OutputMode mode);

// The page for a top-level command name (or "prune"/"cleanup" for those swarm verbs);
// a key without a page gets a short generated page that calls it not implemented.
std::string subcommand_help(const std::string& key);

// Whether a command's first word asks for its page rather than for a verb: no word, "help",
// "-h" or "--help".
bool is_help_verb(const std::string& word);

// What a family's options parser refusing the arguments prints: the usage error
// "flag.invalid" with the parser's message; returns 2.
int refuse_arguments(const std::string& message, OutputMode mode);

// What a command that cannot find its data root prints: the env error "root.missing";
// returns 1.
int report_missing_root(const std::string& message, OutputMode mode);

}  // namespace quillmesh::cli
