/*
 * Answers questions about a recipe by looking its name up afresh on each call and copying out what
 * is asked for. The role functions build on one another: the name list fixes the order, the
 * definition lookup supplies what a role consumes and produces, and the successor function
 * combines the two. An unknown recipe gives an empty answer, except for the budget and the gates,
 * which have defaults.
 */
#include "core/swarm/catalogue/recipes.h"

#include <algorithm>

namespace quillmesh::core::swarm {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The position of a role in the recipe's order, or none.
std::optional<size_t> role_index(const std::vector<std::string>& roles, const std::string& role) {
    auto it = std::find(roles.begin(), roles.end(), role);
    if (it == roles.end()) return std::nullopt;
    return static_cast<size_t>(it - roles.begin());
}

}  // namespace

std::optional<RecipeFull> get_builtin_recipe(const std::string& name) {
    const RecipeFull* r = find_builtin_recipe(name);
    if (!r) return std::nullopt;
    return *r;
}

Budget recipe_budget(const std::string& name) {
    if (const RecipeFull* r = find_builtin_recipe(name)) return r->budget;
    return Budget{900000, 4.0, 7200, 1};
}

std::vector<std::string> swarm_recipe_roles(const std::string& recipe) {
    std::vector<std::string> out;
    if (const RecipeFull* r = find_builtin_recipe(recipe))
        for (const auto& [name, spec] : r->spec.roles) out.push_back(name);
    return out;
}

std::optional<SwarmRoleDef> swarm_role_def(const std::string& recipe, const std::string& role) {
    const RecipeFull* r = find_builtin_recipe(recipe);
    if (!r) return std::nullopt;
    // The braces fill SwarmRoleDef by position. Three strings and then three string lists stand
    // side by side, so two swapped values would still compile; keep this order in step with the
    // struct.
    for (const auto& [name, s] : r->spec.roles)
        if (name == role)
            return SwarmRoleDef{s.persona,  s.policy, s.model_profile, s.consumes,
                                s.produces, s.skills, s.worktree};
    return std::nullopt;
}

std::vector<std::string> swarm_next_roles(const std::string& recipe, const std::string& role) {
    std::vector<std::string> out;
    const auto roles = swarm_recipe_roles(recipe);
    if (auto def = swarm_role_def(recipe, role)) {
        for (const auto& r : roles) {
            // A role that consumes its own output would otherwise be named as its own successor.
            if (r == role) continue;
            auto other = swarm_role_def(recipe, r);
            if (!other) continue;
            bool feeds = std::any_of(def->produces.begin(), def->produces.end(),
                                     [&](const auto& p) { return contains(other->consumes, p); });
            // One shared item is enough. If the role produces x and y and another consumes y, that
            // other role is added once.
            if (feeds && !contains(out, r)) out.push_back(r);
        }
    }
    if (!out.empty()) return out;
    // The fixed chains of the built-in recipes run down their role order.
    auto i = role_index(roles, role);
    // Reached when no other role consumes what this one produces. With roles a, b, c, role a gives
    // b, while c and an unknown role give nothing.
    if (i && *i + 1 < roles.size()) out.push_back(roles[*i + 1]);
    return out;
}

std::string swarm_role_predecessor(const std::string& recipe, const std::string& role) {
    // The chains are linear: a role's predecessor is the role before it, none for the entry.
    const auto roles = swarm_recipe_roles(recipe);
    // Goes by position alone, without looking at what the roles consume. With a, b, c, role c
    // gives b; the test for zero comes before the subtraction because an unsigned index would
    // wrap.
    auto i = role_index(roles, role);
    return i && *i > 0 ? roles[*i - 1] : std::string();
}

std::string swarm_recipe_description(const std::string& recipe) {
    const RecipeFull* r = find_builtin_recipe(recipe);
    return r ? r->description : std::string();
}

std::vector<SwarmGate> swarm_default_gates(const std::string& recipe) {
    std::vector<SwarmGate> gates;
    if (recipe == "team" || recipe == "full")
        gates.push_back({"plan", "Plan approval: review task contract before implementation.", true,
                         false, false, ""});
    gates.push_back({"final", "Final integration approval: required before base-branch merge.",
                     true, false, false, ""});
    return gates;
}

}  // namespace quillmesh::core::swarm
