/*
 * Switches the active persona, records each change in a history file, and lists personas and past
 * changes. The name in force sits alone in .active-persona, and .persona-history gains lines at
 * its end. Both switching commands keep one order: check the request and read the current name,
 * ask history_refusal, write the marker, then append the line. Front matter read by
 * load_persona_meta feeds the listings and limits where a handoff may go. Profile loading uses the
 * same history functions.
 */
#include "core/workspace/personas.h"

#include <algorithm>
#include <cstdio>

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/state_files.h"
#include "core/workspace/text_fields.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::workspace {

namespace {

// The spaces on both sides belong to the constant, so callers put names directly against it.
constexpr const char* kArrow = " \xE2\x86\x92 ";
const std::string kHistoryFile = ".persona-history";
const std::string kActivePersona = ".active-persona";

// Scans the front matter line by line for the handoffs block. Only lines that begin with "to:"
// once trimmed give a target; other lines in the block are passed over. With "handoffs:", then an
// indented "to: reviewer", then "allow:" at the margin, the result is one target, reviewer. File
// order and duplicates are kept.
std::vector<std::string> handoff_targets(const std::string& frontmatter) {
    std::vector<std::string> targets;
    bool open = false;
    for (std::string_view line : base::split_lines(frontmatter)) {
        std::string t = base::trim(line);
        if (t.empty()) continue;
        if (!open) {
            open = t.starts_with("handoffs:");
            continue;
        }
        // An unindented line ends the block unless it starts with a dash, since list items may
        // stand at the margin. Blank lines were skipped above, so line[0] exists.
        if (line[0] != ' ' && line[0] != '\t' && !t.starts_with("-")) break;
        if (t.starts_with("to:")) {
            // Dropping the three characters of "to:" and trimming turns to: "reviewer" into
            // reviewer once the quotes are stripped. An empty value adds no target.
            std::string target = strip_double_quotes(base::trim(std::string_view(t).substr(3)));
            if (!target.empty()) targets.push_back(std::move(target));
        }
    }
    return targets;
}

std::string list_or_dash(const std::vector<std::string>& items) {
    return items.empty() ? "-" : base::join_strings(items, ", ");
}

// Items are escaped one by one and the comma goes before every item but the first, so a and b give
// ["a","b"] and an empty list gives [].
std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + platform::json::escaped(items[i]) + '"';
    }
    return out + "]";
}

// A name for which persona_path yields no path counts as not existing, so callers need no separate
// check of the name.
bool persona_exists(const std::string& root, const std::string& name) {
    auto path = persona_path(root, name);
    return path && base::is_regular_file(*path);
}

// A name that is not there, then the personas that are.
WorkspaceReport not_found(const std::string& head, const WorkspaceReport& listing) {
    auto r = WorkspaceReport::failure(head + "\n" + listing.message);
    // The JSON listing fills only message, which then stands in for text. The listing is added as
    // it stands; only head, which holds the requested name, is escaped here.
    const std::string& shown = listing.text.empty() ? listing.message : listing.text;
    r.text = base::escape_control_bytes(head) + "\n" + shown;
    return r;
}

}  // namespace

WorkspaceReport history_refused(const Status& refused) {
    auto r = WorkspaceReport::failure("failed to record persona history: " + refused.message());
    r.text = base::escape_control_bytes(r.message);
    return r;
}

// Has no error result: a missing file, a failed read or absent front matter all return the default
// value, with loaded false and empty lists. Callers must therefore cope with empty fields.
PersonaMeta load_persona_meta(const std::string& root, const std::string& name) {
    PersonaMeta meta;
    auto path = persona_path(root, name);
    if (!path || !base::is_regular_file(*path)) return meta;
    auto text = base::read_text_file(*path, text_read);
    if (!text) return meta;
    std::string fm = extract_frontmatter(*text);
    if (fm.empty()) return meta;
    meta.allow = yaml_string_list(fm, "allow");
    meta.deny = yaml_string_list(fm, "deny");
    meta.output_format = yaml_string_field(fm, "output_format");
    meta.handoffs = handoff_targets(fm);
    // Set last, so true means that the fields above were filled from a front-matter block.
    meta.loaded = true;
    return meta;
}

Status append_persona_history(const base::Dir& ws, const std::string& line) {
    // Appended, so the lines already recorded are never read back and rewritten; a name
    // from a file is one escaped line.
    const std::string bytes = base::escape_control_bytes(line) + "\n";
    Status appended = ws.append(kHistoryFile, bytes, {.mode = 0644});
    if (appended) return appended;
    // Only a link leading outside is passed back as a failure. Any other append error becomes a
    // warning on stderr and an ok status, so a persona change already written is not reported as
    // failed.
    if (base::is_link_outside(appended.error())) return appended;
    std::fprintf(stderr, "[workspace] warning: persona history not recorded: %s\n",
                 base::escape_control_bytes(appended.message()).c_str());
    return ok_status();
}

