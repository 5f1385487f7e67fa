/*
 * Judges skill directories by the front matter of their SKILL.md and folds the results into one
 * printable report. The rules sit in check_skill, which reaches files only through a SkillSource,
 * so directories on disk and built-in data are held to the same checks. The two walks go through
 * the skills tree first and the plugin copies second, handing each SkillDirCheck to a Walk. Walk
 * keeps the running lines and totals, and finish turns them into the report, so it has to come
 * after the last add.
 */
#include "core/skills/validate.h"

#include <algorithm>
#include <functional>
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

// How one skill directory is reached: on disk or in the built-in data.
struct SkillSource {
    // Both callbacks take the same path strings that check_skill receives, so a source and its
    // paths must belong together: file paths for disk, stored paths for built-in data.
    std::function<bool(const std::string&)> is_file;
    std::function<Result<std::string>(const std::string&)> read;
};

// Missing, unreadable or unparsable files end the check at once with a single error, because the
// field checks need parsed front matter. After that point problems add up, so one pass can report
// several. The shown argument is only the label in the lines, while dir_name is what the name
// field is compared with.
SkillDirCheck check_skill(const std::string& shown, const std::string& dir_name,
                          const std::string& skill_md, const std::string& skill_json,
                          const SkillSource& source) {
    SkillDirCheck check;
    // Replaces whatever was gathered with one line and sets text too, since the early returns skip
    // the join at the end. It hands back a copy of check, which is captured by reference.
    auto stop = [&](const std::string& line) {
        check.errors = 1;
        check.lines = {line};
        check.text = line;
        return check;
    };
    if (!source.is_file(skill_md)) return stop("  ✗  " + shown + ": missing SKILL.md");
    auto text = source.read(skill_md);
    if (!text) return stop("  ✗  " + shown + "/SKILL.md: cannot read: " + text.message());
    auto front = catalog::parse_skill_frontmatter(*text);
    if (!front)
        return stop("  ✗  " + shown + "/SKILL.md: no YAML frontmatter found (must start with ---)");

    std::vector<std::string>& lines = check.lines;
    // An absent key and a key with an empty value both come back as an empty string, so both are
    // reported as a missing field below.
    auto value = [&](const char* key) {
        auto it = front->find(key);
        return it == front->end() ? std::string() : it->second;
    };
    const std::string name = value("name");
    for (const char* key : {"name", "description"}) {
        if (!value(key).empty()) continue;
        lines.push_back("  ✗  " + shown + "/SKILL.md: missing required frontmatter field '" + key +
                        "'");
        ++check.errors;
    }
    // An empty name has already been counted as an error, so it gets no second complaint here. A
    // directory "forms" whose name field says "form" gets one warning and no error.
    if (!name.empty() && name != dir_name) {
        lines.push_back("  ⚠  " + shown + "/SKILL.md: name '" + name +
                        "' does not match directory '" + dir_name + "'");
        ++check.warnings;
    }
    if (source.is_file(skill_json)) {
        lines.push_back("  ⚠  " + shown + ": skill.json found — not needed, can be removed");
        ++check.warnings;
    }
    // Warnings do not hold back the tick: a skill with a mismatched name shows its warning line
    // and then this line. With an error the tick is left out.
    if (check.errors == 0) lines.push_back("  ✓  " + shown + "/SKILL.md");
    check.text = base::join_strings(lines, "\n");
    return check;
}

// Collects the walk's lines and totals and closes the report with the summary.
struct Walk {
    // The heading lines are in place from the start, so a walk that finds nothing still prints a
    // full report with a count of 0.
    std::vector<std::string> lines = {"", "Validating SKILL.md frontmatter...", "",
                                      "── skills/ ──"};
    SkillsReport report;

    // Errors and warnings are summed for plugin copies as well, but those pass counted as false.
    // Three skills and two bundled copies, one of them broken, give "Skills validated: 3" together
    // with "1 error(s) found".
    void add(const SkillDirCheck& c, bool counted) {
        if (counted) ++report.count;
        report.errors += c.errors;
        report.warnings += c.warnings;
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    }
    void plugins_heading() {
        lines.push_back("");
        lines.push_back("── plugins/ (bundled copies) ──");
    }
    // Appends the summary to lines, so a second call would repeat it. Errors take precedence: with
    // one error and two warnings the closing line names only the error, though report.warnings
    // still holds 2. Only errors make ok false.
    SkillsReport finish() {
        lines.insert(lines.end(), {"", "── Summary ──",
                                   "  Skills validated: " + std::to_string(report.count), ""});
        if (report.errors > 0)
            lines.push_back("  ✗  " + std::to_string(report.errors) + " error(s) found");
        else if (report.warnings > 0)
            lines.push_back("  ⚠  All valid with " + std::to_string(report.warnings) +
                            " warning(s)");
        else
            lines.push_back("  ✓  All SKILL.md files are valid!");
        report.ok = report.errors == 0;
        report.message = base::join_strings(lines, "\n");
        report.text = base::join_report_lines(lines);
        return report;
    }
};

