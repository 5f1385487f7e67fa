// The read-only views of a workspace's loops.
#include <algorithm>
#include <cstdint>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/loop/loop.h"

namespace quillmesh::core::loop {

namespace {

// Either file alone is enough, and it must be a regular file: a folder that happens to be called
// loop.yaml does not make its parent a loop.
bool holds_definition(const std::string& dir) {
    return base::is_directory(dir) && (base::is_regular_file(base::path_join(dir, "loop.yaml")) ||
                                       base::is_regular_file(base::path_join(dir, "LOOP.md")));
}

}  // namespace

// The name is checked before it is joined into a path, so a refused name never reaches the
// filesystem. Nullopt stands for both a refused name and a folder without a definition;
// require_loop_dir repeats the name check to tell the two apart in its error.
std::optional<std::string> resolve_loop_dir(const std::string& root, const std::string& name) {
    if (!is_joinable_loop_name(name)) return std::nullopt;
    const std::string dir = base::path_join(base::path_join(root, "loops"), name);
    if (!holds_definition(dir)) return std::nullopt;
    return dir;
}

std::vector<std::string> list_loop_dirs(const std::string& root) {
    const std::string loops = base::path_join(root, "loops");
    std::vector<std::string> dirs;
    if (!base::is_directory(loops)) return dirs;
    auto entries = base::list_directory(loops);
    if (!entries) return dirs;
    // Sorting keeps the result in the same order whatever order the directory listing comes in.
    std::sort(entries->begin(), entries->end());
    // Entries go through the same test as a name given by the user, so stray files and folders
    // without a definition drop out silently, and whatever is listed here can also be resolved by
    // name.
    for (const auto& entry : *entries)
        if (auto dir = resolve_loop_dir(root, entry)) dirs.push_back(*dir);
    return dirs;
}

// Joins the loop's definition, its STATE.md and a count of its runs. Reading the state cannot
// fail, so a loop without a STATE.md shows "never" as its last run and "not_run" as its status.
LoopInfo loop_info_from_dir(const std::string& loop_dir) {
    const LoopMeta meta = parse_loop_meta(loop_dir);
    const LoopState state = read_state_md(loop_dir);
    LoopInfo info;
    info.name = loop_dir_name(loop_dir);
    info.tier = meta.tier;
    info.cadence = meta.cadence;
    info.goal = meta.goal;
    info.runs = count_runs(loop_dir);
    info.last = state.last_run;
    info.status = state.last_run_status;
    return info;
}

Result<std::string> require_loop_dir(const std::string& workspace, const std::string& name) {
    if (!is_joinable_loop_name(name)) return Result<std::string>::failure("invalid loop name");
    std::string root = workspace;
    // A workspace that is an existing directory is used as given, with no search. Otherwise the
    // search starts from the unusable value itself, and the current directory is the last resort.
    if (root.empty() || !base::is_directory(root))
        root = base::find_workspace_root(root).value_or(base::current_dir());
    if (auto dir = resolve_loop_dir(root, name)) return *dir;
    return Result<std::string>::failure("loop not found");
}

// Goes through the data_* calls because the root found may be embedded data and not a folder on
// disk. Here only loop.yaml counts, so a folder holding just LOOP.md is left out, unlike in
// holds_definition.
std::vector<std::string> bundled_loop_dirs() {
    std::vector<std::string> dirs;
    auto data = base::find_quillmesh_root_with(base::FsService{});
    if (!data) return dirs;
    const std::string& root = data->root;
    const std::string loops = base::path_join(root, "loops");
    if (!base::data_is_dir(root, loops)) return dirs;
    auto entries = base::data_ls(root, loops);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string dir = base::path_join(loops, entry);
        if (base::data_is_dir(root, dir) &&
            base::data_is_file(root, base::path_join(dir, "loop.yaml")))
            dirs.push_back(dir);
    }
    return dirs;
}

VerbReport loop_cost(const std::string& root, const LoopOptions& o) {
    VerbReport r;
    if (o.name.empty()) {
        r.message = "Usage: quillmesh loop cost <loop-name>";
        r.data.set("subcommand", "cost");
        return r;
    }
    const auto dir = resolve_loop_dir(root, o.name);
    if (!dir) {
        r.message = "Loop '" + o.name + "' not found. Run: quillmesh loop init " + o.name;
        // The name may be one that the name check refused, so it can hold control bytes: the text
        // escapes them, while the message keeps the name as typed.
        r.text = base::escape_control_bytes(r.message);
        return r;
    }
    const LoopMeta meta = parse_loop_meta(*dir);
    r.ok = true;
    const std::vector<std::string> lines = {
        "",
        "  Loop: " + o.name,
        "  Tier: " + meta.tier,
        "  Cadence: " + meta.cadence,
        "  Budget max_tokens: " + std::to_string(meta.budget.max_tokens),
        "  Cost tier: unknown",
        "  Estimated per run: \xE2\x80\x94",
        ""};
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "cost");
    r.data.set("workspace", root);
    r.data.set("name", o.name);
    r.data.set("tier", meta.tier);
    return r;
}

// Without a name every loop is audited. A name that resolves to nothing leaves the list empty, and
// the report is still ok, with a count of 0.
VerbReport loop_audit(const base::Dir& ws, const LoopOptions& o) {
    const std::string& root = ws.path();
    std::vector<std::string> dirs;
    if (o.name.empty()) {
        dirs = list_loop_dirs(root);
    } else if (auto dir = resolve_loop_dir(root, o.name)) {
        dirs.push_back(*dir);
    }
    std::vector<std::string> lines = {"", "\xE2\x94\x80\xE2\x94\x80 Loop Audit " + [] {
                                          std::string dashes;
                                          for (int i = 0; i < 43; ++i) dashes += "\xE2\x94\x80";
                                          return dashes;
                                      }()};
    for (const auto& dir : dirs) {
        // The killed runs are recorded through the loop's folder; one that a link leading out
        // of the workspace reaches is only read.
        auto loop = ws.open("loops/" + loop_dir_name(dir));
        const LoopAuditCounts c = loop ? audit_loop_dir(*loop) : audit_loop_dir(dir);
        // The sum is widened to 64 bits before adding, as two large 32-bit counts could overflow,
        // and is then capped.
        const std::int64_t runs =
            std::min<std::int64_t>(static_cast<std::int64_t>(c.completed) + c.failed, INT32_MAX);
        // The percentage is cut, not rounded: 2 completed and 1 failed give 200 / 3, shown as 66%.
        // With no runs a dash is shown, which also avoids dividing by zero.
        const std::string rate = runs == 0
                                     ? "\xE2\x80\x94"
                                     : std::to_string(c.completed * std::int64_t{100} / runs) + "%";
        lines.emplace_back();
        lines.push_back("  " + loop_dir_name(dir));
        lines.push_back("    runs=" + std::to_string(runs) + "  success=" +
                        std::to_string(c.completed) + "  failed=" + std::to_string(c.failed) +
                        "  rate=" + rate + "  tokens\xE2\x89\x88" + std::to_string(c.tokens));
        // Runs that could not be settled are listed under their own loop and do not turn the
        // report into a failure.
        for (const auto& line : c.unsettled) lines.push_back("    " + line);
    }
    lines.emplace_back();
    VerbReport r;
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "audit");
    r.data.set("workspace", root);
    // Counts the loops audited, not their runs.
    r.data.set("count", std::to_string(dirs.size()));
    return r;
}

}  // namespace quillmesh::core::loop
