#include "core/install/files.h"

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/text.h"
#include "platform/crypto/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

std::string real_path(const std::string& path) {
    if (path.empty()) return "";
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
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

std::string now_rfc3339_ms() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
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
