/*
 * Answers a version request: once the guard lets it through, the handler resolves the version and
 * puts it into a response struct, which to_json writes as one flat object in the order of its call
 * chain.
 */
#include "server/routes/version/version.h"

#include "core/base/version.h"
#include "platform/json/json_writer.h"
#include "server/guard.h"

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

void api_version(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    VersionResp body;
    body.version = core::base::resolve_quillmesh_version();
    ctx.send_json(to_json(body));
}

}  // namespace quillmesh::server
