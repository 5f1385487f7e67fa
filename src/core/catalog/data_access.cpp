#include "core/catalog/data_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmesh::core::catalog {

namespace {
// Catalogue files are small; anything larger is not one of ours.
constexpr off_t max_read_bytes = 16 * 1024 * 1024;
}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

static size_t last_separator(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash != std::string::npos ? slash : path.rfind('\\');
}

std::string parent_dir(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? "." : path.substr(0, sep);
}

std::string base_name(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::failure(path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result<std::string>::failure(path + ": not a regular file");
    }
    if (st.st_size > max_read_bytes) {
        ::close(fd);
        return Result<std::string>::failure(path + ": file too large");
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Result<std::string>::failure(path + ": " + std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > static_cast<size_t>(max_read_bytes)) {
            ::close(fd);
            return Result<std::string>::failure(path + ": file too large");
        }
    }
    ::close(fd);
    return out;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<DirId> dir_id(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirId{static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino)};
}

EmbeddedView builtin_embedded_view() {
    // The built-in tree is not linked into this build yet: it reads as an empty store.
    EmbeddedView v;
    v.keys = [] { return std::vector<std::string>(); };
    v.ls = [](const std::string&) { return std::vector<std::string>(); };
    v.is_dir = [](const std::string&) { return false; };
    v.read_file = [](const std::string&) { return std::optional<std::string>(); };
    return v;
}

std::optional<std::string> locate_data_root() {
    const char* env = std::getenv("QUILLMESH_ROOT");
    if (env && *env) return std::string(env);
    return std::nullopt;
}

}  // namespace quillmesh::core::catalog
