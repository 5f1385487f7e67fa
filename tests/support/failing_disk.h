// A Disk that fails on demand, so a test can break a write at any step and check what is
// left behind.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/fs/disk.h"

namespace quillmesh::testing {

class FailingDisk : public platform::fs::Disk {
  public:
    enum class Op {
        create_exclusive,
        write,
        set_mode,
        sync,
        close,
        rename,
        remove,
        rename_noreplace,
        append,
        start_writeback,
        sync_data,
        sync_directory,
        open_directory
    };

    FailingDisk() = default;
    // Fails the nth call (from 1) of `op` with `error`.
    FailingDisk(Op op, int nth, int error = EIO) : op_(op), nth_(nth), error_(error) {}

    // Each write writes at most this many bytes; 0: as many as asked.
    size_t max_write = 0;
    // Runs before each call with its paths (from, to; "" where the call takes a
    // descriptor); false fails the call with the chosen error.
    std::function<bool(Op, const std::string&, const std::string&)> before;
    // Runs after each call that succeeded.
    std::function<void(Op, const std::string&, const std::string&)> after;

    int calls(Op op) const {
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

    int create_exclusive_at(int dir, const std::string& name, mode_t mode) override {
        return run(Op::create_exclusive, shown(dir, name), "",
                   [&] { return Disk::create_exclusive_at(dir, name, mode); });
    }
    ssize_t write(int fd, const char* data, size_t size) override {
        if (max_write) size = std::min(size, max_write);
        return run(Op::write, "", "", [&] { return Disk::write(fd, data, size); });
    }
    int set_mode(int fd, mode_t mode) override {
        return run(Op::set_mode, "", "", [&] { return Disk::set_mode(fd, mode); });
    }
    int sync(int fd) override {
        return run(Op::sync, "", "", [&] { return Disk::sync(fd); });
    }
    int close(int fd) override {
        // A failed close still releases the descriptor, as close(2) does.
        if (fails(Op::close, "", "")) {
            (void)Disk::close(fd);
            errno = error_;
            return -1;
        }
        int rc = Disk::close(fd);
        if (rc == 0 && after) after(Op::close, "", "");
        return rc;
    }
    int rename_at(int from_dir, const std::string& from, int to_dir,
                  const std::string& to) override {
        return run(Op::rename, shown(from_dir, from), shown(to_dir, to),
                   [&] { return Disk::rename_at(from_dir, from, to_dir, to); });
    }
    int remove_at(int dir, const std::string& name) override {
        return run(Op::remove, shown(dir, name), "", [&] { return Disk::remove_at(dir, name); });
    }
    int rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) override {
        return run(Op::rename_noreplace, shown(from_dir, from), shown(to_dir, to),
                   [&] { return Disk::rename_noreplace_at(from_dir, from, to_dir, to); });
    }
    int append_at(int dir, const std::string& name, const char* data, size_t size,
                  const platform::fs::AppendOptions& options = {}) override {
        return run(Op::append, shown(dir, name), "",
                   [&] { return Disk::append_at(dir, name, data, size, options); });
    }

    int start_writeback(const std::string& path) override {
        return run(Op::start_writeback, path, "", [&] { return Disk::start_writeback(path); });
    }
    int sync_data(const std::string& path) override {
        return run(Op::sync_data, path, "", [&] { return Disk::sync_data(path); });
    }
    int sync_directory(const std::string& path) override {
        return run(Op::sync_directory, path, "", [&] { return Disk::sync_directory(path); });
    }

    int open_directory(const std::string& path) override {
        return run(Op::open_directory, path, "", [&] { return Disk::open_directory(path); });
    }

  private:
    // The path a call reaches, for the callbacks: the directory's current path (read from
    // /proc, which only a test does) joined with the name.
    static std::string shown(int dir, const std::string& name) {
        if (dir == AT_FDCWD) return name;
        char buf[4096];
        const ssize_t n =
            ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf, sizeof buf);
        return (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()) + "/" + name;
    }

    bool fails(Op op, const std::string& a, const std::string& b) {
        const int n = ++calls_[op];
        if (op_ && *op_ == op && n == nth_) return true;
        return before && !before(op, a, b);
    }
    template <class Call>
    auto run(Op op, const std::string& a, const std::string& b, Call call) -> decltype(call()) {
        if (fails(op, a, b)) {
            errno = error_;
            return -1;
        }
        auto rc = call();
        if (rc >= 0 && after) after(op, a, b);
        return rc;
    }

    std::optional<Op> op_;
    int nth_ = 0;
    int error_ = EIO;
    std::map<Op, int> calls_;
};

}  // namespace quillmesh::testing
