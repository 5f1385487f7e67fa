/*
 * Records which pack or profile a workspace uses by writing small state files at its root, and
 * lists the profiles on disk. A pack load resolves the file, opens the workspace handle and writes
 * .active-pack. A profile load reads the profile text once, before any write, and draws from it
 * the values for the pack, persona, skills and loops files. Persona changes go through the history
 * functions of personas.cpp, so they leave the same trail as a direct switch. Results come back as
 * a WorkspaceReport whose message and text are built from the same lines.
 */
#include <algorithm>
#include <tuple>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/personas.h"
#include "core/workspace/state_files.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

namespace {

// The same lines feed both forms of the answer: message joins them with plain line feeds, text
// goes through join_report_lines.
WorkspaceReport loaded(std::vector<std::string> lines, const std::string& profile) {
    WorkspaceReport r;
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "load");
    r.data.set("profile", profile);
    return r;
}

// Such a message can carry a path or a name from the command line, so text gets the escaped form
// while message keeps the bytes as given.
WorkspaceReport failed(const std::string& message) {
    auto r = WorkspaceReport::failure(message);
    r.text = base::escape_control_bytes(message);
    return r;
}

}  // namespace

WorkspaceReport workspace_load_pack(const std::string& root, const std::string& pack,
                                    const base::FsService& fs) {
    WorkspaceReport r;
    // A pack that does not resolve is answered before the workspace is opened for writing, so
    // .active-pack keeps its earlier value. The list of packs is added only when there is at least
    // one to show.
    auto found = resolve_pack_file(root, pack);
    if (!found) {
        std::vector<std::string> lines{"Pack not found: " + pack};
        std::string packs = base::path_join(root, "packs");
        if (base::is_directory(packs)) {
            auto listed = list_yaml_rel(root, packs);
            if (!listed.empty()) {
                lines.insert(lines.end(), {"", "Available packs:"});
                for (const auto& p : listed) lines.push_back("  " + p);
                // The empty last entry ends the joined message with a line feed after the final
                // pack name.
                lines.emplace_back();
            }
        }
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
        return r;
    }
    auto ws = open_workspace(root, fs);
    if (!ws) return WorkspaceReport::failure("failed to write pack: " + ws.message());
    // The path derived from the resolved file is what gets stored and reported, not the argument
    // as it was typed.
    std::string rel = pack_rel_path(root, *found);
    // A Status is true on success, so !err is the failure branch although the variable is called
    // err. The same pattern recurs at each state write.
    if (Status err = write_state_file(*ws, ".active-pack", rel + "\n"); !err)
        return WorkspaceReport::failure("failed to write pack: " + err.message());
    // The description only decorates the report. It is read after the state write, and a file that
    // cannot be read gives an empty string and no description line, not a failed load.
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

// Applies a profile piece by piece. A field that is absent or empty leaves its state file alone: a
// profile that holds only a persona keeps the pack, skills and loops already active.
WorkspaceReport workspace_load_profile(const std::string& root, const std::string& name,
                                       const base::FsService& fs) {
    std::string path = profile_file(root, name);
    // A name that would leave profiles/ is answered like a missing profile, before any read.
    if (!is_safe_name(name) || !base::is_file(path)) {
        const std::vector<std::string> lines{"Profile not found: " + name, "Looked in: " + path};
        auto r = WorkspaceReport::failure(base::join_strings(lines, "\n"));
        r.text = base::join_report_lines(lines);
        return r;
    }
    // Reading comes before open_workspace, so an unreadable profile is reported with no state file
    // changed.
    auto read = base::read_text_file(path, text_read);
    if (!read) return failed("failed to read profile: " + path + ": " + read.message());
    const std::string& text = *read;
    auto ws = open_workspace(root, fs);
    if (!ws) return failed("failed to write profile: " + ws.message());
    // Every state write must land, or the load fails naming it; the active profile is
    // recorded last, once what it names is in place.
    auto finish = [&](std::vector<std::string> lines) {
        if (Status err = write_state_file(*ws, ".active-profile", name + "\n"); !err)
            return failed("failed to write profile: " + err.message());
        return loaded(std::move(lines), name);
    };
    std::vector<std::string> lines{"Profile loaded: " + name};
    if (auto d = yaml_string_field(text, "description"); !d.empty()) lines.push_back("  " + d);

    if (auto pack = yaml_string_field(text, "pack"); !pack.empty()) {
        auto found = resolve_pack_file(root, pack);
        if (!found) {
            lines.push_back("  (pack '" + pack + "' not found \xE2\x80\x94 skipped)");
            return finish(std::move(lines));
        }
        std::string rel = pack_rel_path(root, *found);
        if (Status err = write_state_file(*ws, ".active-pack", rel + "\n"); !err)
            return failed("failed to write pack: " + err.message());
        lines.push_back("  Pack: " + rel);
    }

    if (auto persona = yaml_string_field(text, "persona"); !persona.empty()) {
        auto persona_file = persona_path(root, persona);
        if (persona_file && base::is_file(*persona_file)) {
            // The old name must be fetched before .active-persona is overwritten, or the history
            // line could not say what was replaced.
            std::string previous = read_active_persona(root);
            if (Status h = history_refusal(*ws); !h) return history_refused(h);
            if (Status err = write_state_file(*ws, ".active-persona", persona + "\n"); !err)
                return failed("failed to write persona: " + err.message());
            // Both event names are "profile", so a first activation reads "profile: → reviewer"
            // and a later switch "profile: writer → reviewer", each after the time stamp.
            if (Status h = record_persona_change(*ws, "profile", "profile", previous, persona); !h)
                return history_refused(h);
            lines.push_back("  Persona: " + persona);
        } else {
            // An unknown persona costs only this note: the active persona stays as it was and the
            // load goes on to skills and loops.
            lines.push_back("  (persona '" + persona + "' not found \xE2\x80\x94 skipped)");
        }
    }

    // Both lists share one procedure, and each label brings its own indent and colon. Skills a and
    // b are stored as "a\nb\n", one per line, and reported as "  Skills: a, b".
    for (const auto& [key, file, label] : {std::tuple{"skills", ".active-skills", "  Skills: "},
                                           std::tuple{"loops", ".active-loops", "  Loops: "}}) {
        // An empty list counts as an absent key: the state file is left as it is, not emptied.
        auto items = yaml_string_list(text, key);
        if (items.empty()) continue;
        if (Status err = write_state_file(*ws, file, base::join_strings(items, "\n") + "\n"); !err)
            return failed(std::string("failed to write ") + key + ": " + err.message());
        lines.push_back(label + base::join_strings(items, ", "));
    }
    return finish(std::move(lines));
}

WorkspaceReport workspace_profiles(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    WorkspaceReport r;
    r.ok = true;
    r.data.set("subcommand", "profiles");
    std::string dir = base::path_join(*root, "profiles");
    std::vector<std::string> lines{box_header("Available Profiles", 37)};
    // A workspace without profiles/ is a successful answer, but one that carries no count.
    if (!base::is_directory(dir)) {
        lines.push_back("  (no profiles/ directory)");
        lines.push_back("");
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
        return r;
    }
    std::vector<std::string> entries;
    // A directory that cannot be listed leaves entries empty and is shown as having no profiles.
    if (auto names = base::list_directory(dir))
        for (const auto& n : *names)
            if (n.ends_with(".yaml")) entries.push_back(n);
    // Sorting is by file name, so the order does not depend on the directory listing or on the
    // name fields shown below.
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) lines.push_back("  (no profiles defined)");
    for (const auto& entry : entries) {
        // An unreadable profile still gets its line: with empty text it falls back to the file
        // name and dashes.
        std::string text =
            base::read_text_file(base::path_join(dir, entry), text_read).value_or("");
        std::string shown = yaml_string_field(text, "name");
        // The 5 is the length of ".yaml", which the filter above guarantees: "dev.yaml" has 8
        // characters and gives "dev".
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
