/*
 * Turns a recipe choice and optional overrides into a complete recipe. An explicit recipe name
 * wins, then the name in a workspace configuration file, then pair. The overrides and the
 * concurrency limit are applied to a copy in spec first, and the top-level fields are derived from
 * it last.
 */
#include "core/swarm/catalogue/config.h"

#include <algorithm>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::swarm {

namespace {

// A configuration file names one recipe; anything this large is not one.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// The text of the first configuration file that is a regular file, "" when it cannot be
// read; none when the workspace holds none of them.
std::optional<std::string> read_config_file(const std::string& workspace) {
    // Listed by precedence: the first regular file found decides, and later ones are not
    // consulted.
    const std::string candidates[] = {
        base::path_join(workspace, "swarm.yaml"),
        base::path_join(workspace, ".quillmesh", "swarm.yaml"),
        base::path_join(workspace, ".quillmesh", "swarm", "config.yaml"),
    };
    for (const auto& path : candidates) {
        if (!base::is_regular_file(path)) continue;
        auto read = base::read_regular_file(path, kMaxConfigBytes);
        // A file that exists but cannot be read, or is over the limit, still ends the search. The
        // empty text then names no recipe.
        return read ? std::move(*read.text) : std::string();
    }
    return std::nullopt;
}

}  // namespace

Result<RecipeFull> resolve_swarm_config(const std::string& workspace, const std::string& recipe,
                                        const std::string& backend,
                                        const std::string& model_profile) {
    std::string name = recipe.empty() ? "pair" : recipe;
    auto chosen = get_builtin_recipe(name);
    if (!chosen) return Error{"Unknown recipe '" + name + "'. Built-ins: pair, team, full", 0};

    // An explicit recipe skips the file altogether, even when it is "pair".
    if (!workspace.empty() && recipe.empty()) {
        if (auto text = read_config_file(workspace)) {
            std::string named = workspace::yaml_string_field(*text, "recipe");
            if (!named.empty() && named != name) {
                // An unknown name in the file is ignored and pair stays, whereas an unknown name
                // passed as an argument is an error.
                if (auto other = get_builtin_recipe(named)) {
                    chosen = std::move(other);
                    name = named;
                }
            }
        }
    }

    RecipeFull r = std::move(*chosen);
    for (auto& [role_name, role] : r.spec.roles) {
        // An override applies to every role alike; an empty one leaves the recipe's own values.
        if (!model_profile.empty()) role.model_profile = model_profile;
        if (!backend.empty()) role.ui_backend = backend;
    }
    std::vector<std::string> gates;
    if (r.spec.gates.require_plan_approval) gates.push_back("plan");
    if (r.spec.gates.require_final_approval) gates.push_back("final");
    // Keeps the limit between 1 and 6: 0 would become 1 and 9 would become 6, while the built-in 2
    // stays.
    r.spec.execution.max_concurrency = std::clamp(r.spec.execution.max_concurrency, 1, 6);
    r.metadata.name = name;
    r.description = r.metadata.description;
    // Copied after the clamp so that the top-level execution carries the limited value too.
    r.execution = r.spec.execution;
    r.budget = r.spec.budget;
    r.gates = std::move(gates);
    return r;
}

}  // namespace quillmesh::core::swarm
