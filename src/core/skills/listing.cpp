/*
 * Builds the report of available skills, and looks up the description shown next to each. The
 * layout is first grouped into a sorted map, a requested domain is checked against that map, and
 * then each shown skill is tested for its SKILL.md and given one line. A missing SKILL.md only
 * changes the mark on its line; the report fails for an unreadable layout or an unknown domain.
 * Descriptions are optional throughout, so any trouble in finding one ends as an empty string.
 */
#include "core/skills/listing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/base/data_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/catalog/catalog.h"
#include "core/skills/skill_files.h"

namespace quillmesh::core::skills {

namespace {

constexpr size_t max_description_bytes = 120;
constexpr size_t name_column = 40;

std::optional<std::string> read_description_source(const std::string& path) {
    // Built-in paths go to the embedded store and are never looked for on disk.
    if (base::is_embedded_src(path)) {
        auto text = base::data_read_file(base::embedded_root, path);
        if (!text) return std::nullopt;
        return *text;
    }
    const bool on_disk = base::is_file(path);
    if (!on_disk) {
        // A path of another machine's checkout still finds the built-in copy of its skill.
        size_t at = path.find("skills/");
        if (at != std::string::npos) {
            // Keeps the path from "skills/" on, as the embedded store's keys use forward slashes:
            // "/work/repo/skills/core/lint/SKILL.md" becomes "skills/core/lint/SKILL.md".
            std::string key = path.substr(at);
            for (char& c : key)
                if (c == '\\') c = '/';
            if (auto text = base::embedded_read_file(key)) return std::string(*text);
        }
        return std::nullopt;
    }
    auto text = read_skill_file(path);
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace

std::string skill_group(const catalog::LayoutSkill& skill) {
    if (!skill.domain.empty()) return skill.domain;
    // An id "core/lint" gives "core". With no separator the search returns npos and substr keeps
    // the whole id; an id that starts with a separator gives an empty group.
    return skill.id.substr(0, skill.id.find_first_of("/\\"));
}

std::string skill_description(const std::string& path) {
    auto text = read_description_source(path);
    if (!text) return "";
    auto front = catalog::parse_skill_frontmatter(*text);
    if (!front) return "";
    auto it = front->find("description");
    if (it == front->end()) return "";
    return it->second.substr(0, max_description_bytes);
}

SkillsReport skills_list(const std::string& root, const std::string& domain) {
    SkillsReport report;
    auto layout = catalog::load_skills_layout(root);
    if (!layout) {
        report.message = layout.message();
        report.text = base::escape_control_bytes(report.message);
        return report;
    }

    std::map<std::string, std::vector<std::string>> groups;
    std::int32_t total = 0;
    for (const auto& skill : *layout) {
        std::string group = skill_group(skill);
        // A skill without a group has no heading to stand under, so it is neither listed nor
        // counted.
        if (group.empty()) continue;
        auto& names = groups[group];
        bool known = false;
        for (const auto& n : names) known = known || n == skill.name;
        if (known) continue;
        names.push_back(skill.name);
        ++total;
    }

    // Checked against the groups just built, so a domain whose entries were all dropped is unknown
    // too. The map's order makes the list of available names sorted.
    if (!domain.empty() && !groups.count(domain)) {
        std::string available;
        for (const auto& [name, _] : groups) available += (available.empty() ? "" : ", ") + name;
        report.message = "Unknown domain: " + domain + "  (available: " + available + ")";
        report.text = base::escape_control_bytes(report.message);
        return report;
    }

    std::vector<std::string> lines = {"", "Available skills", ""};
    for (auto& [group, names] : groups) {
        if (!domain.empty() && group != domain) continue;
        lines.push_back("── " + group + " ──");
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string path = base::path_join(root, "skills", group, name, "SKILL.md");
            // Catalogue names become path parts: anything but a plain name is never opened.
            bool present = false;
            if (base::is_plain_component(group) && base::is_plain_component(name))
                present = base::data_is_file(root, path);
            std::string line = std::string("  ") + (present ? "✓" : "✗") + "  " + name;
            // Pads by bytes, not by characters: a 12-byte name gets 28 spaces. A name of 40 bytes
            // or more gets none, and the separator before the description still keeps the two
            // apart.
            if (name.size() < name_column) line.append(name_column - name.size(), ' ');
            std::string description = present ? skill_description(path) : "";
            if (!description.empty()) line += "  — " + description;
            lines.push_back(std::move(line));
        }
        lines.push_back("");
    }
    lines.push_back("Total: " + std::to_string(total) + " skill(s) across " +
                    std::to_string(groups.size()) + " domain(s)");
    lines.push_back("");

    // Set only here, so the early returns above keep the default of false.
    report.ok = true;
    report.message = base::join_strings(lines, "\n");
    report.text = base::join_report_lines(lines);
    report.count = total;
    return report;
}

}  // namespace quillmesh::core::skills
