// The core's file-system service: per-user directories, path joins, directory creation and
// atomic whole-file writes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/below_root.h"
#include "platform/result.h"

namespace quillmesh::platform::fs {
class Disk;
}

namespace quillmesh::core::base {

// The user's home: USERPROFILE when set and non-empty, else HOME, else the passwd entry;
// an error when none gives a directory.
Result<std::string> home_directory();
// The home directory of the account this process runs as, from the user database alone: the
// same for every process of the account, whatever its environment.
Result<std::string> account_home_directory();

struct FsService {
    // Home-directory override; empty means home_directory().
    std::string home;
    // File operations of write_atomic; null means the real disk.
    platform::fs::Disk* disk = nullptr;

    // "" when there is no home; the directories below are "" then too (unless the XDG
    // variable gives their base), and callers must refuse rather than join on "".
    std::string home_dir() const;
    std::string quillmesh_data_dir() const;
    std::string quillmesh_config_dir() const;
    std::string receipt_dir() const;

    // Creates dir and its missing parents. Errors carry code 1.
    Status ensure_user_dir(const std::string& dir) const;
    // Writes content to a unique temporary file beside path and renames it over path, so
    // readers see the old or the new file, never a part. Errors carry code 1.
    Status write_user_file(const std::string& path, const std::string& content) const;
    // The halves of write_atomic, for writers that replace many files together: the content
    // in a new temporary file beside path, given the old file's mode and flushed only when
    // asked (the directory must exist); and the rename over path, which removes the temporary
    // file when it fails. Errors carry code 1.
    Result<std::string> write_user_temp(const std::string& path, std::string_view content,
                                   bool flush) const;
    Status replace_user_file(const std::string& tmp, const std::string& path) const;
    // The same three in the open directory `dir` (reached below a root with open_dir_below),
    // whose path `dir_path` only names files in messages: every step goes through the
    // descriptor, so a link put at any folder's path meanwhile is never entered. write_temp_at
    // returns the temporary file's name.
    Status write_atomic_at(const DirHandle& dir, const std::string& dir_path,
                           const std::string& name, std::string_view content) const;
    Result<std::string> write_temp_at(const DirHandle& dir, const std::string& dir_path,
                                      const std::string& name, std::string_view content,
                                      bool flush) const;
    Status replace_at(const DirHandle& dir, const std::string& dir_path, const std::string& tmp,
                      const std::string& name) const;
    // Flushes the data of `files` (written by write_temp without a flush): writeback of every
    // one is started before the first is waited for. Only these files are waited for, never
    // what other processes wrote. Errors carry code 1.
    Status flush_files(const std::vector<std::string>& files) const;
    // Flushes the entries of each directory once. Errors carry code 1.
    Status flush_directories(const std::vector<std::string>& dirs) const;
};

namespace detail {
// The steps of every whole-file write, in the directory `dir_fd` (AT_FDCWD: `name` is a path),
// named in messages as `dir_path` joined with the name. write_temp_in returns the temporary
// file's name; with `mode` the file gets that mode, else a regular file's at the name.
Result<std::string> write_temp_in(platform::fs::Disk& d, int dir_fd, const std::string& dir_path,
                                  const std::string& name, std::string_view content, bool flush,
                                  std::optional<mode_t> mode);
Status replace_in(platform::fs::Disk& d, int dir_fd, const std::string& dir_path,
                  const std::string& tmp, const std::string& name);
}  // namespace detail

// The process id in the name of a temporary file that write_atomic makes; 0 for any other
// name.
long write_temp_owner(const std::string& name);

// Removes the temporary files that write_atomic left beside any of `paths` in processes that
// no longer run (killed mid-write); returns the paths removed. Anything else is left alone.
std::vector<std::string> remove_abandoned_temp_files(const std::vector<std::string>& paths);

}  // namespace quillmesh::core::base
