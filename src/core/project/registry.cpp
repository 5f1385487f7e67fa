/*
 * Reads and rewrites projects.yaml and .gitignore, and keeps the links in projects/ in step with
 * the registry. A registry change parses the whole file into Entry values, edits that list and
 * renders it again, so what the parser does not take into an Entry is gone after a rewrite. Writes
 * go through a base::Dir handle of the workspace or of projects/. The verbs place a link first and
 * record it second; settle_registry relies on that order to recognise and complete a run that
 * stopped in between.
 */
#include "core/project/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/project/project.h"
#include "platform/clock/clock.h"
#include "yaml/reader.h"

namespace quillmesh::core::project {

namespace {

// One item of the "projects" list. Only the name is required; an empty string in another field
// means the key was absent or empty, and such a field is left out when the entry is rendered.
struct Entry {
    std::string name;
    std::string path;
    std::string source;
    std::string cloned_at;
};

using yaml::Any;

// A value of an entry as text; none for a list, a map or a null (an alias without anchor is
// refused before this).
std::optional<std::string> scalar_text(const Any& v) {
    // Numbers and booleans count as text because an unquoted YAML value may be read as one: a
    // project folder called 42 can come back as an integer and must still match the name "42".
    // Kinds not listed here make the entry, and with it the file, unreadable.
    switch (v.kind()) {
        case Any::Kind::String:
            return v.as_string();
        case Any::Kind::UInt:
            return std::to_string(v.as_uint());
        case Any::Kind::Int:
            return std::to_string(v.as_int());
        case Any::Kind::Bool:
            return v.as_bool() ? "true" : "false";
        default:
            return std::nullopt;
    }
}

// The entries of the registry's "projects" list. Other top-level keys and other keys of an
// entry are read and dropped by the next rewrite.
Result<std::vector<Entry>> parse_projects_yaml(std::string_view text) {
    using R = Result<std::vector<Entry>>;
    auto doc = yaml::parse_text(text, {.unknown_alias_fails = true});
    if (!doc) return R::failure(doc.message());
    std::vector<Entry> entries;
    // An empty document, like a missing or null "projects" key below, is a registry with no
    // entries, not an error.
    if (doc->is_null()) return entries;
    if (doc->kind() != Any::Kind::Map) return R::failure("the document is not a mapping");
    const Any* list = doc->as_map().find("projects");
    if (!list || list->is_null()) return entries;
    if (list->kind() != Any::Kind::Array) return R::failure("\"projects\" is not a list");
    for (size_t i = 0; i < list->as_array().size(); ++i) {
        const Any& item = list->as_array()[i];
        // Counted from one for the reader of the message: the item at index 1 is "entry 2". A
        // single bad item fails the whole parse, since skipping it would lose it at the next
        // rewrite.
        const std::string which = "entry " + std::to_string(i + 1);
        if (item.kind() != Any::Kind::Map) return R::failure(which + " is not a mapping");
        Entry e;
        // Each key is paired with the member it fills, so a further field needs a line here and
        // one in render_projects_yaml; without the latter it would vanish at the next rewrite.
        for (auto [key, field] :
             {std::pair<const char*, std::string Entry::*>{"name", &Entry::name},
              {"path", &Entry::path},
              {"source", &Entry::source},
              {"cloned_at", &Entry::cloned_at}}) {
            const Any* v = item.as_map().find(key);
            if (!v) continue;
            auto value = scalar_text(*v);
            if (!value) return R::failure(which + ": \"" + key + "\" is not text");
            e.*field = std::move(*value);
        }
        if (e.name.empty()) return R::failure(which + " has no name");
        entries.push_back(std::move(e));
    }
    return entries;
}

// Mirrors parse_projects_yaml: omitted keys read back as empty fields. With no entries the output
// is a bare "projects:", whose null value the parser accepts as an empty list.
std::string render_projects_yaml(const std::vector<Entry>& entries) {
    std::string out = "projects:\n";
    for (const Entry& e : entries) {
        out += "  - name: " + yaml::block_value_text(e.name) + "\n";
        if (!e.path.empty()) out += "    path: " + yaml::block_value_text(e.path) + "\n";
        if (!e.source.empty()) out += "    source: " + yaml::block_value_text(e.source) + "\n";
        if (!e.cloned_at.empty())
            out += "    cloned_at: " + yaml::block_value_text(e.cloned_at) + "\n";
    }
    return out;
}

// The path test of the platform: only a leading "/" makes a link target absolute here.
bool is_absolute_target(std::string_view target) {
    return !target.empty() && target.front() == '/';
}

}  // namespace

std::string repos_dir(const std::string& root) {
    return base::path_join(root, "repos", std::string(base::code_host));
}

std::string projects_dir(const std::string& root) {
    return base::path_join(root, "projects");
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return base::path_join(base::current_dir(), path);
}

ProjectReport failed_report(std::string message) {
    return {false, std::move(message), {}};
}

ProjectReport verb_report(const std::vector<std::string>& lines, const std::string& verb,
                          const std::string& root, const std::string& name) {
    ProjectReport r{true, base::join_strings(lines, "\n"), {}, base::join_report_lines(lines)};
    r.data.set("subcommand", verb);
    r.data.set("workspace", root);
    if (!name.empty()) r.data.set("name", name);
    return r;
}

// Lines are compared whole, so "/repos/" or "repos" does not count as "repos/" and the wanted line
// is added after it. For example "repos/" without a final line feed becomes "repos/", "projects/",
// each ending in one. A missing file is treated as empty text and gets both lines.
std::optional<std::string> gitignore_with_registry_lines(const std::optional<std::string>& old) {
    const std::string old_text = old.value_or("");
    std::vector<std::string> lines;
    for (const std::string_view line : base::split_lines(old_text)) lines.emplace_back(line);
    bool appended = false;
    for (const char* wanted : {"repos/", "projects/"}) {
        bool present = false;
        for (const auto& line : lines) present = present || line == wanted;
        if (!present) {
            lines.emplace_back(wanted);
            appended = true;
        }
    }
    if (!appended && old) return std::nullopt;
    std::string text = base::join_strings(lines, "\n");
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

Status update_gitignore(const base::Dir& ws) {
    auto outcome =
        base::rewrite_text_file(ws, ".gitignore", registry_file_cap, gitignore_with_registry_lines);
    const std::string file = ws.path_of(".gitignore");
    // This one step gets its own code because project_init fails on it, while it reports other
    // failures as a line and carries on.
    if (outcome.failed() == base::RewriteStep::outside)
        return Status::failure(base::rewrite_failure_text(outcome, file), kLinkRefused);
    if (!outcome.ok()) return Status::failure(base::rewrite_failure_text(outcome, file));
    return ok_status();
}

bool has_control_byte(std::string_view s) {
    // The bytes are taken as unsigned so that UTF-8 text passes. With a signed char, a byte such
    // as 0xC3 would be negative, fall below 0x20 and be refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::optional<std::string> unrecordable_path(const std::string& path) {
    if (!has_control_byte(path)) return std::nullopt;
    return "Error: a path with a control character cannot be recorded in projects.yaml: " +
           base::escape_control_bytes(path);
}

Result<base::Dir> open_workspace(const std::string& root, const base::FsService& fs) {
    base::Dir::Options options;
    options.disk = fs.disk;
    return base::Dir::open_root(root, options);
}

Status upsert_project(const std::string& root, const std::string& name, const std::string& path,
                      const std::string& source, const base::FsService& fs) {
    auto ws = open_workspace(root, fs);
    if (!ws) return Status(ws.error());
    return upsert_project(*ws, name, path, source);
}

Status upsert_project(const base::Dir& ws, const std::string& name, const std::string& path,
                      const std::string& source) {
    // The registry is read line by line, so a line feed in any value would forge an entry.
    for (const std::string* value : {&name, &path, &source})
        if (has_control_byte(*value))
            return Status::failure("control character in " + base::escape_control_bytes(*value));
    // Carries a parse failure out of the callback. The callback returns no text both when the
    // registry is unreadable and when nothing would change, so the rewrite's outcome alone cannot
    // tell the two apart.
    Status unread = ok_status();
    auto change = [&](const std::optional<std::string>& old) -> std::optional<std::string> {
        std::vector<Entry> entries;
        if (old) {
            auto parsed = parse_projects_yaml(*old);
            // Entries the reader cannot take are never rewritten without them.
            if (!parsed) {
                unread = Status::failure(parsed.message());
                return std::nullopt;
            }
            entries = std::move(*parsed);
        }
        // The search stops at the first entry of the name, the same one registered_projects looks
        // at. Later duplicates are kept as they are.
        Entry* hit = nullptr;
        for (auto& e : entries) {
            if (e.name == name) {
                hit = &e;
                break;
            }
        }
        if (hit) {
            hit->path = path;
            if (!source.empty()) hit->source = source;
        } else {
            // A new entry goes to the end with today's date, so existing entries keep their order.
            entries.push_back({name, path, source, platform::clock::today()});
        }
        std::string text = render_projects_yaml(entries);
        // Comparing the rendered text avoids a write when the entry already holds these values and
        // the file is already in the rendered form. A missing file is written in any case.
        if (old && *old == text) return std::nullopt;
        return text;
    };
    const std::string file = ws.path_of("projects.yaml");
    auto outcome = base::rewrite_text_file(ws, "projects.yaml", registry_file_cap, change);
    if (!outcome.ok()) return Status::failure(base::rewrite_failure_text(outcome, file));
    // Checked after the rewrite's own outcome, so the caller is told the registry was not updated
    // even though no write failed.
    if (!unread) return Status::failure(file + ": " + unread.message());
    return ok_status();
}

Status record_project(const base::Dir& ws, const std::string& name, const std::string& path,
                      const std::string& source, std::vector<std::string>& lines) {
    Status up = upsert_project(ws, name, path, source);
    // The line is added on failure as well, which lets project_add turn the collected lines into
    // its error message.
    lines.push_back(up ? "Updated projects.yaml" : "projects.yaml not updated: " + up.message());
    return up;
}

// Uses the error_code overload, so an entry that is missing or no link gives an empty string
// instead of an exception.
std::string link_target(const std::string& link) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(link, ec).string();
    return ec ? std::string() : target;
}

Status place_link(const base::Dir& projects, const std::string& name, const std::string& target,
                  std::optional<std::string>* replaced) {
    // Only a link is cleared away. If a folder or file holds the name, it stays and creating the
    // link fails on it, because symlink creation does not overwrite.
    auto st = projects.stat(name);
    if (st && S_ISLNK(st->st_mode)) {
        if (replaced) *replaced = projects.read_link(name).value_or("");
        // A removal by name never removes a folder, whatever took the link's place meanwhile.
        if (Status gone = projects.remove(name); !gone) return gone;
    }
    return projects.symlink(target, name);
}

void take_back_link(const base::Dir& projects, const std::string& name, const std::string& placed,
                    const std::optional<std::string>& replaced, std::vector<std::string>& lines) {
    const std::string shown = "projects/" + name;
    // Another writer may have changed the link since; its link is not ours to take back.
    auto st = projects.stat(name);
    // The stored target must still equal the text this command placed; otherwise the link is left
    // alone and no line is added.
    if (!st || !S_ISLNK(st->st_mode) || projects.read_link(name).value_or("") != placed) return;
    // If projects/app led to /src/old before the command pointed it at /src/new, it is pointed
    // back at /src/old; if there was no link before, the new one is removed.
    Status undone = replaced ? place_link(projects, name, *replaced) : projects.remove(name);
    if (!undone)
        lines.push_back("Symlink left in place: " + shown + ": " + undone.message());
    else if (replaced)
        lines.push_back("Symlink restored: " + shown + " -> " + *replaced);
    else
        lines.push_back("Symlink removed: " + shown);
}

Result<std::vector<std::string>> registered_names(const base::Dir& ws) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> names;
    base::FileRead read = ws.read_file("projects.yaml", registry_file_cap);
    if (!read) {
        // Only a file that does not exist means "no names". Any other read failure is passed on,
        // because an empty answer would make settle_registry take every link for an unrecorded
        // one.
        if (read.failure == base::ReadFailure::open && read.error_number == ENOENT) return names;
        return R::failure(ws.path_of("projects.yaml") + ": " + base::read_failure_text(read));
    }
    auto entries = parse_projects_yaml(*read.text);
    if (!entries) return R::failure(ws.path_of("projects.yaml") + ": " + entries.message());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

ProjectsSeen registered_projects(const std::string& workspace) {
    ProjectsSeen seen;
    const std::string projects = projects_dir(workspace);
    auto names = base::list_directory(projects);
    if (!names || names->empty()) return seen;
    // Both result lists are filled in this order, so they come out sorted by the bytes of the
    // names.
    std::sort(names->begin(), names->end());
    std::vector<Entry> entries;
    if (auto ws = base::Dir::open_root(workspace)) {
        base::FileRead read = ws->read_file("projects.yaml", registry_file_cap);
        if (read)
            if (auto parsed = parse_projects_yaml(*read.text)) entries = std::move(*parsed);
    }
    for (auto& name : *names) {
        const std::string link = base::path_join(projects, name);
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const Entry& e) { return e.name == name; });
        // A plain folder or file gives an empty path here, as a link that does not resolve does,
        // and so ends up unregistered.
        std::string real = base::is_symlink(link) ? base::real_path(link) : std::string();
        // Both sides are resolved before comparing, so a recorded path that itself runs through a
        // link still matches: if /src/app leads to /data/app, an entry with either path fits a
        // link to /src/app. An entry without a path never matches.
        if (entry == entries.end() || real.empty() || entry->path.empty() ||
            base::real_path(entry->path) != real) {
            seen.unregistered.push_back(std::move(name));
            continue;
        }
        seen.registered.push_back({std::move(name), std::move(real)});
    }
    return seen;
}

