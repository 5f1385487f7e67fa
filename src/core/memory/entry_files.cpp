// What the memory file routes do to the store: the line search with kinds, the author of a
// file's last commit, and the replacement and archiving of one entry file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "core/memory/memory.h"
#include "core/workspace/workspace.h"
#include "platform/fs/disk.h"
#include "platform/process/child.h"

namespace quillmesh::core::memory {

namespace {

constexpr size_t snippet_cap = 160;
constexpr size_t author_cap = 128;

}  // namespace

MemorySearchResponse search_memory_files(const base::Dir& ws, const std::string& query) {
    MemorySearchResponse out;
    out.query = query;
    const std::string needle = base::simple_lower(query);
    for (const auto& path : list_memory_md_files(ws)) {
        auto read = ws.read_file(path, knowledge_file_cap);
        if (!read) continue;
        const std::string kind = memory_kind_from_path(path);
        const auto lines = base::split_lines(*read.text);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (base::simple_lower(std::string(lines[i])).find(needle) == std::string::npos)
                continue;
            out.hits.push_back({path, static_cast<std::int32_t>(i + 1),
                                base::trim(lines[i]).substr(0, snippet_cap), kind});
        }
    }
    return out;
}

std::string last_commit_author(const std::string& workspace, const std::string& rel_path) {
    if (!base::path_lexists(base::path_join(workspace, ".git"))) return "";
    const std::string git = platform::process::find_program("git");
    if (git.empty()) return "";
    base::RunOptions run;
    run.argv = {git, "-C", workspace, "log", "-1", "--format=%an", "--", rel_path};
    run.timeout = author_lookup_limit;
    auto result = base::ProcessService{}.run(run);
    if (!result || result->timed_out || result->exit_code != 0) return "";
    std::string author = base::trim(result->stdout_text);
    if (author.empty() || author.size() > author_cap || author.find('\n') != std::string::npos)
        return "";
    return author;
}

Status replace_memory_file(const base::Dir& ws, const std::string& rel,
                           const std::string& content) {
    sweep_store_temp_files(ws);
    bool missing = false;
    auto out = base::rewrite_text_file(
        ws, rel, knowledge_file_cap,
        [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            // An edit replaces an entry; one removed meanwhile is not made again.
            missing = !old;
            if (missing) return std::nullopt;
            return content;
        });
    const std::string path = ws.path_of(rel);
    if (out.failed() == base::RewriteStep::outside)
        return Error{knowledge_rewrite_error(out, path), 0};
    if (!out.ok()) return Error{"write failed: " + knowledge_rewrite_error(out, path), 0};
    if (missing) return Error{"memory file not found", 0};
    return ok_status();
}

Result<std::string> archive_memory_file(const base::Dir& ws, const std::string& rel) {
    if (rel.starts_with("knowledge/archive/")) return Error{"already archived", 0};
    if (!rel.starts_with("knowledge/")) return Error{"path outside knowledge/", 0};
    sweep_store_temp_files(ws);
    const std::string dest = "knowledge/archive/" + rel.substr(10);
    auto outside = [&](const Error& e) {
        return Error{base::link_refusal_text("path outside knowledge/: ", e), 0};
    };
    // The file as the store reaches it: a link at its name is followed while it stays inside.
    auto found = ws.locate(rel, base::AtName::follow_inside);
    if (!found) {
        if (base::is_link_outside(found.error())) return outside(found.error());
        return Error{"memory file not found", 0};
    }
    // The lock that adds to the file take: an add never lands in a file on its way out.
    auto lock = base::FileLock::on(found->dir);
    if (!lock.held()) return Error{"write failed: " + lock.error(), 0};
    auto st = found->dir.stat(found->name);
    if (!st || !S_ISREG(st->st_mode)) return Error{"memory file not found", 0};
    // Made and entered through the handle, so no link leads the move out of the workspace.
    const size_t slash = dest.rfind('/');
    std::vector<std::string> made;
    auto dir = ws.make(dest.substr(0, slash), &made);
    if (!dir) {
        if (base::is_link_outside(dir.error())) return outside(dir.error());
        return Error{"write failed: " + dir.message(), 0};
    }
    // The move itself refuses a file at the target: no check apart from it to race.
    Status moved = found->dir.rename_noreplace(found->name, *dir, dest.substr(slash + 1));
    if (!moved) {
        // A failed archive leaves no folder of its own behind.
        ws.remove_made_dirs(made);
        if (moved.error().code == EEXIST) return Error{"already archived", 0};
        return Error{"write failed: " + moved.message(), 0};
    }
    return dest;
}

}  // namespace quillmesh::core::memory
