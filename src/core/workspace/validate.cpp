/*
 * Checks the workspace's folders and reports what breaks their rules as lines of text. Each
 * surface has a validator that returns its violations, and an empty list means that it passed.
 * workspace_validate runs the chosen one, or all six in a fixed order, through check_surface and
 * turns the lists into one report with a total. The validators read files and write none, and they
 * carry on after a bad file so that one run shows the others too.
 */
#include "core/workspace/validate.h"

#include <algorithm>
#include <array>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

namespace {

using Violations = std::vector<std::string>;

// A folder that is missing or cannot be listed looks empty, so the validators that use this report
// nothing for it.
std::vector<std::string> entries_of(const std::string& dir) {
    if (!base::is_directory(dir)) return {};
    return base::list_directory(dir).value_or(std::vector<std::string>{});
}

// The *.yaml entries of a folder in listing order, each with its text (none: unreadable).
std::vector<std::pair<std::string, std::optional<std::string>>> yaml_entries(
    const std::string& dir) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& e : entries_of(dir))
        if (e.ends_with(".yaml")) {
            auto text = base::read_text_file(base::path_join(dir, e), text_read);
            // An unreadable file keeps its place, without text, so that the caller can report it
            // by name.
            out.emplace_back(e, text ? std::optional(std::move(*text)) : std::nullopt);
        }
    return out;
}

// A field that is present but empty counts as missing. `label` brings its own ": ", because it is
// put directly before the message.
void require_fields(const std::string& text, const std::string& label,
                    std::initializer_list<const char*> fields, Violations& out) {
    for (const char* f : fields)
        if (yaml_string_field(text, f).empty())
            out.push_back(label + "missing required field '" + f + "'");
}

Violations validate_packs(const std::string& root) {
    Violations out;
    std::string dir = base::path_join(root, "packs");
    if (!base::is_directory(dir)) return out;
    // Walks packs/ with its subfolders, whereas the other validators look only at fixed levels.
    // Violations carry the base name, so packs of the same name in two subfolders read alike.
    for (const auto& rel : list_yaml_rel(root, dir)) {
        std::string name = base::base_name(rel);
        // Undoes the shortening of list_yaml_rel: a relative path is joined to root again, and one
        // that stayed absolute is used as it is.
        auto text = base::read_text_file(resolve_pack_abs(root, rel), text_read);
        if (!text) {
            out.push_back(name + ": unreadable");
            continue;
        }
        require_fields(*text, name + ": ", {"name", "description"}, out);
    }
    return out;
}

Violations validate_personas(const std::string& root) {
    Violations out;
    std::string dir = base::path_join(root, "personas");
    for (const auto& e : entries_of(dir)) {
        if (e.size() <= 2 || !e.ends_with(".md")) continue;
        // An unreadable persona becomes empty text and is therefore reported as lacking
        // frontmatter, with no message of its own.
        std::string text = base::read_text_file(base::path_join(dir, e), text_read).value_or("");
        if (extract_frontmatter(text).empty())
            out.push_back(e + ": missing or invalid YAML frontmatter");
    }
    return out;
}

// Here a missing folder is itself a violation. It is returned alone, since its three subfolders
// would only repeat the news.
Violations validate_knowledge(const std::string& root) {
    std::string dir = base::path_join(root, "knowledge");
    if (!base::is_directory(dir)) return {"knowledge/: directory not found"};
    Violations out;
    for (const char* sub : {"learnings", "todos", "processes"})
        if (!base::is_directory(base::path_join(dir, sub)))
            out.push_back(std::string("knowledge/") + sub + "/: required directory missing");
    return out;
}

Violations validate_jobs(const std::string& root) {
    Violations out;
    for (const auto& [e, text] : yaml_entries(base::path_join(root, "templates/jobs"))) {
        if (!text) {
            out.push_back(e + ": unreadable");
            continue;
        }
        require_fields(*text, e + ": ", {"name", "request"}, out);
    }
    return out;
}

// The last line takes "jobs" and every name not tested above it, so callers must pass a known
// surface. A new surface needs its own branch here, or it would get the checks for jobs.
Violations check_surface(const std::string& root, const std::string& surface) {
    if (surface == "packs") return validate_packs(root);
    if (surface == "loops") return validate_loops(root);
    if (surface == "personas") return validate_personas(root);
    if (surface == "profiles") return validate_profiles(root);
    if (surface == "knowledge") return validate_knowledge(root);
    return validate_jobs(root);
}

}  // namespace

