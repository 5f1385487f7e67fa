/*
 * Collects the lines of the loops' files that ask for attention and adds them to the pending list
 * as dated open items. workspace_sync finds the root and the loops folder, then gives the rewrite
 * a callback that scans, drops duplicates and splices the new items into the old text. The
 * callback fills `items`, which is read again after the rewrite to choose between the two
 * successful reports. Having nothing to add is a success; a missing workspace or a failed read or
 * write is not.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/state_files.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::workspace {

namespace {

// Matched byte for byte. A list without it still gets its items, at its end.
constexpr std::string_view kMarker = "<!-- Add pending items with date added -->";

// Takes off the whole run of `c` at the front, then trims, so that the next call finds its own
// character at position 0.
std::string strip_leading(std::string_view text, char c) {
    size_t i = 0;
    while (i < text.size() && text[i] == c) ++i;
    return base::trim(text.substr(i));
}

bool asks_for_attention(std::string_view line) {
    std::string lower = base::to_lower_ascii(line);
    for (const char* word : {"escalat", "action required", "todo:", "follow-up:"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The new open items of every loop, in loop, file and line order; none the list already has.
std::vector<std::string> escalation_items(const std::string& loops, const std::string& today,
                                          const std::string& old_text) {
    std::vector<std::string> items;
    auto names = base::list_directory(loops).value_or(std::vector<std::string>{});
    // Sorted by name so that the order of the new items does not hang on the order of the listing.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string dir = base::path_join(loops, name);
        if (!base::is_directory(dir)) continue;
        for (const char* file : {"report.md", "STATE.md", "request.md"}) {
            auto text = base::read_text_file(base::path_join(dir, file), text_read);
            if (!text) continue;
            for (std::string_view line : base::split_lines(*text)) {
                if (!asks_for_attention(line)) continue;
                // The order matters: "## - Action required: call" loses "##", then "-", and leaves
                // "Action required: call". A mark of an earlier kind that appears after a later
                // one stays.
                std::string cleaned = strip_leading(base::trim(line), '#');
                cleaned = strip_leading(cleaned, '-');
                cleaned = strip_leading(cleaned, '>');
                if (cleaned.size() < 10) continue;
                std::string item = "- [ ] " + today + " - [loop:" + name + "] " + cleaned;
                // The whole item is compared, date and loop name included, so the same words in
                // two loops give two items. The second test catches a line repeated within this
                // run.
                if (old_text.find(item) != std::string::npos ||
                    std::find(items.begin(), items.end(), item) != items.end())
                    continue;
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

// Puts the items right after the marker, ahead of older ones. The line break that followed the
// marker now follows the block: "M\nold" becomes "M\nnew\nold". Callers pass at least one item,
// since an empty block would still add a line break.
std::string with_items(const std::string& old_text, const std::vector<std::string>& items) {
    std::string block = base::join_strings(items, "\n");
    auto at = old_text.find(kMarker);
    if (at == std::string::npos) return old_text + "\n" + block + "\n";
    size_t end = at + kMarker.size();
    return old_text.substr(0, end) + "\n" + block + old_text.substr(end);
}

WorkspaceReport nothing_to_sync(std::string message) {
    WorkspaceReport r;
    r.ok = true;
    r.message = std::move(message);
    r.data.set("subcommand", "sync");
    r.data.set("added", "0");
    return r;
}

}  // namespace

WorkspaceReport workspace_sync(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    std::string loops = base::path_join(*root, "loops");
    if (!base::is_directory(loops))
        return nothing_to_sync("No loops/ directory found \xE2\x80\x94 nothing to sync.");
    std::string today = platform::clock::today();
    std::string pending = base::path_join(*root, "knowledge", base::todo_list_file);

    std::vector<std::string> items;
    if (base::is_directory(pending)) {
        // Nothing can be read from a directory; it only fails once there is something to write.
        items = escalation_items(loops, today, "");
        if (items.empty()) return nothing_to_sync("No escalations found in loop reports.");
        // No write is tried here, so the reason is spelled from EISDIR and not from errno.
        return WorkspaceReport::failure("failed to write todos: " +
                                        std::string(std::strerror(EISDIR)));
    }
    auto ws = open_workspace(*root);
    if (!ws) return WorkspaceReport::failure("failed to write todos: " + ws.message());
    // knowledge/ and its folders are reached through the workspace's handle: a link among
    // them is followed while it stays inside the workspace.
    const std::string pending_rel = "knowledge/" + std::string(base::todo_list_file);
    if (auto todos = ws->open("knowledge/todos")) todos->sweep_temp_files();
    // Other writers of the pending list (memory add, the dev-companion, loop syncs) take the
    // same lock, so the items are computed from the text that is then replaced.
    auto outcome = base::rewrite_text_file(
        *ws, pending_rel, base::knowledge_file_cap,
        [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            std::string old_text = old.value_or("");
            // Assigned afresh from the text under the lock, and declared outside the callback
            // because the report needs the items afterwards.
            items = escalation_items(loops, today, old_text);
            if (items.empty()) return std::nullopt;
            return with_items(old_text, items);
        });
    // A list that exists but cannot be read is never replaced by the new items alone.
    if (outcome.failed() == base::RewriteStep::outside)
        return WorkspaceReport::failure(
            "failed to write todos: " +
            base::rewrite_refusal_text("path outside workspace: ", outcome));
    if (outcome.failed() == base::RewriteStep::read)
        return WorkspaceReport::failure("failed to read todos: " +
                                        base::rewrite_failure_text(outcome, pending));
    if (!outcome.ok())
        return WorkspaceReport::failure("failed to write todos: " +
                                        base::rewrite_failure_text(outcome, pending));
    // Asked only after the failures: `items` is also empty when the callback never ran, and that
    // must not pass for a successful sync.
    if (items.empty()) return nothing_to_sync("No escalations found in loop reports.");

    WorkspaceReport r;
    r.ok = true;
    std::vector<std::string> lines{"Synced " + std::to_string(items.size()) +
                                   " escalation(s) into knowledge/todos/pending.md"};
    for (const auto& item : items) lines.push_back("  " + item);
    r.message = base::join_strings(lines, "\n");
    r.data.set("subcommand", "sync");
    r.data.set("added", std::to_string(items.size()));
    return r;
}

}  // namespace quillmesh::core::workspace
