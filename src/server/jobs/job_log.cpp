#include "server/jobs/job_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "platform/fs/disk.h"

namespace quillmesh::server {

namespace {

bool write_fd(int fd, std::string_view text) {
    if (fd < 0) return false;
    const bool ok = platform::fs::write_all(fd, text) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool start_log(const std::string& path, std::string_view text) {
    return write_fd(
        platform::fs::open_regular_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0644), text);
}

bool create_log_if_missing(const std::string& path, std::string_view text) {
    return write_fd(platform::fs::open_regular_for_writing(path, O_WRONLY | O_CREAT | O_EXCL, 0644),
                    text);
}

bool append_log(const std::string& path, std::string_view text, bool create) {
    return platform::fs::real_disk().append_path(path, text.data(), text.size(),
                                            {.mode = 0644, .create = create, .lines = false}) == 0;
}

bool replace_log(const std::string& path, const std::string& text) {
    return static_cast<bool>(core::base::FsService{}.write_user_file(path, text));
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
