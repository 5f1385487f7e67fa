// The read-only store of MCP providers over a data root ("embedded" or a directory): server
// templates, registry entries, the variables a template needs, and template digests with
// the digests the shipped templates are pinned to. Nothing is cached; failures read as
// empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mcp/mcp_types.h"

namespace quillmesh::core::mcp {

std::string mcp_templates_dir(std::string_view root);
std::string mcp_registry_dir(std::string_view root);

// Provider ids with a template directory, sorted by byte value.
std::vector<std::string> list_template_providers(std::string_view root);
// Ids with a template directory or a registry entry, each once, sorted by byte value.
std::vector<std::string> list_known_mcp_providers(std::string_view root);

std::optional<McpRegistryMeta> load_registry_meta(std::string_view root,
                                                  const std::string& provider);
// The value of the first line (at any indentation) of the form "key: value", unquoted.
std::string yaml_scalar(std::string_view text, std::string_view key);

// Names of the ${NAME} references of the provider's config.template.json, first
// appearance first.
std::vector<std::string> template_env_vars(std::string_view root, const std::string& provider);
// SHA-256 of the template's exact bytes in lowercase hex, or "".
std::string mcp_template_sha(std::string_view root, const std::string& provider);

// Both of the above from one read of the template.
struct McpTemplateFacts {
    std::vector<std::string> env_vars;
    std::string sha;
};
McpTemplateFacts mcp_template_facts(std::string_view root, const std::string& provider);

// The digest the shipped template of `provider` has, or "".
std::string mcp_pinned_sha(std::string_view provider);
// The whole pin table, byte-ordered by provider id; generated from the data tree at build
// time.
const std::vector<std::pair<std::string_view, std::string_view>>& mcp_pinned_shas();

// Letters, digits, ".", "_" and "-"; not starting with "-" or "."; no "..". Provider ids
// from callers become file names and program names, so anything else is refused before use.
bool is_valid_provider_id(std::string_view id);
// The refusal message for an id given by a caller, or "" when it is empty or valid.
std::string provider_id_error(std::string_view id);

// Sorted by unsigned byte value, a prefix before the longer text.
void sort_ids(std::vector<std::string>& ids);

}  // namespace quillmesh::core::mcp
