// The access check that every route handler but the status page makes first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// Exactly "127.0.0.1", "localhost", "::1" or "::ffff:127.0.0.1", byte for byte.
bool is_loopback(std::string_view host);

// What the guard reads of the server's bind.
struct GuardBind {
    std::string host;
    std::string auth_token;
    int port = 0;
};

// None when the request may go on; else "invalid host header", "unauthorized",
// "cross-site request forbidden" or "origin not allowed".
std::optional<std::string> deny_if_remote(const GuardBind& bind, const Ctx& ctx);
std::optional<std::string> deny_if_remote(const App& app, const Ctx& ctx);

// The guard with its cross-site and Origin checks applied to every method, for GET routes
// that start programs: a browser sends a simple GET to 127.0.0.1 from any page.
std::optional<std::string> deny_if_remote_or_cross_site(const App& app, const Ctx& ctx);
std::optional<std::string> deny_if_remote_or_cross_site(const GuardBind& bind, const Ctx& ctx);

// The guard run and, on a refusal, answered through respond_deny. True when it refused.
bool guard_refused(const App& app, Ctx& ctx);
// The same with deny_if_remote_or_cross_site, for GET routes that start programs.
bool cross_site_guard_refused(const App& app, Ctx& ctx);

}  // namespace quillmesh::server
