#include "server/route_table.h"

#include <cctype>

#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/build/build.h"
#include "server/routes/catalogue/catalogue.h"
#include "server/routes/dc/dc.h"
#include "server/routes/events/events.h"
#include "server/routes/files/files.h"
#include "server/routes/install/install.h"
#include "server/routes/jobs/jobs.h"
#include "server/routes/loops/loops.h"
#include "server/routes/mcp/mcp.h"
#include "server/routes/memory/memory.h"
#include "server/routes/people/people.h"
#include "server/routes/plugin/plugin.h"
#include "server/routes/project/project.h"
#include "server/routes/selfcheck/selfcheck.h"
#include "server/routes/sessions/sessions.h"
#include "server/routes/skills/skills.h"
#include "server/routes/status/status.h"
#include "server/routes/swarm_views/swarm_views.h"
#include "server/routes/swarms/swarms.h"
#include "server/routes/workspace/workspace.h"

namespace quillmesh::server {

namespace {

Method method_from_attribute(std::string_view word) {
    std::string upper(word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return method_from_word(upper);
}

// Runs the route's handler, or stands in for one that is not built yet.
void call(App& app, Ctx& ctx, const Route& route, const std::string* value) {
    if (ctx.body_too_large && !route.reads_oversized_body) {
        if (guard_refused(app, ctx)) return;
        respond_error(ctx, 413, "request body too large");
        return;
    }
    if (route.plain) return route.plain(app, ctx);
    if (route.param && value) return route.param(app, ctx, *value);
    not_yet_available(app, ctx, route.handler);
}

// What these handlers do before they answer or start a stream thread is cheap: no file or
// process work that could keep them.
bool answers_inline(std::string_view handler) {
    static constexpr std::string_view handlers[] = {
        "index", "health", "api_version", "openapi", "help_route", "events", "jobs_events"};
    for (auto h : handlers)
        if (h == handler) return true;
    return false;
}

// The lists a client polls: a kept answer, or a short job table, is given on the connection's
// thread; anything else is left as route work.
bool tries_inline(std::string_view handler) {
    static constexpr std::string_view handlers[] = {"people_list", "memory_list", "files_list",
                                                    "loops_list",  "swarms_list", "jobs_list"};
    for (auto h : handlers)
        if (h == handler) return true;
    return false;
}

}  // namespace

const std::vector<RouteDecl>& route_declarations() {
    static const std::vector<RouteDecl> decls = {
        // files
        {"files_list", {"/api/v1/files", "get"}, &files_list},
        {"files_content_get", {"/api/v1/files/content", "get"}, &files_content_get},
        {"files_hits", {"/api/v1/files/hits", "get"}, &files_hits},
        {"files_content_put", {"/api/v1/files/content", "put"}, &files_content_put},
        // memory
        {"memory_list", {"/api/v1/memory", "get"}, &memory_list},
        {"memory_hits", {"/api/v1/memory/hits", "get"}, &memory_hits},
        {"memory_file_get", {"/api/v1/memory/file", "get"}, &memory_file_get},
        {"memory_file_add", {"/api/v1/memory/file", "post"}, &memory_file_add},
        {"memory_file_edit", {"/api/v1/memory/file", "put"}, &memory_file_edit},
        {"memory_file_archive", {"/api/v1/memory/file/archive", "post"}, &memory_file_archive},
        // people
        {"people_bindings_list", {"/api/v1/people/bindings", "get"}, &people_bindings_list},
        {"people_bindings_update", {"/api/v1/people/bindings", "put"}, &people_bindings_update},
        {"people_list", {"/api/v1/people", "get"}, &people_list},
        {"people_get", {"/api/v1/people/:id", "get"}, nullptr, &people_get},
        {"people_create", {"/api/v1/people", "post"}, &people_create},
        {"people_update", {"/api/v1/people/:id", "put"}, nullptr, &people_update},
        {"people_archive", {"/api/v1/people/:id/archive", "post"}, nullptr, &people_archive},
        // projects
        {"projects_list", {"/api/v1/projects", "get"}, &projects_list},
        // server
        {"health", {"/api/v1/health", "get"}, &health},
        {"api_version", {"/api/v1/version", "get"}, &api_version},
        {"openapi", {"/api/v1/openapi.json", "get"}, &openapi},
        {"selfcheck", {"/api/v1/selfcheck", "get"}, &selfcheck},
        {"inventory", {"/api/v1/inventory", "get"}, &inventory},
        {"agents", {"/api/v1/agents", "get"}, &agents},
        {"tools", {"/api/v1/tools", "get"}, &tools},
        {"providers", {"/api/v1/providers", "get"}, &providers},
        {"mcp_providers", {"/api/v1/mcp/providers", "get"}, &mcp_providers},
        {"models", {"/api/v1/models", "get"}, &models},
        {"doctor", {"/api/v1/doctor", "get"}, &doctor},
        {"matrix", {"/api/v1/matrix", "get"}, &matrix},
        {"insights", {"/api/v1/insights", "get"}, &insights},
        {"diff", {"/api/v1/diff", "get"}, &diff},
        {"loops_list", {"/api/v1/loops", "get"}, &loops_list},
        {"loops_status", {"/api/v1/loops/:name/status", "get"}, nullptr, &loops_status},
        {"help_route", {"/api/v1/help", "get"}, &help_route},
        {"install", {"/api/v1/install", "post"}, &install},
        {"install_preview", {"/api/v1/install/preview", "get"}, &install_preview},
        {"install_reviewed", {"/api/v1/install/reviewed", "post"}, &install_reviewed},
        {"copilot_project_install_preview",
         {"/api/v1/install/copilot-project/preview", "get"},
         &copilot_project_install_preview},
        {"copilot_project_install_reviewed",
         {"/api/v1/install/copilot-project/reviewed", "post"},
         &copilot_project_install_reviewed},
        {"install_receipts", {"/api/v1/install/receipts", "get"}, &install_receipts},
        {"update", {"/api/v1/update", "post"}, &update},
        {"uninstall_route", {"/api/v1/uninstall", "post"}, &uninstall_route},
        {"uninstall_preview", {"/api/v1/uninstall/preview", "get"}, &uninstall_preview},
        {"uninstall_reviewed", {"/api/v1/uninstall/reviewed", "post"}, &uninstall_reviewed},
        {"skills", {"/api/v1/skills/:sub", "get", "post"}, nullptr, &skills, true},
        {"loops_generic", {"/api/v1/loops/:sub", "post"}, nullptr, &loops_generic, true},
        {"devcompanion_generic", {"/api/v1/dc/:sub", "post"}, nullptr, &devcompanion_generic, true},
        {"swarms_generic", {"/api/v1/swarms/:sub", "post"}, nullptr, &swarms_generic, true},
        {"mcp_route", {"/api/v1/mcp/:sub", "get", "post"}, nullptr, &mcp_route, true},
        {"plugin_route", {"/api/v1/plugin/:sub", "get", "post"}, nullptr, &plugin_route, true},
        {"workspace", {"/api/v1/workspace/:sub", "get", "post"}, nullptr, &workspace, true},
        {"memory", {"/api/v1/memory/:sub", "get", "post"}, nullptr, &memory, true},
        {"project", {"/api/v1/project/:sub", "get", "post"}, nullptr, &project, true},
        {"build_route", {"/api/v1/build", "post"}, &build_route, nullptr, true},
        {"swarms_list", {"/api/v1/swarms", "get"}, &swarms_list},
        {"swarms_recipes", {"/api/v1/swarms/recipes", "get"}, &swarms_recipes},
        {"index", {"/", "get"}, &index},
        {"jobs_create", {"/api/v1/jobs", "post"}, &jobs_create},
        {"jobs_list", {"/api/v1/jobs", "get"}, &jobs_list},
        {"jobs_log", {"/api/v1/jobs/:id/log", "get"}, nullptr, &jobs_log},
        {"jobs_events", {"/api/v1/jobs/:id/events", "get"}, nullptr, &jobs_events},
        {"jobs_get", {"/api/v1/jobs/:id", "get"}, nullptr, &jobs_get},
        {"jobs_retry", {"/api/v1/jobs/:id/retry", "post"}, nullptr, &jobs_retry},
        {"events", {"/api/v1/events", "get"}, &events},
        {"jobs_cancel", {"/api/v1/jobs/:id/cancel", "post"}, nullptr, &jobs_cancel},
        {"jobs_delete", {"/api/v1/jobs/:id", "delete"}, nullptr, &jobs_delete},
        {"doctor_fix", {"/api/v1/doctor/fix", "post"}, &doctor_fix},
        {"loops_run", {"/api/v1/loops/:name/run", "post"}, nullptr, &loops_run},
        {"loops_schedule", {"/api/v1/loops/:name/schedule", "post"}, nullptr, &loops_schedule},
        // sessions
        {"person_sessions_list", {"/api/v1/sessions", "get"}, &person_sessions_list},
        {"person_session_create", {"/api/v1/sessions", "post"}, &person_session_create},
        {"person_session_status",
         {"/api/v1/sessions/:id/status", "post"},
         nullptr,
         &person_session_status},
        // swarm runs and loop reports
        {"swarm_run_get", {"/api/v1/swarms/runs/:id", "get"}, nullptr, &swarm_run_get},
        {"swarm_run_handoffs",
         {"/api/v1/swarms/runs/:id/handoffs", "get"},
         nullptr,
         &swarm_run_handoffs},
        {"swarm_run_tasks", {"/api/v1/swarms/runs/:id/tasks", "get"}, nullptr, &swarm_run_tasks},
        {"swarm_run_approvals",
         {"/api/v1/swarms/runs/:id/approvals", "get"},
         nullptr,
         &swarm_run_approvals},
        {"swarm_run_artifacts",
         {"/api/v1/swarms/runs/:id/artifacts", "get"},
         nullptr,
         &swarm_run_artifacts},
        {"swarm_run_approve",
         {"/api/v1/swarms/runs/:id/approve", "post"},
         nullptr,
         &swarm_run_approve},
        {"swarm_run_reject",
         {"/api/v1/swarms/runs/:id/reject", "post"},
         nullptr,
         &swarm_run_reject},
        {"swarm_run_stop", {"/api/v1/swarms/runs/:id/stop", "post"}, nullptr, &swarm_run_stop},
        {"loops_audit", {"/api/v1/loops/:name/audit", "get"}, nullptr, &loops_audit},
        {"loops_history", {"/api/v1/loops/:name/history", "get"}, nullptr, &loops_history},
        {"loops_cost", {"/api/v1/loops/:name/cost", "get"}, nullptr, &loops_cost},
    };
    return decls;
}

Route route_from_declaration(const RouteDecl& decl) {
    Route r;
    r.handler = std::string(decl.handler);
    for (auto word : decl.attributes) {
        if (!word.empty() && word.front() == '/')
            r.path = std::string(word);
        else
            r.methods.push_back(method_from_attribute(word));
    }
    r.words = route_path_words(r.path);
    r.plain = decl.plain;
    r.param = decl.param;
    r.reads_oversized_body = decl.reads_oversized_body;
    r.answers_inline = answers_inline(r.handler);
    r.tries_inline = tries_inline(r.handler);
    return r;
}

RouteTable generate_routes() {
    RouteTable t;
    for (const auto& d : route_declarations()) t.routes.push_back(route_from_declaration(d));
    return t;
}

const Route* RouteTable::find(std::string_view handler) const {
    for (const auto& r : routes)
        if (r.handler == handler) return &r;
    return nullptr;
}

std::vector<std::string> route_path_words(std::string_view path) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) words.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

void not_found(Ctx& ctx) {
    ctx.set_status(404);
    ctx.send_response_to_client("text/plain", "404 Not Found");
}

void not_yet_available(App& app, Ctx& ctx, std::string_view handler) {
    if (guard_refused(app, ctx)) return;
    respond_error(ctx, 501, "not yet available: " + std::string(handler));
}

namespace {

// The words of the path against the route's, read in place: no copy of the path is made. The
// first parameter word's value goes to `bound`.
bool words_fit(std::string_view path, const std::vector<std::string>& route_words,
               std::string_view& bound) {
    std::size_t next = 0;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            if (next == route_words.size()) return false;
            const std::string_view word = path.substr(start, end - start);
            const std::string& want = route_words[next++];
            if (!want.empty() && want.front() == ':') {
                if (bound.data() == nullptr) bound = word;
            } else if (want != word) {
                return false;
            }
        }
        start = end + 1;
    }
    return next == route_words.size();
}

}  // namespace

