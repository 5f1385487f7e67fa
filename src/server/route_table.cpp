/*
 * Turns the declared operations into a route table, finds the route for a request's method and
 * path, and runs its handler once the declared checks have passed. The match is made once per
 * request and kept in its context, so the entry points can share it. One of them runs the handler
 * at once; the other may leave it in the context as work to be run later. Matches point into the
 * table, so the table has to outlive the requests and stay unchanged while they are served.
 */
#include "server/route_table.h"

#include <algorithm>
#include <cctype>

#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/agents/agents.h"
#include "server/routes/build/build.h"
#include "server/routes/dc/dc.h"
#include "server/routes/diff/diff.h"
#include "server/routes/doctor/doctor.h"
#include "server/routes/events/events.h"
#include "server/routes/files/files.h"
#include "server/routes/health/health.h"
#include "server/routes/help/help.h"
#include "server/routes/index/index.h"
#include "server/routes/insights/insights.h"
#include "server/routes/install/install.h"
#include "server/routes/inventory/inventory.h"
#include "server/routes/jobs/jobs.h"
#include "server/routes/loops/loops.h"
#include "server/routes/matrix/matrix.h"
#include "server/routes/mcp/mcp.h"
#include "server/routes/memory/memory.h"
#include "server/routes/models/models.h"
#include "server/routes/openapi/openapi.h"
#include "server/routes/people/people.h"
#include "server/routes/plugin/plugin.h"
#include "server/routes/project/project.h"
#include "server/routes/projects/projects.h"
#include "server/routes/providers/providers.h"
#include "server/routes/selfcheck/selfcheck.h"
#include "server/routes/sessions/sessions.h"
#include "server/routes/skills/skills.h"
#include "server/routes/sub_route.h"
#include "server/routes/swarms/swarms.h"
#include "server/routes/tools/tools.h"
#include "server/routes/uninstall/uninstall.h"
#include "server/routes/update/update.h"
#include "server/routes/version/version.h"
#include "server/routes/workspace/workspace.h"

namespace quillmesh::server {

namespace {

Method method_from_attribute(std::string_view word) {
    std::string upper(word);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return method_from_word(upper);
}

// A refusal of the route's declaration is answered after the guard, and the handler never
// runs.
bool answered(App& app, Ctx& ctx, const SubRouteCheck& refusal) {
    if (!refusal) return false;
    // The guard has the first word: a request it refuses gets the guard's answer and learns
    // nothing of what the declaration found wrong.
    if (guard_refused(app, ctx)) return true;
    respond_sub_error(ctx, *refusal);
    return true;
}

// What the route's declaration refuses before its handler: query members it does not read on
// a write (a GET may carry any, a cache-busting one among them), one it reads given twice or
// an empty workspace, a body with members where it takes none (none, blanks or an empty
// object pass) or with members it does not list, a body without a required member.
bool declaration_refused(App& app, Ctx& ctx, const Route& route) {
    // The checks run in the order query, unwanted body, body members, and the first refusal is the
    // one answered.
    if (!ctx.query.empty() &&
        answered(app, ctx,
                 check_query_members(ctx.query, ctx.query_repeated, route.query_members,
                                     ctx.method != Method::GET)))
        return true;
    if (route.takes_no_body && !ctx.body.empty() &&
        answered(app, ctx, check_no_body_members(ctx.body)))
        return true;
    const BodyKeys keys = route.body_keys_decoded ? BodyKeys::decoded : BodyKeys::as_written;
    // Required members are looked at only when the route lists body members, so a route that
    // requires one has to list its members too.
    return !route.body_members.empty() &&
           answered(app, ctx,
                    check_body_members(ctx.body, route.body_members, route.required_members, keys));
}

// Runs the route's handler, or stands in for one that is not built yet.
void call(App& app, Ctx& ctx, const Route& route, const std::string* value) {
    // This comes before the declaration's checks, so an oversized body is answered with 413 and
    // not with a complaint about its members. Routes that read such bodies themselves go on.
    if (ctx.body_too_large && !route.reads_oversized_body) {
        if (guard_refused(app, ctx)) return;
        respond_error(ctx, 413, "request body too large");
        return;
    }
    if (declaration_refused(app, ctx, route)) return;
    // A plain handler wins over one with a parameter. A route with neither, or with only a
    // parameter handler but no bound value, ends in the 501 answer.
    if (route.plain) return route.plain(app, ctx);
    if (route.param && value) return route.param(app, ctx, *value);
    not_yet_available(app, ctx, route.handler);
}

// The lists a client polls: a kept answer, or a short job table, is given on the connection's
// thread; anything else is left as route work.
bool tries_inline(std::string_view handler) {
    // These must equal the declared handler names exactly; a name listed here makes route_or_defer
    // call the handler at once.
    static constexpr std::string_view handlers[] = {"people_list", "memory_list", "files_list",
                                                    "loops_list",  "swarms_list", "jobs_list"};
    for (auto h : handlers)
        if (h == handler) return true;
    return false;
}

}  // namespace

// Built on the first call and shared afterwards. The order matters, because match_route takes the
// first route that fits.
const std::vector<RouteDecl>& route_declarations() {
    // The contract's operations, in its dispatch order.
    static const std::vector<RouteDecl> decls = {
#include "server/route_declarations.inc"
    };
    return decls;
}

Route route_from_declaration(const RouteDecl& decl) {
    Route r;
    r.handler = std::string(decl.handler);
    // A word that starts with a slash is the path and any other is a method, so "/a" with "get"
    // and "post" gives one path and two methods.
    for (auto word : decl.attributes) {
        if (!word.empty() && word.front() == '/')
            r.path = std::string(word);
        else
            r.methods.push_back(method_from_attribute(word));
    }
    // Split once here, so that matching a request does not split the route's path again.
    r.words = route_path_words(r.path);
    r.plain = decl.plain;
    r.param = decl.param;
    r.reads_oversized_body = decl.reads_oversized_body;
    r.answers_inline = decl.answers_inline;
    r.takes_no_body = decl.takes_no_body;
    r.query_members.assign(decl.query_members.begin(), decl.query_members.end());
    r.required_members.assign(decl.required_members.begin(), decl.required_members.end());
    r.body_members.assign(decl.body_members.begin(), decl.body_members.end());
    r.body_keys_decoded = decl.body_keys_decoded;
    r.tries_inline = tries_inline(r.handler);
    return r;
}

RouteTable generate_routes() {
    RouteTable t;
    for (const auto& d : route_declarations()) t.routes.push_back(route_from_declaration(d));
    return t;
}

// The declared paths without "/", each once and in the order first declared: a path declared for
// both GET and POST appears a single time.
const std::vector<std::string>& registered_api_routes() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        for (const auto& d : route_declarations()) {
            // The path is read from the first attribute, so each declaration has to begin with its
            // path.
            const std::string_view path = d.attributes.front();
            if (path == "/" || std::find(out.begin(), out.end(), path) != out.end()) continue;
            out.emplace_back(path);
        }
        return out;
    }();
    return paths;
}

