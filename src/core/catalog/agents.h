// Agent definitions (agents/<id>/AGENT.md) and the checks of their tool contracts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/graph.h"

namespace quillmesh::core::catalog {

struct LoadedAgents {
    OrderedMap<CanonicalAgent> agents;  // those that passed every check
    std::vector<std::string> errors;    // one message per agent left out
};

LoadedAgents load_agent_ids(const std::string& dir);

// Names separated by commas or line feeds, trimmed, empty ones dropped.
std::vector<std::string> split_tool_list(std::string_view text);

struct ToolListSplit {
    std::vector<std::string> recognised;    // abstract tools, each once
    std::vector<std::string> unrecognised;  // everything else, duplicates kept
};
ToolListSplit parse_abstract_tool_list(const std::vector<std::string>& tools);

// Drops agents that delegate to themselves or to an agent that is not loaded.
void validate_agent_contracts(OrderedMap<CanonicalAgent>& agents, std::vector<std::string>& errors);

}  // namespace quillmesh::core::catalog
