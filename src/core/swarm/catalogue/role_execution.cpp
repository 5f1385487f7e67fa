/*
 * Turns a recipe's role list, the bound people and the overrides into one runner and one model per
 * role. Overrides and the profile name are checked first, then the roles are settled in order,
 * runner before model, because both the list of models and the profile are searched by runner. The
 * first failure ends the whole resolution, so a caller gets a complete map or an error. The
 * encoder writes such a map as JSON.
 */
#include "core/swarm/catalogue/role_execution.h"

#include <algorithm>

#include "core/people/people.h"
#include "core/swarm/catalogue/discovery.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/catalogue/runners.h"

namespace quillmesh::core::swarm {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string entry_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

bool model_listed(const std::vector<ModelInfo>& models, const std::string& runner,
                  const std::string& model) {
    return std::any_of(models.begin(), models.end(),
                       [&](const ModelInfo& m) { return m.runner == runner && m.model == model; });
}

// A member of another JSON type counts as absent.
const platform::json::Value* member_of_kind(const people::PersonDoc& doc, std::string_view key,
                                            platform::json::Kind kind) {
    const platform::json::Value* v = doc.find(key);
    return v && v->kind == kind ? v : nullptr;
}

}  // namespace

Result<SwarmRoleExecutionMap> resolve_swarm_role_execution(
    const std::string& workspace, const std::string& recipe,
    const std::map<std::string, std::string>& person_bindings,
    const std::map<std::string, std::string>& runner_overrides,
    const std::map<std::string, std::string>& model_overrides, const std::string& runner,
    const std::string& model_profile) {
    using Fail = Result<SwarmRoleExecutionMap>;
    // An unknown recipe has no roles: an override then fails as outside the recipe, and without
    // overrides the result is an empty map, provided the profile is known.
    const std::vector<std::string> roles = swarm_recipe_roles(recipe);
    for (const auto& [role, _] : runner_overrides)
        if (!contains(roles, role))
            return Fail::failure("runner override names a role outside recipe: " + role);
    for (const auto& [role, _] : model_overrides)
        if (!contains(roles, role))
            return Fail::failure("model override names a role outside recipe: " + role);

    const ModelProfiles profiles = runners::model_profiles();
    auto profile = std::find_if(profiles.begin(), profiles.end(),
                                [&](const auto& p) { return p.first == model_profile; });
    if (profile == profiles.end()) return Fail::failure("unknown model profile: " + model_profile);

    const std::vector<std::string> runner_names = runners::runner_names();
    // Fetched once before the loop, so that all roles are judged against the same list.
    const std::vector<ModelInfo> models = list_models();
    SwarmRoleExecutionMap out;
    for (const auto& role : roles) {
        const std::string runner_override = entry_or_empty(runner_overrides, role);
        const std::string model_override = entry_or_empty(model_overrides, role);
        std::string preferred_runner;
        std::string person_model;
        // The person is read even when both overrides are given, so an unreadable or archived
        // binding fails the call in that case too.
        if (const std::string person = entry_or_empty(person_bindings, role); !person.empty()) {
            auto doc = people::read_person(workspace, person);
            if (!doc)
                return Fail::failure("Person " + person + " for " + role +
                                     " cannot be read: " + doc.message());
            const auto* archived = member_of_kind(*doc, "archived", platform::json::Kind::Bool);
            if (archived && archived->boolean)
                return Fail::failure("archived People cannot be assigned to swarm roles");
            if (const auto* p =
                    member_of_kind(*doc, "preferred_provider", platform::json::Kind::String);
                p && runner_override.empty())
                preferred_runner = p->text;
            // Kept even when the runner is overridden, since the preferred model may be listed for
            // that runner as well. Whether it fits is decided once the runner is known.
            if (const auto* m =
                    member_of_kind(*doc, "preferred_model", platform::json::Kind::String))
                person_model = m->text;
        }
        // With override codex, preferred provider claude and default auto, the result is codex;
        // without the override it is claude, and without both it is auto.
        std::string role_runner = !runner_override.empty()    ? runner_override
                                  : !preferred_runner.empty() ? preferred_runner
                                                              : runner;
        // Comes after the choice, so that "auto" is replaced whether it came from the override,
        // the person or the default. Moving it earlier would break the rule that a stored runner
        // is never "auto".
        if (role_runner == "auto") role_runner = "opencode";
        if (!contains(runner_names, role_runner))
            return Fail::failure("unknown runner '" + role_runner + "' for role " + role);

        std::string model;
        if (!model_override.empty()) {
            model = model_override;
        } else if (!person_model.empty() && model_listed(models, role_runner, person_model)) {
            // A preference is soft: when the model is not listed for this runner it is passed over
            // and the profile decides. An override is taken as it stands and fails below if it is
            // not listed.
            model = person_model;
        } else {
            // The loop has no early exit, so the last entry for a runner wins. No entry, or an
            // empty one, leaves the model empty and it becomes "auto".
            for (const auto& [r, m] : profile->second)
                if (r == role_runner) model = m;
            if (model.empty()) model = "auto";
        }
        // Checks overrides and profile models alike. "auto" passes because it names no particular
        // model.
        if (model != "auto" && !model_listed(models, role_runner, model))
            return Fail::failure("model '" + model + "' is not available for runner '" +
                                 role_runner + "' (" + role + ")");
        out.emplace_back(role, SwarmRoleExecution{role_runner, model});
    }
    return out;
}

std::string encode_role_execution(const SwarmRoleExecutionMap& map) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object();
    for (const auto& [role, e] : map) {
        w.key(role).begin_object().member("runner", e.runner).member("model", e.model);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

}  // namespace quillmesh::core::swarm
