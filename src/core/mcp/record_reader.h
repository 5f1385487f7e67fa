// Readers of the MCP records from JSON text: the server template document and the provider
// entries of mcp-config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/mcp/mcp_types.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::mcp {

using platform::json::Decoded;
using platform::json::JsonDecodeError;

Decoded<McpTemplateJson> read_mcp_template(std::string_view text);

// The whole mcp-config.json document: an object whose "providers" member is the provider
// map. A missing "providers" gives an empty map; other top-level members are ignored.
Decoded<McpConfig> read_mcp_config_text(std::string_view text);

// The value of "providers" alone, added to `into` (which is not emptied first).
Decoded<McpProviderMap> read_provider_map(std::string_view text, McpProviderMap into = {});

// One entry object into a default record.
Decoded<McpProviderCfg> read_provider_entry(std::string_view text);

}  // namespace quillmesh::core::mcp
