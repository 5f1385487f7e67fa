// The file operations behind whole-file writes. Writers take a Disk so tests can make the
// Nth write or rename fail and check that nothing was lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quillmesh::platform::fs {

// Each call returns what the system call does: -1 with errno set on failure.
class Disk {
  public:
    virtual ~Disk() = default;
    // Creates a new file for writing; never follows a link and never opens an existing file.
    virtual int create_exclusive(const std::string& path, mode_t mode);
    virtual ssize_t write(int fd, const char* data, size_t size);
    virtual int set_mode(int fd, mode_t mode);
    virtual int sync(int fd);
    virtual int close(int fd);
    virtual int rename(const std::string& from, const std::string& to);
    virtual int remove(const std::string& path);
    // Like rename, but fails with EEXIST instead of replacing an existing target.
    virtual int rename_noreplace(const std::string& from, const std::string& to);
    // Appends all of `data` to the regular file at `path`, creating it when missing and never
    // following a link; a write that fails part-way is cut back, so no half line remains.
    virtual int append(const std::string& path, const char* data, size_t size);
    // Flushes everything written to the file system that holds `path` (syncfs): file data and
    // directory entries alike, in one call however many files were written.
    virtual int sync_file_system(const std::string& path);
};

// The real file system.
Disk& real_disk();

}  // namespace quillmesh::platform::fs
