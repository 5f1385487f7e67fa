/*
 * Reads single values, lists, dates and frontmatter out of text files line by line, and builds,
 * resolves and walks the paths of the workspace. The scanners take text already in memory and
 * answer with an empty result when nothing matches, so a caller cannot tell an absent value from
 * an empty one. The directory walks share one guard, a stack of the directories they are inside,
 * which each level pushes before it descends and pops when it returns.
 */
#include "core/workspace/text_fields.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::workspace {

namespace {

// Removes every leading and trailing `q`.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Every walk below stops where a directory link leads back to a directory it is already in.
using Ancestors = std::vector<base::DirIdentity>;

// Pushes `dir` and returns true, after which the caller must pop exactly once; on false nothing
// was pushed and the directory is passed over. Only the chain of open directories is kept, so two
// sibling links to one folder are both walked, while a link from a/b back to a is not.
bool enter(const std::string& dir, Ancestors& ancestors) {
    auto id = base::directory_identity(dir);
    if (!id) return false;
    if (std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) return false;
    ancestors.push_back(*id);
    return true;
}

// `dir` must already be on the stack. A folder that cannot be listed adds nothing, and the walk
// goes on with its siblings.
void collect_yaml(const std::string& root, const std::string& dir, Ancestors& ancestors,
                  std::vector<std::string>& out) {
    auto names = base::list_directory(dir);
    if (!names) return;
    for (const auto& name : *names) {
        std::string path = base::path_join(dir, name);
        // Tested before the extension, so a folder named "x.yaml" is descended into and not listed
        // as a file.
        if (base::is_directory(path)) {
            if (!enter(path, ancestors)) continue;
            collect_yaml(root, path, ancestors, out);
            ancestors.pop_back();
        } else if (name.ends_with(".yaml")) {
            out.push_back(pack_rel_path(root, path));
        }
    }
}

// Expects `dir` on the stack, as collect_yaml does. Directories add only what lies below them, not
// themselves.
std::int64_t count_below(const std::string& dir, Ancestors& ancestors) {
    auto names = base::list_directory(dir);
    if (!names) return 0;
    std::int64_t n = 0;
    for (const auto& name : *names) {
        std::string path = base::path_join(dir, name);
        if (base::is_directory(path)) {
            if (!enter(path, ancestors)) continue;
            n += count_below(path, ancestors);
            ancestors.pop_back();
        } else {
            ++n;
        }
    }
    return n;
}

std::int64_t size_below(const std::string& path, Ancestors& ancestors) {
    struct stat st;
    // stat follows links, so a link counts with the size of its target, and one whose target is
    // missing counts 0.
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    // Unlike the two walks above, this one pushes its own directory, because it may also be
    // started on a plain file. A directory's own st_size is not added.
    if (!enter(path, ancestors)) return 0;
    std::int64_t sum = 0;
    if (auto names = base::list_directory(path))
        for (const auto& name : *names) sum += size_below(base::path_join(path, name), ancestors);
    ancestors.pop_back();
    return sum;
}

}  // namespace

std::string yaml_string_field(std::string_view text, std::string_view key) {
    // The colon belongs to the prefix, so the key "name" does not match "names: x". Indentation is
    // trimmed off before the comparison, so a nested "  name: x" does match.
    std::string prefix = std::string(key) + ":";
    for (std::string_view raw : base::split_lines(text)) {
        std::string line = base::trim(raw);
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = base::trim(std::string_view(line).substr(prefix.size()));
        if (value.empty()) return "";
        // The search goes on for another line with the same key; the lines of the block itself are
        // not taken as the value.
        if (value == "|" || value == ">") continue;
        return base::strip_quotes(value);
    }
    return "";
}

std::string pack_rel_path(std::string_view root, std::string_view path) {
    // The separator keeps a mere name prefix from matching: with root "/w", "/w/packs/a.yaml"
    // gives "packs/a.yaml", but "/work/a" comes back unchanged.
    std::string prefix = std::string(root) + "/";
    if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
    return std::string(path);
}

// Every line of every note passes here: only the dashes are candidates, found with find().
std::string first_iso_date(std::string_view text) {
    // `dash` is the fifth byte of the window. Starting at 4 keeps dash - 4 from wrapping below
    // zero, and dash + 6 <= size leaves room for all 10 bytes. In "on DDDD-DD-DD", 13 bytes long,
    // the first dash is at 7, the window starts at 3, and 7 + 6 = 13 just fits.
    for (size_t dash = text.find('-', 4); dash != std::string_view::npos && dash + 6 <= text.size();
         dash = text.find('-', dash + 1)) {
        const std::string_view w = text.substr(dash - 4, 10);
        if (w[7] == '-' && is_digit(w[0]) && is_digit(w[1]) && is_digit(w[2]) && is_digit(w[3]) &&
            is_digit(w[5]) && is_digit(w[6]) && is_digit(w[8]) && is_digit(w[9]))
            return std::string(w);
    }
    return "";
}

std::string strip_double_quotes(std::string_view v) {
    return base::strip_runs(v, '"');
}

