#include "core/install/files.h"

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/text.h"
#include "platform/crypto/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillmesh::core::install {

std::string join_path(const std::vector<std::string>& parts) {
    return base::FsService::join(parts);
}

bool path_lexists(const std::string& path) {
    return base::path_lexists(path);
}

bool path_exists(const std::string& path) {
    return base::path_exists(path);
}

bool path_is_dir(const std::string& path) {
    return base::is_directory(path);
}

bool path_is_file(const std::string& path) {
    return base::is_file(path);
}

bool path_is_regular(const std::string& path) {
    return base::is_regular_file(path);
}

bool path_is_symlink(const std::string& path) {
    return base::is_symlink(path);
}

Result<std::string> read_text_file(const std::string& path) {
    // Destinations and receipts are the user's files: refuse anything absurdly large.
    constexpr std::uint64_t kMaxBytes = 256ULL * 1024 * 1024;
    base::FileRead r = base::read_regular_file(path, kMaxBytes);
    if (r) return std::move(*r.text);
    return Result<std::string>::failure(base::read_failure_text(r));
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

Status rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

std::string sha256_hex(const std::string& data) {
    return platform::crypto::sha256_hex(data);
}

std::string user_home_dir() {
    auto home = base::home_directory();
    return home ? *home : std::string();
}

Status ensure_directory(const std::string& dir) {
    return base::FsService{}.ensure_dir(dir);
}

Status write_file_atomic(const std::string& path, const std::string& content) {
    return base::FsService{}.write_atomic(path, content);
}

}  // namespace quillmesh::core::install
