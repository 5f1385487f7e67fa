// Where a parsed command line becomes work: the family is chosen by the top-level name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/render.h"

namespace quillmesh::cli {

// Runs the command `name` (a top-level command's own name) with the rebuilt argument list,
// prints its outcome and returns the process exit code.
int execute_command(const std::string& name, const std::vector<std::string>& args, OutputMode mode);

// The page for a top-level command name (or a verb with a page of its own, such as "prune");
// a key without a page gets a short generated page that calls it not implemented.
std::string subcommand_help(const std::string& key);

// The page of `verb` below the top-level command `command` when the verb has one of its own
// (`swarm prune`); such a verb reads a help token itself. nullopt for every other verb.
std::optional<std::string> verb_help(const std::string& command, const std::string& verb);

// Runs a command line whose words the command reads itself, before anything is parsed (`loop
// gate-check`), given the words after the command's name; nullopt when they are for the parse.
std::optional<int> run_unparsed(const std::string& command, const std::vector<std::string>& words,
                                OutputMode mode);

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
