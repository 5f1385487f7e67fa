// The route table of the API and the dispatch of a request to the first route that takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/ctx.h"
#include "server/http/method.h"

namespace quillmesh::server {

struct App;

// A handler lives in its area's folder under server/routes; the table only points at it.
using PlainHandler = void (*)(App&, Ctx&);
using ParamHandler = void (*)(App&, Ctx&, const std::string&);

struct Route {
    std::string handler;  // "files_list": the handler's function name
    std::vector<Method> methods;
    std::string path;
    std::vector<std::string> words;
    // At most one is set; neither means the handler is not built yet.
    PlainHandler plain = nullptr;
    ParamHandler param = nullptr;
    // The handler answers a body over the server's limit itself (it sees body_too_large);
    // other routes answer 413 after the guard.
    bool reads_oversized_body = false;
    // Answered on the connection's thread, never behind route work: the handler does no file
    // or process work that can take long (health, version, documents, status page, streams).
    bool answers_inline = false;
    // Called on the connection's thread, where the handler gives only an answer that costs
    // little (one kept from before) and leaves any other work as route work, which a full pool
    // refuses with 503 as for any route.
    bool tries_inline = false;
    // The route reads no body: one with members is refused before the handler runs, so an
    // option sent in it is never silently dropped.
    bool takes_no_body = false;
    // The query members the handler reads: a request other than GET with any other is refused
    // before the handler runs, so an option sent in the query is never silently dropped.
    std::vector<std::string> query_members;
    // The members a body must hold, in the order of their schema: one without any of them is
    // refused before the handler runs, so a misspelt member never reads as empty text.
    std::vector<std::string> required_members;
    // The members a body may hold (none listed: the route takes none, or reads no body): one
    // with any other is refused before the handler runs, so a misspelt member never leaves
    // the handler to act on a default (a workspace, a tool list) the request did not name.
    std::vector<std::string> body_members;
    // Its reader matches a body's keys decoded (escapes resolved), not as written.
    bool body_keys_decoded = false;

    bool has_param() const { return path.find("/:") != std::string::npos; }
};

// One handler's declaration: the path, then one lower-case word per method.
struct RouteDecl {
    std::string_view handler;
    std::vector<std::string_view> attributes;
    PlainHandler plain = nullptr;
    ParamHandler param = nullptr;
    bool reads_oversized_body = false;
    bool answers_inline = false;
    bool takes_no_body = false;
    std::vector<std::string_view> query_members = {};
    std::vector<std::string_view> required_members = {};
    std::vector<std::string_view> body_members = {};
    bool body_keys_decoded = false;
};

struct RouteTable {
    std::vector<Route> routes;  // in dispatch order
    const Route* find(std::string_view handler) const;
};

// The declarations of the routes, in dispatch order: generated at build time from the
// operations of docs/compatibility/cli-contract.yaml (their handler, path, methods and flags)
// and its dispatch_order.
const std::vector<RouteDecl>& route_declarations();
// The API paths of the table (every path but "/"), each once, in table order: what the
// self-check holds the API document's paths to.
const std::vector<std::string>& registered_api_routes();
Route route_from_declaration(const RouteDecl& decl);
RouteTable generate_routes();

// A path split at every "/", empty pieces dropped.
std::vector<std::string> route_path_words(std::string_view path);

struct RouteMatch {
    const Route* route = nullptr;
    std::optional<std::string> value;  // the word bound by the parameter, when the path has one
};
// The first route in table order that takes the method and the (decoded) path.
std::optional<RouteMatch> match_route(const RouteTable& table, Method method,
                                      std::string_view path);

// The first route in table order that takes the request's method and path, found once and
// kept in the context for the steps after; none when no route takes it.
const Route* route_of(Ctx& ctx, const RouteTable& table);

// Calls the handler of the first route that takes the request, or answers 404. A request the
// route's declaration refuses (query members it does not read on a method other than GET, a
// member it reads given twice or an empty workspace, a body with members where it takes none
// or with members it does not list, a body without a required member) is answered in its
// place: the guard, then 400 naming the members.
void handle_route(App& app, Ctx& ctx, const RouteTable& table);
// The same on the connection's thread: a route that answers inline, or a 404, is answered
// at once; any other route is left to the worker pool as `ctx.route_work`.
void route_or_defer(App& app, Ctx& ctx, const RouteTable& table);
void not_found(Ctx& ctx);
// The answer of a route whose handler is not built yet: the guard, then 501.
void not_yet_available(App& app, Ctx& ctx, std::string_view handler);

}  // namespace quillmesh::server
