// Which person takes which role of a run, from the people and role bindings of the workspace.
#pragma once

#include <map>
#include <string>

#include "platform/result.h"

namespace quillmesh::core::swarm {

// Role to person id for the recipe's roles: explicit bindings first, then each remaining role's
// default person, its preferred people and last the people listing. No person takes two roles
// and archived people are never chosen; a role nobody fits is absent.
Result<std::map<std::string, std::string>> resolve_swarm_person_bindings(
    const std::string& workspace, const std::string& recipe,
    const std::map<std::string, std::string>& explicit_bindings);

}  // namespace quillmesh::core::swarm
