// The file browser of a workspace over HTTP: listing, content, search and write.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct FileWriteReq {
    std::string workspace;
    std::string path;
    std::string content;
};
BodyMembers body_members(FileWriteReq& req);

// 404 when the message holds "not found", else 403 when it holds "outside" or "cannot be
// checked here" (a link refused unchecked), else 400
// (case-sensitive).
int file_catalog_status(std::string_view message);
// The error answer of the file routes: a DenyErr at file_catalog_status.
void file_catalog_error(Ctx& ctx, const Error& error);

void files_list(App& app, Ctx& ctx);
void files_content_get(App& app, Ctx& ctx);
void files_hits(App& app, Ctx& ctx);
void files_content_put(App& app, Ctx& ctx);

}  // namespace quillmesh::server
