// The people and role-binding routes: person documents read, listed, created, replaced and
// archived, and the default person of each recipe role.
#pragma once

#include <string>
#include <string_view>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void people_bindings_list(App& app, Ctx& ctx);
void people_bindings_update(App& app, Ctx& ctx);
void people_list(App& app, Ctx& ctx);
void people_get(App& app, Ctx& ctx, const std::string& id);
void people_create(App& app, Ctx& ctx);
void people_update(App& app, Ctx& ctx, const std::string& id);
void people_archive(App& app, Ctx& ctx, const std::string& id);

// The status a people store's message earns, by the first of these it holds (case counts):
// "not found" 404, "already exists" 409, "symlink" 403; else 400.
int people_error_status(std::string_view message);
// A DenyErr answer at that status.
void people_error(Ctx& ctx, std::string_view message);

}  // namespace quillmesh::server
