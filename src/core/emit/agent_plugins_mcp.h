// The portable mcp.json of an Agent Plugins bundle: one client-neutral server entry per MCP
// server the product lists, rendered from the checkout's server templates.
#pragma once

#include <string>

#include "core/bundle/bundle.h"
#include "core/mcp/mcp.h"
#include "platform/result.h"

namespace quillmesh::core::emit {

// One server entry on one line, or the first rule the template breaks. A template with a
// command is a local server; otherwise it is a remote one, HTTPS except towards loopback.
Result<std::string> build_mcp_server_json(const mcp::McpTemplateJson& tmpl);

// Writes <out_dir>/mcp.json when at least one listed server renders, and says whether it
// did; every server that cannot be rendered costs a warning.
bool emit_portable_mcp(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit
