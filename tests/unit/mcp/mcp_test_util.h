// Helpers for the MCP tests: environment changes that undo themselves, and the fixture root.
#pragma once

#include <string>

#include "process_guards.h"

namespace quillmesh::testing {

using McpEnv = EnvGuard;

inline std::string mcp_fixture_root() {
    return std::string(QUILLMESH_FIXTURES) + "/mcp/root";
}

}  // namespace quillmesh::testing
