// What the memory file routes do to the store: the line search with kinds, the author of a
// file's last commit, and the replacement and archiving of one entry file.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/made_dirs.h"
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

MemorySearchResponse search_memory_files(const std::string& workspace, const std::string& query) {
    MemorySearchResponse out;
    out.query = query;
    const std::string needle = base::simple_lower(query);
    for (const auto& file : list_memory_md_files(workspace)) {
        auto read = base::read_regular_file(file, knowledge_file_cap);
        if (!read) continue;
        const std::string path = workspace::pack_rel_path(workspace, file);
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

Status replace_memory_file(const std::string& workspace, const std::string& file,
                           const std::string& content, const base::FsService& fs) {
    auto out = base::rewrite_text_file_by_path(
        base::path_join(workspace, "knowledge"), file, knowledge_file_cap,
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return content; },
        fs);
    if (out.failed == base::RewriteStep::outside)
        return Error{knowledge_rewrite_error(out, file), 0};
    if (!out.ok()) return Error{"write failed: " + knowledge_rewrite_error(out, file), 0};
    return ok_status();
}

Result<std::string> archive_memory_file(const std::string& workspace, const std::string& file,
                                        const base::FsService& fs) {
    std::string rel = workspace::pack_rel_path(workspace, file);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.starts_with("knowledge/archive/")) return Error{"already archived", 0};
    const size_t k = rel.find("knowledge/");
    const std::string rest = k == std::string::npos ? rel : rel.substr(k + 10);
    const std::string kdir = base::path_join(workspace, "knowledge");
    const std::string dest = base::path_join(kdir, "archive", rest);
    // The rule of every write below knowledge/: no link carries it out.
    if (!base::resolves_within(dest, kdir)) return Error{"path outside knowledge/", 0};
    // The lock that adds to the file take: an add never lands in a file on its way out.
    auto lock = base::FileLock::of_file(file, fs);
    if (!lock.held()) return Error{"write failed: " + lock.error(), 0};
    if (!base::is_regular_file(file)) return Error{"memory file not found", 0};
    // Made and entered without following a link, so a link put there after the check above
    // cannot lead the move out either.
    auto dir = base::make_dir_below(kdir, base::parent_path(dest));
    if (!dir) return Error{"write failed: " + dir.message(), 0};
    // The move itself refuses a file at the target: no check apart from it to race.
    platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();
    if (disk.rename_noreplace_at(AT_FDCWD, file, dir->dir.fd(), base::base_name(dest)) != 0) {
        const int err = errno;
        // A failed archive leaves no folder of its own behind.
        base::remove_made_dirs(kdir, dir->made);
        if (err == EEXIST) return Error{"already archived", 0};
        return Error{std::string("write failed: ") + std::strerror(err), 0};
    }
    return workspace::pack_rel_path(workspace, dest);
}

}  // namespace quillmesh::core::memory
