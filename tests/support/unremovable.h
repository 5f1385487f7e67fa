// An entry that cannot be removed, also by root (as CI runs): for tests of a removal that
// fails. Root ignores permission bits, so an immutable attribute does it there; any other
// user gets a directory without write permission. Put back when the value ends.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmesh::testing {

class Unremovable {
  public:
    // Makes the entries of directory `dir` unremovable (and `dir` itself, for root). `why`
    // says what stood in the way when it could not be done: the test skips then.
    explicit Unremovable(std::string dir) : dir_(std::move(dir)) {
        if (::geteuid() != 0) {
            struct stat st {};
            if (::stat(dir_.c_str(), &st) != 0 || ::chmod(dir_.c_str(), 0555) != 0) {
                why_ = dir_ + ": " + std::strerror(errno);
                return;
            }
            old_mode_ = st.st_mode & 07777;
            done_ = true;
            return;
        }
        done_ = set_immutable(true);
    }
    ~Unremovable() {
        if (!done_) return;
        if (::geteuid() != 0)
            ::chmod(dir_.c_str(), old_mode_);
        else
            set_immutable(false);
    }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

    bool done() const { return done_; }
    const std::string& why() const { return why_; }

  private:
    bool set_immutable(bool on) {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!ok)
            why_ = "the file system of " + dir_ +
                   " takes no immutable attribute, and root removes anything else: " +
                   std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return ok;
    }

    std::string dir_;
    std::string why_;
    mode_t old_mode_ = 0755;
    bool done_ = false;
};

}  // namespace quillmesh::testing
