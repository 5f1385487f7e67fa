// Reading one file, and searching the files of a walk.
#include <algorithm>
#include <cerrno>

#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "core/files/detail/file_paths.h"
#include "core/files/files.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::files {

namespace {

constexpr std::size_t snippet_cap = 160;

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The lines of a file fed in pieces, so that no file and no line is ever held whole: each
// line is tested against the lower-cased needle through a window as long as the needle, and
// only the bytes that its snippet can take are kept.
class LineMatcher {
  public:
    explicit LineMatcher(std::string needle) : needle_(std::move(needle)) {}

    // Calls `hit(number, snippet)` for each matching line; false once `hit` returned false.
    template <class Hit>
    bool feed(std::string_view piece, const Hit& hit) {
        while (!piece.empty()) {
            if (after_cr_) {
                after_cr_ = false;
                if (piece.front() == '\n') {
                    piece.remove_prefix(1);
                    continue;
                }
            }
            const size_t end = piece.find_first_of("\r\n");
            take(piece.substr(0, end));
            if (end == std::string_view::npos) break;
            after_cr_ = piece[end] == '\r';
            piece.remove_prefix(end + 1);
            if (!end_line(hit)) return false;
        }
        return true;
    }

    // The text after the last line end is the last line.
    template <class Hit>
    bool finish(const Hit& hit) {
        return !open_ || end_line(hit);
    }

  private:
    void take(std::string_view part) {
        if (part.empty()) return;
        open_ = true;
        pending_.append(part);
        if (!started_) {
            // Leading white space takes part in the match but not in the snippet.
            size_t i = 0;
            while (i < part.size() && is_blank(part[i])) ++i;
            part.remove_prefix(i);
            started_ = !part.empty();
        }
        const size_t room = snippet_cap - head_.size();
        head_.append(part.substr(0, room));
        if (part.size() > room)
            for (char c : part.substr(room)) more_after_head_ = more_after_head_ || !is_blank(c);
        flush_pending(false);
    }

    static bool is_blank(char c) {
        return platform::text::is_trim_byte(static_cast<unsigned char>(c));
    }

    // Lower-cases the bytes that form whole characters and searches the window.
    void flush_pending(bool all) {
        const size_t cut = all ? pending_.size() : complete_prefix(pending_);
        if (cut == 0) return;
        if (!matched_) {
            window_ += base::simple_lower(pending_.substr(0, cut));
            matched_ = window_.find(needle_) != std::string::npos;
            if (window_.size() > needle_.size()) window_.erase(0, window_.size() - needle_.size());
        }
        pending_.erase(0, cut);
    }

    // The length of the prefix that ends in no incomplete UTF-8 sequence.
    static size_t complete_prefix(const std::string& bytes) {
        const size_t n = bytes.size();
        for (size_t back = 1; back <= 3 && back <= n; ++back) {
            const auto b = static_cast<unsigned char>(bytes[n - back]);
            if ((b & 0xC0) == 0x80) continue;
            const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return want > back ? n - back : n;
        }
        return n;
    }

    template <class Hit>
    bool end_line(const Hit& hit) {
        flush_pending(true);
        ++number_;
        bool go_on = true;
        // The snippet is the trimmed line cut to its first bytes: white space after them
        // counts only when nothing else follows it.
        if (matched_) go_on = hit(number_, more_after_head_ ? head_ : base::trim(head_));
        head_.clear();
        window_.clear();
        open_ = started_ = matched_ = more_after_head_ = false;
        return go_on;
    }

    std::string needle_;
    std::string head_;     // the line from its first non-blank byte, at most a snippet long
    std::string window_;   // the lower-cased tail in which a match may still begin
    std::string pending_;  // bytes not yet lower-cased: the end of a character still open
    std::int32_t number_ = 0;
    bool open_ = false, started_ = false, matched_ = false, more_after_head_ = false;
    bool after_cr_ = false;
};

}  // namespace

