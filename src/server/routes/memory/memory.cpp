/*
 * Lists, searches, reads, adds, edits and archives the markdown entries kept below a workspace's
 * knowledge directory. A request passes a guard, has its workspace selected and then checked by
 * require_memory_workspace, and reaches files through a directory handle opened on the result,
 * except that an add hands the work to run_memory. Helpers that return none have already answered,
 * so their callers just return. The three writing routes emit a change event after the write has
 * succeeded and before they answer. Store errors mostly go through memory_catalog_error, which
 * picks the status from the message text.
 */
#include "server/routes/memory/memory.h"

#include <sys/stat.h>

#include <limits>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/memory/memory.h"
#include "core/workspace/workspace.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/routes/cached_read.h"
#include "server/routes/files/files.h"
#include "server/routes/memory/memory_requests.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace mem = core::memory;
using routes::memory::MemoryFileAddReq;
using routes::memory::MemoryFileMutReq;

namespace {

// Shared by add and edit, so text accepted by one is not too long for the other.
constexpr std::size_t content_limit = 65536;

// A knowledge file's text below the workspace's handle; none for what is missing, no regular
// file, over the store's cap or reached through a link leading out.
std::optional<std::string> read_knowledge_file(const core::base::Dir& ws, const std::string& rel) {
    // The failure kinds are dropped here, which suits the list; memory_file_get reads the file
    // itself because it answers them differently.
    auto read = ws.read_file(rel, mem::knowledge_file_cap);
    if (!read) return std::nullopt;
    return std::move(*read.text);
}

void send_body(Ctx& ctx, const std::string& json_text) {
    ctx.set_status(200);
    ctx.send_json(json_text);
}

// Call it only after the write has succeeded, as the status is fixed to "ok". The subject is the
// entry type for an add and the path as the client sent it for an edit or archive; ref is the path
// of the file that resulted.
void emit_changed(App& app, const std::string& subject, const std::string& ref,
                  const std::string& message) {
    ApiEvent event;
    event.kind = "memory.changed";
    event.subject = subject;
    event.status = "ok";
    event.ref = ref;
    event.message = message;
    app.emit(std::move(event));
}

// The request's workspace; none once the refusal is answered.
std::optional<std::string> selected_workspace(Ctx& ctx, const std::string& body_value) {
    // The reading routes pass an empty body value, having no body to take a workspace from.
    auto workspace = serve_memory_workspace(ctx, body_value);
    if (!workspace) {
        respond_sub_error(ctx, workspace.error());
        return std::nullopt;
    }
    return *workspace;
}

// An existing entry file that `path` names: the workspace's handle, opened once for the
// request from its real path, and the file's path below it ("knowledge/..."); none once
// answered.
struct EntryFile {
    // Kept with rel so that the edit or archive goes through the same handle the check used, even
    // if the workspace path is renamed or replaced in between.
    core::base::Dir ws;
    std::string rel;
};
// Shared by edit and archive. The path is tested as text before anything is opened, then looked up
// on disk, so a malformed path gets its own error whether or not a file exists.
std::optional<EntryFile> entry_file(Ctx& ctx, const std::string& workspace,
                                    const std::string& path) {
    auto ws = mem::require_memory_workspace(workspace);
    if (!ws) {
        memory_catalog_error(ctx, ws.error());
        return std::nullopt;
    }
    auto rel = mem::knowledge_entry_rel(path);
    if (!rel) {
        memory_catalog_error(ctx, rel.error());
        return std::nullopt;
    }
    auto dir = core::base::Dir::open_root(*ws);
    if (!dir) {
        memory_catalog_error(ctx, Error{"write failed: " + dir.message(), 0});
        return std::nullopt;
    }
    // Looked at as the edit then reaches it: a link followed while it stays inside the
    // workspace, one leading out refused, named.
    auto st = dir->stat_followed(*rel);
    // Tested ahead of the plain failure below, which would otherwise report a link leading out as
    // a missing file.
    if (!st && core::base::is_link_outside(st.error())) {
        memory_catalog_error(
            ctx, Error{core::base::link_refusal_text("path outside knowledge/: ", st.error()), 0});
        return std::nullopt;
    }
    if (st && S_ISDIR(st->st_mode)) {
        memory_catalog_error(ctx, Error{"memory entries are markdown only", 0});
        return std::nullopt;
    }
    // What is left, such as a missing file or a parent that cannot be searched, is answered alike
    // as not found.
    if (!st) {
        memory_catalog_error(ctx, Error{"memory file not found", 0});
        return std::nullopt;
    }
    // The handle is moved into the result, so dir must not be used after this.
    return EntryFile{std::move(*dir), *rel};
}

}  // namespace