std::optional<RouteMatch> match_route(const RouteTable& table, Method method,
                                      std::string_view path) {
    auto takes_method = [&](const Route& r) {
        for (Method m : r.methods)
            if (m == method) return true;
        return false;
    };
    if (path.empty() || path == "/") {
        if (const Route* index = table.find("index"); index && takes_method(*index))
            return RouteMatch{index, std::nullopt};
    }
    for (const auto& route : table.routes) {
        if (!takes_method(route)) continue;
        std::string_view bound;
        if (!words_fit(path, route.words, bound)) continue;
        if (bound.data() == nullptr) return RouteMatch{&route, std::nullopt};
        return RouteMatch{&route, std::string(bound)};
    }
    return std::nullopt;
}

void handle_route(App& app, Ctx& ctx, const RouteTable& table) {
    auto match = match_route(table, ctx.method, ctx.path);
    if (!match) return not_found(ctx);
    call(app, ctx, *match->route, match->value ? &*match->value : nullptr);
}

void route_or_defer(App& app, Ctx& ctx, const RouteTable& table) {
    auto match = match_route(table, ctx.method, ctx.path);
    if (!match) return not_found(ctx);
    const Route* route = match->route;
    if (route->answers_inline || route->tries_inline)
        return call(app, ctx, *route, match->value ? &*match->value : nullptr);
    ctx.route_work = [&app, route, value = std::move(match->value)](Ctx& c) {
        call(app, c, *route, value ? &*value : nullptr);
    };
}

}  // namespace quillmesh::server
