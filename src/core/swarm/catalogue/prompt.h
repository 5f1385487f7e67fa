// The prompt a role's agent session starts with, and the record that describes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmesh::core::swarm {

struct SwarmPromptManifest {
    std::string role;
    std::string persona;
    std::string policy;
    std::string recipe;
    std::vector<std::string> includes;  // tags of the sections the prompt holds
    int size_chars = 0;                 // code points of the final prompt
    std::string model_profile_task;
    bool is_interactive = false;  // the task was blank
};

// Reads persona files and looks for the AI workspace; writes nothing and never fails. An empty
// run id is shown as "see task contract".
std::pair<std::string, SwarmPromptManifest> swarm_compose_role_prompt(
    const std::string& recipe, const std::string& role, const std::string& task,
    const std::string& handoff, const std::vector<std::string>& skills, const std::string& run_id);

// The manifest as one compact JSON object, every member written, non-ASCII escaped, without a
// final line feed.
std::string encode_prompt_manifest(const SwarmPromptManifest& manifest);

}  // namespace quillmesh::core::swarm
