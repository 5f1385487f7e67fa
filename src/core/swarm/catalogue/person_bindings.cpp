/*
 * Assigns people to the roles of a recipe. Explicit bindings are checked first and copied into the
 * result; each role still open then tries its configured candidates and, failing those, the whole
 * people listing. The list of assigned ids is shared by these stages and keeps one person from
 * taking two roles. The personas come from the resolved recipe, which is why the configuration is
 * loaded before the roles are walked. Any read error ends the call, so a partial result is never
 * returned.
 */
#include "core/swarm/catalogue/person_bindings.h"

#include <algorithm>

#include "core/people/people.h"
#include "core/swarm/catalogue/config.h"
#include "core/swarm/catalogue/recipes.h"

namespace quillmesh::core::swarm {

namespace {

using people::list_people;
using people::person_string;
using people::PersonDoc;
using people::read_person;
using people::read_person_bindings;
using Bindings = std::map<std::string, std::string>;
using R = Result<Bindings>;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Strict on purpose of the search: a missing or non-boolean "archived" counts as inactive and the
// person is passed over, whereas check_explicit reports the same state as a failure.
bool is_active(const PersonDoc& person) {
    const PersonDoc* archived = person.find("archived");
    return archived && archived->kind == platform::json::Kind::Bool && !archived->boolean;
}

// Whether the person fits the role: by role name, or by the role's persona as definition.
Result<bool> fits(const PersonDoc& person, const std::string& role, const std::string& persona) {
    // An error in either field is handed up instead of counting as a poor fit. The empty-persona
    // test matters because a role without persona would otherwise match a person whose definition
    // reads as empty.
    auto person_role = person_string(person, "role", true, 64, "id");
    if (!person_role) return person_role.error();
    auto definition = person_string(person, "definition_id", false, 128, "ref");
    if (!definition) return definition.error();
    return *person_role == role || (!persona.empty() && persona == *definition);
}

Status check_explicit(const std::string& workspace, const std::string& recipe,
                      const Bindings& explicit_bindings) {
    const auto roles = swarm::swarm_recipe_roles(recipe);
    std::vector<std::string> seen;
    // The map is ordered by role name, so with several bad bindings the alphabetically first role
    // is the one reported. Role fit is not tested here: an explicit choice stands even if the
    // person's own role differs.
    for (const auto& [role, id] : explicit_bindings) {
        if (!contains(roles, role))
            return Status::failure("person binding role " + role + " is not in recipe " + recipe);
        if (contains(seen, id))
            return Status::failure("person " + id + " is bound to more than one role");
        auto person = read_person(workspace, id);
        if (!person) return Status::failure("person binding " + role + ": " + person.message());
        const PersonDoc* archived = person->find("archived");
        if (!archived) return Status::failure("person " + id + " has no archive state");
        if (archived->kind != platform::json::Kind::Bool)
            return Status::failure("person " + id + " has invalid archive state");
        if (archived->boolean)
            return Status::failure("person " + id + " is archived and cannot be assigned");
        seen.push_back(id);
    }
    return ok_status();
}

}  // namespace

Result<Bindings> resolve_swarm_person_bindings(const std::string& workspace,
                                               const std::string& recipe,
                                               const Bindings& explicit_bindings) {
    if (!explicit_bindings.empty())
        if (auto s = check_explicit(workspace, recipe, explicit_bindings); !s) return s.error();
    Bindings result = explicit_bindings;
    std::vector<std::string> assigned;
    for (const auto& [role, id] : explicit_bindings) assigned.push_back(id);

    auto people = list_people(workspace);
    if (!people) return people.error();
    auto bindings = read_person_bindings(workspace);
    if (!bindings) return bindings.error();
    auto config = swarm::resolve_swarm_config(workspace, recipe, "", "");
    if (!config) return config.error();

    // Both containers must change together; an id missing from `assigned` could be given to a
    // later role as well.
    auto bind = [&](const std::string& role, const std::string& id) {
        result[role] = id;
        assigned.push_back(id);
    };
    // Recipe order decides who chooses first: if one person fits two open roles, the earlier role
    // gets them and the later one must find somebody else.
    for (const auto& role : swarm::swarm_recipe_roles(recipe)) {
        if (result.count(role)) continue;
        const auto& spec_roles = config->spec.roles;
        auto spec = std::find_if(spec_roles.begin(), spec_roles.end(),
                                 [&](const auto& entry) { return entry.first == role; });
        if (spec == spec_roles.end()) continue;
        const std::string& persona = spec->second.persona;

        // The default person goes ahead of the preferred people. An id that occurs twice does no
        // harm, since a candidate that was turned down is simply turned down again.
        std::vector<std::string> candidates;
        for (const auto& [bound_role, binding] : *bindings) {
            if (bound_role != role) continue;
            if (!binding.person_id.empty()) candidates.push_back(binding.person_id);
            candidates.insert(candidates.end(), binding.preferred_people.begin(),
                              binding.preferred_people.end());
            break;
        }
        bool bound = false;
        // A candidate who is taken, unlisted, inactive or unfit is skipped silently, and the next
        // one is tried.
        for (const auto& candidate : candidates) {
            if (contains(assigned, candidate)) continue;
            auto person = std::find_if(people->begin(), people->end(), [&](const PersonDoc& p) {
                const PersonDoc* id = p.find("id");
                return id && id->is_string() && id->text == candidate;
            });
            if (person == people->end() || !is_active(*person)) continue;
            auto fit = fits(*person, role, persona);
            if (!fit) return fit.error();
            if (*fit) {
                bind(role, candidate);
                bound = true;
                break;
            }
        }
        if (bound) continue;
        // Last resort, in listing order. The id is read before the activity test, so an unreadable
        // id fails the call even on an archived person.
        for (const auto& person : *people) {
            auto id = person_string(person, "id", true, 64, "id");
            if (!id) return id.error();
            if (contains(assigned, *id) || !is_active(person)) continue;
            auto fit = fits(person, role, persona);
            if (!fit) return fit.error();
            if (*fit) {
                bind(role, *id);
                break;
            }
        }
    }
    return result;
}

}  // namespace quillmesh::core::swarm
