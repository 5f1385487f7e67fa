// Compiling one product for one target into <output root>/<product id>, then recording a
// clean compile in that directory's `.provenance.json`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bundle/bundle.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::compile {

// Never fails as a call: every outcome is an entry in the result's lists.
bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         const std::string& output_root,
                                         const std::string& repo_root);
// The same into the output of a run, which all its compiles share; the run calls
// finish_output once they are done.
bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         bundle::OutputTree& out, const std::string& repo_root);

// The road of "cursor", "claude-code" and "opencode".
bundle::CompilationResult compile_tier1(const std::string& target,
                                        const catalog::CanonicalGraph& graph,
                                        const catalog::LoadedProduct& product,
                                        const std::string& output_root,
                                        const std::string& repo_root);

// The shared steps of both roads with a given emitter: check the roots, create the output
// directory, emit, then write the manifest of a clean compile that staged something.
bundle::CompilationResult compile_with_emitter(const std::string& target, bundle::Emitter emitter,
                                               const catalog::CanonicalGraph& graph,
                                               const catalog::LoadedProduct& product,
                                               bundle::OutputTree& out,
                                               const std::string& repo_root);

// Writes what the compiles into `out` left for the run's end (each product folder's
// provenance and shared plugin manifest); a file that cannot be written becomes a failure of
// the last compile in `results` that wrote it (a provenance only warns), which no longer
// lists it as written.
void finish_output(bundle::OutputTree& out, std::span<bundle::CompilationResult> results);

// The product named by `id`, or every product in catalogue order when `id` is empty; none
// when the catalogue lacks `id`.
std::optional<std::vector<catalog::LoadedProduct>> choose_products(
    const catalog::CanonicalGraph& graph, const std::string& id);

}  // namespace quillmesh::core::compile