// The status depends on the wording of the message, so rewording an error can change the answer's
// code. For example, a message containing "already archived" that file_catalog_status maps to 400
// goes out as 409, while one it maps to another status keeps it.
void memory_catalog_error(Ctx& ctx, const Error& error) {
    int status = file_catalog_status(error.message);
    if (status == 400 && error.message.find("already archived") != std::string::npos) status = 409;
    respond_error(ctx, status, error.message);
}

namespace {

// The entry directories are walked to any depth, through links.
void watch_memory_list(AnswerWatch& watch, const Ctx&, const std::string& workspace) {
    const std::string knowledge = core::base::path_join(workspace, "knowledge");
    for (const char* dir : {"learnings", "processes", "todos"})
        watch.tree(core::base::path_join(knowledge, dir), std::numeric_limits<int>::max());
}

// The entries are found first and then read one by one, so the list can be shorter than the files
// found.
void answer_memory_list(Ctx& ctx, const std::string& workspace) {
    std::vector<mem::MemoryEntry> entries;
    auto ws = mem::require_memory_workspace(workspace);
    if (!ws) {
        // A workspace that does not exist is answered with an empty list and 200; other refusals
        // go out as errors. The two are told apart by the message text alone.
        if (ws.message().find("workspace not found") == std::string::npos)
            return memory_catalog_error(ctx, ws.error());
        return send_body(ctx, mem::memory_list_body(entries));
    }
    const std::string project = core::base::base_name(*ws);
    // Read below the workspace's handle, by the rule its writers follow.
    auto root = core::base::Dir::open_root(*ws);
    if (!root) return memory_catalog_error(ctx, Error{"workspace not found: " + root.message(), 0});
    for (const auto& id : mem::list_memory_md_files(*root)) {
        auto text = read_knowledge_file(*root, id);
        // A file that went away or grew over the cap since the listing is left out, and the rest
        // are still answered.
        if (!text) continue;
        // No author is looked up for a list; memory_file_get does that for its single entry.
        entries.push_back(mem::memory_entry_from_file(*ws, id, *text, project, false, ""));
    }
    send_body(ctx, mem::memory_list_body(entries));
}

constexpr CachedRead memory_list_read{"memory_list", {}, &watch_memory_list, &answer_memory_list};

}  // namespace

// The guard and the workspace choice are not made in this handler; it hands the request over with
// the pair of functions that watch and answer.
void memory_list(App& app, Ctx& ctx) {
    serve_cached_read(app, ctx, memory_list_read);
}

void memory_hits(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto workspace = selected_workspace(ctx, "");
    if (!workspace) return;
    // Trimmed before the empty test, so a missing "q", an empty one and one of blanks alone are
    // all refused, and a search for " plan " looks for "plan".
    const std::string query = core::base::trim(ctx.query_value("q").value_or(""));
    if (query.empty()) return memory_catalog_error(ctx, Error{"query is required", 0});
    auto ws = mem::require_memory_workspace(*workspace);
    if (!ws) return memory_catalog_error(ctx, ws.error());
    auto root = core::base::Dir::open_root(*ws);
    if (!root) return memory_catalog_error(ctx, Error{"workspace not found: " + root.message(), 0});
    send_body(ctx, mem::memory_search_body(mem::search_memory_files(*root, query)));
}

