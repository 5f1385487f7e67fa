// Shell completion scripts for bash, zsh, fish and PowerShell, registered for the command
// names quillmesh and quillmesh-cli.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::cli::completion {

// The word lists every script is built from; no script spells them again.
// The top-level words offered first; ci-wait, gui and desktop are deliberately absent.
inline constexpr std::string_view completion_commands =
    "install update uninstall doctor diff skills mcp plugin loop workspace memory project "
    "devcompanion dc insights build inventory matrix release swarm serve completion help version";
inline constexpr std::string_view completion_loop_cmds =
    "init run status audit cost schedule sync templates help";
inline constexpr std::array<std::string_view, 4> completion_shells = {"bash", "zsh", "fish",
                                                                      "powershell"};

// Loop names end up inside shell code in a user's rc file, so only names made of letters,
// digits, ".", "_" and "-" are ever written into a script.
bool is_completable_loop_name(std::string_view name);

// The names that pass the check above, in ascending byte order, without repeats, joined by
// single spaces.
std::string completion_loop_names(const std::vector<std::string>& names);

std::string bash_completion_script(const std::string& loop_names);
std::string zsh_completion_script(const std::string& loop_names);
std::string fish_completion_script(const std::string& loop_names);
std::string powershell_completion_script();

// Supplies the loop names; asked at most once, and only for a script that lists them.
using LoopNameSource = std::function<std::vector<std::string>()>;

// Takes the words after `completion` (the shell first); prints the script or the usage text
// to `out` and errors to `err`; returns 0, or 2 for an unknown shell.
int run_completion(const std::vector<std::string>& words, const LoopNameSource& loop_names,
                   std::ostream& out, std::ostream& err);
// Same, on standard output and standard error.
int run_completion(const std::vector<std::string>& words, const LoopNameSource& loop_names);

}  // namespace quillmesh::cli::completion
