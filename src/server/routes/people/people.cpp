// Every handler runs guard, body, workspace, work, in this order, and answers the first
// failure: the guard's through respond_deny, the body's and the workspace's through
// respond_sub_error, the store's through people_error.
#include "server/routes/people/people.h"

#include <algorithm>
#include <optional>

#include "core/base/paths.h"
#include "core/people/people.h"
#include "core/swarm/swarm.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/cached_read.h"
#include "server/routes/people/people_bodies.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace people = core::people;

namespace {

// The request's workspace, or none once its refusal is answered.
std::optional<std::string> workspace_or_answer(Ctx& ctx, const std::string& body_value) {
    // The body's value is handed on even when it is empty; a failure is answered here, so a caller
    // that gets none must return without writing again.
    auto workspace = serve_memory_workspace(ctx, body_value);
    if (!workspace) {
        respond_sub_error(ctx, workspace.error());
        return std::nullopt;
    }
    return *workspace;
}

// The shared ending of get, create, update and archive: the store's failure becomes an error
// answer, a document is wrapped with ok set to true.
void answer_person(Ctx& ctx, const Result<people::PersonDoc>& person) {
    if (!person) return people_error(ctx, person.message());
    ctx.send_json(to_json(PersonResponse{true, *person}));
}

// The body's `person`, or none once its refusal is answered.
std::optional<PersonSaveReq> save_req_or_answer(Ctx& ctx) {
    PersonSaveReq req;
    // The reader fills `req` through the reference while decode_sub_body runs, so `req` counts
    // only when no refusal comes back.
    auto refused = decode_sub_body(
        ctx.body, [&](std::string_view text) { return read_person_save_req(text, req); });
    if (refused) {
        respond_sub_error(ctx, *refused);
        return std::nullopt;
    }
    return req;
}

// The roles of one request set into the bindings, in body order; the first bad role fails
// the whole request.
Status bind_roles(const std::string& workspace, const PersonBindingsReq& req,
                  people::PersonRoleBindings& map) {
    // The roles are checked against the recipe the request names, so a recipe with an empty role
    // list refuses every role.
    const auto allowed = core::swarm::swarm_recipe_roles(req.recipe);
    // The map is edited in place, role by role. When the third role fails, the first two are
    // already set, so the map's content counts only together with an ok status.
    for (const auto& [role, person_id] : req.roles) {
        if (std::find(allowed.begin(), allowed.end(), role) == allowed.end())
            return Status::failure("role " + role + " is not in recipe " + req.recipe);
        // The role is captured under a new name because C++17 does not let a lambda capture a
        // structured binding directly. The iterator found here must be used before emplace_back,
        // which may invalidate it.
        auto binding = std::find_if(map.begin(), map.end(),
                                    [&r = role](const auto& entry) { return entry.first == r; });
        // An empty id means "no default person". For a role without a binding that is no failure,
        // and nothing is added.
        if (person_id.empty()) {
            // Clearing keeps the role and its preferred people.
            if (binding != map.end()) binding->second.person_id.clear();
            continue;
        }
        // The id comes from the body, so its form is checked before it is used to read from the
        // store.
        if (!people::person_slug(person_id))
            return Status::failure("invalid Person id for " + role);
        // The store's message is kept inside the longer one: if it holds "not found", people_error
        // still answers 404.
        auto person = people::read_person(workspace, person_id);
        if (!person) return Status::failure("Person for " + role + ": " + person.message());
        // The person must say outright that it is not archived: a missing flag, a flag of another
        // type and true each fail with their own message. Only a boolean false goes on.
        const platform::json::Value* archived = person->find("archived");
        if (!archived) return Status::failure("Person " + person_id + " has no archive state");
        if (archived->kind != platform::json::Kind::Bool)
            return Status::failure("Person " + person_id + " has invalid archive state");
        if (archived->boolean)
            return Status::failure("Person " + person_id + " is archived and cannot be a default");
        // A bound role changes its default only: with default "p1" and preferred "p2", the new id
        // "p3" leaves "p2" preferred. A role bound for the first time starts with no preferred
        // people.
        if (binding != map.end())
            binding->second.person_id = person_id;
        else
            map.emplace_back(role, people::PersonRoleBinding{person_id, {}});
    }
    return ok_status();
}

void answer_bindings(Ctx& ctx, const people::PersonRoleBindings& map) {
    ctx.send_json(to_json(PersonBindingsResp{true, person_binding_list(map)}));
}

}  // namespace

