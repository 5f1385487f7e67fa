/*
 * Turns knowledge files into entries, maps a client's path to a file inside the workspace, and
 * writes the JSON answers. An entry takes its kind from the path, and its title, snippet, date and
 * tags from the text, with fallbacks where the text has none. Paths are checked in two stages:
 * knowledge_entry_rel judges the spelling without touching the disk, then resolve_knowledge_file
 * follows links and checks where they end. The second stage expects the workspace as a real path,
 * which require_memory_workspace supplies.
 */
#include "core/memory/entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/base/below_root.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/memory/memory.h"
#include "core/workspace/workspace.h"
#include "platform/clock/clock.h"
#include "platform/text/trim_view.h"

namespace quillmesh::core::memory {
namespace {

constexpr size_t snippet_cap = 160;

std::string mtime_date(const std::string& path) {
    struct stat st {};
    // A failed stat and a time at or before the epoch both read as "no date".
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime <= 0) return "";
    return platform::clock::utc_date(platform::clock::TimePoint(std::chrono::seconds(st.st_mtime)));
}

// Upper case is missing because memory_hashtags lowers a tag before testing it.
bool is_tag_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::string_view entry_prefixes[] = {
    "knowledge/learnings/",         "knowledge/processes/",         "knowledge/todos/",
    "knowledge/archive/learnings/", "knowledge/archive/processes/", "knowledge/archive/todos/"};

}  // namespace

std::string memory_kind_from_path(const std::string& path) {
    if (path.find("/learnings/") != std::string::npos || path.ends_with("/learnings.md"))
        return "learning";
    if (path.find("/processes/") != std::string::npos) return "process";
    if (path.find("/todos/") != std::string::npos) return "todo";
    return "general";
}

// The words are the runs of text between blanks, trimmed; only a word that starts with "#"
// can be a tag, so the text is searched for "#" and each such word read in place.
std::vector<std::string> memory_hashtags(const std::string& text) {
    std::vector<std::string> tags;
    const std::string_view all(text);
    size_t word_start = 0;  // where the run holding `hash` starts
    size_t blank = all.find(' ');
    for (size_t hash = all.find('#'); hash != std::string_view::npos && tags.size() < 8;
         hash = all.find('#', hash + 1)) {
        // Moves on to the run that holds this "#". When no blank is left, blank is npos, which is
        // greater than any position, and the loop ends.
        while (blank < hash) {
            word_start = blank + 1;
            blank = all.find(' ', word_start);
        }
        // Text before the "#" in the same run puts it inside a word, so "a#b" gives no tag.
        if (!platform::text::trim_view(all.substr(word_start, hash - word_start)).empty()) continue;
        const size_t end = blank == std::string_view::npos ? all.size() : blank;
        std::string_view word = platform::text::trim_view(all.substr(hash, end - hash));
        // Closing punctuation is not part of a tag: "#Build)," shrinks to "#Build" and becomes
        // "build".
        while (!word.empty() &&
               std::string_view("),.:;|").find(word.back()) != std::string_view::npos)
            word.remove_suffix(1);
        // The lone "#" of a heading such as "# Title" ends here.
        if (word.size() < 2) continue;
        const std::string tag = base::to_lower_ascii(word.substr(1));
        // One foreign byte rejects the whole word instead of cutting it short: "#a/b" gives
        // neither "a" nor "a/b".
        if (!std::all_of(tag.begin(), tag.end(), is_tag_byte)) continue;
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    return tags;
}

MemoryEntry memory_entry_from_file(const std::string& workspace, const std::string& rel_path,
                                   const std::string& text, const std::string& project,
                                   bool with_body, const std::string& author) {
    MemoryEntry e;
    e.id = rel_path;
    e.kind = memory_kind_from_path(rel_path);
    bool titled = false, snipped = false;
    // The lines as split_lines cuts them ("\n", "\r" or "\r\n"), read only until the title,
    // the snippet and the date are all found.
    const std::string_view all(text);
    // A text without any date is read to its end, because the timestamp stays empty.
    for (size_t start = 0;
         start < all.size() && !(titled && snipped && !e.provenance.timestamp.empty());) {
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        // A "\r\n" pair counts as one break. After a last line without a break, start lands one
        // past the end and the loop stops.
        start = end + (all.substr(end, 2) == "\r\n" ? 2 : 1);
        const std::string_view t = platform::text::trim_view(line);
        // Only a first-level heading with text counts: "## A" does not start with "# ", and an
        // empty "# " has been trimmed to "#".
        if (!titled && t.size() >= 2 && t.starts_with("# ")) {
            e.title = base::trim(t.substr(2));
            titled = true;
        }
        // Headings, lines starting with a hashtag, comment openings and the two frame rows of a
        // table are passed over; an ordinary table row can become the snippet.
        if (!snipped && !t.empty() && !t.starts_with("#") && !t.starts_with("<!--") &&
            !t.starts_with("|---") && !t.starts_with("| Date |")) {
            e.snippet = std::string(t.substr(0, snippet_cap));
            snipped = true;
        }
        // The date may come from any line, including headings and table rows that the snippet
        // passes over.
        if (e.provenance.timestamp.empty())
            e.provenance.timestamp = workspace::first_iso_date(line);
    }
    if (!titled) {
        std::string name = base::base_name(rel_path);
        if (auto md = name.rfind(".md"); md != std::string::npos) name.resize(md);
        e.title = name;
    }
    // Reached when each line was passed over, as in a file of headings only; the snippet is then
    // the start of the whole text.
    if (!snipped && !text.empty()) e.snippet = base::trim(text).substr(0, snippet_cap);
    if (with_body) e.body = text;
    e.tags = memory_hashtags(text);
    // A date in the text wins over the file's modification time. The lookup needs rel_path to name
    // the file below workspace.
    if (e.provenance.timestamp.empty())
        e.provenance.timestamp = mtime_date(base::path_join(workspace, rel_path));
    e.provenance.file = rel_path;
    e.provenance.author = author;
    e.provenance.project = project;
    return e;
}

Result<std::string> require_memory_workspace(const std::string& workspace) {
    auto root = base::find_workspace_root(workspace);
    std::string real = root ? base::real_path(*root) : std::string();
    // A root that was not found and one that cannot be resolved give the same error.
    if (real.empty()) return Error{"workspace not found", 0};
    return real;
}

Result<std::string> knowledge_entry_rel(const std::string& path) {
    std::string text = base::trim(path);
    text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size()
                                                                   : text.find_first_not_of('/'));
    // ".." is refused anywhere, even in a name like "a..b.md". A NUL would cut the path short in
    // system calls, and refusing "%" keeps out percent-encoded spellings.
    if (text.empty() || text.find("..") != std::string::npos ||
        text.find('\0') != std::string::npos || text.find('%') != std::string::npos)
        return Error{"invalid path", 0};
    if (!text.starts_with("knowledge/")) return Error{"path outside knowledge/", 0};
    if (!text.ends_with(".md")) return Error{"memory entries are markdown only", 0};
    // One spelling: no empty or "." component.
    std::vector<std::string> names;
    for (std::string_view name : base::split_exact(text, '/'))
        if (!name.empty() && name != ".") names.emplace_back(name);
    std::string rel = base::join_strings(names, "/");
    for (auto prefix : entry_prefixes)
        if (rel.starts_with(prefix)) return rel;
    return Error{"not a memory entry", 0};
}

