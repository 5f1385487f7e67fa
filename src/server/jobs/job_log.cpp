#include "server/jobs/job_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"

namespace quillmesh::server {

namespace {

bool write_fd(int fd, std::string_view text) {
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

bool start_log(const std::string& path, std::string_view text) {
    return write_fd(::open(path.c_str(), kWriteFlags | O_CREAT | O_TRUNC, 0644), text);
}

bool create_log_if_missing(const std::string& path, std::string_view text) {
    return write_fd(::open(path.c_str(), kWriteFlags | O_CREAT | O_EXCL, 0644), text);
}

bool append_log(const std::string& path, std::string_view text, bool create) {
    int flags = kWriteFlags | O_APPEND | (create ? O_CREAT : 0);
    return write_fd(::open(path.c_str(), flags, 0644), text);
}

bool replace_log(const std::string& path, const std::string& text) {
    return static_cast<bool>(core::base::FsService{}.write_atomic(path, text));
}

int last_log_byte(const std::string& path) {
    auto file = core::base::open_regular_file_nofollow(path);
    if (!file || file.size == 0) return -1;
    int last = -1;
    file.read_pieces([&](std::string_view piece) {
        last = static_cast<unsigned char>(piece.back());
        return true;
    });
    return last;
}

}  // namespace quillmesh::server