// Sorting the names keeps the order of the report lines independent of the order in which
// embedded_ls returns them.
std::vector<std::string> sorted_store_children(const std::string& dir) {
    std::vector<std::string> names = base::embedded_ls(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

SkillDirCheck validate_skill_dir(const std::string& dir, const std::string& root) {
    // The label is the path below root where there is one; if no relative path can be formed, or
    // it is empty, the directory is shown as given.
    auto rel = base::relative_to(dir, root);
    std::string shown = rel && !rel->empty() ? *rel : dir;
    SkillSource disk{[](const std::string& p) { return base::is_file(p); },
                     [](const std::string& p) { return read_skill_file(p); }};
    return check_skill(shown, base::base_name(dir), base::path_join(dir, "SKILL.md"),
                       base::path_join(dir, "skill.json"), disk);
}

SkillDirCheck validate_skill_dir_embedded(const std::string& dir) {
    SkillSource store{
        [](const std::string& p) { return base::embedded_is_file(p); },
        [](const std::string& p) { return base::data_read_file(base::embedded_root, p); }};
    return check_skill(dir, base::base_name(dir), dir + "/SKILL.md", dir + "/skill.json", store);
}

SkillsReport skills_validate(const std::string& root) {
    if (root == base::embedded_root) return skills_validate_embedded();
    const std::string skills_dir = base::path_join(root, "skills");
    // A missing skills directory ends the run before any plugin is looked at. The report then
    // carries just this message, without the headings or summary of a walk.
    if (!base::is_directory(skills_dir)) {
        SkillsReport missing;
        missing.message = "Skills directory not found: " + skills_dir;
        return missing;
    }

    Walk walk;
    // A directory that cannot be listed counts as empty here, so the walk goes on and adds no
    // error for it.
    for (const auto& domain : catalog::list_dir(skills_dir).value_or(std::vector<std::string>{})) {
        std::string d = base::path_join(skills_dir, domain);
        if (!base::is_directory(d)) continue;
        auto entries = catalog::list_dir(d);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            std::string k = base::path_join(d, entry);
            // Every subdirectory counts as a skill, even without a SKILL.md, which check_skill
            // then reports as an error. Plain files beside the skills are passed over.
            if (base::is_directory(k)) walk.add(validate_skill_dir(k, root), true);
        }
    }

    const std::string plugins_dir = base::path_join(root, "plugins");
    if (base::is_directory(plugins_dir)) {
        walk.plugins_heading();
        for (const auto& plugin :
             catalog::list_dir(plugins_dir).value_or(std::vector<std::string>{})) {
            std::string q = base::path_join(plugins_dir, plugin, "skills");
            if (!base::is_directory(q)) continue;
            auto entries = catalog::list_dir(q);
            if (!entries) continue;
            for (const auto& entry : *entries) {
                std::string k = base::path_join(q, entry);
                if (base::is_directory(k)) walk.add(validate_skill_dir(k, root), false);
            }
        }
    }
    return walk.finish();
}

SkillsReport skills_validate_embedded() {
    Walk walk;
    for (const auto& domain : sorted_store_children("skills")) {
        std::string d = "skills/" + domain;
        if (!base::embedded_is_dir(d)) continue;
        for (const auto& entry : sorted_store_children(d)) {
            std::string k = d + "/" + entry;
            // Unlike the walk on disk, a stored directory without SKILL.md is skipped here, so it
            // is neither counted nor reported as an error.
            if (base::embedded_is_dir(k) && base::embedded_is_file(k + "/SKILL.md"))
                walk.add(validate_skill_dir_embedded(k), true);
        }
    }
    if (base::embedded_is_dir("plugins")) {
        walk.plugins_heading();
        for (const auto& plugin : base::embedded_ls("plugins")) {
            std::string q = "plugins/" + plugin + "/skills";
            if (!base::embedded_is_dir(q)) continue;
            for (const auto& entry : sorted_store_children(q)) {
                std::string k = q + "/" + entry;
                // Here SKILL.md is not required first, so a bundled copy that lacks it does show
                // up as an error.
                if (base::embedded_is_dir(k)) walk.add(validate_skill_dir_embedded(k), false);
            }
        }
    }
    return walk.finish();
}

}  // namespace quillmesh::core::skills
