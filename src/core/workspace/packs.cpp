#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/personas.h"
#include "core/workspace/state_files.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

namespace {

WorkspaceReport loaded(std::vector<std::string> lines, const std::string& profile) {
    WorkspaceReport r;
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "load");
    r.data.set("profile", profile);
    return r;
}

}  // namespace

WorkspaceReport workspace_load_pack(const std::string& root, const std::string& pack,
                                    const base::FsService& fs) {
    WorkspaceReport r;
    auto found = resolve_pack_file(root, pack);
    if (!found) {
        std::vector<std::string> lines{"Pack not found: " + pack};
        std::string packs = base::path_join(root, "packs");
        if (base::is_directory(packs)) {
            auto listed = list_yaml_rel(root, packs);
            if (!listed.empty()) {
                lines.insert(lines.end(), {"", "Available packs:"});
                for (const auto& p : listed) lines.push_back("  " + p);
                lines.emplace_back();
            }
        }
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
        return r;
    }
    std::string rel = pack_rel_path(root, *found);
    if (auto err = write_state_file(root, ".active-pack", rel + "\n", fs))
        return WorkspaceReport::failure("failed to write pack: " + *err);
    std::string description =
        yaml_string_field(base::read_text_file(*found, text_read).value_or(""), "description");
    r.ok = true;
    std::vector<std::string> lines{"Loaded pack: " + rel};
    if (!description.empty()) lines.push_back("  " + description);
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "load");
    r.data.set("pack", rel);
    return r;
}

WorkspaceReport workspace_load_profile(const std::string& root, const std::string& name) {
    std::string path = profile_file(root, name);
    // A name that would leave profiles/ is answered like a missing profile, before any read.
    if (!is_safe_name(name) || !base::is_file(path)) {
        const std::vector<std::string> lines{"Profile not found: " + name, "Looked in: " + path};
        auto r = WorkspaceReport::failure(base::join_strings(lines, "\n"));
        r.text = base::join_report_lines(lines);
        return r;
    }
    std::string text = base::read_text_file(path, text_read).value_or("");
    // Within a profile load every state-file write is best effort: the report stays ok.
    (void)write_state_file(root, ".active-profile", name + "\n");
    std::vector<std::string> lines{"Profile loaded: " + name};
    if (auto d = yaml_string_field(text, "description"); !d.empty()) lines.push_back("  " + d);

    if (auto pack = yaml_string_field(text, "pack"); !pack.empty()) {
        auto found = resolve_pack_file(root, pack);
        if (!found) {
            lines.push_back("  (pack '" + pack + "' not found \xE2\x80\x94 skipped)");
            return loaded(std::move(lines), name);
        }
        std::string rel = pack_rel_path(root, *found);
        (void)write_state_file(root, ".active-pack", rel + "\n");
        lines.push_back("  Pack: " + rel);
    }

    if (auto persona = yaml_string_field(text, "persona"); !persona.empty()) {
        auto persona_file = persona_path(root, persona);
        if (persona_file && base::is_file(*persona_file)) {
            std::string previous = read_active_persona(root);
            record_persona_change(root, "profile", "profile", previous, persona);
            (void)write_state_file(root, ".active-persona", persona + "\n");
            lines.push_back("  Persona: " + persona);
        } else {
            lines.push_back("  (persona '" + persona + "' not found \xE2\x80\x94 skipped)");
        }
    }

    auto apply_list = [&](const char* key, const std::string& file, const std::string& label) {
        auto items = yaml_string_list(text, key);
        if (items.empty()) return;
        (void)write_state_file(root, file, base::join_strings(items, "\n") + "\n");
        lines.push_back(label + base::join_strings(items, ", "));
    };
    apply_list("skills", ".active-skills", "  Skills: ");
    apply_list("loops", ".active-loops", "  Loops: ");
    return loaded(std::move(lines), name);
}

WorkspaceReport workspace_profiles(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    WorkspaceReport r;
    r.ok = true;
    r.data.set("subcommand", "profiles");
    std::string dir = base::path_join(*root, "profiles");
    std::vector<std::string> lines{box_header("Available Profiles", 37)};
    if (!base::is_directory(dir)) {
        lines.push_back("  (no profiles/ directory)");
        lines.push_back("");
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
        return r;
    }
    std::vector<std::string> entries;
    if (auto names = base::list_directory(dir))
        for (const auto& n : *names)
            if (n.ends_with(".yaml")) entries.push_back(n);
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) lines.push_back("  (no profiles defined)");
    for (const auto& entry : entries) {
        std::string text =
            base::read_text_file(base::path_join(dir, entry), text_read).value_or("");
        std::string shown = yaml_string_field(text, "name");
        if (shown.empty()) shown = entry.substr(0, entry.size() - 5);
        std::string pack = yaml_string_field(text, "pack");
        std::string persona = yaml_string_field(text, "persona");
        lines.push_back("  " + shown + " pack=" + (pack.empty() ? "-" : pack) +
                        " persona=" + (persona.empty() ? "-" : persona));
        if (auto d = yaml_string_field(text, "description"); !d.empty())
            lines.push_back("    " + d);
    }
    lines.push_back("");
    lines.push_back("Usage: quillmesh workspace load --profile <name>");
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("count", std::to_string(entries.size()));
    return r;
}

}  // namespace quillmesh::core::workspace
