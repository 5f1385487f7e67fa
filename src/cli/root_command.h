// The root of the command tree and its own callbacks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace quillmesh::cli {

// A fresh root with all 24 top-level commands, family flags promoted, tree set up.
platform::cli::Command build_root_command();

// The same root for one command line (without the program path): only the family that the
// line reaches is built whole; the others carry what the root's help shows of them.
platform::cli::Command build_root_command_for(const std::vector<std::string>& args);

// Makes every flag of a node that has subcommands global (except help, json, version, man
// and quiet), recursively, so a family's flags are accepted after each of its verbs.
void promote_family_flags(platform::cli::Command& cmd);

// The root's callbacks: the root's --version, and the grouped help or the answer to a
// word that is no command.
std::optional<int> root_pre_exec(platform::cli::Command& root);
std::optional<int> root_exec(platform::cli::Command& root);

// The title line followed by the generated help of the root.
std::string grouped_help_from_cmd(const platform::cli::Command& root);

// Whether `token` names one of `flags` in a form the command line accepts:
// --name, --name=value, -x or -x=value.
bool flag_listed(const std::vector<platform::cli::Flag>& flags, const std::string& token);

}  // namespace quillmesh::cli
