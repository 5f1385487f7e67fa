/*
 * Presents the built-in recipes as text, JSON or typed views. swarm_recipes chooses between a
 * listing, a card and a document from the name and the json flag, while list_swarm_recipes_typed
 * fills structs with recipes and backends. The text verb reads the built-in recipes directly,
 * whereas the typed views go through resolve_swarm_config and therefore show resolved values.
 * Reports keep a raw message, and those with outside or mixed content also carry an escaped text.
 */
#include "core/swarm/catalogue/catalog.h"

#include <cstdio>

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/backends.h"
#include "core/swarm/catalogue/config.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "platform/text/escape.h"

namespace quillmesh::core::swarm {

namespace {

// The text listing names the recipes alphabetically; the documents keep the table's order.
constexpr const char* kListOrder[] = {"full", "pair", "team"};
// Has to name the same recipes in the same order as kListOrder, because the data field uses this
// string while the lines come from the array.
constexpr const char* kListNames = "full,pair,team";

// Prints one tab-separated line per recipe: name, description and budget as JSON. The same fields
// are joined twice, raw for message and escaped for text.
SwarmReport recipe_list() {
    SwarmReport r;
    std::vector<std::string> lines, shown;
    for (const char* name : kListOrder) {
        // The result is used without a check, so each name in kListOrder must be a built-in
        // recipe.
        auto recipe = get_builtin_recipe(name);
        const std::vector<std::string> fields = {name, recipe->description,
                                                 "budget: " + budget_json(recipe->budget)};
        lines.push_back(base::join_strings(fields, "\t"));
        shown.push_back(base::join_escaped_fields(fields));
    }
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_strings(shown, "\n");
    r.data.set("subcommand", "recipes");
    r.data.set("recipes", kListNames);
    r.data.set("pair_budget", budget_json(recipe_budget("pair")));
    r.data.set("team_budget", budget_json(recipe_budget("team")));
    r.data.set("full_budget", budget_json(recipe_budget("full")));
    // The plain "budget" key repeats the pair budget; pair is also the recipe that resolving falls
    // back to when none is named.
    r.data.set("budget", budget_json(recipe_budget("pair")));
    return r;
}

// The document is stored unchanged in the message and under both JSON keys, so all three are the
// same text.
SwarmReport recipe_document(const std::string& name, const RecipeFull& recipe) {
    SwarmReport r;
    const std::string doc = recipe_json(recipe);
    r.ok = true;
    r.message = doc;
    r.data.set("subcommand", "recipes");
    r.data.set("recipe", name);
    r.data.set("roles", base::join_strings(swarm_recipe_roles(name), ", "));
    r.data.set("json", doc);
    r.data.set("__raw_json", doc);
    return r;
}

// Two decimals always, so 4.0 becomes "4.00". snprintf never writes past the buffer and would cut
// an overlong number short.
std::string dollars(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

SwarmReport recipe_card(const std::string& name, const RecipeFull& recipe) {
    const std::string roles = base::join_strings(swarm_recipe_roles(name), ", ");
    const Budget& b = recipe.budget;
    const std::string budget_doc = budget_json(recipe_budget(name));
    SwarmReport r;
    r.ok = true;
    // For pair this gives "max_concurrency=2 lazy_start=true", "gates: final" and "900000 tokens /
    // $4.00 / 7200s". The concurrency printed here is the execution limit, not the one in the
    // budget.
    const std::string rest =
        "roles: " + roles +
        "\nexecution: max_concurrency=" + std::to_string(recipe.execution.max_concurrency) +
        " lazy_start=" + (recipe.execution.lazy_start ? "true" : "false") +
        "\ngates: " + (recipe.gates.empty() ? "none" : base::join_strings(recipe.gates, ", ")) +
        "\nbudget: " + std::to_string(b.max_total_tokens) + " tokens / $" +
        dollars(b.max_cost_usd) + " / " + std::to_string(b.max_wall_seconds) + "s" +
        "\nbudget_json: " + budget_doc;
    r.message = name + "\t" + recipe.description + "\n" + rest;
    // The first line is escaped field by field to keep its tab, and the rest line by line to keep
    // its line feeds. Escaping the whole message in one go could not treat the two separators
    // differently.
    r.text = base::join_escaped_fields({name, recipe.description}) + "\n" +
             platform::text::escape_control_bytes_by_line(rest);
    r.data.set("subcommand", "recipes");
    r.data.set("recipe", name);
    r.data.set("roles", roles);
    r.data.set("budget", budget_doc);
    r.data.set("max_total_tokens", std::to_string(b.max_total_tokens));
    r.data.set("max_cost_usd", base::format_double(b.max_cost_usd));
    r.data.set("max_wall_seconds", std::to_string(b.max_wall_seconds));
    // This is the budget's limit, so for pair the field holds 1 while the execution line in the
    // message says 2.
    r.data.set("max_concurrency", std::to_string(b.max_concurrency));
    return r;
}

// Roles come out in the order of swarm_recipe_roles, not that of the spec. The inner loop finds
// the spec for each name, and a name without one is left out of the view.
SwarmRecipeView recipe_view(const std::string& name, const RecipeFull& r) {
    SwarmRecipeView v;
    v.name = name;
    v.description = r.description;
    for (const auto& role : swarm_recipe_roles(name)) {
        for (const auto& [role_name, s] : r.spec.roles) {
            if (role_name != role) continue;
            v.roles.push_back({role_name, s.persona, s.policy, s.model_profile, s.receive_mode,
                               s.consumes, s.produces, s.skills});
        }
    }
    v.budget = r.budget;
    v.workspace_strategy = r.spec.workspace.strategy;
    v.keep_on_failure = r.spec.workspace.keep_on_failure;
    v.max_concurrency = r.execution.max_concurrency;
    v.max_wall_seconds = r.budget.max_wall_seconds;
    v.require_plan_approval = r.spec.gates.require_plan_approval;
    v.require_final_approval = r.spec.gates.require_final_approval;
    v.allow_direct_base_merge = r.spec.gates.allow_direct_base_merge;
    v.allow_push = r.spec.gates.allow_push;
    return v;
}

}  // namespace

SwarmReport swarm_recipes(const SwarmOptions& options) {
    const std::string& name = options.run_id;
    if (name.empty()) {
        if (!options.json) return recipe_list();
        SwarmReport r;
        const std::string doc = recipe_table_json(builtin_recipes());
        r.ok = true;
        r.message = doc;
        r.data.set("subcommand", "recipes");
        r.data.set("recipes", kListNames);
        r.data.set("json", doc);
        r.data.set("__raw_json", doc);
        return r;
    }
    // The lookup is exact, so "Pair" ends up here as unknown. The name is caller's input, which is
    // why text holds an escaped form of the message.
    const RecipeFull* recipe = find_builtin_recipe(name);
    if (!recipe) {
        SwarmReport r{false, "Unknown recipe '" + name + "'. Built-ins: pair, team, full", {}};
        r.text = base::escape_control_bytes(r.message);
        return r;
    }
    return options.json ? recipe_document(name, *recipe) : recipe_card(name, *recipe);
}

SwarmRecipesResponse list_swarm_recipes_typed() {
    SwarmRecipesResponse out;
    for (const char* name : {"pair", "team", "full"}) {
        // With an empty workspace no configuration file is read, and the empty backend and profile
        // override nothing, so the views show the built-in values after resolving.
        auto resolved = resolve_swarm_config("", name, "", "");
        if (resolved) out.recipes.push_back(recipe_view(name, *resolved));
    }
    for (const char* name : {"auto", "headless", "herdr", "tmux"}) {
        auto s = doctor_backend(name);
        // The name comes from the loop because doctor_backend answers "auto" as "headless". The
        // detail of both is their kind, "filesystem"; herdr and tmux have no kind and show their
        // probe's sentence.
        out.backends.push_back(
            {name, std::string(name) == "auto" || s.available, s.kind.empty() ? s.detail : s.kind});
    }
    return out;
}

}  // namespace quillmesh::core::swarm