std::string box_rule(int n) {
    std::string s;
    // One character is three bytes of UTF-8, so box_rule(2) is 6 bytes long. Zero or a negative
    // count gives an empty string.
    for (int i = 0; i < n; ++i) s += "\xE2\x94\x80";
    return s;
}

std::string box_header(std::string_view title, int after) {
    return box_rule(2) + " " + std::string(title) + " " + box_rule(after);
}

std::string read_strip(const std::string& path) {
    if (!base::is_file(path)) return "";
    auto text = base::read_text_file(path, text_read);
    return text ? base::trim(*text) : "";
}

std::string read_active_persona(const std::string& root) {
    // A marker whose link leads out of the workspace names no persona: its target is not ours
    // to read.
    const std::string path = base::path_join(root, ".active-persona");
    if (!base::resolves_within(path, root)) return "";
    // The name is one line: a second one must not become part of a history line.
    const std::string text = read_strip(path);
    // The text was trimmed as a whole, so its first line is the first one that is not blank. The
    // second trim removes blanks left before the line break.
    const auto lines = base::split_lines(text);
    return lines.empty() ? std::string() : base::trim(lines.front());
}

// An unclosed block and one with no lines both give "", so callers see them as no frontmatter. The
// lines are copied untrimmed, which keeps the indentation.
std::string extract_frontmatter(std::string_view text) {
    auto lines = base::split_lines(text);
    if (lines.empty() || base::trim(lines[0]) != "---") return "";
    for (size_t i = 1; i < lines.size(); ++i) {
        if (base::trim(lines[i]) != "---") continue;
        std::string out;
        for (size_t j = 1; j < i; ++j) {
            if (j > 1) out += '\n';
            out.append(lines[j]);
        }
        return out;
    }
    return "";
}

std::vector<std::string> yaml_string_list(std::string_view text, std::string_view key) {
    std::vector<std::string> items;
    std::string prefix = std::string(key) + ":";
    bool collecting = false;
    for (std::string_view line : base::split_lines(text)) {
        std::string t = base::trim(line);
        if (t.starts_with(prefix)) {
            std::string rest = base::trim(std::string_view(t).substr(prefix.size()));
            if (rest.empty() || rest == "|") {
                collecting = true;
                continue;
            }
            // A value on the key's own line, as in "skills: a", ends the scan; it is not taken as
            // an item.
            return items;
        }
        if (!collecting || t.empty()) continue;
        if (t.starts_with("- ")) {
            items.push_back(strip_double_quotes(base::trim(std::string_view(t).substr(2))));
            continue;
        }
        // An indented line that is no item is skipped, while one at the margin ends the list.
        // Items are tested first and may stand at the margin: "skills:", "- a", "  note", "- b",
        // "pack: x" gives a and b.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
        return items;
    }
    return items;
}

bool is_safe_name(std::string_view name) {
    // An extension follows before the name is joined, so "" and "." stay inside the folder.
    return name.find("..") == std::string_view::npos &&
           (name.empty() || name == "." || base::is_plain_component(name));
}

// No value means that the name was refused. A path that is returned may still name no file, so
// callers check the disk.
std::optional<std::string> persona_path(const std::string& root, const std::string& name) {
    if (!is_safe_name(name)) return std::nullopt;
    return base::path_join(base::path_join(root, "personas"), name + ".md");
}

std::string profile_file(const std::string& root, const std::string& name) {
    return base::path_join(base::path_join(root, "profiles"), name + ".yaml");
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path[0] == '/';
}

std::optional<std::string> resolve_pack_file(const std::string& root, const std::string& pack) {
    if (is_absolute_path(pack)) {
        if (base::is_file(pack)) return pack;
        return std::nullopt;
    }
    std::string packs = base::path_join(root, "packs");
    // The order decides between files of like name: "web" is tried as web, then packs/web, then
    // packs/web.yaml, all under root. An absolute pack never gets this far.
    for (const auto& candidate : {base::path_join(root, pack), base::path_join(packs, pack),
                                  base::path_join(packs, pack + ".yaml")})
        if (base::is_file(candidate)) return candidate;
    return std::nullopt;
}

std::string resolve_pack_abs(const std::string& root, const std::string& pack) {
    return is_absolute_path(pack) ? pack : base::path_join(root, pack);
}

std::vector<std::string> list_yaml_rel(const std::string& root, const std::string& dir) {
    std::vector<std::string> out;
    Ancestors ancestors;
    // The top directory is pushed here so that a link leading back to it is recognized.
    if (!enter(dir, ancestors)) return out;
    collect_yaml(root, dir, ancestors, out);
    std::sort(out.begin(), out.end());
    return out;
}

std::int64_t count_files(const std::string& path) {
    Ancestors ancestors;
    if (!enter(path, ancestors)) return 0;
    return count_below(path, ancestors);
}

std::int64_t approx_size(const std::string& path) {
    Ancestors ancestors;
    // Starts with an empty stack, since size_below pushes the directory itself; pushing it here
    // would make the sum 0.
    return size_below(path, ancestors);
}

}  // namespace quillmesh::core::workspace
