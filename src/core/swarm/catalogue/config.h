// Which recipe a run follows, and the run's copy of it with the caller's overrides applied.
#pragma once

#include <string>

#include "core/swarm/catalogue/builtin_recipes.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// The asked recipe, else the `recipe` of the workspace's first configuration file when it
// names a built-in recipe, else "pair". A non-empty backend or model profile is recorded on
// every role of the copy; the concurrency is clamped to 1..6 and the top-level execution,
// budget, description and gate ids are filled from the spec. Only an asked recipe that is not
// built in fails. An empty workspace consults no file.
Result<RecipeFull> resolve_swarm_config(const std::string& workspace, const std::string& recipe,
                                        const std::string& backend,
                                        const std::string& model_profile);

}  // namespace quillmesh::core::swarm
