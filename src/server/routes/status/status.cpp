/*
 * Answers the server's questions about itself from the App's start time, the version helpers and
 * the embedded documents. Every handler but index asks guard_refused first and returns at once
 * when it is true. The version answer goes through VersionResp and to_json, while health writes
 * its text by hand into reused buffers.
 */
#include "server/routes/status/status.h"

#include <charconv>

#include "core/base/store.h"
#include "core/base/version.h"
#include "core/base/version_text.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/status_page.h"

namespace quillmesh::server {

namespace json = platform::json;

std::string to_json(const VersionResp& body) {
    json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("version", body.version)
        .member("commit", body.commit)
        .member("uptime_s", body.uptime_s)
        .end_object();
    return w.take();
}

void index(App&, Ctx& ctx) {
    ctx.send_response_to_client("text/html", status_html);
}

// Polled often: after a thread's first answer it allocates nothing.
void health(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto now_s = platform::clock::unix_seconds(platform::clock::now());
    auto start_s = platform::clock::unix_seconds(app.started_at);
    // One pair per thread: the buffers keep their capacity between requests, and threads need no
    // lock to use them.
    thread_local std::string version;
    thread_local std::string out;
    core::base::resolve_quillmesh_version_into(version);
    // The keys and their order repeat to_json(VersionResp), so a change to one belongs in the
    // other too.
    out.assign(R"({"ok":true,"version":)");
    json::append_string(out, version, false);
    out.append(R"(,"commit":)");
    json::append_string(out, core::base::commit_text(), false);
    out.append(R"(,"uptime_s":)");
    // An int32_t takes at most 11 characters, as in -2147483648. to_chars writes no terminator;
    // the pointer it returns marks the end for append.
    char digits[24];
    out.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(now_s - start_s)).ptr);
    out.push_back('}');
    ctx.send_json(out);
}

void api_version(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    VersionResp body;
    body.version = core::base::resolve_quillmesh_version();
    ctx.send_json(to_json(body));
}

void openapi(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_response_to_client("text/plain", core::base::openapi_json());
}

void help_route(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_response_to_client("text/plain", core::base::cli_help_md());
}

}  // namespace quillmesh::server