Status history_refusal(const base::Dir& ws) {
    // Links that stay inside the workspace are followed and accepted. A lookup that fails for any
    // other reason also passes, and the later append deals with it.
    auto found = ws.locate(kHistoryFile, base::AtName::follow_inside);
    if (!found && base::is_link_outside(found.error()))
        return Status(Error{"cannot append to " + found.message(), found.error().code});
    return ok_status();
}

Status record_persona_change(const base::Dir& ws, const std::string& event,
                             const std::string& first_event, const std::string& previous,
                             const std::string& next) {
    // Choosing the active persona again adds no line. Otherwise use-persona gives "activate: →
    // writer" when nothing was active and "transition: writer → reviewer" after that, each behind
    // the time stamp.
    if (previous == next) return ok_status();
    std::string stamp = platform::clock::now_stamp();
    if (previous.empty())
        return append_persona_history(ws, stamp + " " + first_event + ":" + kArrow + next);
    return append_persona_history(ws, stamp + " " + event + ": " + previous + kArrow + next);
}

// Builds either a JSON array or text lines from the same sorted names. Without a personas
// directory, JSON gives [] with a count of 0, while the text form says so and sets no count.
WorkspaceReport personas_listing(const std::string& root, bool json) {
    WorkspaceReport r;
    r.ok = true;
    r.data.set("subcommand", "personas");
    std::string dir = base::path_join(root, "personas");
    bool is_dir = base::is_directory(dir);
    std::vector<std::string> names;
    if (is_dir) {
        // The persona name is the file name without its three-character ending: "writer.md" gives
        // "writer". A failed listing leaves names empty.
        if (auto entries = base::list_directory(dir))
            for (const auto& e : *entries)
                if (e.size() > 2 && e.ends_with(".md")) names.push_back(e.substr(0, e.size() - 3));
        std::stable_sort(names.begin(), names.end());
    }
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < names.size(); ++i) {
            // A persona whose front matter could not be loaded is still listed, with empty arrays
            // and an empty format. Handoffs appear in this form only, not in the text lines.
            PersonaMeta m = load_persona_meta(root, names[i]);
            if (i > 0) out += ',';
            out += "{\"name\":\"" + platform::json::escaped(names[i]) +
                   "\",\"allow\":" + json_array(m.allow) + ",\"deny\":" + json_array(m.deny) +
                   ",\"format\":\"" + platform::json::escaped(m.output_format) +
                   "\",\"handoffs\":" + json_array(m.handoffs) + "}";
        }
        r.message = out + "]";
        r.data.set("count", std::to_string(names.size()));
        return r;
    }
    std::vector<std::string> lines{box_header("Available Personas", 37)};
    if (!is_dir) {
        lines.push_back("  (no personas directory)");
        lines.push_back("");
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
        return r;
    }
    for (const auto& name : names) {
        PersonaMeta m = load_persona_meta(root, name);
        lines.push_back("  " + name + " allow=[" + list_or_dash(m.allow) + "] deny=[" +
                        list_or_dash(m.deny) +
                        "] format=" + (m.output_format.empty() ? "-" : m.output_format));
    }
    if (names.empty()) lines.push_back("  (no personas defined)");
    lines.push_back("");
    lines.push_back("Usage: quillmesh workspace use-persona <name>");
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("count", std::to_string(names.size()));
    return r;
}

WorkspaceReport workspace_personas(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    return personas_listing(*root, o.json);
}

// Makes a persona active whatever the current one is; the handoffs list is consulted only by
// workspace_handoff.
WorkspaceReport workspace_use_persona(const WorkspaceOptions& o) {
    const std::string& name = o.arg;
    if (name.empty())
        return WorkspaceReport::failure("Usage: quillmesh workspace use-persona <name>");
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    // The check comes before the workspace is opened for writing, so an unknown name changes
    // nothing and is answered with the listing.
    if (!persona_exists(*root, name))
        return not_found("Persona not found: " + name, personas_listing(*root, o.json));
    auto ws = open_workspace(*root);
    if (!ws) return WorkspaceReport::failure("failed to write persona: " + ws.message());
    // From here the order matters: the old name is read before it is overwritten, and a refused
    // history stops the command while the old persona is still in force.
    std::string previous = read_active_persona(*root);
    if (Status h = history_refusal(*ws); !h) return history_refused(h);
    if (Status err = write_state_file(*ws, kActivePersona, name + "\n"); !err)
        return WorkspaceReport::failure("failed to write persona: " + err.message());
    if (Status h = record_persona_change(*ws, "transition", "activate", previous, name); !h)
        return history_refused(h);
    WorkspaceReport r;
    r.ok = true;
    r.message = "Activated persona: " + name;
    r.text = base::escape_control_bytes(r.message);
    r.data.set("subcommand", "use-persona");
    r.data.set("persona", name);
    return r;
}

