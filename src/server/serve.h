// `serve`: the bind policy, the start of the event bus, the job runner and the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/route_table.h"
#include "server/runtime/http_server.h"
#include "server/serve_options.h"

namespace quillmesh::server {

inline constexpr int32_t kDefaultPort = 3847;
inline constexpr std::string_view kBindRefused =
    "remote bind requires --allow-remote AND --auth-token (ADR-028)";

// "http://host:port", an IPv6 address in brackets.
std::string server_url(const std::string& host, int32_t port);

// Serves until the server is stopped (SIGINT or SIGTERM). The refusal of the bind policy is
// a CmdResp with ok false; a listener that cannot start is an error whose message goes to
// standard error.
Result<CmdResp> run_serve(const ServeOptions& options);

// The App as run_serve builds it, with a fresh bus that has published "backend.ready".
std::unique_ptr<App> make_app(const std::string& host, int32_t port, const ServeOptions& options);

// On the connection's thread: the target and query, then the answer of a route that answers
// inline; the form and any other route are left as `ctx.route_work` for the worker pool.
void dispatch_request(App& app, Ctx& ctx, const RouteTable& table);
// The whole handling of one parsed request on the calling thread: target, query and form,
// then the route.
void handle_request_and_route(App& app, Ctx& ctx, const RouteTable& table);
// On the header block alone, before any byte of the body: the guard of the route the request
// reaches (the status page and unknown paths have none), answered when it refuses.
void screen_request(App& app, Ctx& ctx, const RouteTable& table);

// The HTTP server over the app and the table (both outlive it) as `serve` runs it: requests
// screened on their header block, then dispatched.
std::unique_ptr<HttpServer> make_http_server(App& app, const RouteTable& table,
                                             ServerLimits limits = {});

}  // namespace quillmesh::server
