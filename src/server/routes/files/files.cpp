#include "server/routes/files/files.h"

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/files/files.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/routes/cached_read.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace files = core::files;

namespace {

std::string query_or_empty(const Ctx& ctx, const std::string& name) {
    return ctx.query_value(name).value_or("");
}

// The browse root of a read: the "project" checkout when one is named, else the workspace.
Result<std::string> browse_root(const Ctx& ctx, const std::string& workspace) {
    const std::string project = query_or_empty(ctx, "project");
    if (!project.empty()) return files::resolve_project_files_root(workspace, project);
    return files::require_files_workspace(workspace);
}

// The guard, the workspace and the browse root of a read route; none once answered.
std::optional<std::string> read_root(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return std::nullopt;
    auto workspace = serve_memory_workspace(ctx, "");
    if (!workspace) {
        respond_sub_error(ctx, workspace.error());
        return std::nullopt;
    }
    auto root = browse_root(ctx, *workspace);
    if (!root) {
        file_catalog_error(ctx, root.error());
        return std::nullopt;
    }
    return *root;
}

template <class Body>
void answer(Ctx& ctx, const Result<Body>& body) {
    if (!body) return file_catalog_error(ctx, body.error());
    ctx.set_status(200);
    ctx.send_json(files::to_json(*body));
}

}  // namespace

BodyMembers body_members(FileWriteReq& req) {
    return {{"workspace", &req.workspace}, {"path", &req.path}, {"content", &req.content}};
}

int file_catalog_status(std::string_view message) {
    if (message.find("not found") != std::string_view::npos) return 404;
    if (message.find("outside") != std::string_view::npos) return 403;
    // A link the server's lookup could not check is refused like one leading out.
    if (message.find("cannot be checked here") != std::string_view::npos) return 403;
    return 400;
}

void file_catalog_error(Ctx& ctx, const Error& error) {
    respond_error(ctx, file_catalog_status(error.message), error.message);
}

namespace {

std::int32_t list_depth(const Ctx& ctx) {
    return core::base::lenient_int(ctx.query_value("depth").value_or("0"));
}

// The members as browse_root, normalize_rel and list_depth read them.
std::string read_project(std::string_view raw) {
    std::string name = core::base::trim(raw);
    return name.empty() ? std::string(raw) : name;  // a blank name stays: it is refused
}
std::string read_rel(std::string_view raw) {
    auto rel = files::normalize_rel(raw);
    return rel ? *rel : std::string(raw);  // refused: nothing is kept
}
std::string read_depth(std::string_view raw) {
    return std::to_string(
        files::list_depth_limit(core::base::lenient_int(raw.empty() ? "0" : raw)));
}
constexpr QueryMember files_list_members[] = {
    {"project", &read_project}, {"path", &read_rel}, {"depth", &read_depth}};

// The browse root is reached as the answer reaches it, a project through its link; the walk
// leaves out what the listing leaves out.
void watch_files_list(AnswerWatch& watch, const Ctx& ctx, const std::string& workspace) {
    auto root = files::browse_root_path(workspace, query_or_empty(ctx, "project"));
    if (!root) return;  // refused: nothing is kept
    auto rel = files::normalize_rel(query_or_empty(ctx, "path"));
    if (!rel) return;
    watch.tree(core::base::path_join(*root, *rel), files::list_depth_limit(list_depth(ctx)),
               &files::skip_tree_name);
}

void answer_files_list(Ctx& ctx, const std::string& workspace) {
    auto root = browse_root(ctx, workspace);
    if (!root) return file_catalog_error(ctx, root.error());
    answer(ctx, files::list_files_from_root(*root, query_or_empty(ctx, "path"), list_depth(ctx)));
}

constexpr CachedRead files_list_read{"files_list", files_list_members, &watch_files_list,
                                     &answer_files_list};

}  // namespace

void files_list(App& app, Ctx& ctx) {
    serve_cached_read(app, ctx, files_list_read);
}

void files_content_get(App& app, Ctx& ctx) {
    auto root = read_root(app, ctx);
    if (!root) return;
    answer(ctx, files::read_file_from_root(*root, query_or_empty(ctx, "path")));
}

void files_hits(App& app, Ctx& ctx) {
    auto root = read_root(app, ctx);
    if (!root) return;
    answer(ctx, files::search_files_from_root(*root, query_or_empty(ctx, "q")));
}

void files_content_put(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto req = decode_sub_body<FileWriteReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    if (req->path.empty()) return respond_sub_error(ctx, bad_field("path"));
    auto workspace = serve_memory_workspace(ctx, req->workspace);
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    auto root = files::require_files_workspace(*workspace);
    if (!root) return file_catalog_error(ctx, root.error());
    // Opened once: every folder of the write is resolved below this handle.
    auto opened = core::base::Dir::open_root(*root);
    if (!opened) return file_catalog_error(ctx, Error{"write failed: " + opened.message(), 0});
    answer(ctx, files::write_file_in_root(*opened, req->path, req->content));
}

}  // namespace quillmesh::server
