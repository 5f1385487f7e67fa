// Creating a loop from a template, and the templates that init accepts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/loop/loop.h"
#include "core/loop/pack.h"

namespace quillmesh::core::loop {

namespace {

// The byte limit passed to reads of workspace templates: 1 << 20 is 1,048,576 bytes.
constexpr std::uint64_t kMaxTemplateBytes = 1 << 20;

// Checks both the template pattern and the new loop's name before either is joined into a path. No
// dot, slash or NUL byte gets through, so a passing name is a single path component and cannot be
// "..". The ranges are spelled out, so the locale has no say in what counts as a letter. "daily-2"
// passes, "daily.2" does not.
bool follows_init_name_rule(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Data for the success report and for refusals; a failed make or write reports with empty data
// instead.
OrderedData init_data(const std::string& root) {
    OrderedData d;
    d.set("subcommand", "init");
    d.set("workspace", root);
    return d;
}

// The template's text: none when there is no such template or it cannot be read.
std::optional<std::string> template_text(const std::string& root, const std::string& pattern) {
    const std::string templates = base::path_join(root, "templates/loops");
    for (const std::string& path :
         {base::path_join(templates, pattern + ".yaml"),
          base::path_join(base::path_join(templates, pattern), "loop.yaml")}) {
        if (!base::is_regular_file(path)) continue;
        auto r = base::read_regular_file(path, kMaxTemplateBytes);
        // A template that exists but cannot be read ends the search, so a data root template of
        // the same name does not quietly take its place.
        if (!r) return std::nullopt;
        return *r.text;
    }
    // Reached only when the workspace has neither form, so a workspace template hides the data
    // root's one of the same name.
    auto data = base::find_quillmesh_root_with(base::FsService{});
    if (!data) return std::nullopt;
    const std::string path = base::path_join(
        base::path_join(base::path_join(data->root, "loops"), pattern), "loop.yaml");
    if (!base::data_is_file(data->root, path)) return std::nullopt;
    auto r = base::data_read_file(data->root, path);
    if (!r) return std::nullopt;
    return *r;
}

// Puts the new loop's name into the copied template, which would otherwise keep its own under
// --name. A text with no name line gets one at the top: for the loop nightly, "goal: tidy" becomes
// "name: nightly" followed by "goal: tidy".
std::string with_name_line(const std::string& text, const std::string& loop_name) {
    std::vector<std::string> lines = split_loop_lines(text);
    bool replaced = false;
    for (auto& line : lines) {
        if (!base::trim(line).starts_with("name:")) continue;
        line = "name: " + loop_name;
        replaced = true;
    }
    if (!replaced) lines.insert(lines.begin(), "name: " + loop_name);
    return base::join_strings(lines, "\n") + "\n";
}

VerbReport failure(std::string message, OrderedData data) {
    return VerbReport{false, std::move(message), std::move(data)};
}

// The head line, then the templates there are; the names come from files, so the lines are
// escaped for a terminal.
VerbReport failure_with_patterns(const std::string& head, const std::string& root) {
    std::vector<std::string> lines{head, "", "Available patterns:"};
    for (const auto& name : list_loop_templates(root)) lines.push_back("  " + name);
    VerbReport r = failure(base::join_strings(lines, "\n"), init_data(root));
    // Only the text field is replaced with the escaped lines; the message passed to failure holds
    // the names unescaped.
    r.text = base::join_report_lines(lines);
    return r;
}

}  // namespace

std::vector<std::string> list_loop_templates(const std::string& root) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    // insert tells whether the name is new, so a template present in both the workspace and the
    // data root is listed once.
    auto add = [&](const std::string& name) {
        if (seen.insert(name).second) names.push_back(name);
    };
    const std::string templates = base::path_join(root, "templates/loops");
    if (base::is_directory(templates)) {
        // A folder that cannot be listed counts as empty, and the data root's templates still
        // follow.
        for (const auto& entry :
             base::list_directory(templates).value_or(std::vector<std::string>{})) {
            if (entry.size() > 4 && entry.ends_with(".yaml"))
                add(entry.substr(0, entry.rfind('.')));
            else if (base::is_regular_file(
                         base::path_join(base::path_join(templates, entry), "loop.yaml")))
                add(entry);
        }
    }
    if (auto data = base::find_quillmesh_root_with(base::FsService{})) {
        const std::string& data_root = data->root;
        const std::string loops = base::path_join(data_root, "loops");
        if (base::data_is_dir(data_root, loops)) {
            std::vector<std::string> builtin;
            for (const auto& entry : base::data_ls(data_root, loops)) {
                const std::string dir = base::path_join(loops, entry);
                // A data root folder is listed only if loop_init would accept its name and
                // template_text would find its loop.yaml.
                if (follows_init_name_rule(entry) && base::data_is_dir(data_root, dir) &&
                    base::data_is_file(data_root, base::path_join(dir, "loop.yaml")))
                    builtin.push_back(entry);
            }
            std::sort(builtin.begin(), builtin.end());
            for (const auto& name : builtin) add(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Checks come first, then the template is read, and only then is anything created: loops/, the
// loop's folder, runs/, loop.yaml and last STATE.md. Once the loop's folder is made, each failing
// step returns through undo.
VerbReport loop_init(const base::Dir& ws, const LoopOptions& o) {
    const std::string& root = ws.path();
    const std::string& pattern = o.name;
    if (pattern.empty())
        return failure_with_patterns("Usage: quillmesh loop init <pattern> [--name <custom-name>]",
                                     root);
    const std::string loop_name = o.custom_name.empty() ? pattern : o.custom_name;
    if (!follows_init_name_rule(pattern) || !follows_init_name_rule(loop_name))
        return failure("Loop names may contain only letters, numbers, hyphens, and underscores.",
                       init_data(root));
    const std::string dir = base::path_join(base::path_join(root, "loops"), loop_name);
    const std::string exists = "Loop '" + loop_name + "' already exists at " + dir;
    // This early look spares the work for a name already taken, but does not settle the matter:
    // another init may still make the folder before the exclusive make below.
    if (base::path_lexists(dir)) return failure(exists, init_data(root));
    // Read before the first folder is made, so an unknown pattern leaves the workspace untouched.
    const auto text = template_text(root, pattern);
    if (!text) return failure_with_patterns("Template '" + pattern + "' not found.", root);

    // Everything is made and written through folders reached from the workspace's handle, so
    // a loops/ that is a link leading out never carries the new loop out of it.
    auto loops = ws.make("loops");
    if (!loops) return failure("mkdir failed: " + loops.message(), {});
    // The loop folder is made exclusively: of two inits of one name, one makes it and the
    // other finds it there and touches nothing of it.
    std::vector<std::string> made;
    auto loop = loops->make(loop_name, &made);
    if (!loop) return failure("mkdir failed: " + loop.message(), {});
    // Past this line the folder is known to be this call's own, which is what allows undo to
    // delete from it.
    if (made.empty()) return failure(exists, init_data(root));
    // A failed init takes back what it made, so the name can be used again.
    auto undo = [&](std::string message) {
        // Contents go before the folder that holds them. undo may run before either file was
        // written, so a failed removal is no reason to stop.
        for (const char* name : {"STATE.md", "loop.yaml"}) {
            if (auto gone = loop->remove(name); !gone) {
                // The folder then stays; the failure below names what went wrong first.
            }
        }
        if (auto gone = loop->remove_dir("runs"); !gone) {
            // As above.
        }
        loops->remove_made_dirs(made);
        return failure(std::move(message), {});
    };
    if (auto runs = loop->make("runs"); !runs) return undo("mkdir failed: " + runs.message());

    // The name is set before the pack is applied; the patching below has no case for name lines
    // and passes them through.
    std::string yaml = with_name_line(*text, loop_name);
    if (!o.pack.empty()) {
        const std::string pack = read_pack_text(o.pack, root, PackUse::init);
        // Empty text means there is no pack to apply, and the template is written with just its
        // name changed.
        if (!pack.empty()) {
            const ScannedLoopMeta overrides = parse_pack_overrides(pack, loop_name);
            if (pack_overrides_patch(overrides))
                yaml = patch_loop_yaml_with_overrides(yaml, overrides);
        }
    }
    if (auto written = loop->write_atomic("loop.yaml", yaml); !written)
        return undo("write loop.yaml failed: " + written.message());
    // A new loop starts as "never" run with status "not_run", the values LoopInfo documents for a
    // loop before its first run.
    if (auto state = write_state_md(*loop, "never", "not_run", "", 0, {}); !state)
        return undo("write STATE.md failed: " + state.message());

    OrderedData d = init_data(root);
    d.set("name", loop_name);
    return VerbReport{true,
                      "[loop] Initialized loop '" + loop_name + "' at loops/" + loop_name +
                          "\n\n  Edit loops/" + loop_name +
                          "/loop.yaml to customize.\n  Then run: quillmesh loop run " + loop_name,
                      std::move(d)};
}

}  // namespace quillmesh::core::loop
