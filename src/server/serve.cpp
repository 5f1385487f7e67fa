#include "server/serve.h"

#include <malloc.h>

#include <cstdio>

#include "core/base/version.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"
#include "server/guard.h"
#include "server/http/url.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

// A dropped failure stops the server; its line goes to the server's log, standard error, as
// every "[serve]" line does. The jobs it was running are settled by the next start.
void log_dropped_failure(std::string_view line) noexcept {
    std::fprintf(stderr, "[serve] %.*s", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// The opener's process id, or -1; the caller reaps it.
int open_browser(const std::string& url) {
    std::string opener = platform::process::find_program("xdg-open");
    if (opener.empty()) return -1;  // no opener: the user opens the address
    platform::process::ChildSpec spec;
    spec.program = opener;
    spec.argv = {opener, url};
    std::string ignored;
    int pid = -1;
    return platform::process::spawn_detached(spec, pid, ignored) ? pid : -1;
}

}  // namespace

std::string server_url(const std::string& host, int32_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::unique_ptr<App> make_app(const std::string& host, int32_t port, const ServeOptions& options) {
    auto bus = std::make_shared<EventBus>(make_boot_id());
    auto runner = new_job_runner(bus);
    ApiEvent ready;
    ready.kind = "backend.ready";
    ready.subject = "serve";
    ready.status = "ok";
    ready.message = core::base::resolve_quillmesh_version();
    bus->publish(std::move(ready));

    auto app = std::make_unique<App>();
    app->host = host;
    app->port = port;
    app->allow_remote = options.allow_remote;
    app->auth_token = options.auth_token;
    app->open_browser = options.open_browser;
    app->started_at = platform::clock::now();
    app->job_runner = std::move(runner);
    app->bus = std::move(bus);
    // The server's own workspace, which most requests read, is resolved before the first.
    app->workspace_paths.resolve_own(default_request_workspace());
    return app;
}

namespace {

void with_form_and_route(App& app, Ctx& ctx, const RouteTable& table) {
    auto form = parse_form(ctx.header_or_empty("Content-Type"), ctx.body);
    if (!form.error.empty()) {
        ctx.set_status(400);
        return ctx.send_response_to_client("text/plain",
                                           "Failed to parse form data: " + form.error);
    }
    ctx.form = std::move(form.fields);
    handle_route(app, ctx, table);
}

// The target's path and query into the context; false when the target cannot be read.
bool read_target(Ctx& ctx) {
    auto target = parse_target(ctx.target);
    if (!target) return false;
    ctx.path = std::move(target->path);
    ctx.query = std::move(target->query);
    ctx.query_repeated = std::move(target->query_repeated);
    return true;
}

}  // namespace

void dispatch_request(App& app, Ctx& ctx, const RouteTable& table) {
    // A screened request has its target read and its route found already.
    if (!ctx.routed && !read_target(ctx)) return not_found(ctx);
    if (!route_of(ctx, table)) return not_found(ctx);
    // A form can be large: reading it is route work.
    if (ctx.method == Method::POST || ctx.method == Method::PUT || ctx.method == Method::PATCH) {
        ctx.route_work = [&app, &table](Ctx& c) { with_form_and_route(app, c, table); };
        return;
    }
    route_or_defer(app, ctx, table);
}

void screen_request(App& app, Ctx& ctx, const RouteTable& table) {
    // Read once here for the dispatcher too: a target that cannot be read has no route.
    const Route* route = read_target(ctx) ? route_of(ctx, table) : nullptr;
    ctx.routed = true;
    if (!route || route->handler == "index") return;
    ctx.guard_passed = !guard_refused(app, ctx);
}

std::unique_ptr<HttpServer> make_http_server(App& app, const RouteTable& table,
                                             ServerLimits limits) {
    auto server = std::make_unique<HttpServer>(
        [&app, &table](Ctx& ctx) { dispatch_request(app, ctx, table); }, limits,
        [&app, &table](Ctx& ctx) { screen_request(app, ctx, table); });
    app.connections = server->connections();
    return server;
}

void handle_request_and_route(App& app, Ctx& ctx, const RouteTable& table) {
    dispatch_request(app, ctx, table);
    if (!ctx.route_work) return;
    auto work = std::move(ctx.route_work);
    ctx.route_work = nullptr;
    work(ctx);
}

namespace {

// Answers of megabytes come and go: each large one goes back to the system when it is freed,
// and few arenas keep little freed room between requests. Before any thread starts.
void hold_allocator_to_answers() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace

Result<CmdResp> run_serve(const ServeOptions& options) {
    const std::string host = options.host.empty() ? "127.0.0.1" : options.host;
    const int32_t port = options.port == 0 ? kDefaultPort : options.port;
    if (!is_loopback(host) && (options.auth_token.empty() || !options.allow_remote)) {
        CmdResp refused{false, std::string(kBindRefused), {}};
        refused.data.set("host", host);
        return refused;
    }
    const std::string url = server_url(host, port);
    set_dropped_failure_reporter(log_dropped_failure);
    // The opener usually hands the address on and ends at once; one still running when we
    // stop (a browser it waits for) is the user's, and the system reaps it after us.
    const int opener = options.open_browser ? open_browser(url) : -1;
    struct Reaped {
        int pid;
        ~Reaped() {
            if (pid > 0) platform::process::reap_if_ended(pid);
        }
    } reaped{opener};

    hold_allocator_to_answers();
    auto app = make_app(host, port, options);
    const RouteTable table = generate_routes();
    auto server = make_http_server(*app, table);
    server->on_second_signal([&app](int number) { app->end_at_once(number); });
    if (auto error = server->listen(host, port))
        return Result<CmdResp>::failure("[serve] " + *error);
    if (options.listening) options.listening(url);
    server->run(true);
    // A child left running would outlive its server, and nobody could cancel it after a
    // restart; a thread left running would write into what the process ends.
    app->stop();

    CmdResp done{true, "[serve] listening on " + url + " (quillmesh-http)", {}};
    done.data.set("url", url);
    done.data.set("version", core::base::resolve_quillmesh_version());
    return done;
}

}  // namespace quillmesh::server
