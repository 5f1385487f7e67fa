// The read routes whose answer depends only on files: the answer is kept in the server's
// answer cache and given again while nothing it was read from changes. On the connection's
// thread only the guard, the workspace and the kept answer are looked at; reading afresh is
// left to a worker.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/http/ctx.h"
#include "server/runtime/answer_cache.h"

namespace quillmesh::server {

struct App;

// A query member that a cached route reads, and how it reads it: the raw value (empty when
// absent) as the route takes it, so that two requests the route reads alike share one key.
struct QueryMember {
    const char* name;
    std::string (*read)(std::string_view raw);  // none: as it came
};

struct CachedRead {
    const char* name;  // of the route: part of the key
    // The only query members `watch` and `answer` see (the workspace aside, which they are
    // given), each once and as read: the key holds them and nothing else.
    std::span<const QueryMember> members;
    // Watches everything that `answer` reads for that request and workspace.
    void (*watch)(AnswerWatch& watch, const Ctx& ctx, const std::string& workspace);
    // The answer, read afresh.
    void (*answer)(Ctx& ctx, const std::string& workspace);
};

// The guard, the request's workspace (as serve_memory_workspace finds it), then the kept
// answer or a fresh one. `read` lives as long as the server.
void serve_cached_read(App& app, Ctx& ctx, const CachedRead& read);

}  // namespace quillmesh::server