// Moves from the active persona to another one, so unlike use-persona it needs a marker to start
// from and obeys the handoffs list of the persona being left.
WorkspaceReport workspace_handoff(const WorkspaceOptions& o) {
    const std::string& target = o.arg;
    if (target.empty())
        return WorkspaceReport::failure("Usage: quillmesh workspace handoff <name>");
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    std::string marker = base::path_join(*root, kActivePersona);
    // A marker reached through a link leading out of the workspace is refused, naming it.
    if (base::is_regular_file(marker) && !base::resolves_within(marker, *root))
        return WorkspaceReport::failure("cannot read " + marker + ": a link leading outside " +
                                        *root);
    if (!base::is_regular_file(marker))
        return WorkspaceReport::failure(
            "No active persona to handoff from. Use 'workspace use-persona <name>' first.");
    std::string current = read_active_persona(*root);
    if (!persona_exists(*root, target))
        return not_found("Target persona not found: " + target, personas_listing(*root, o.json));
    PersonaMeta meta = load_persona_meta(*root, current);
    // An empty handoffs list means no restriction, which also covers a current persona whose
    // document cannot be loaded. With targets tester and reviewer, a handoff to writer is refused
    // and the message names "reviewer, tester".
    if (!meta.handoffs.empty() &&
        std::find(meta.handoffs.begin(), meta.handoffs.end(), target) == meta.handoffs.end()) {
        // A copy is sorted for the message, which leaves meta in file order.
        auto allowed = meta.handoffs;
        std::sort(allowed.begin(), allowed.end());
        auto r =
            WorkspaceReport::failure("Invalid handoff from '" + current + "' to '" + target +
                                     "'. Allowed targets: " + base::join_strings(allowed, ", "));
        r.text = base::escape_control_bytes(r.message);
        return r;
    }
    auto ws = open_workspace(*root);
    if (!ws) return WorkspaceReport::failure("failed to write persona: " + ws.message());
    if (Status h = history_refusal(*ws); !h) return history_refused(h);
    if (Status err = write_state_file(*ws, kActivePersona, target + "\n"); !err)
        return WorkspaceReport::failure("failed to write persona: " + err.message());
    // The line is appended directly, not through record_persona_change, so a handoff to the
    // persona already active is recorded as well.
    if (Status h = append_persona_history(
            *ws, platform::clock::now_stamp() + " handoff: " + current + kArrow + target);
        !h)
        return history_refused(h);
    WorkspaceReport r;
    r.ok = true;
    r.message = "Handoff: " + current + kArrow + target;
    r.text = base::escape_control_bytes(r.message);
    r.data.set("subcommand", "handoff");
    r.data.set("persona", target);
    return r;
}

WorkspaceReport workspace_history(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    int count = o.arg.empty() ? 10 : base::lenient_int(o.arg);
    // Zero and negative counts fall back to 10. This also keeps count positive for the conversion
    // to size_t below, where a negative value would become huge.
    if (count < 1) count = 10;
    WorkspaceReport r;
    r.ok = true;
    r.data.set("subcommand", "history");
    std::string path = base::path_join(*root, kHistoryFile);
    // Having no history yet is a success: [] with a count of 0 in JSON, a plain sentence without a
    // count otherwise.
    if (!base::is_regular_file(path)) {
        if (o.json) {
            r.message = "[]";
            r.data.set("count", "0");
        } else {
            r.message = "No persona transitions recorded yet.";
        }
        return r;
    }
    std::string text = base::read_text_file(path, text_read).value_or("");
    std::vector<std::string> kept;
    // Blank lines are dropped before counting, so they do not use up places in the requested
    // number.
    for (std::string_view line : base::split_lines(text))
        if (!line.empty()) kept.emplace_back(line);
    // Finds where the newest lines start. With 14 lines and a count of 10, from is 4 and the last
    // ten are shown; with 6 lines it is 0 and all are shown. Comparing first keeps the unsigned
    // subtraction from wrapping.
    size_t from = kept.size() > static_cast<size_t>(count) ? kept.size() - count : 0;
    std::vector<std::string> shown(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    // This is the number of lines returned, which can be smaller than the number asked for.
    r.data.set("count", std::to_string(shown.size()));
    if (o.json) {
        std::string out = "[";
        for (size_t i = 0; i < shown.size(); ++i) {
            if (i > 0) out += ',';
            out += platform::json::quote(shown[i], true);
        }
        r.message = out + "]";
        return r;
    }
    std::vector<std::string> lines{
        "Recent persona transitions (last " + std::to_string(shown.size()) + "):", ""};
    for (const auto& line : shown) lines.push_back("  " + line);
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    return r;
}

}  // namespace quillmesh::core::workspace
