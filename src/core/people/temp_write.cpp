#include "core/people/temp_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/workspace_root.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::people {

namespace {

// The process id in "<name>.<pid>.tmp"; 0 for any other name.
long temp_owner(const std::string& entry) {
    constexpr std::string_view tail = ".tmp";
    if (entry.size() <= tail.size() ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail.data()) != 0)
        return 0;
    const std::string rest = entry.substr(0, entry.size() - tail.size());
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    return base::leftover_pid(std::string_view(rest).substr(dot), ".", '\0');
}

// The store's words, then the path and the system's reason: "<what>: <path>: <why>".
Status failed(const char* what, const std::string& path, int err) {
    return Status::failure(std::string(what) + ": " + path + ": " + std::strerror(err));
}

}  // namespace

Result<base::Dir> open_store_dir(const std::string& workspace,
                                 std::initializer_list<StoreFolder> folders, bool create,
                                 platform::fs::Disk* disk) {
    using R = Result<base::Dir>;
    auto root = base::find_workspace_root(workspace);
    if (!root) return R::failure("workspace not found");
    const std::string real = base::real_path(*root);
    if (real.empty()) return R::failure("workspace not found");
    base::Dir::Options options;
    options.disk = disk;
    options.path_is_real = true;
    auto at = base::Dir::open_root(real, options);
    if (!at) return R::failure("workspace not found: " + at.message());
    for (const StoreFolder& folder : folders) {
        auto st = at->stat(folder.name);
        if (st && S_ISLNK(st->st_mode)) return R::failure(folder.link_refusal);
        if (!st && (st.error().code != ENOENT || !create)) return R(st.error());
        auto next = st ? at->open(folder.name) : at->make(folder.name);
        if (!next) {
            // A link swapped in since the look above.
            if (base::is_link_outside(next.error())) return R::failure(folder.link_refusal);
            return next;
        }
        at = std::move(next);
    }
    return at;
}

std::string temp_path_for(const std::string& name) {
    return base::temp_path_within_limit(name, "." + std::to_string(::getpid()) + ".tmp");
}

Status replace_through_temp(const base::Dir& dir, const std::string& name, std::string_view content,
                            const TempWriteMessages& messages) {
    platform::fs::Disk& disk = dir.disk();
    const std::string tmp = temp_path_for(name);
    const std::string target = dir.path_of(name);
    (void)dir.sweep_temp_files("people", temp_owner);
    // A dangling link there is busy too: nothing of ours may be written through it.
    if (dir.stat(tmp)) return Status::failure(messages.busy);
    auto created = dir.create_exclusive(tmp, 0644);
    if (!created) {
        if (created.error().code == EEXIST) return Status::failure(messages.busy);
        return failed(messages.not_written, target, created.error().code);
    }
    const int fd = *created;
    // A rewrite keeps the mode the owner gave the file (a private 600 stays private).
    int err = 0;
    if (auto old = dir.stat(name);
        old && S_ISREG(old->st_mode) && disk.set_mode(fd, old->st_mode & 07777) != 0)
        err = errno;
    if (!err) err = platform::fs::write_all(disk, fd, content);
    if (!err && disk.sync(fd) != 0) err = errno;
    if (disk.close(fd) != 0 && !err) err = errno;
    if (err) {
        // A temporary that stays is swept by the next writer once this process has ended.
        dir.remove(tmp).ignore(
            "a temporary left is swept by the next writer once this process has ended");
        return failed(messages.not_written, target, err);
    }
    Status moved = messages.exists ? dir.rename_noreplace(tmp, dir, name) : dir.rename(tmp, name);
    if (!moved) {
        // As above: the next writer sweeps it.
        dir.remove(tmp).ignore(
            "a temporary left is swept by the next writer once this process has ended");
        if (messages.exists && moved.error().code == EEXIST)
            return Status::failure(messages.exists);
        return failed(messages.not_saved, target, moved.error().code);
    }
    return ok_status();
}

}  // namespace quillmesh::core::people
