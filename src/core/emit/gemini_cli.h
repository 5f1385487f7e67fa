// The gemini-cli target: gemini-extension.json, the skills with a slash command each in
// commands.toml, and every agent as a context file under context/.
#pragma once

#include <string>
#include <vector>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

std::string compose_gemini_extension_manifest(const catalog::LoadedProduct& product,
                                              const std::string& version);

// The command name of a skill: its name with "-" and blanks turned into "_".
std::string gemini_command_name(const std::string& skill_name);
// The nine commands.toml lines that offer one skill as a command, the last one empty.
std::vector<std::string> gemini_command_lines(const catalog::CanonicalSkill& skill);

void emit_gemini_cli(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit
