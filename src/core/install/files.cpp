#include "core/install/files.h"

#include "platform/crypto/sha256.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quillmesh::core::install {

std::string join_path(const std::vector<std::string>& parts) {
    if (parts.empty()) return "";
    std::string out = parts[0];
    for (size_t k = 1; k < parts.size(); ++k) {
        bool was_empty = out.empty();
        while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
        if (parts[k].empty()) continue;
        out += '/';
        out += parts[k];
        if (was_empty) {
            size_t lead = 0;
            while (lead < out.size() && out[lead] == '/') ++lead;
            out.erase(0, lead);
        }
    }
    return out;
}

bool path_lexists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool path_is_dir(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_is_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool path_is_regular(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_symlink(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string real_path(const std::string& path) {
    if (path.empty()) return "";
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
}

Result<std::string> read_text_file(const std::string& path) {
    // O_NONBLOCK keeps a FIFO planted at a destination from hanging the install.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Result<std::string>::failure(std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result<std::string>::failure("not a regular file");
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Result<std::string>::failure(std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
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
    const char* profile = std::getenv("USERPROFILE");
    if (profile && *profile) return profile;
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

bool is_plain_component(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace quillmesh::core::install

namespace quillmesh::core::install {

Status ensure_directory(const std::string& dir) {
    if (dir.empty() || path_is_dir(dir)) return ok_status();
    std::string partial;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        partial = dir.substr(0, next);
        pos = next + 1;
        if (partial.empty() || path_is_dir(partial)) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return Status::failure("mkdir_all failed: " + dir + ": " + std::strerror(errno), 1);
        if (!path_is_dir(partial))
            return Status::failure("mkdir_all failed: " + dir + ": `" + partial +
                                       "` already exists, and is not a folder",
                                   1);
    }
    return ok_status();
}

Status write_file_atomic(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (auto made = ensure_directory(parent); !made) return made;

    static unsigned counter = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." +
              std::to_string(std::rand() & 0xffff);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return Status::failure("write temp failed: " + tmp + ": " + std::strerror(errno), 1);
    auto fail_temp = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Status::failure("write temp failed: " + tmp + ": " + std::strerror(err), 1);
    };
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_temp(errno);
        }
        done += static_cast<size_t>(n);
    }
    struct stat old;
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    if (::fsync(fd) != 0) return fail_temp(errno);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Status::failure("rename failed: " + tmp + " -> " + path + ": " + std::strerror(err),
                               1);
    }
    return ok_status();
}

}  // namespace quillmesh::core::install
