// The memory area: GET and POST /api/v1/memory/:sub.
#include <variant>

#include "core/memory/memory.h"
#include "server/app.h"
#include "server/help_results.h"
#include "server/routes/memory/memory.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

bool is_entry_type(std::string_view type) {
    return type.empty() || type == "learning" || type == "process" || type == "todo";
}

// A review's answer is built whole in memory, and every use-avoid pair of a subject is a
// block: a thousand of each would make a million. The answer shows the first ones, as the
// review shows its first duplicates; the issue count stays whole.
constexpr std::size_t kReviewContradictionBlocks = 20;

// Starting a review gives either a finished report, handed on as it is, or a run that still has to
// make its report, and only that second step takes the block limit. Other verbs go straight to
// run_memory.
core::memory::MemoryReport run_memory_bounded(const core::memory::MemoryOptions& options) {
    if (options.subcommand != "review") return core::memory::run_memory(options);
    auto started = core::memory::start_memory_review(options);
    if (auto* report = std::get_if<core::memory::MemoryReport>(&started)) return *report;
    return std::get<core::memory::MemoryReviewRun>(started).report(kReviewContradictionBlocks);
}

}  // namespace

// The list holds the addresses of the fields, so `options` must outlive it; decoding writes
// through them.
BodyMembers body_members(core::memory::MemoryOptions& options) {
    return {{"workspace", &options.workspace},
            {"entry_type", &options.entry_type},
            {"title", &options.title},
            {"content", &options.content},
            {"query", &options.query},
            {"stale_after", &options.stale_after},
            {"fix", &options.fix},
            {"show_done", &options.show_done}};
}

void memory(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "memory", sub)) return;
    core::memory::MemoryOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    auto workspace = resolve_body_workspace("workspace", options.workspace, "");
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    // The field checks stand before the help branch, so a help request with a bad field is refused
    // too.
    if (!is_entry_type(options.entry_type)) return respond_sub_error(ctx, bad_field("entry_type"));
    if (auto bad = check_single_line("title", options.title, 512))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_text("content", options.content, 65536))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_single_line("query", options.query, 1024))
        return respond_sub_error(ctx, *bad);
    // Zero passes; only a negative value is refused.
    if (options.stale_after < 0) return respond_sub_error(ctx, bad_field("stale_after"));

    // When there is no page, "help" goes on to run_memory like another verb.
    if (sub == "help")
        if (auto page = help_result("memory")) return respond_cmd(ctx, *page);
    // The verb comes from the route alone, as body_members has no entry for it.
    options.subcommand = sub;
    options.workspace = *workspace;
    const auto result = core::memory::memory_result(run_memory_bounded(options));
    // The event goes out before the response. Its subject is the type as the request gave it, so
    // it can be empty.
    if (result.ok && sub == "add") {
        ApiEvent changed;
        changed.kind = "memory.changed";
        changed.subject = options.entry_type;
        changed.status = "ok";
        changed.message = "add";
        app.emit(std::move(changed));
    }
    respond_cmd(ctx, result);
}

}  // namespace quillmesh::server
