// The file operations behind whole-file writes. Writers take a Disk so tests can make the
// Nth write or rename fail and check that nothing was lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmesh::platform::fs {

// How an append opens its file. The defaults suit run and trace files; a caller that has always
// written its log with other bits, or into an existing file only, says so.
struct AppendOptions {
    mode_t mode = 0666;
    bool create = true;
    // Off for files whose owner may place a link there on purpose (a shared history file).
    bool nofollow = true;
    // The file holds whole lines: when its last line was cut short (a writer killed part-way),
    // a line feed goes first, so the new line is never glued onto it. Off for a log that is
    // appended in pieces.
    bool lines = true;
};

// Each call returns what the system call does: -1 with errno set on failure. The calls that
// name a file take it relative to an open directory (as openat does): below a root that is
// the directory handle's descriptor. The *_path forms pass AT_FDCWD, for the user's own state
// only, so a test's Disk sees every call through the one virtual.
class Disk {
  public:
    virtual ~Disk() = default;
    // Creates a new file for writing; never follows a link and never opens an existing file.
    [[nodiscard]] virtual int create_exclusive_at(int dir_fd, const std::string& name, mode_t mode);
    [[nodiscard]] int create_exclusive_path(const std::string& path, mode_t mode);
    [[nodiscard]] virtual ssize_t write(int fd, const char* data, size_t size);
    [[nodiscard]] virtual int set_mode(int fd, mode_t mode);
    [[nodiscard]] virtual int sync(int fd);
    [[nodiscard]] virtual int close(int fd);
    [[nodiscard]] virtual int rename_at(int from_dir, const std::string& from, int to_dir,
                                        const std::string& to);
    [[nodiscard]] int rename_path(const std::string& from, const std::string& to);
    [[nodiscard]] virtual int remove_at(int dir_fd, const std::string& name);
    [[nodiscard]] int remove_path(const std::string& path);
    // Like rename, but fails with EEXIST instead of replacing an existing target.
    [[nodiscard]] virtual int rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to);
    [[nodiscard]] int rename_noreplace_path(const std::string& from, const std::string& to);
    // Appends all of `data` to the regular file at `path` in one open, so concurrent writers
    // interleave whole lines; a write that fails part-way is cut back, so no half line remains
    // (EFBIG past a file-size limit included, which needs SIGXFSZ ignored).
    [[nodiscard]] virtual int append_at(int dir_fd, const std::string& name, const char* data,
                                        size_t size, const AppendOptions& options = {});
    [[nodiscard]] int append_path(const std::string& path, const char* data, size_t size,
                                  const AppendOptions& options = {});
    // The flush of files written without one, in two passes so the disk works on all of them
    // at once: start_writeback starts writing the file's data out (sync_file_range) without
    // waiting, sync_data waits until it is on the disk (fdatasync). Neither waits for data of
    // other files or other processes. Both refuse a link.
    [[nodiscard]] virtual int start_writeback(const std::string& path);
    [[nodiscard]] virtual int sync_data(const std::string& path);
    // Flushes the entries of a directory (fsync): files renamed into it, directories made in
    // it.
    [[nodiscard]] virtual int sync_directory(const std::string& path);
    // Opens a directory for reading (close-on-exec), the handle a directory lock is taken on.
    [[nodiscard]] virtual int open_directory(const std::string& path);
};

// Opens the regular file at `path` for writing without ever blocking: `flags` are the access
// mode (O_WRONLY or O_RDWR) and whichever of O_CREAT, O_EXCL, O_TRUNC, O_APPEND the caller
// wants. The open itself never waits (a FIFO nobody reads fails with ENXIO), a link is refused
// unless `follow_links`, and anything that turns out not to be a regular file (FIFO, device,
// socket) is closed again with EINVAL. The descriptor returned blocks as usual; -1 with errno
// on failure. Callers name `path` in their message.
[[nodiscard]] int open_regular_for_writing(const std::string& path, int flags, mode_t mode = 0666,
                                           bool follow_links = false);
// The same for a path relative to the open directory `dir_fd` (as openat takes it).
[[nodiscard]] int open_regular_for_writing_at(int dir_fd, const std::string& path, int flags,
                                              mode_t mode = 0666, bool follow_links = false);

// The real file system.
Disk& real_disk();

// Writes all of `data` to `fd`, retrying short writes. 0 when done, else the errno of the
// failed write (EIO when a write took nothing).
[[nodiscard]] int write_all(Disk& disk, int fd, std::string_view data);
[[nodiscard]] inline int write_all(int fd, std::string_view data) {
    return write_all(real_disk(), fd, data);
}

}  // namespace quillmesh::platform::fs
