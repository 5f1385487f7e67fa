/*
 * Lists the emit target ids and answers questions about them; short aliases such as "gemini"
 * become full ids before the list is searched.
 */
#include "core/build/targets.h"

namespace quillmesh::core::build {

namespace {

const char* const kTargets[] = {
    "cursor", "claude-code", "opencode",  "copilot-cli", "copilot-repository", "windsurf",
    "pi",     "gemini-cli",  "muse-code", "codex",       "agent-plugins"};

}  // namespace

std::vector<std::string> all_emit_targets() {
    return std::vector<std::string>(std::begin(kTargets), std::end(kTargets));
}

std::string normalize_emit_target(const std::string& target) {
    if (target == "copilot") return "copilot-cli";
    if (target == "gemini") return "gemini-cli";
    if (target == "muse") return "muse-code";
    // Unknown names pass through unchanged, so a caller needs is_known_emit_target to reject them.
    return target;
}

bool is_known_emit_target(const std::string& target) {
    const std::string id = normalize_emit_target(target);
    for (const char* t : kTargets)
        if (id == t) return true;
    return false;
}

bool is_tier1_target(const std::string& target) {
    // No alias maps to these three ids, so the name is compared without normalising.
    return target == "cursor" || target == "claude-code" || target == "opencode";
}

}  // namespace quillmesh::core::build
