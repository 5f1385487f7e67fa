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
};

// The real file system.
Disk& real_disk();

}  // namespace quillmesh::platform::fs
