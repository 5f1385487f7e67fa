// The memory store of a workspace over HTTP: the file routes (listing, reading, search, add,
// edit and archive) and the memory area's verbs.
#pragma once

#include <cstdint>
#include <string>

#include "core/memory/memory.h"
#include "platform/result.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The error answer of the memory routes: a DenyErr at 404 when the message holds "not
// found", else 403 for "outside", else 409 for "already archived", else 400 (case-sensitive).
void memory_catalog_error(Ctx& ctx, const Error& error);

void memory_list(App& app, Ctx& ctx);
void memory_hits(App& app, Ctx& ctx);
void memory_file_get(App& app, Ctx& ctx);
void memory_file_add(App& app, Ctx& ctx);
void memory_file_edit(App& app, Ctx& ctx);
void memory_file_archive(App& app, Ctx& ctx);

// The members of the memory area's body, each the options field of its name.
BodyMembers body_members(core::memory::MemoryOptions& options);

// GET and POST /api/v1/memory/:sub. A successful "add" publishes "memory.changed".
void memory(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server
