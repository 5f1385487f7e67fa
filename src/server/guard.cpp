#include "server/guard.h"

#include <array>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/text/trim_view.h"
#include "server/app.h"
#include "server/bodies.h"

namespace quillmesh::server {

namespace {

using core::base::to_lower_ascii;
using core::base::trim;

bool equal_lower_ascii(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Read in place: every request passes here.
bool host_header_allowed(std::string_view raw) {
    if (raw.empty()) return true;
    const std::string_view host = platform::text::trim_view(raw);
    static constexpr std::array<std::string_view, 6> exact = {
        "127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1", "[::1]", "[::ffff:127.0.0.1]"};
    static constexpr std::array<std::string_view, 6> with_port = {
        "127.0.0.1:", "localhost:", "[::1]:", "[::ffff:127.0.0.1]:", "::1:", "::ffff:127.0.0.1:"};
    for (auto e : exact)
        if (equal_lower_ascii(host, e)) return true;
    for (auto p : with_port)
        if (host.size() >= p.size() && equal_lower_ascii(host.substr(0, p.size()), p)) return true;
    return false;
}

bool is_state_changing(Method m) {
    return m == Method::POST || m == Method::PUT || m == Method::DELETE_ || m == Method::PATCH;
}

// What a browser sends as the Origin of a page this server gave it: http, then the host and
// port the request itself names, which are this server's.
bool is_own_origin(const GuardBind& bind, const Ctx& ctx, const std::string& origin) {
    const std::string host = to_lower_ascii(trim(ctx.header_or_empty("Host")));
    const std::string port = ":" + std::to_string(bind.port);
    if (host.size() <= port.size() || host.compare(host.size() - port.size(), port.size(), port))
        return false;
    return to_lower_ascii(origin) == "http://" + host;
}

// The host an Origin names, "" when it names none.
std::string origin_host(const std::string& origin) {
    std::string rest = trim(origin);
    if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
    if (auto p = rest.find('/'); p != std::string::npos) rest = rest.substr(0, p);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return "";
        return to_lower_ascii(rest.substr(1, close - 1));
    }
    if (auto p = rest.find(':'); p != std::string::npos) rest = rest.substr(0, p);
    return trim(to_lower_ascii(rest));
}

// A page of any other origin, another port on this machine included, may send a simple
// request here: only this server's own pages and the desktop client are let through. Clients
// that name no origin (curl, scripts) are not browsers and pass.
std::optional<std::string> cross_site_and_origin(const GuardBind& bind, const Ctx& ctx) {
    const bool desktop = ctx.header_or_empty(core::base::desktop_client_header) == "1";
    const std::string site = ctx.header_or_empty("Sec-Fetch-Site");
    if (!desktop && !site.empty() && site != "same-origin" && site != "none")
        return "cross-site request forbidden";

    const std::string origin = ctx.header_or_empty("Origin");
    if (origin.empty() || is_own_origin(bind, ctx, origin)) return std::nullopt;
    if (!desktop) return "origin not allowed";
    // The desktop client's pages come from a loopback address of their own.
    const std::string host = origin_host(origin);
    if (host.empty() || is_loopback(host)) return std::nullopt;
    return "origin not allowed";
}

// Every byte is compared whatever the content, so the time tells nothing of where a
// difference lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

std::optional<std::string> guard(const GuardBind& bind, const Ctx& ctx, bool every_method) {
    if (!is_loopback(bind.host)) {
        const std::string expected = "Bearer " + bind.auth_token;
        if (!constant_time_equal(ctx.header_or_empty("Authorization"), expected))
            return "unauthorized";
        return std::nullopt;
    }
    if (!host_header_allowed(ctx.header_view("Host"))) return "invalid host header";
    if (!every_method && !is_state_changing(ctx.method)) return std::nullopt;
    return cross_site_and_origin(bind, ctx);
}

GuardBind bind_of(const App& app) {
    return GuardBind{app.host, app.auth_token, app.port};
}

}  // namespace

bool is_loopback(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" ||
           host == "::ffff:127.0.0.1";
}

std::optional<std::string> deny_if_remote(const GuardBind& bind, const Ctx& ctx) {
    return guard(bind, ctx, false);
}

std::optional<std::string> deny_if_remote(const App& app, const Ctx& ctx) {
    return guard(bind_of(app), ctx, false);
}

std::optional<std::string> deny_if_remote_or_cross_site(const GuardBind& bind, const Ctx& ctx) {
    return guard(bind, ctx, true);
}

std::optional<std::string> deny_if_remote_or_cross_site(const App& app, const Ctx& ctx) {
    return guard(bind_of(app), ctx, true);
}

namespace {

bool refused(Ctx& ctx, const std::optional<std::string>& message) {
    if (!message) return false;
    respond_deny(ctx, *message);
    return true;
}

}  // namespace

bool guard_refused(const App& app, Ctx& ctx) {
    if (ctx.guard_passed) return false;
    return refused(ctx, deny_if_remote(app, ctx));
}

bool cross_site_guard_refused(const App& app, Ctx& ctx) {
    return refused(ctx, deny_if_remote_or_cross_site(app, ctx));
}

}  // namespace quillmesh::server
