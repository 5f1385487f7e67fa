// The memory routes: the memory area's verbs.
#pragma once

#include <cstdint>
#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct MemorySubReq {
    std::string workspace;
    std::string entry_type;
    std::string title;
    std::string content;
    std::string query;
    std::int32_t stale_after = 0;
    bool fix = false;
    bool show_done = false;
};
BodyMembers body_members(MemorySubReq& req);

// GET and POST /api/v1/memory/:sub. A successful "add" publishes "memory.changed".
void memory(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server
