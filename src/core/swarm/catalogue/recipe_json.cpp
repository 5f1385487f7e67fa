/*
 * Serialises recipes, and the budgets inside them, as compact JSON. The write_* functions append
 * one object each to a writer passed in by the caller and nest into each other, from recipe to
 * spec to role; the *_json functions create the writer, call them and take the finished text.
 * Members are written unconditionally and in code order, so reordering calls changes the output.
 */
#include "core/swarm/catalogue/recipe_json.h"

namespace quillmesh::core::swarm {

using platform::json::Writer;

namespace {

void write_execution(Writer& w, const ExecutionSpec& e) {
    w.begin_object()
        .member("max_concurrency", e.max_concurrency)
        .member("lazy_start", e.lazy_start)
        .member("resumable", e.resumable)
        .member("max_role_round_trips", e.max_role_round_trips)
        .end_object();
}

// The lists need a key call followed by a value call; the two must stay adjacent, as a key without
// its value would break the object.
void write_role(Writer& w, const RoleSpec& r) {
    w.begin_object()
        .member("persona", r.persona)
        .member("policy", r.policy)
        .member("model_profile", r.model_profile)
        .member("worktree", r.worktree);
    w.key("consumes");
    w.value(r.consumes);
    w.key("produces");
    w.value(r.produces);
    w.member("receive_mode", r.receive_mode);
    w.key("skills");
    w.value(r.skills);
    w.member("ui_backend", r.ui_backend).end_object();
}

void write_spec(Writer& w, const SpecDetail& s) {
    w.begin_object().member("ui", s.ui).member("transport", s.transport);
    w.key("workspace")
        .begin_object()
        .member("strategy", s.workspace.strategy)
        .member("base_ref", s.workspace.base_ref)
        .member("integration_branch", s.workspace.integration_branch)
        .member("keep_on_failure", s.workspace.keep_on_failure)
        .end_object();
    w.key("execution");
    write_execution(w, s.execution);
    w.key("budget");
    write_budget(w, s.budget);
    w.key("gates")
        .begin_object()
        .member("require_plan_approval", s.gates.require_plan_approval)
        .member("require_final_approval", s.gates.require_final_approval)
        .member("allow_direct_base_merge", s.gates.allow_direct_base_merge)
        .member("allow_push", s.gates.allow_push)
        .end_object();
    w.key("roles").begin_object();
    // Roles keep the order in which the spec holds them; nothing is sorted here.
    for (const auto& [name, role] : s.roles) {
        w.key(name);
        write_role(w, role);
    }
    w.end_object().end_object();
}

}  // namespace

// Also used for the prompt manifest, so a change here alters that record along with the recipe
// output.
platform::json::WriteOptions catalogue_json_options() {
    platform::json::WriteOptions o;
    o.pretty = false;
    o.escape_non_ascii = true;
    return o;
}

void write_budget(Writer& w, const Budget& b) {
    w.begin_object()
        .member("max_total_tokens", b.max_total_tokens)
        .member("max_cost_usd", b.max_cost_usd)
        .member("max_wall_seconds", b.max_wall_seconds)
        .member("max_concurrency", b.max_concurrency)
        .end_object();
}

// Execution and budget appear twice, inside the spec and at the top level, each from its own
// field; nothing here makes the copies agree. The two "gates" differ in kind: flags in the spec, a
// plain list at the top.
void write_recipe(Writer& w, const RecipeFull& r) {
    w.begin_object().member("apiVersion", r.api_version).member("kind", r.kind);
    w.key("metadata")
        .begin_object()
        .member("name", r.metadata.name)
        .member("description", r.metadata.description)
        .end_object();
    w.key("spec");
    write_spec(w, r.spec);
    w.member("description", r.description);
    w.key("execution");
    write_execution(w, r.execution);
    w.key("budget");
    write_budget(w, r.budget);
    w.key("gates");
    w.value(r.gates);
    w.end_object();
}

std::string budget_json(const Budget& b) {
    Writer w(catalogue_json_options());
    write_budget(w, b);
    return w.take();
}

std::string recipe_json(const RecipeFull& r) {
    Writer w(catalogue_json_options());
    write_recipe(w, r);
    return w.take();
}

// Entries follow the table's order, and names are not checked for duplicates, so the caller must
// keep them unique. An empty table gives an empty object.
std::string recipe_table_json(const std::vector<std::pair<std::string, RecipeFull>>& table) {
    Writer w(catalogue_json_options());
    w.begin_object();
    for (const auto& [name, recipe] : table) {
        w.key(name);
        write_recipe(w, recipe);
    }
    w.end_object();
    return w.take();
}

}  // namespace quillmesh::core::swarm
