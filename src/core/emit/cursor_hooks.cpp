/*
 * Turns a product's listed hooks into one hooks.json grouped by Cursor event, and copies the
 * scripts their commands name into the bundle. Each hook's command is rewritten first, which may
 * copy scripts, then rendered as a JSON entry and filed under its event in a map. The file is
 * written once, after the loop. A hook that is unknown or has no Cursor event leaves a note and is
 * skipped.
 */
#include "core/emit/cursor_hooks.h"

#include <map>

#include "core/base/paths.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

namespace {

constexpr std::string_view kScriptsPrefix = "capabilities/hooks/scripts/";
constexpr int32_t kDefaultTimeoutMs = 5000;

// A script name must stay below the scripts directory on both sides of the copy: no
// absolute name, no empty component and no "..".
bool is_contained_script_name(std::string_view name) {
    if (name.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t end = name.find('/', start);
        std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // "lib/a.sh" passes as "lib" and "a.sh". A leading, doubled or trailing slash leaves an
        // empty part and fails: for "a/" the second round starts at the end of the name, where
        // substr still gives an empty view.
        if (part.empty() || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Ends without a comma or line feed, so that render_hooks_file can put the separator between
// entries.
std::string render_entry(const std::string& command, int32_t timeout_ms) {
    std::string e = "      {\n";
    e += "        \"type\": \"command\",\n";
    e += "        \"command\": \"" + bundle::json_text(command) + "\",\n";
    e += "        \"timeout\": " + std::to_string(timeout_ms) + "\n";
    e += "      }";
    return e;
}

// The entries are finished JSON from render_entry and go in as they are; only the event names are
// escaped here. Commas are written before each item but the first, so none trails.
std::string render_hooks_file(const std::map<std::string, std::vector<std::string>>& table) {
    std::string t = "{\n  \"hooks\": {\n";
    bool first = true;
    // std::map orders its keys by unsigned byte value, a prefix first.
    for (const auto& [event, entries] : table) {
        if (!first) t += ",\n";
        first = false;
        t += "    \"" + bundle::json_text(event) + "\": [\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) t += ",\n";
            t += entries[i];
        }
        t += "\n    ]";
    }
    t += "\n  }\n}\n";
    return t;
}

}  // namespace

// Joins the elements with single spaces after swapping script references for their bundled copies:
// "bash" and "capabilities/hooks/scripts/a.sh" become "bash hooks/scripts/a.sh". A reference that
// is refused, or whose source is missing or a directory, keeps its text; the last two leave no
// note.
std::string hook_command_for_target(const std::vector<std::string>& command,
                                    const std::string& repo_root, const std::string& out_dir,
                                    bundle::OutputTree& out, bundle::CompilationResult& result) {
    using base::path_join;
    const std::string scripts_src =
        path_join(path_join(path_join(repo_root, "capabilities"), "hooks"), "scripts");
    const std::string scripts_dest = path_join(path_join(out_dir, "hooks"), "scripts");
    std::string text;
    for (size_t i = 0; i < command.size(); ++i) {
        const std::string& element = command[i];
        std::string part = element;
        // An element shorter than the prefix is compared over its own length and does not match,
        // so no length check is needed.
        if (element.compare(0, kScriptsPrefix.size(), kScriptsPrefix) == 0) {
            const std::string name = element.substr(kScriptsPrefix.size());
            const std::string source = path_join(scripts_src, name);
            // Tested first, so that a refused name reaches neither the file checks nor the copy.
            if (!is_contained_script_name(name)) {
                result.warnings.push_back("hook script reference refused: " + element);
            } else if (base::path_exists(source) && !base::relative_to(source, scripts_src)) {
                // A link would ship whatever it points at inside the bundle.
                result.warnings.push_back("hook script refused, its link leads outside " +
                                          std::string(kScriptsPrefix) + ": " + element);
            } else if (base::path_exists(source) && !base::is_directory(source)) {
                const std::string dest = path_join(scripts_dest, name);
                // The parent of the target is made, not just the scripts directory, because a name
                // may hold folders: "lib/a.sh" needs hooks/scripts/lib.
                if (auto made = out.make_dirs(base::parent_path(dest)); !made) {
                    result.errors.push_back("mkdir hooks scripts failed: " + made.message());
                    return element;
                }
                auto bytes = out.read_source(source);
                if (!bytes) {
                    result.errors.push_back("read hook script failed: " + bytes.message());
                    return element;
                }
                if (auto written = out.write(dest, (*bytes)->text); !written) {
                    result.errors.push_back("write hook script failed: " + written.message());
                    return element;
                }
                // The command now names the copy by its path relative to out_dir, and only after
                // the write has succeeded.
                part = "hooks/scripts/" + name;
            }
        }
        if (i) text += ' ';
        text += part;
    }
    return text;
}

void emit_cursor_hooks(const bundle::EmitRequest& r) {
    // A product without hooks gets neither a file nor a note, unlike one whose hooks were all
    // skipped, which is noted below.
    if (r.product.hooks.empty()) return;
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& id : r.product.hooks) {
        const catalog::CanonicalHook* hook = r.graph.hooks.find(id);
        if (!hook) {
            r.result.warnings.push_back("Hook '" + id + "' not found \u2014 skipping");
            continue;
        }
        if (hook->cursor_event.empty()) {
            r.result.unsupported.push_back("hook:" + id + " (event " + hook->event +
                                           " not supported by Cursor lifecycle)");
            continue;
        }
        std::string command =
            hook_command_for_target(hook->command, r.repo_root, r.out_dir, r.out, r.result);
        // Zero and negative values count as unset: 0 and -1 both become 5000, while 1 is kept.
        int32_t timeout = hook->timeout_ms > 0 ? hook->timeout_ms : kDefaultTimeoutMs;
        // The event's list is created on first use, so no event in the table is ever empty, and
        // hooks sharing an event keep the product's order.
        table[hook->cursor_event].push_back(render_entry(command, timeout));
    }
    // Reached when the product lists hooks but each was skipped above; returning here keeps an
    // empty hooks.json out of the bundle.
    if (table.empty()) {
        r.result.unsupported.push_back("hooks (no included hook maps to a Cursor lifecycle event)");
        return;
    }
    const std::string path = base::path_join(base::path_join(r.out_dir, "hooks"), "hooks.json");
    bundle::write_text_artifact(r.out, path, render_hooks_file(table), "generated", r.result,
                                r.staged);
    r.result.emitted.push_back("hooks");
}

}  // namespace quillmesh::core::emit
