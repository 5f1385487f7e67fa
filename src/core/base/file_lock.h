// An exclusive lock on one file or directory, for read-modify-write passes that other
// threads or processes may run at the same time.
#pragma once

#include <string>

#include "core/base/fs_service.h"

namespace quillmesh::core::base {

// Keyed by the resolved path of what it guards, so a link and its target share one lock.
// The lock file is <config dir>/locks/<first 32 hex digits of the key's SHA-256>.lock,
// never beside the guarded file, where it would show up among the user's files. Each lock
// opens its own descriptor, so it excludes other threads of this process too. Blocks until
// the lock is held or cannot be taken; released on destruction.
class FileLock {
  public:
    explicit FileLock(const std::string& guarded, const FsService& fs = {});
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Why the lock is not held; "" when it is.
    const std::string& error() const { return error_; }
    // The lock file's path; "" when the guarded path cannot be resolved.
    const std::string& lock_path() const { return lock_path_; }

  private:
    int fd_ = -1;
    std::string error_;
    std::string lock_path_;
};

}  // namespace quillmesh::core::base
