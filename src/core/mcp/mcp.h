// `mcp`: the MCP provider templates, their setup into tool configurations, the listing
// and the health checks.
#pragma once

#include "core/mcp/command.h"
#include "core/mcp/mcp_types.h"
#include "core/mcp/providers_response.h"
#include "core/mcp/record_reader.h"
#include "core/mcp/store.h"