Violations validate_loops(const std::string& root) {
    Violations out;
    std::string dir = base::path_join(root, "loops");
    for (const auto& e : entries_of(dir)) {
        std::string loop = base::path_join(dir, e);
        std::string doc = base::path_join(loop, "LOOP.md");
        // An entry without LOOP.md, or one that is not a folder, is passed over and is no
        // violation.
        if (!base::is_directory(loop) || !base::is_regular_file(doc)) continue;
        std::string fm = extract_frontmatter(base::read_text_file(doc, text_read).value_or(""));
        if (fm.empty()) {
            out.push_back(e + "/LOOP.md: missing or invalid frontmatter");
            continue;
        }
        // Only the frontmatter is searched, so a "name:" line in the body of the document does not
        // satisfy the check.
        require_fields(fm, e + "/LOOP.md: ", {"name", "tier", "cadence", "request"}, out);
    }
    return out;
}

// Checks that the pack and persona a profile refers to exist, then that its top-level keys are
// known. Both references are optional: an empty or absent one is not looked up.
Violations validate_profiles(const std::string& root) {
    static const std::array<std::string_view, 6> allowed = {"name",    "description", "pack",
                                                            "persona", "skills",      "loops"};
    Violations out;
    for (const auto& [e, text] : yaml_entries(base::path_join(root, "profiles"))) {
        if (!text) {
            out.push_back(e + ": unreadable");
            continue;
        }
        std::string pack = yaml_string_field(*text, "pack");
        if (!pack.empty() && !resolve_pack_file(root, pack))
            out.push_back(e + ": referenced pack '" + pack + "' not found");
        std::string persona = yaml_string_field(*text, "persona");
        if (!persona.empty()) {
            auto path = persona_path(root, persona);
            // persona_path gives no path for a name such as "../x". That is reported like a
            // missing file, and nothing outside personas/ is looked up.
            if (!path || !base::is_regular_file(*path))
                out.push_back(e + ": referenced persona '" + persona + "' not found");
        }
        for (std::string_view line : base::split_lines(*text)) {
            std::string t = base::trim(line);
            // Blank lines, comments and list items carry no key. Once `t` is known not to be
            // empty, the untrimmed line has a first byte for the indentation test below.
            if (t.empty() || t[0] == '#' || t[0] == '-') continue;
            auto colon = t.find(':');
            // The untrimmed line is tested, because an indented "key: value" belongs to the entry
            // above it and is not a profile key. At the margin, "tools: x" gives the key "tools",
            // which is reported.
            if (colon == std::string::npos || line[0] == ' ' || line[0] == '\t') continue;
            std::string key = t.substr(0, colon);
            if (key.empty()) continue;
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                out.push_back(e + ": unknown profile key '" + key + "'");
        }
    }
    return out;
}

// `surface` is "all" or one of the six names; it is not checked here.
WorkspaceReport workspace_validate(const std::string& root, const std::string& surface) {
    std::vector<std::string> surfaces;
    if (surface == "all")
        surfaces = {"packs", "loops", "personas", "profiles", "knowledge", "jobs"};
    else
        surfaces = {surface};
    std::vector<std::string> lines{"", "Context Validation", "------------------"};
    size_t total = 0;
    for (const auto& s : surfaces) {
        lines.push_back("Validating " + s + "/ ...");
        auto violations = check_surface(root, s);
        if (violations.empty()) lines.push_back("  \xE2\x9C\x93  " + s + "/ OK");
        for (const auto& v : violations) lines.push_back("  \xE2\x9C\x97  " + v);
        total += violations.size();
    }
    lines.push_back("");
    WorkspaceReport r;
    // Only a total of zero makes the report ok. With two violations in packs and one in jobs the
    // total is 3, although the other surfaces are still listed as OK.
    if (total > 0) {
        lines.push_back("  " + std::to_string(total) + " violation(s) found.");
    } else {
        lines.push_back("  All context files valid.");
        lines.push_back("");
        r.ok = true;
    }
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", "validate");
    r.data.set("errors", std::to_string(total));
    return r;
}

}  // namespace quillmesh::core::workspace
