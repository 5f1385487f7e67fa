/*
 * Answers a health probe with one small JSON object, put together by hand in buffers that each
 * thread keeps between requests. The guard runs first, so a refused probe never touches them.
 * Uptime is the difference of two whole-second clock readings, the current one and
 * App::started_at.
 */
#include "server/routes/health/health.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/base/version_text.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"
#include "server/app.h"
#include "server/guard.h"

namespace quillmesh::server {

namespace json = platform::json;

// Polled often: after a thread's first answer it allocates nothing.
void health(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto now_s = platform::clock::unix_seconds(platform::clock::now());
    auto start_s = platform::clock::unix_seconds(app.started_at);
    thread_local std::string version;
    thread_local std::string out;
    core::base::resolve_quillmesh_version_into(version);
    // assign drops the thread's previous answer but keeps its capacity; an append here would send
    // both.
    out.assign(R"({"ok":true,"version":)");
    json::append_string(out, version, false);
    out.append(R"(,"commit":)");
    json::append_string(out, core::base::commit_text(), false);
    out.append(R"(,"uptime_s":)");
    char digits[24];
    // A 32-bit value needs at most 11 characters, so the conversion always fits and its error code
    // is not looked at.
    out.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(now_s - start_s)).ptr);
    out.push_back('}');
    ctx.send_json(out);
}

}  // namespace quillmesh::server