const Route* RouteTable::find(std::string_view handler) const {
    for (const auto& r : routes)
        if (r.handler == handler) return &r;
    return nullptr;
}

// Empty words are dropped, so "/api//jobs/" gives "api" and "jobs". words_fit has to split in the
// same way, or a route would not match its own path.
std::vector<std::string> route_path_words(std::string_view path) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) words.emplace_back(path.substr(start, end - start));
        // For "/a" the end is 2, so start becomes 3, beyond the size, and the loop stops.
        start = end + 1;
    }
    return words;
}

void not_found(Ctx& ctx) {
    ctx.set_status(404);
    ctx.send_response_to_client("text/plain", "404 Not Found");
}

// The guard is asked first, so the handler's name is shown only to requests it lets through.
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
            // The path has more words than the route.
            if (next == route_words.size()) return false;
            const std::string_view word = path.substr(start, end - start);
            const std::string& want = route_words[next++];
            if (!want.empty() && want.front() == ':') {
                // A null data pointer means nothing is bound yet, since a word cut from the path
                // is never null. Later parameter words match any text but their values are not
                // kept. For "/jobs/7" against "jobs" and ":id", `bound` becomes "7".
                if (bound.data() == nullptr) bound = word;
            } else if (want != word) {
                return false;
            }
        }
        start = end + 1;
    }
    // Route words left over mean the path was too short.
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
        // The index is found by its handler name; if it does not take the method, the search below
        // still runs.
        if (const Route* index = table.find("index"); index && takes_method(*index))
            return RouteMatch{index, std::nullopt};
    }
    // The first fit wins, so a route with a fixed word has to stand before one with a parameter in
    // the same place.
    for (const auto& route : table.routes) {
        // A path that exists only for other methods therefore ends as no match, which the callers
        // answer with 404.
        if (!takes_method(route)) continue;
        std::string_view bound;
        if (!words_fit(path, route.words, bound)) continue;
        if (bound.data() == nullptr) return RouteMatch{&route, std::nullopt};
        // Copied, because `bound` only views the caller's path.
        return RouteMatch{&route, std::string(bound)};
    }
    return std::nullopt;
}

const Route* route_of(Ctx& ctx, const RouteTable& table) {
    if (ctx.routed) return ctx.route;
    // Set before the search so that a miss is remembered too. The method and path must not change
    // after this, or the kept route would no longer belong to them.
    ctx.routed = true;
    if (auto match = match_route(table, ctx.method, ctx.path)) {
        ctx.route = match->route;
        ctx.route_value = std::move(match->value);
    }
    return ctx.route;
}

void handle_route(App& app, Ctx& ctx, const RouteTable& table) {
    const Route* route = route_of(ctx, table);
    if (!route) return not_found(ctx);
    call(app, ctx, *route, ctx.route_value ? &*ctx.route_value : nullptr);
}

void route_or_defer(App& app, Ctx& ctx, const RouteTable& table) {
    const Route* route = route_of(ctx, table);
    if (!route) return not_found(ctx);
    if (route->answers_inline || route->tries_inline)
        return call(app, ctx, *route, ctx.route_value ? &*ctx.route_value : nullptr);
    // The work keeps a reference to the app and a pointer into the table, so both must live until
    // it has run. The context is passed in at that time, and the bound value is read from it then.
    ctx.route_work = [&app, route](Ctx& c) {
        call(app, c, *route, c.route_value ? &*c.route_value : nullptr);
    };
}

}  // namespace quillmesh::server
