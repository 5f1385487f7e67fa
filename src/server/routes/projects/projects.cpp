/*
 * Lists the projects of a workspace in three steps that each can refuse: resolve the directory,
 * find the workspace root from it, read the entries.
 */
#include "server/routes/projects/projects.h"

#include "core/base/workspace_root.h"
#include "core/project/project.h"
#include "server/guard.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

void projects_list(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // Only the query parameter names a workspace here.
    auto dir = serve_memory_workspace(ctx, "");
    if (!dir) return respond_sub_error(ctx, dir.error());
    auto root = core::base::find_workspace_root(*dir);
    // The finder gives no error of its own, so the message is made here.
    if (!root) return respond_sub_error(ctx, Error{"workspace not found", 0});
    auto entries = core::project::project_entries_for_workspace(*root);
    if (!entries) return respond_sub_error(ctx, entries.error());
    ctx.send_json(core::project::encode_project_list_response({true, *entries}));
}

}  // namespace quillmesh::server
