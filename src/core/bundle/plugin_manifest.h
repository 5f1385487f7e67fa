// The hand-built plugin.json of a product, laid out to the byte so that repeated builds
// write identical files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bundle/compilation_result.h"
#include "core/bundle/output_tree.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::bundle {

// Who publishes the bundles; the project address fills "url", "homepage" and "repository".
struct PluginManifestSettings {
    std::string_view schema_url = "https://agent-plugins.org/schemas/1.0.0/plugin.schema.json";
    std::string_view publisher_name = "quillmesh";
    std::string_view publisher_email = "maintainers@quillmesh.dev";
    std::string_view project_url = "https://github.com/quillmesh/quillmesh";
};

// `"key": "value"` indented, with a trailing comma unless last; the value is written as
// given, so callers escape catalogue text themselves.
// A manifest string's escaped content, without its quotes: control bytes and everything
// outside ASCII become \u escapes, and malformed UTF-8 becomes \ufffd, so a stray byte in a
// description cannot make the manifest invalid JSON.
std::string json_text(std::string_view text);
std::string json_member_line(std::string_view indent, std::string_view key, std::string_view value,
                             bool comma);

std::string compose_plugin_manifest(const catalog::LoadedProduct& product,
                                    const std::vector<std::string>& keywords,
                                    const std::string& version,
                                    const PluginManifestSettings& settings = {});

// Composes the manifest with the resolved version and writes it as a "generated" artifact.
void write_plugin_manifest(OutputTree& out, const std::string& path,
                           const catalog::LoadedProduct& product,
                           const std::vector<std::string>& keywords, CompilationResult& result,
                           StagedOps& staged);

}  // namespace quillmesh::core::bundle