// Uses the cross-site guard, where the search and the writing handlers here use guard_refused;
// keep the difference in mind when sharing code between them.
void memory_file_get(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    auto workspace = selected_workspace(ctx, "");
    if (!workspace) return;
    auto ws = mem::require_memory_workspace(*workspace);
    if (!ws) return memory_catalog_error(ctx, ws.error());
    // A missing "path" becomes an empty string and takes the same check as one that was sent.
    auto checked = mem::knowledge_entry_rel(ctx.query_value("path").value_or(""));
    if (!checked) return memory_catalog_error(ctx, checked.error());
    const std::string& rel = *checked;
    // Read as its writers reach it: below the workspace's handle, a link followed while it
    // stays inside, one leading out refused, named.
    auto root = core::base::Dir::open_root(*ws);
    if (!root) return memory_catalog_error(ctx, Error{"workspace not found: " + root.message(), 0});
    // One read both tests and fetches the file, so there is no gap between a check and a later
    // open. The named failures are sorted out first, and the rest fall to "not found".
    auto read = root->read_file(rel, mem::knowledge_file_cap);
    if (read.failure == core::base::ReadFailure::link)
        return memory_catalog_error(
            ctx, Error{core::base::link_refusal_text("path outside knowledge/: ",
                                                     Error{read.link, read.error_number}),
                       0});
    if (read.failure == core::base::ReadFailure::directory)
        return memory_catalog_error(ctx, Error{"memory entries are markdown only", 0});
    if (!read) return memory_catalog_error(ctx, Error{"memory file not found", 0});
    const std::string text = std::move(*read.text);
    // Looked up only once the text has been read, so a refused request does not pay for it.
    const std::string author = mem::last_commit_author(*ws, rel);
    send_body(ctx, mem::memory_read_body(mem::memory_entry_from_file(
                       *ws, rel, text, core::base::base_name(*ws), true, author)));
}

void memory_file_add(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto req = decode_sub_body<MemoryFileAddReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    // A reference into the decoded request, which lives until the handler returns.
    const std::string& type = req->entry_type;
    // Sent empty or null it is as absent: the add would only answer with its usage text.
    if (type.empty()) return respond_sub_error(ctx, SubRouteError{400, "entry_type is required"});
    if (type != "learning" && type != "process" && type != "todo")
        return respond_sub_error(ctx, bad_field("entry_type"));
    if (auto refused = check_single_line("title", req->title, 512))
        return respond_sub_error(ctx, *refused);
    if (auto refused = check_text("content", req->content, content_limit))
        return respond_sub_error(ctx, *refused);
    // An add needs content. The edit handler has no such test of its own.
    if (req->content.empty()) return respond_sub_error(ctx, bad_field("content"));
    auto workspace = selected_workspace(ctx, req->workspace);
    if (!workspace) return;
    auto ws = mem::require_memory_workspace(*workspace);
    if (!ws) return respond_error(ctx, 400, ws.message());
    mem::MemoryOptions options;
    options.subcommand = "add";
    // The path returned by the workspace check is used from here on, not the value the request
    // gave.
    options.workspace = *ws;
    options.entry_type = type;
    options.title = req->title;
    options.content = req->content;
    const auto report = mem::run_memory(options);
    // Points into the report, which must stay alive while path is used; it is null when the report
    // names no path, and the answer then carries an empty one.
    const std::string* path = report.data.find("path");
    const mem::MemoryWriteResponse body{report.ok, report.message, path ? *path : ""};
    // Must come before the event, or listeners would be told of an entry that was not written.
    if (!report.ok) return respond_error(ctx, 400, report.message);
    emit_changed(app, type, body.path, "add");
    send_body(ctx, mem::memory_write_body(body));
}

void memory_file_edit(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto req = decode_sub_body<MemoryFileMutReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    if (auto refused = check_text("content", req->content, content_limit))
        return respond_sub_error(ctx, *refused);
    auto workspace = selected_workspace(ctx, req->workspace);
    if (!workspace) return;
    auto found = entry_file(ctx, *workspace, req->path);
    if (!found) return;
    const std::string& rel = found->rel;
    // Replaces the file's whole text: a body with one changed paragraph leaves just that
    // paragraph.
    if (auto written = mem::replace_memory_file(found->ws, rel, req->content); !written)
        return memory_catalog_error(ctx, written.error());
    // The subject is the path as sent and ref the form checked by knowledge_entry_rel, so the two
    // may differ.
    emit_changed(app, req->path, rel, "edit");
    send_body(ctx, mem::memory_write_body({true, "updated " + rel, rel}));
}

void memory_file_archive(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // The request type is shared with edit, but its content member is not looked at here.
    auto req = decode_sub_body<MemoryFileMutReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    auto workspace = selected_workspace(ctx, req->workspace);
    if (!workspace) return;
    auto found = entry_file(ctx, *workspace, req->path);
    if (!found) return;
    const std::string& rel = found->rel;
    // Yields the entry's new path. The event and the answer's path carry that one, while the
    // message names the old path, so a client can follow the move.
    auto dest = mem::archive_memory_file(found->ws, rel);
    if (!dest) return memory_catalog_error(ctx, dest.error());
    emit_changed(app, req->path, *dest, "archive");
    send_body(ctx, mem::memory_write_body({true, "archived " + rel, *dest}));
}

}  // namespace quillmesh::server
