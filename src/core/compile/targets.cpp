/*
 * Maps short target names to full ids and answers questions about targets, leaving the lookup to
 * find_emitter.
 */
#include "core/compile/targets.h"

namespace quillmesh::core::compile {

std::string normalize_emit_target(const std::string& target) {
    if (target == "copilot") return "copilot-cli";
    if (target == "gemini") return "gemini-cli";
    if (target == "muse") return "muse-code";
    return target;
}

// Aliases count as known: "gemini" becomes "gemini-cli", which has an emitter.
bool is_known_emit_target(const std::string& target) {
    return find_emitter(normalize_emit_target(target)) != nullptr;
}

bool is_tier1_target(const std::string& target) {
    return target == "cursor" || target == "claude-code" || target == "opencode";
}

}  // namespace quillmesh::core::compile
