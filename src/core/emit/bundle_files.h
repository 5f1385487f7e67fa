// Pieces shared by the Copilot, Windsurf, Pi, Gemini CLI and Codex emitters: the
// publisher's identity, the manifest head, product indexes, and the per-agent files
// with the lookups that turn a missing skill or agent into a warning.
#pragma once

#include <string>
#include <string_view>

#include "core/bundle/bundle.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::emit {

// The same publisher texts as every other manifest of the bundles.
inline const bundle::PluginManifestSettings& publisher() {
    static const bundle::PluginManifestSettings settings{};
    return settings;
}

// "{" and the name, version and description members that open every manifest of these
// targets, each value escaped.
std::string json_manifest_head(const catalog::LoadedProduct& product, const std::string& version);

// Writes text the emitter composed into <product dir>/<rel_path> and notes it in `emitted`,
// whether or not the write succeeded.
void write_generated(const bundle::EmitRequest& request, const std::string& rel_path,
                     const std::string& text, const std::string& note);

// How an emitter lays out one file per agent of the product.
struct AgentFiles {
    std::string dir;     // where the files go
    std::string suffix;  // appended to the agent's name to make the file name
    std::string note;    // "agent:" or "rule:", noted in `emitted` before the listed id
    // The file's text from the agent's name and its AGENT.md; the text itself when null.
    std::string (*compose)(const std::string& name, const std::string& text) = nullptr;
    // Set when the directory has to be made before each read, with this failure prefix.
    std::string mkdir_failure;
};

// Writes the agent files of the product. Missing agents are warnings; a directory or read
// failure is an error that ends the pass, and then the result is false.
bool emit_agent_files(bundle::CompilationResult& result, bundle::StagedOps& staged,
                      const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                      bundle::OutputTree& out, const AgentFiles& layout);

// The opening of a product's Markdown index: "# " and its name (its id when the name is
// empty), an empty line, the description unchanged and another empty line.
std::string product_intro(const catalog::LoadedProduct& product);

// One "- **name**: id" line, each ending in a line feed, for every skill (or agent) of the
// product that the graph holds; the others are left out without a note.
std::string skill_index_lines(const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product);
std::string agent_index_lines(const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product);

// The graph's record of an agent the product lists, when its AGENT.md is a regular file.
// Otherwise notes the warning and the omitted entry, and returns null.
const catalog::CanonicalAgent* agent_to_emit(bundle::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id);

// The same for a skill and its SKILL.md.
const catalog::CanonicalSkill* skill_to_emit(bundle::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id);

}  // namespace quillmesh::core::emit
