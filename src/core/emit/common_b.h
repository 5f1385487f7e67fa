// Pieces shared by the Copilot, Windsurf, Pi, Gemini CLI and Codex emitters: the
// publisher's identity, hand-built JSON member lines, product index lines and the agent
// lookup that turns a missing agent into a warning.
#pragma once

#include <string>
#include <string_view>

#include "core/build/compilation_result.h"
#include "core/build/plugin_manifest.h"
#include "core/catalog/graph.h"

namespace quillmesh::core::emit {

// The same publisher texts as every other manifest of the bundles.
inline const build::PluginManifestSettings& publisher() {
    static const build::PluginManifestSettings settings{};
    return settings;
}

// `"key": "value"` indented, with a trailing comma unless last; the value is written as
// given, so callers escape catalogue text themselves.
std::string json_member_line(std::string_view indent, std::string_view key, std::string_view value,
                             bool comma);

// The product id with every "quillmesh-" taken out, used as a package keyword.
std::string product_short_id(std::string_view product_id);

// "# " and the product's name, or its id when the name is empty.
std::string product_title_line(const catalog::LoadedProduct& product);

// "- **name**: id", one entry of a product's skill or agent index.
std::string index_line(std::string_view name, std::string_view id);

// The graph's record of an agent the product lists, when its AGENT.md is a regular file.
// Otherwise notes the warning and the omitted entry, and returns null.
const catalog::CanonicalAgent* agent_to_emit(build::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id);

// The same for a skill and its SKILL.md.
const catalog::CanonicalSkill* skill_to_emit(build::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id);

}  // namespace quillmesh::core::emit
