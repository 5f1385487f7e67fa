#include "core/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/paths.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::base {

FileLock::FileLock(const std::string& guarded, const FsService& fs) {
    auto key = resolved_path(guarded);
    if (!key) {
        error_ = "cannot resolve " + guarded + ": " + std::strerror(ENOENT);
        return;
    }
    const std::string config = fs.quillmesh_config_dir();
    if (config.empty()) {
        error_ = "cannot determine the home directory";
        return;
    }
    const std::string dir = path_join(config, "locks");
    lock_path_ = path_join(dir, platform::crypto::sha256_hex(*key).substr(0, 32) + ".lock");
    if (Status made = fs.ensure_dir(dir); !made) {
        error_ = made.message();
        return;
    }
    fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = "cannot open " + lock_path_ + ": " + std::strerror(errno);
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = "cannot lock " + lock_path_ + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillmesh::core::base
