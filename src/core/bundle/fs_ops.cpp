#include "core/bundle/fs_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::bundle {

namespace {

std::string sys_error() {
    return std::strerror(errno);
}

}  // namespace

Status make_dirs(const std::string& dir) {
    if (dir.empty()) return ok_status();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Status::failure(ec.message());
    if (!base::is_directory(dir)) return Status::failure(std::strerror(ENOTDIR));
    return ok_status();
}

Status write_in_place(const std::string& path, std::string_view content) {
    // A link or a pipe planted at an output path must not redirect or stall the write.
    int fd = platform::fs::open_regular_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return Status::failure(sys_error());
    if (int err = platform::fs::write_all(fd, content)) {
        ::close(fd);
        return Status::failure(std::strerror(err));
    }
    if (::close(fd) != 0) return Status::failure(sys_error());
    return ok_status();
}

std::string file_digest(const std::string& path) {
    return base::file_digest(path, *source_read.max_bytes);
}

void sort_bytes(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
}

}  // namespace quillmesh::core::bundle
