/*
 * Estimates how much context a workspace would load and reports it as text or JSON.
 * workspace_budget finds the root, has sections_of measure the parts that exist, sums their sizes
 * and derives tokens and a risk level from the sum. Four chars count as one token throughout. Both
 * output forms are built from the same figures, which are also stored in the report's data.
 */
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::workspace {

namespace {

struct BudgetSection {
    std::string kind;
    std::string label;
    std::int64_t chars = 0;
    std::int64_t estimated_tokens = 0;
    std::string path;
};

// The limits themselves belong to the lower level: 20000 is LOW, 20001 is MEDIUM, 40000 is still
// MEDIUM and 40001 is HIGH.
std::string risk_of(std::int64_t tokens) {
    if (tokens > 40000) return "HIGH";
    if (tokens > 20000) return "MEDIUM";
    return "LOW";
}

// A named profile replaces the active persona altogether; there is no fallback to the active one
// when the profile is unsafe or unreadable.
std::string budget_persona(const std::string& root, const WorkspaceOptions& o) {
    if (o.profile.empty()) return read_active_persona(root);
    // A profile name that would leave profiles/ names no persona.
    if (!is_safe_name(o.profile)) return "";
    return yaml_string_field(
        base::read_text_file(profile_file(root, o.profile), text_read).value_or(""), "persona");
}

// Parts that are missing are left out rather than listed with size 0, so the result may be empty.
// The order here is the order of the breakdown.
std::vector<BudgetSection> sections_of(const std::string& root, const WorkspaceOptions& o) {
    std::vector<BudgetSection> out;
    auto add = [&](const char* kind, std::string label, std::string path) {
        // Braced initialisers are evaluated left to right, so path is measured before it is moved
        // into the last field. Reordering the fields of BudgetSection could break this.
        BudgetSection s{kind, std::move(label), approx_size(path), 0, std::move(path)};
        s.estimated_tokens = s.chars / 4;
        out.push_back(std::move(s));
    };
    std::string agents = base::path_join(root, "AGENTS.md");
    if (base::is_file(agents)) add("agents", "AGENTS.md", agents);
    std::string knowledge = base::path_join(root, "knowledge");
    if (base::is_directory(knowledge)) add("knowledge", "knowledge/", knowledge);
    // A pack given in the options wins over the one recorded in .active-pack.
    std::string pack = o.pack.empty() ? read_strip(base::path_join(root, ".active-pack")) : o.pack;
    if (!pack.empty()) {
        std::string path = resolve_pack_abs(root, pack);
        // A pack may be a file or a directory, so existence is enough; the persona below must be a
        // regular file.
        if (base::path_exists(path)) add("pack", "pack " + pack, path);
    }
    std::string persona = budget_persona(root, o);
    if (!persona.empty()) {
        auto path = persona_path(root, persona);
        if (path && base::is_file(*path)) add("persona", "persona " + persona, *path);
    }
    return out;
}

// Writes the JSON by hand to keep its fixed layout. Paths, labels and the target come from outside
// and are escaped; kind and risk are constants of this code and go in as they are.
std::string json_text(const std::string& root, const std::string& target, std::int64_t total,
                      std::int64_t tokens, const std::string& risk,
                      const std::vector<BudgetSection>& sections) {
    std::vector<std::string> lines{"{"};
    lines.push_back("  \"workspace\": \"" + platform::json::escaped(root) + "\",");
    lines.push_back("  \"target\": \"" + platform::json::escaped(target) + "\",");
    lines.push_back("  \"total_chars\": " + std::to_string(total) + ",");
    lines.push_back("  \"estimated_tokens\": " + std::to_string(tokens) + ",");
    lines.push_back("  \"risk\": \"" + risk + "\",");
    lines.push_back("  \"sections\": [");
    for (size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        lines.push_back(
            "    {\"kind\": \"" + s.kind + "\", \"label\": \"" + platform::json::escaped(s.label) +
            "\", \"chars\": " + std::to_string(s.chars) +
            ", \"estimated_tokens\": " + std::to_string(s.estimated_tokens) + ", \"path\": \"" +
            platform::json::escaped(s.path) + "\"}" + (i + 1 < sections.size() ? "," : ""));
    }
    lines.push_back("  ],");
    lines.push_back("  \"warnings\": [],");
    lines.push_back("  \"suggestions\": []");
    lines.push_back("}");
    return base::join_strings(lines, "\n");
}

}  // namespace

WorkspaceReport workspace_budget(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace(o.subcommand);
    auto sections = sections_of(*root, o);
    std::int64_t total = 0;
    for (const auto& s : sections) total += s.chars;
    // Dividing the sum rounds once, while each section rounds on its own, so the rows may add up
    // to less. Three sections of 7 chars show 1 token each, but the total is 21 / 4 = 5.
    std::int64_t tokens = total / 4;
    std::string risk = risk_of(tokens);
    // When both options are set the target names the profile, although the chosen pack is still
    // measured.
    std::string target = !o.profile.empty() ? "profile:" + o.profile
                         : !o.pack.empty()  ? "pack:" + o.pack
                                            : "workspace";
    WorkspaceReport r;
    r.ok = true;
    if (o.json) {
        r.message = json_text(*root, target, total, tokens, risk, sections);
    } else {
        std::vector<std::string> lines{"", "Context Budget Analysis", "-----------------------",
                                       ""};
        lines.push_back("  Workspace : " + *root);
        lines.push_back("  Target    : " + target);
        lines.push_back("  Footprint : " + std::to_string(total) + " chars (~" +
                        std::to_string(tokens) + " tokens)");
        lines.push_back("  Risk      : " + risk);
        lines.push_back("");
        if (!sections.empty()) {
            lines.push_back("  Breakdown:");
            lines.push_back("");
            for (const auto& s : sections)
                lines.push_back("    " + s.label + "  " + std::to_string(s.chars) + " chars  ~" +
                                std::to_string(s.estimated_tokens) + " tokens");
            lines.push_back("");
        }
        // message keeps the plain lines and text is the version prepared for the terminal; the
        // JSON form sets message alone.
        r.message = base::join_strings(lines, "\n");
        r.text = base::join_report_lines(lines);
    }
    r.data.set("subcommand", "budget");
    r.data.set("workspace", *root);
    r.data.set("target", target);
    // Numbers are stored as strings in the report's data, unlike in the JSON document.
    r.data.set("total_chars", std::to_string(total));
    r.data.set("estimated_tokens", std::to_string(tokens));
    r.data.set("risk", risk);
    return r;
}

}  // namespace quillmesh::core::workspace
