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

std::optional<std::string> cross_site_and_origin(const Ctx& ctx) {
    if (ctx.header_or_empty("Sec-Fetch-Site") == "cross-site" &&
        ctx.header_or_empty(core::base::desktop_client_header) != "1")
        return "cross-site request forbidden";

    std::string origin = ctx.header_or_empty("Origin");
    if (origin.empty()) return std::nullopt;
    std::string rest = trim(origin);
    if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
    if (auto p = rest.find('/'); p != std::string::npos) rest = rest.substr(0, p);
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = to_lower_ascii(rest.substr(1, close - 1));
    } else {
        if (auto p = rest.find(':'); p != std::string::npos) rest = rest.substr(0, p);
        host = trim(to_lower_ascii(rest));
    }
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
    return cross_site_and_origin(ctx);
}

GuardBind bind_of(const App& app) {
    return GuardBind{app.host, app.auth_token};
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
    return refused(ctx, deny_if_remote(app, ctx));
}

bool cross_site_guard_refused(const App& app, Ctx& ctx) {
    return refused(ctx, deny_if_remote_or_cross_site(app, ctx));
}

}  // namespace quillmesh::server
