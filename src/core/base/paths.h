// Path and file helpers shared by every family: joins, component checks, resolution, tests
// on what a path names, and directory listings.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::base {

// The parent of a path: the text before its last separator ("/" when the path holds one,
// else "\"); the separator itself when that is the first character; "." with none.
std::string parent_path(std::string_view path);
// The same as a view into `path` (or of "." when it has no separator).
std::string_view parent_view(std::string_view path);
// The text after the last of `separators` in a path, all of it when it holds none: "" for "a/".
// Pass "/\\" where a name written with either separator is to be cut.
std::string_view base_name_view(std::string_view path, std::string_view separators = "/");
std::string base_name(std::string_view path, std::string_view separators = "/");
// The base name once trailing "/" are dropped, for a directory written as "a/b/"; "" for "/".
std::string final_component(std::string_view path);
namespace detail {
std::string join_two(std::string_view a, std::string_view b);
}
// The one path joiner: folds the parts left to right with "/", dropping trailing separators of
// the left side (a lone "/" stays); an empty part adds nothing. Joined as text, so a right
// part that begins with "/" never replaces the left.
template <class... Parts>
std::string path_join(std::string_view first, const Parts&... rest) {
    if constexpr (sizeof...(rest) == 1) {
        return detail::join_two(first, rest...);
    } else {
        std::string out(first);
        ((out = detail::join_two(out, rest)), ...);
        return out;
    }
}

// The text path_join(dir, name) puts before any non-empty name, so paths below one directory
// are built by appending.
std::string path_join_lead(std::string_view dir);

// Absolute and with links resolved as far as the path exists; the path's own text otherwise.
std::string weak_real_path(const std::string& path);
// The path relative to root after resolving both; "" for the root itself; none when the
// path lies outside the root.
std::optional<std::string> relative_to(const std::string& path, const std::string& root);
// The same for a path and a root already resolved (weak_real_path).
std::optional<std::string> relative_to_real(const std::string& real_path, std::string real_root);
// Succeeds when `path` is `root` or lies below it. A byte comparison with no resolution of
// its own: callers pass real paths, so a link inside the root that leads out is caught.
// Fails with "invalid path" for an empty path, else "path outside workspace" (code 0).
Status contain_in_workspace(const std::string& root, const std::string& path);
// Whether `path`, its links resolved as far as it exists (resolved_path), is `root` (resolved
// alike) or lies below it: the test that keeps a link from carrying a read or write out.
bool resolves_within(const std::string& path, const std::string& root);

// The absolute path with every link resolved; "" when it cannot be resolved.
std::string real_path(const std::string& path);
// The real path of the deepest existing ancestor with the missing components appended, so a
// path that does not exist yet has one name whatever links lead to its directory. None for
// an empty path or when a missing component is "." or "..".
std::optional<std::string> resolved_path(const std::string& path);

// First 12 hex digits of the SHA-256 of a regular file's bytes, or "missing" for an absent
// path, anything but a regular file, an unreadable file or one over max_bytes.
std::string file_digest(const std::string& path,
                        std::optional<std::uint64_t> max_bytes = std::nullopt);

// A name that may become one path component: non-empty, no separator, no NUL, not "." or
// "..".
bool is_plain_component(std::string_view name);
// dir/name for a name that is_plain_component accepts; an error naming it otherwise, so a
// name from outside never reaches beyond dir.
Result<std::string> join_component(std::string_view dir, std::string_view name);

// Path tests that count any error, and the empty path, as "no". All but the last two
// follow links.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Exists and is not a directory.
bool is_file(const std::string& path);
bool is_regular_file(const std::string& path);
// `dir` holds a ".git" entry, directory or file: the top of a git checkout or worktree.
bool is_checkout(const std::string& dir);
// The path itself exists, a dangling link included.
bool path_lexists(const std::string& path);
bool is_symlink(const std::string& path);
// The target text stored in a symbolic link; none when the path is no link or cannot be read.
std::optional<std::string> read_link(const std::string& path);
// Device and inode of a directory, so that walks can stop where a link leads back up.
struct DirIdentity {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const DirIdentity&) const = default;
};
// None when the path is no directory (links followed).
std::optional<DirIdentity> directory_identity(const std::string& path);
// A file's modification time in nanoseconds: with its inode and size, what tells a file
// changed since it was last read.
inline std::int64_t stat_mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The entry names of a directory except "." and "..", in the order the system lists them;
// none when it cannot be opened.
std::optional<std::vector<std::string>> list_directory(const std::string& dir);
// What a directory entry is, as the listing tells it (links not followed); `unknown` where
// the file system does not say.
enum class EntryType { unknown, file, directory, link, other };
// An entry with its type and inode number as the listing gives them, so a caller can tell a
// replaced file from the one it knew, or a directory from a file, without a stat per entry.
struct DirEntry {
    std::string name;
    EntryType type = EntryType::unknown;
    std::uint64_t ino = 0;
};
// Each entry name of a directory except "." and "..", in the order the system lists them and
// without a copy; false when it cannot be opened, with the errno in `error`.
bool for_each_directory_entry(const std::string& dir,
                              const std::function<void(std::string_view)>& entry,
                              int* error = nullptr);
// As list_directory, with each entry's type and inode; on failure `error` holds the errno.
std::optional<std::vector<DirEntry>> list_directory_entries(const std::string& dir,
                                                            int* error = nullptr);
// The absolute current directory, or "" when it cannot be read.
std::string current_dir();
// Visits the current directory, then each parent up to the filesystem root, and returns the
// first directory that `hit` accepts.
std::optional<std::string> walk_up_from_cwd(const std::function<bool(const std::string&)>& hit);
// The variable's value, or "" when unset.
std::string env_or_empty(const char* name);
// TMPDIR when set and not empty, else /tmp.
std::string system_temp_dir();

}  // namespace quillmesh::core::base
