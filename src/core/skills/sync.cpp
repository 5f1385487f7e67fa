/*
 * Brings the skills of a data root to the agent tools in a home directory. Cursor gets a single
 * JSON index built from the layout catalogue, while the other tools get a copy of each SKILL.md
 * found under the root. Copying relies on a record kept in the destination folder that maps each
 * skill name to the digest of the text last synced; a file that no longer matches its digest is
 * treated as the user's and moved aside before the new one is written. A failure for one skill or
 * tool is reported and the rest still go on.
 */
#include "core/skills/sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "core/agent_tools/agent_tools.h"
#include "core/base/data_root.h"
#include "core/base/dir.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/catalog/catalog.h"
#include "core/skills/listing.h"
#include "core/skills/skill_files.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::skills {

namespace {

// One SKILL.md to copy: where it is read and the skill directory name it lands under.
struct SourceSkill {
    std::string path;  // a disk path, or "embedded/" + the stored path
    std::string name;
};

// Looks at the first character of each part between slashes: "skills/.old/a" is hidden,
// "skills/v1.2/a" is not. The size test in the loop covers a key that is empty or ends in a slash,
// where the last part has no character to read.
bool hidden_component(std::string_view key) {
    size_t start = 0;
    while (start <= key.size()) {
        if (start < key.size() && key[start] == '.') return true;
        size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

std::vector<SourceSkill> embedded_sources() {
    std::vector<SourceSkill> out;
    for (const auto& file : base::embedded_store().files()) {
        std::string_view key = file.key;
        if (key.substr(0, 7) != "skills/" || hidden_component(key)) continue;
        if (base::base_name_view(key) != "SKILL.md") continue;
        std::string path = "embedded/" + std::string(key);
        // The skill is named after the directory that holds the file: "skills/core/lint/SKILL.md"
        // gives "lint", and "core" plays no part in the destination.
        out.push_back({path, base::base_name(catalog::parent_dir(path))});
    }
    return out;
}

std::vector<SourceSkill> disk_sources(const std::string& dir) {
    std::vector<std::string> paths = catalog::collect_named(dir, "SKILL.md");
    // Sorted so that the copies and report lines come in the same order on each run.
    std::sort(paths.begin(), paths.end());
    std::vector<SourceSkill> out;
    for (auto& p : paths) {
        // Taken before the path is moved from on the next line.
        std::string name = base::base_name(catalog::parent_dir(p));
        out.push_back({std::move(p), std::move(name)});
    }
    return out;
}

Result<std::string> read_source(const SourceSkill& s) {
    if (!base::is_embedded_src(s.path)) return read_skill_file(s.path);
    return base::data_read_file(base::embedded_root, s.path);
}

using SyncRecord = std::map<std::string, std::string>;

// A missing or unreadable record owns nothing, so every differing file is kept aside.
SyncRecord read_record(const std::string& path) {
    SyncRecord record;
    auto text = read_skill_file(path);
    if (!text) return record;
    auto doc = platform::json::parse(*text);
    if (!doc || !doc->is_object()) return record;
    const auto* skills = doc->find("skills");
    if (!skills || !skills->is_object()) return record;
    // Entries whose value is not a string are dropped one by one; the others still count.
    for (const auto& m : skills->members)
        if (m.value.is_string()) record[m.key] = m.value.text;
    return record;
}

std::string record_text(const SyncRecord& record) {
    platform::json::Writer w;
    w.begin_object().key("skills").begin_object();
    // The map iterates by name, so equal records give equal text.
    for (const auto& [name, digest] : record) w.member(name, digest);
    w.end_object().end_object();
    return w.take() + "\n";
}

// The first of path.bak, path.bak.2, path.bak.3, ... that names nothing yet.
std::string free_backup_name(const std::string& path) {
    std::string candidate = path + ".bak";
    // The test does not follow links, so a dangling link also counts as a taken name. Numbering
    // starts at 2 because the plain .bak is the first.
    for (int n = 2; base::path_lexists(candidate); ++n)
        candidate = path + ".bak." + std::to_string(n);
    return candidate;
}

}  // namespace

// For each source, the order of tests decides the outcome: equal content is left alone, a symbolic
// link is skipped, a file not known from the record is backed up, and only then is the new text
// written. The count covers files written, not those already up to date.
SkillSyncResult sync_skills_copy(const std::string& root, const std::string& dest,
                                 const base::FsService& fs) {
    SkillSyncResult result;
    const bool embedded = root == base::embedded_root;
    const std::string source_dir = base::path_join(root, "skills");
    if (!base::data_is_dir(root, source_dir)) {
        result.ok = false;
        result.lines.push_back("  ✗  Skills directory not found: " + source_dir);
        return result;
    }

    const std::string record_path = base::path_join(dest, sync_record_name);
    const SyncRecord before = read_record(record_path);
    // Starts from the old entries and erases none, so skills that are gone from the source keep
    // their digest. The untouched copy shows at the end whether anything changed.
    SyncRecord record = before;
    // The skills folder is opened (and made) once, at the first write; every copy, backup and
    // the record are written through it. A link at the folder itself is the user's choice.
    std::optional<Result<base::Dir>> folder;
    auto open_dest = [&]() -> const Result<base::Dir>& {
        // A failed open is kept as well, so it is not tried again and each later skill that needs
        // the folder reports the same error.
        if (!folder) folder = base::Dir::open_root(dest, {.disk = fs.disk, .create = true});
        return *folder;
    };

    for (const auto& source : embedded ? embedded_sources() : disk_sources(source_dir)) {
        const std::string& name = source.name;
        const std::string target_dir = base::path_join(dest, name);
        const std::string target = base::path_join(target_dir, "SKILL.md");
        auto fail = [&](const std::string& why) {
            result.lines.push_back("  ✗  " + name + ": " + why);
            result.ok = false;
        };

        auto text = read_source(source);
        if (!text) {
            fail(text.message());
            continue;
        }
        const std::string digest = platform::crypto::sha256_hex(*text);

        std::optional<std::string> current;
        if (base::is_file(target)) {
            auto read = read_skill_file(target);
            // An existing file that cannot be read counts as empty, not as absent, so the
            // ownership test below still applies to it.
            current = read ? *read : std::string();
            if (*current == *text) {
                result.lines.push_back("  -  " + name + ": already up to date");
                // Records the digest even if the sync did not write this file. From then on it
                // counts as synced, and a later source version replaces it without a backup as
                // long as it stays unedited.
                record[name] = digest;
                continue;
            }
        }
        // Comes after the comparison, so a linked file with the right content is simply up to
        // date. A skipped link gives a warning and does not make the result fail.
        if (base::is_symlink(target_dir) || base::is_symlink(target)) {
            result.lines.push_back("  ⚠  " + name + ": " + target +
                                   " goes through a symbolic link; left unchanged");
            continue;
        }

        const Result<base::Dir>& dir = open_dest();
        if (!dir) {
            fail(dir.message());
            continue;
        }
        const std::string rel = name + "/SKILL.md";
        // A file the last sync did not write (or one edited since) is the user's: keep it.
        std::string backup;
        // If the record holds digest A and the file on disk hashes to A, it is overwritten
        // directly. If it hashes to B, or the name has no entry, it is moved to SKILL.md.bak or
        // the next free name.
        if (current &&
            !(record.count(name) && record[name] == platform::crypto::sha256_hex(*current))) {
            backup = free_backup_name(target);
            const std::string backup_rel = name + "/" + base::base_name(backup);
            // The free name was only looked up a moment ago, so the rename must refuse to replace
            // a file that has appeared there since. If saving fails, the original stays and this
            // skill is not written.
            if (auto saved = dir->rename_noreplace(rel, *dir, backup_rel); !saved) {
                fail("cannot save the existing " + target + ": " + saved.message());
                continue;
            }
        }
        auto made = dir->make(name);
        Status written = made ? dir->write_atomic(rel, *text) : Status(made.error());
        if (!written) {
            // The old file was moved, not copied, so a failed write would leave the skill without
            // a file. It is moved back, again without replacing anything; if that fails too, the
            // report says where it is saved.
            if (!backup.empty()) {
                if (auto back =
                        dir->rename_noreplace(name + "/" + base::base_name(backup), *dir, rel);
                    !back)
                    result.lines.push_back("  ✗  " + name + ": the existing file stays saved as " +
                                           backup + ": " + back.message());
            }
            fail(written.message());
            continue;
        }
        std::string line = "  ✓  " + name + ": synced → " + target;
        if (!backup.empty()) line += " (previous file saved as " + backup + ")";
        result.lines.push_back(std::move(line));
        // Updated only after a successful write, so a failed skill keeps its former digest.
        record[name] = digest;
        ++result.count;
    }

    // Written last, with the results of all skills together. When nothing changed the record file
    // is not touched, and a folder that no skill needed to open stays unopened.
    if (record != before) {
        const Result<base::Dir>& dir = open_dest();
        Status saved =
            dir ? dir->write_atomic(sync_record_name, record_text(record)) : Status(dir.error());
        if (!saved) {
            result.lines.push_back("  ✗  sync record: " + saved.message());
            result.ok = false;
        }
    }
    return result;
}

// Assembles the JSON by hand, quoting each value. An entry is written for each layout skill even
// if its file is missing, with an empty description; an empty layout gives {"skills":[]} and a
// newline.
Result<std::string> cursor_skills_index(const std::string& root, std::int32_t* entries) {
    auto layout = catalog::load_skills_layout(root);
    if (!layout) return layout.error();
    auto quoted = [](const std::string& s) { return platform::json::quote(s, true); };
    std::string text = "{\"skills\":[";
    bool first = true;
    for (const auto& skill : *layout) {
        std::string group = skill_group(skill);
        std::string dir = base::path_join(root, "skills", group, skill.name);
        // Catalogue names become path parts: only plain names are ever opened. An empty
        // group adds nothing to the join, so the skill sits directly under skills/.
        std::string description = (group.empty() || base::is_plain_component(group)) &&
                                          base::is_plain_component(skill.name)
                                      ? skill_description(base::path_join(dir, "SKILL.md"))
                                      : std::string();
        if (!first) text += ',';
        first = false;
        text += "{\"name\":" + quoted(skill.name) + ",\"group\":" + quoted(group) +
                ",\"description\":" + quoted(description) + ",\"path\":" + quoted(dir) + "}";
    }
    text += "]}\n";
    // The caller may pass null when it does not need the number. On failure the variable is left
    // as it was.
    if (entries) *entries = static_cast<std::int32_t>(layout->size());
    return text;
}

SkillsReport skills_sync(const std::vector<std::string>& tools, const std::string& home,
                         const std::string& root, const base::FsService& fs) {
    SkillsReport report;
    if (home.empty()) {
        // Targets joined onto an empty home would land in the working directory.
        report.message = "Cannot determine the home directory (set HOME)";
        return report;
    }
    // The accepted tool names, and the tools synced when none are given.
    const auto& known = agent_tools::skills_sync_tools();
    const std::vector<std::string> all(known.begin(), known.end());
    const std::vector<std::string>& chosen = tools.empty() ? all : tools;
    std::vector<std::string> lines = {"", "Syncing skills...", ""};
    bool ok = true;
    std::int32_t total = 0;
    for (const auto& tool : chosen) {
        // An unknown name makes the whole report fail, but the remaining tools are still synced.
        if (std::find(all.begin(), all.end(), tool) == all.end()) {
            lines.push_back("  ⚠  Unknown tool: " + tool +
                            "  (valid: " + base::join_strings(all, ", ") + ")");
            ok = false;
            continue;
        }
        lines.push_back("── " + tool + " ──");
        // The lookup result is used without a null test. The check above limits the name to
        // skills_sync_tools, so each name in that list must also be in the tool table.
        const std::string tool_dir = agent_tools::config_dir(*agent_tools::find_tool(tool), home);
        if (tool == "cursor") {
            std::int32_t entries = 0;
            auto index = cursor_skills_index(root, &entries);
            if (!index) {
                lines.push_back("  ✗  " + index.message());
                ok = false;
            } else {
                std::string path = base::path_join(tool_dir, "skills-index.json");
                auto written = fs.write_user_file(path, *index);
                if (!written) {
                    lines.push_back("  ✗  cursor: " + written.message());
                    ok = false;
                } else {
                    lines.push_back("  ✓  cursor: skills-index written → " + path + " (" +
                                    std::to_string(entries) + " skills)");
                    // The total mixes two kinds: an index of 10 entries and 3 files copied for
                    // another tool make 13.
                    total += entries;
                }
            }
        } else {
            std::string dest = base::path_join(tool_dir, "skills");
            SkillSyncResult copied = sync_skills_copy(root, dest, fs);
            lines.insert(lines.end(), copied.lines.begin(), copied.lines.end());
            total += copied.count;
            // Once false, it stays false, so a later tool that succeeds cannot hide an earlier
            // failure.
            ok = ok && copied.ok;
        }
        lines.push_back("");
    }
    report.ok = ok;
    report.message = base::join_report_lines(lines);
    report.count = total;
    return report;
}

}  // namespace quillmesh::core::skills
