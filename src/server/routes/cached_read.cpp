#include "server/routes/cached_read.h"

#include <map>

#include "server/app.h"
#include "server/guard.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

// The route, the workspace and the members the route reads, as it reads them: whatever else
// an answer depends on is watched. A relative workspace would name another directory if the
// working one moved: none.
std::optional<std::string> answer_key(const CachedRead& read, const Ctx& ctx,
                                      const std::string& workspace) {
    if (workspace.empty() || workspace.front() != '/') return std::nullopt;
    // Each part after its length: no value can pass for another's.
    std::string key = read.name;
    auto add = [&key](const std::string& part) {
        key.push_back('\n');
        key.append(std::to_string(part.size())).push_back(':');
        key.append(part);
    };
    add(workspace);
    for (const auto& [name, value] : ctx.query) {
        add(name);
        add(value);
    }
    return key;
}

// Leaves the route only the members it declares, each as the route reads it.
void keep_read_members(const CachedRead& read, Ctx& ctx) {
    std::map<std::string, std::string> members;
    for (const QueryMember& m : read.members) {
        const std::string raw = ctx.query_value(m.name).value_or("");
        members[m.name] = m.read ? m.read(raw) : raw;
    }
    ctx.query = std::move(members);
}

void read_afresh(App& app, Ctx& ctx, const CachedRead& read, const std::string& workspace,
                 const std::optional<std::string>& key) {
    if (!key) return read.answer(ctx, workspace);
    // Many first reads of one answer read it once; the others share what it kept.
    auto turn = app.answers.take_turn(*key);
    if (app.answers.answer(*key, ctx)) return;
    // The answer takes its room among the bytes in flight before it is built, so that many
    // distinct first reads wait for each other rather than all build at once: twice its
    // expected size, since the records it is made from are held beside its text at the end.
    if (!ctx.take_answer_room(2 * app.answers.expected_bytes(read.name))) return ctx.answer_busy();
    AnswerWatch watch = app.answers.watch();
    read.watch(watch, ctx, workspace);
    read.answer(ctx, workspace);
    app.answers.keep(*key, watch, ctx);
}

}  // namespace

void serve_cached_read(App& app, Ctx& ctx, const CachedRead& read) {
    // A named workspace is checked against the allowed roots, which takes file-system work.
    if (on_connection_thread() && !ctx.query.empty()) {
        ctx.route_work = [&app, &read](Ctx& c) { serve_cached_read(app, c, read); };
        return;
    }
    if (guard_refused(app, ctx)) return;
    auto workspace = serve_memory_workspace(ctx, "");
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    // Every spelling of one workspace ("/w", "/w/", "/w/.", "/w//", a link to it) is read as
    // the folder it names, under one key.
    if (std::string real = app.workspace_paths.of(*workspace); !real.empty())
        *workspace = std::move(real);
    keep_read_members(read, ctx);
    auto key = answer_key(read, ctx, *workspace);
    if (key && app.answers.answer(*key, ctx)) return;
    if (!on_connection_thread()) return read_afresh(app, ctx, read, *workspace, key);
    ctx.route_work = [&app, &read, ws = std::move(*workspace), key = std::move(key)](Ctx& c) {
        read_afresh(app, c, read, ws, key);
    };
}

}  // namespace quillmesh::server