Result<std::string> resolve_knowledge_file(const std::string& workspace, const std::string& path) {
    // The text checks come first, so a refused spelling causes no disk access.
    auto rel = knowledge_entry_rel(path);
    if (!rel) return rel;
    const std::string joined = base::path_join(workspace, *rel);
    // A directory can also be named "x.md", which the suffix test alone would let through.
    if (base::is_directory(joined)) return Error{"memory entries are markdown only", 0};
    // knowledge/ may be a link, but only to a folder inside the workspace.
    const std::string kdir = base::path_join(workspace, "knowledge");
    // A path that cannot be resolved becomes "" and is refused by the test below.
    const std::string root = base::resolved_path(kdir).value_or("");
    if (root.empty() || !base::lies_below(workspace, root) || root == workspace)
        return Error{"path outside knowledge/: " + kdir + ": a link leading outside " + workspace,
                     0};
    // A file that does not exist yet is named through the real path of its deepest existing
    // directory, so a linked directory cannot carry a new file out of the workspace; a link
    // that stays inside it is followed, as every writer below the workspace follows one.
    const std::string file = base::resolved_path(joined).value_or("");
    // The bound is the workspace, not knowledge/, because a linked entry folder may lead elsewhere
    // inside the workspace.
    if (file.empty() || !base::lies_below(workspace, file) || file == workspace)
        return Error{"path outside knowledge/", 0};
    return file;
}

// Appends one complete object to w, so the caller must have the writer at a place where a value
// may stand: after a key or inside an array.
void write_memory_entry(platform::json::Writer& w, const MemoryEntry& e) {
    w.begin_object()
        .member("id", e.id)
        .member("kind", e.kind)
        .member("title", e.title)
        .member("snippet", e.snippet)
        .member("body", e.body)
        .member("tags", e.tags)
        .key("provenance")
        .begin_object();
    w.member("file", e.provenance.file)
        .member("author", e.provenance.author)
        .member("timestamp", e.provenance.timestamp)
        .member("project", e.provenance.project)
        .member("agent", e.provenance.agent)
        .end_object()
        .end_object();
}

std::string memory_list_body(const std::vector<MemoryEntry>& entries) {
    platform::json::Writer w;
    // ok is fixed at true here and in memory_read_body; the search and write bodies take it from
    // their response.
    w.begin_object().member("ok", true).key("entries").begin_array();
    for (const auto& e : entries) write_memory_entry(w, e);
    w.end_array().end_object();
    return w.take();
}

std::string memory_read_body(const MemoryEntry& entry) {
    platform::json::Writer w;
    w.begin_object().member("ok", true).key("entry");
    write_memory_entry(w, entry);
    w.end_object();
    return w.take();
}

std::string memory_search_body(const MemorySearchResponse& r) {
    platform::json::Writer w;
    w.begin_object().member("ok", r.ok).member("query", r.query).key("hits").begin_array();
    for (const auto& h : r.hits)
        w.begin_object()
            .member("path", h.path)
            .member("line", h.line)
            .member("snippet", h.snippet)
            .member("kind", h.kind)
            .end_object();
    w.end_array().end_object();
    return w.take();
}

std::string memory_write_body(const MemoryWriteResponse& r) {
    platform::json::Writer w;
    w.begin_object()
        .member("ok", r.ok)
        .member("message", r.message)
        .member("path", r.path)
        .end_object();
    return w.take();
}

}  // namespace quillmesh::core::memory