Result<WorkspaceFileReadResponse> read_file_from_root(const std::string& root,
                                                      const std::string& path) {
    auto rel = normalize_rel(path);
    if (!rel) return rel.error();
    if (rel->empty()) return Error{"invalid path", 0};
    // Opened below the root's handle, by the one rule of its writers: a link followed while
    // it stays inside, one leading out refused. Only the start is read: a pipe or a device
    // never answers, and a huge file is cut anyway.
    auto ws = base::Dir::open_root(root);
    if (!ws) return Error{"workspace not found", 0};
    auto file = ws->open_file(*rel);
    if (file.failure == base::ReadFailure::link) {
        if (file.error_number == base::kLinkUnchecked)
            return Error{"path refused: " + file.refusal, 0};
        return Error{"path outside workspace", 0};
    }
    if (file.failure == base::ReadFailure::directory ||
        (file.failure == base::ReadFailure::open && file.error_number == EISDIR))
        return Error{"is a directory", 0};
    if (!file && file.failure != base::ReadFailure::not_regular) return Error{"file not found", 0};

    WorkspaceFileReadResponse out;
    // The answer names the file the link leads to, as the listing does.
    out.path = workspace::pack_rel_path(root, detail::real_or_same(base::path_join(root, *rel)));
    out.name = base::base_name(out.path);
    out.size = detail::clamped_size(file.size);
    if (is_secret_file_name(out.name)) {
        out.masked = true;
        return out;
    }
    if (!file) return Error{"file not found", 0};
    std::string start;
    const bool read = file.read_pieces([&](std::string_view piece) {
        start.append(piece.substr(0, content_cap + 1 - start.size()));
        return start.size() <= content_cap;
    });
    if (!read && start.size() <= content_cap) return Error{"file not found", 0};
    if (has_nul(std::string_view(start).substr(0, binary_window))) {
        out.binary = true;
        return out;
    }
    if (start.size() > content_cap) {
        start.resize(content_cap);
        out.truncated = true;
    }
    out.content = std::move(start);
    return out;
}

Result<WorkspaceFileSearchResponse> search_files_from_root(const std::string& root,
                                                           const std::string& query) {
    WorkspaceFileSearchResponse out;
    out.query = base::trim(query);
    if (out.query.empty()) return Error{"query is required", 0};
    const std::string needle = base::simple_lower(out.query);
    std::vector<WorkspaceFileNode> nodes;
    walk_workspace_tree(root, root, 0, 3, nodes);
    // Each file is read below the root's handle, by the rule of its writers.
    auto ws = base::Dir::open_root(root);
    auto full = [&] { return out.hits.size() >= search_hit_limit; };
    for (const auto& node : nodes) {
        if (full()) break;
        if (node.kind != "file" || node.masked) continue;
        if (base::simple_lower(node.name).find(needle) != std::string::npos ||
            base::simple_lower(node.path).find(needle) != std::string::npos) {
            out.hits.push_back({node.path, 0, node.name});
            continue;
        }
        // Regular files only, in pieces, and no further than needed: a pipe would hang the
        // search and a huge file would fill the memory.
        auto file = ws ? ws->open_file(node.path) : base::OpenedFile{};
        if (!file) continue;
        std::string head;  // the binary window, held back until it is complete
        bool binary = false, stopped = false;
        LineMatcher lines(needle);
        std::vector<WorkspaceFileHit> found;
        auto hit = [&](std::int32_t number, std::string snippet) {
            found.push_back({node.path, number, std::move(snippet)});
            return out.hits.size() + found.size() < search_hit_limit;
        };
        const bool whole = file.read_pieces([&](std::string_view rest) {
            if (head.size() < binary_window) {
                const size_t take = std::min(rest.size(), binary_window - head.size());
                head.append(rest.substr(0, take));
                rest.remove_prefix(take);
                binary = has_nul(head);
                if (binary || head.size() < binary_window) return !binary;
                stopped = !lines.feed(head, hit);
            }
            if (!stopped && !rest.empty()) stopped = !lines.feed(rest, hit);
            return !stopped;
        });
        if (binary || (!whole && !stopped)) continue;
        if (!stopped && head.size() < binary_window) stopped = !lines.feed(head, hit);
        if (!stopped) lines.finish(hit);
        out.hits.insert(out.hits.end(), found.begin(), found.end());
    }
    return out;
}

}  // namespace quillmesh::core::files
