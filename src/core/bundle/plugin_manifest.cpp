/*
 * Builds a product's manifest by joining text line by line, so the member order, indentation and
 * commas are all decided here. Catalogue text goes through json_text before it is set between
 * quotes, while the settings and the licence go in as given. write_plugin_manifest resolves the
 * version, composes with the default settings and hands the text to write_text_artifact.
 */
#include "core/bundle/plugin_manifest.h"

#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/bundle/artifact.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::bundle {

std::string json_text(std::string_view text) {
    std::string quoted = platform::json::quote(text, true);
    // quote puts one quotation mark at each end: abc comes back with five characters, and
    // substr(1, 3) gives abc again.
    return quoted.substr(1, quoted.size() - 2);
}

std::string json_member_line(std::string_view indent, std::string_view key, std::string_view value,
                             bool comma) {
    std::string line(indent);
    line += '"';
    line += key;
    line += "\": \"";
    line += value;
    // JSON allows no comma after the last member, so a call just before a closing brace passes
    // false, as "url" does.
    line += comma ? "\",\n" : "\"\n";
    return line;
}

std::string compose_plugin_manifest(const catalog::LoadedProduct& product,
                                    const std::vector<std::string>& keywords,
                                    const std::string& version, const PluginManifestSettings& s) {
    std::string keyword_lines;
    for (size_t i = 0; i < keywords.size(); ++i) {
        // The separator precedes each keyword but the first, so none trails. An empty list leaves
        // only white space between the brackets, which is still valid JSON.
        if (i) keyword_lines += ",\n    ";
        keyword_lines += '"' + json_text(keywords[i]) + '"';
    }
    std::string t = "{\n";
    t += json_member_line("  ", "$schema", s.schema_url, true);
    t += json_member_line("  ", "name", json_text(product.id), true);
    t += json_member_line("  ", "version", json_text(version), true);
    t += json_member_line("  ", "description", json_text(product.description), true);
    t += "  \"author\": {\n";
    t += json_member_line("    ", "name", s.publisher_name, true);
    t += json_member_line("    ", "email", s.publisher_email, true);
    t += json_member_line("    ", "url", s.project_url, false);
    t += "  },\n";
    t += json_member_line("  ", "homepage", s.project_url, true);
    t += json_member_line("  ", "repository", s.project_url, true);
    t += json_member_line("  ", "license", "MIT", true);
    t += "  \"keywords\": [\n    " + keyword_lines + "\n  ]\n";
    t += "}\n";
    return t;
}

void write_plugin_manifest(OutputTree& out, const std::string& path,
                           const catalog::LoadedProduct& product,
                           const std::vector<std::string>& keywords, CompilationResult& result,
                           StagedOps& staged) {
    std::string text =
        compose_plugin_manifest(product, keywords, base::resolve_quillmesh_version());
    write_text_artifact(out, path, text, "generated", result, staged);
}

}  // namespace quillmesh::core::bundle