// The words are looked for anywhere in the message, so rewording a store message can change the
// status. A message holding both "not found" and "symlink" gives 404, as the order of the tests
// decides.
int people_error_status(std::string_view message) {
    auto has = [&](std::string_view word) { return message.find(word) != std::string::npos; };
    if (has("not found")) return 404;
    if (has("already exists")) return 409;
    if (has("symlink")) return 403;
    return 400;
}

void people_error(Ctx& ctx, std::string_view message) {
    respond_error(ctx, people_error_status(message), message);
}

void people_bindings_list(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // This route reads no body, so there is no body value to pass.
    auto workspace = workspace_or_answer(ctx, "");
    if (!workspace) return;
    auto map = people::read_person_bindings(*workspace);
    if (!map) return people_error(ctx, map.message());
    answer_bindings(ctx, *map);
}

void people_bindings_update(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    PersonBindingsReq req;
    auto refused = decode_sub_body(
        ctx.body, [&](std::string_view text) { return read_person_bindings_req(text, req); });
    if (refused) return respond_sub_error(ctx, *refused);
    auto workspace = workspace_or_answer(ctx, req.workspace);
    if (!workspace) return;
    // A body without "roles", with an empty object or with null ends here as a 400, before the
    // bindings are touched.
    if (req.roles.empty()) return people_error(ctx, "select at least one recipe role");
    // The roles are checked and set inside the callback, on the map that update_person_bindings
    // hands over, and the answer shows the map it returns. The captured references are good only
    // during this call.
    auto map = people::update_person_bindings(*workspace, [&](people::PersonRoleBindings& map) {
        return bind_roles(*workspace, req, map);
    });
    if (!map) return people_error(ctx, map.message());
    answer_bindings(ctx, *map);
}

namespace {

void watch_people(AnswerWatch& watch, const Ctx&, const std::string& workspace) {
    // Names the folder the cached list depends on. If answer_people came to read from elsewhere,
    // that place would have to be watched too.
    watch.tree(core::base::path_join(workspace, "people"), 0);
}

void answer_people(Ctx& ctx, const std::string& workspace) {
    auto list = people::list_people(workspace);
    if (!list) return people_error(ctx, list.message());
    ctx.send_json(to_json(PeopleListResponse{true, std::move(*list)}));
}

// Ties the watch and the answer together for serve_cached_read; both get the workspace already
// resolved.
constexpr CachedRead people_read{"people_list", {}, &watch_people, &answer_people};

}  // namespace

// The guard and the workspace are left to serve_cached_read, so neither is called here.
void people_list(App& app, Ctx& ctx) {
    serve_cached_read(app, ctx, people_read);
}

void people_get(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    auto workspace = workspace_or_answer(ctx, "");
    if (!workspace) return;
    answer_person(ctx, people::read_person(*workspace, id));
}

void people_create(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto req = save_req_or_answer(ctx);
    if (!req) return;
    auto workspace = workspace_or_answer(ctx, req->workspace);
    if (!workspace) return;
    // Must stand before person_text, which writes the document anew from the decoded value; the
    // flag still tells of the bytes as sent.
    if (!req->utf8) return people_error(ctx, people::person_not_utf8);
    // The last argument is what tells a create (true) from an update (false) in the store call.
    answer_person(ctx,
                  people::save_person_locked(*workspace, people::person_text(req->person), true));
}

void people_update(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    auto req = save_req_or_answer(ctx);
    if (!req) return;
    auto workspace = workspace_or_answer(ctx, req->workspace);
    if (!workspace) return;
    // The document must carry its own id, and it must equal the route's. An update of "p1" whose
    // document says "p2" gets "person id cannot change" at 400, so an update cannot rename a
    // person or write over another one.
    const platform::json::Value* given = req->person.find("id");
    if (!given) return people_error(ctx, "person id is required");
    if (!given->is_string()) return people_error(ctx, "person id must be text");
    if (given->text != id) return people_error(ctx, "person id cannot change");
    if (!req->utf8) return people_error(ctx, people::person_not_utf8);
    answer_person(ctx,
                  people::save_person_locked(*workspace, people::person_text(req->person), false));
}

void people_archive(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    PersonArchiveReq req;
    auto refused = decode_sub_body(
        ctx.body, [&](std::string_view text) { return read_person_archive_req(text, req); });
    if (refused) return respond_sub_error(ctx, *refused);
    auto workspace = workspace_or_answer(ctx, req.workspace);
    if (!workspace) return;
    // The body gives no more than the workspace; the person to archive is named by the route.
    answer_person(ctx, people::archive_person(*workspace, id));
}

}  // namespace quillmesh::server
