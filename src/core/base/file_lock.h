// An exclusive lock on a directory, for read-modify-write passes over the files in it that
// other threads or processes may run at the same time.
#pragma once

#include <string>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::base {

// An advisory flock on the guarded data's own directory, opened read-only, so the lock is
// reached from the data and never from the caller's environment: two processes with another
// HOME or XDG_CONFIG_HOME that guard the same data exclude each other. It creates nothing:
// a writer makes the directory it writes into before it locks. A link and its target share
// the lock (the directory opened is the same inode).
//
// Re-entrant within a thread: a thread that holds a directory's lock may take it again, and
// the inner lock then does nothing. Other threads and processes wait: each outermost lock
// opens its own descriptor, and flock excludes other descriptors of the same process too.
// Blocks until the lock is held or cannot be taken; released when the last lock of this
// thread on that directory ends. A lock belongs to the thread that took it.
//
// Nested locks of different directories are taken outer before inner: a swarm run directory
// before any directory inside it, a directory before a file's directory below it. A thread
// never waits for an outer directory while it holds an inner one.
class FileLock {
  public:
    // The lock of the directory `dir` (a dev-companion queue, a swarm run directory).
    static FileLock directory(const std::string& dir, const FsService& fs = {});
    // The lock of the file `path`: the lock of the directory that holds it, after links to
    // the file or to its directory are followed. The file need not exist; its directory must.
    static FileLock of_file(const std::string& path, const FsService& fs = {});
    // The lock of the open folder `dir`, taken on a new description of that very folder: no
    // path is looked up again, so a folder swapped in meanwhile is never the one locked.
    static FileLock on(const Dir& dir);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return held_; }
    // "cannot lock <dir>: <reason>" when the lock is not held; "" when it is.
    const std::string& error() const { return error_; }
    // The error as a Status (code 1), for callers that return one.
    Status status() const;
    // The directory locked (as given or resolved); "" when none could be named.
    const std::string& locked_directory() const { return dir_; }

  private:
    FileLock() = default;
    void take(const std::string& dir, const FsService& fs);
    // Takes the lock on `fd`, a directory opened for this lock, which it owns from here on.
    void take_open(int fd);

    bool held_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string dir_;
    std::string error_;
};

}  // namespace quillmesh::core::base
