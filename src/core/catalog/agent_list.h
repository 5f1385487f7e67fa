// The persona catalogue of the data root: every agents/<id>/AGENT.md with the name, kind and
// description its front matter declares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::catalog {

struct AgentFrontMatter {
    std::string name;
    std::string kind;
    std::string description;
};

// A line reader of its own, not the YAML reader: the block between a leading "---" and the
// next line that begins with "---"; of each trimmed line, the first non-empty "name:",
// "kind:" and "description:" value, stripped of white space, then apostrophes, then double
// quotes at both ends.
AgentFrontMatter read_agent_front_matter(std::string_view text);

struct AgentInfo {
    std::string id;
    std::string name;
    std::string kind;
    std::string description;
    std::string source_file;  // "agents/<id>/AGENT.md" whatever the root
};

// The body of GET /api/v1/agents.
struct AgentsResponse {
    bool ok = true;
    std::vector<AgentInfo> agents;
};

// The agents of a data root ("embedded" or a directory) in byte order of their ids; those
// without a readable AGENT.md and names beginning with "." are left out.
std::vector<AgentInfo> list_agents_at(std::string_view root);
// Over the data root that the commands use; an empty list when there is none.
std::vector<AgentInfo> list_agents();

// Compact JSON, every member always written, non-ASCII text as UTF-8.
std::string agents_json(const AgentsResponse& response);

}  // namespace quillmesh::core::catalog
