// Which runner and model each role of a run uses, and the JSON text the start shows of it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::swarm {

struct SwarmRoleExecution {
    std::string runner;  // never "auto"
    std::string model;   // "auto" leaves the choice to the runner
    bool operator==(const SwarmRoleExecution&) const = default;
};

// Role to execution, in the recipe's role order.
using SwarmRoleExecutionMap = std::vector<std::pair<std::string, SwarmRoleExecution>>;

// Per role: runner = override, else the bound person's preferred provider, else `runner`
// ("auto" meaning opencode); model = override, else the person's preferred model when listed
// for that runner, else the profile's model for it, else "auto". Reads the bound people only.
Result<SwarmRoleExecutionMap> resolve_swarm_role_execution(
    const std::string& workspace, const std::string& recipe,
    const std::map<std::string, std::string>& person_bindings,
    const std::map<std::string, std::string>& runner_overrides,
    const std::map<std::string, std::string>& model_overrides, const std::string& runner,
    const std::string& model_profile);

// {"<role>":{"runner":...,"model":...},...} in map order, compact, non-ASCII escaped.
std::string encode_role_execution(const SwarmRoleExecutionMap& map);

}  // namespace quillmesh::core::swarm
