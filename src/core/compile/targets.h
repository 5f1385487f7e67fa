// The eleven emit targets, their emitters, their build order, the short aliases and the Tier-1
// set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

// The emitter of a normalised target id, or null when no emitter serves it.
bundle::Emitter find_emitter(std::string_view target);

// A fresh list each call, in build order.
std::vector<std::string> all_emit_targets();
// "copilot", "gemini" and "muse" become their full ids; any other text is returned as is.
std::string normalize_emit_target(const std::string& target);
bool is_known_emit_target(const std::string& target);
// Exact match on "cursor", "claude-code" and "opencode"; callers normalise first.
bool is_tier1_target(const std::string& target);

}  // namespace quillmesh::core::compile
