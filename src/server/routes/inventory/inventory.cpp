/*
 * Loads the catalogue anew for each request and answers in one of two shapes. A successful load
 * gives an InvResp with the counts and the report text as its message; a failed one gives a
 * MsgResp with ok false, so a client has to look at ok before it reads the counts.
 */
#include "server/routes/inventory/inventory.h"

#include "core/catalog/catalog.h"
#include "platform/json/json_writer.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

std::string to_json(const InvResp& body) {
    platform::json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("root", body.root)
        .member("skill_count", body.skill_count)
        .member("agent_count", body.agent_count)
        .member("product_count", body.product_count)
        .member("domain_count", body.domain_count)
        .member("message", body.message)
        .end_object();
    return w.take();
}

void inventory(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto inv = core::catalog::load_inventory();
    if (!inv) return ctx.send_json(to_json(MsgResp{false, inv.error().message}));
    // The values are matched by position, and the four counts share one type, so they must keep
    // the order of InvResp's fields; swapped counts would still compile.
    ctx.send_json(to_json(InvResp{true, inv->root, inv->skill_count, inv->agent_count,
                                  inv->product_count, inv->domain_count, inv->report}));
}

}  // namespace quillmesh::server
