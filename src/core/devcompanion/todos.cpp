// Copying the open items of run plans into the workspace's pending todos.
#include "core/base/file_read.h"
#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"

namespace quillmesh::core::devcompanion {

namespace {

constexpr std::uint64_t kMaxPlanBytes = 16u << 20;
const char* const kMarker = "\n## Synced from devcompanion runs\n";

// Directories on the way down from the first one; a link back to one of them is not entered.
void collect(const std::string& dir, std::vector<std::string>& items,
             std::vector<base::DirIdentity>& above) {
    auto id = base::directory_identity(dir);
    if (!id) return;
    for (const auto& a : above)
        if (a == *id) return;
    auto entries = base::list_directory(dir);
    if (!entries) return;
    above.push_back(*id);
    for (const auto& name : *entries) {
        const std::string path = base::path_join(dir, name);
        if (base::is_directory(path)) {
            collect(path, items, above);
        } else if (name == "plan.md") {
            base::FileRead r = base::read_regular_file(path, kMaxPlanBytes);
            if (!r) continue;
            for (auto line : base::split_lines(*r.text)) {
                std::string t = base::trim(line);
                if (t.rfind("- [ ]", 0) == 0) items.push_back(std::move(t));
            }
        }
    }
    above.pop_back();
}

std::string with_section(const std::string& old, const std::string& section) {
    auto at = old.find(kMarker);
    if (at != std::string::npos) return old.substr(0, at) + section;
    if (old.empty()) return section;
    size_t end = old.find_last_not_of(" \t\n\r");
    return (end == std::string::npos ? "" : old.substr(0, end + 1)) + "\n" + section;
}

}  // namespace

void collect_plan_todos(const std::string& dir, std::vector<std::string>& items) {
    std::vector<base::DirIdentity> above;
    collect(dir, items, above);
}

DevcompanionReport dc_sync_todos(const std::string& workspace, const DcConfig& c,
                                 platform::fs::Disk* disk) {
    std::vector<std::string> items;
    collect_plan_todos(c.artifacts, items);
    const std::string target = base::path_join(workspace, "knowledge", base::todo_list_file);
    DevcompanionReport r;
    if (items.empty()) {
        r.ok = true;
        r.message = "[devcompanion] No '- [ ]' items found in run plans.";
        r.data.set("subcommand", "sync-todos");
        r.data.set("workspace", workspace);
        r.data.set("count", "0");
        return r;
    }
    const std::string section =
        "\n## Synced from devcompanion runs\n\n" + base::join_strings(items, "\n") + "\n";
    // The workspace is the root: a knowledge or todos folder linked elsewhere inside it is
    // followed, one leading out of it is refused.
    base::Dir::Options options;
    options.disk = disk;
    auto ws = base::Dir::open_root(workspace, options);
    if (!ws) {
        r.message = "write todos failed: " + ws.message();
        return r;
    }
    const std::string rel = "knowledge/" + std::string(base::todo_list_file);
    // A writer of the list killed mid-write left its temporary beside it.
    if (auto folder = ws->open(base::parent_path(rel))) folder->sweep_temp_files();
    // The loop, memory and workspace families write this file too: the lock covers the whole
    // read-change-write, and a file that cannot be read is never replaced.
    auto outcome = base::rewrite_text_file(
        *ws, rel, base::knowledge_file_cap,
        [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            return with_section(old.value_or(""), section);
        });
    if (!outcome.ok()) {
        r.message = "write todos failed: " + base::rewrite_failure_text(outcome, target);
        return r;
    }
    r.ok = true;
    r.message =
        "[devcompanion] Synced " + std::to_string(items.size()) + " todo(s) \xE2\x86\x92 " + target;
    r.data.set("subcommand", "sync-todos");
    r.data.set("workspace", workspace);
    r.data.set("count", std::to_string(items.size()));
    return r;
}

}  // namespace quillmesh::core::devcompanion