void settle_registry(const base::Dir& ws, std::vector<std::string>& lines) {
    ws.sweep_temp_files();
    auto projects = ws.open("projects");
    if (!projects) return;
    projects->sweep_temp_files();
    auto names = projects->list();
    if (!names) return;
    // Holds all links at first; the names already in the registry are skipped in the loop further
    // down. With no links at all, the registry is not even read.
    std::vector<std::string> unrecorded;
    for (const auto& name : *names) {
        auto st = projects->stat(name);
        if (st && S_ISLNK(st->st_mode)) unrecorded.push_back(name);
    }
    if (unrecorded.empty()) return;
    auto registered = registered_names(ws);
    // Without a readable registry there is no telling which links lack a line, so none is added
    // and the verb goes on with a note.
    if (!registered) {
        lines.push_back("projects.yaml not checked: " + registered.message());
        return;
    }
    for (const auto& name : unrecorded) {
        if (std::find(registered->begin(), registered->end(), name) != registered->end()) continue;
        // The link of an add or a clone stopped before its registry line: the line is
        // added, so the link is never left unrecorded. A link to nothing stays as it is.
        const std::string link = projects->path_of(name);
        const std::string target = link_target(link);
        if (target.empty() || !symlink_target_exists(link, target) || has_control_byte(name))
            continue;
        // An absolute target is recorded as the link stores it. A relative one has meaning only
        // from the link's folder, so its real path is recorded: in /w, projects/app leading to
        // ../src/app gives /w/src/app when no further link is involved.
        const std::string path = is_absolute_target(target) ? target : base::real_path(link);
        if (path.empty() || has_control_byte(path)) continue;
        // Each link gets its own read and rewrite of the file, so a failure on one adds its line
        // and the loop still tries the next. The link does not tell where a clone came from, so
        // the source is passed empty.
        Status up = upsert_project(ws, name, path, "");
        lines.push_back(up ? "Recorded projects/" + name + " in projects.yaml"
                           : "projects.yaml not updated: " + up.message());
    }
}

bool symlink_target_exists(const std::string& link_path, const std::string& target) {
    if (target.empty()) return false;
    if (is_absolute_target(target)) return base::path_exists(target);
    // For /w/projects/app with the target ../src this tests /w/src, wherever the process was
    // started.
    return base::path_exists(base::path_join(base::parent_path(link_path), target));
}

}  // namespace quillmesh::core::project
