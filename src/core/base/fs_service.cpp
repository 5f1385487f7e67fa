#include "core/base/fs_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/random.h"
#include "core/base/text.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::base {

namespace {

Status fs_error(std::string message) {
    return Status::failure(std::move(message), 1);
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

Result<std::string> home_directory() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        std::string v = env_or_empty(name);
        if (!v.empty()) return v;
    }
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return Result<std::string>::failure("cannot determine the home directory", 1);
}

std::string FsService::join(const std::vector<std::string>& parts) {
    if (parts.empty()) return "";
    std::string acc = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        bool was_empty = acc.empty();
        while (!acc.empty() && is_sep(acc.back())) acc.pop_back();
        if (!parts[i].empty()) acc += "/" + parts[i];
        if (was_empty) {
            size_t b = 0;
            while (b < acc.size() && is_sep(acc[b])) ++b;
            acc.erase(0, b);
        }
    }
    return acc;
}

std::string FsService::home_dir() const {
    if (!home.empty()) return home;
    auto h = home_directory();
    return h ? *h : std::string();
}

std::string FsService::quillmesh_data_dir() const {
    std::string base = env_or_empty("XDG_DATA_HOME");
    if (base.empty()) base = join({home_dir(), ".local", "share"});
    return join({base, "quillmesh", "data"});
}

std::string FsService::quillmesh_config_dir() const {
    std::string base = env_or_empty("XDG_CONFIG_HOME");
    if (base.empty()) base = join({home_dir(), ".config"});
    return join({base, "quillmesh"});
}

std::string FsService::receipt_dir() const {
    return join({quillmesh_config_dir(), "receipts"});
}

Status FsService::ensure_dir(const std::string& dir) const {
    auto fail = [&](const std::string& reason) {
        return fs_error("mkdir_all failed: " + dir + ": " + reason);
    };
    if (dir.empty()) return fail("empty path");
    // Create each prefix in turn, so a file in the way is named precisely.
    size_t pos = 0;
    while (true) {
        size_t next = dir.find('/', pos);
        std::string prefix = dir.substr(0, next);
        pos = next == std::string::npos ? dir.size() : next + 1;
        if (!prefix.empty()) {
            struct stat st;
            if (::stat(prefix.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail("`" + prefix + "` already exists, and is not a folder");
            } else if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                return fail(std::strerror(errno));
            } else if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return fail("`" + prefix + "` already exists, and is not a folder");
            }
        }
        if (next == std::string::npos) break;
    }
    return ok_status();
}

Status FsService::write_atomic(const std::string& path, const std::string& content) const {
    platform::fs::Disk& d = disk ? *disk : platform::fs::real_disk();
    Status made = ensure_dir(parent_path(path));
    if (!made) return made;

    // Unique per call: threads of one process may write the same target at once.
    static std::atomic<unsigned long> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)) + "." + random_hex(8);
    auto write_failed = [&](int err) {
        return fs_error("write temp failed: " + tmp + ": " + std::strerror(err));
    };

    struct stat old;
    const bool keep_mode = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    int fd = d.create_exclusive(tmp, 0666);
    if (fd < 0) return write_failed(errno);
    auto abandon = [&](int err) {
        d.close(fd);
        d.remove(tmp);
        return write_failed(err);
    };
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = d.write(fd, content.data() + done, content.size() - done);
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (keep_mode && d.set_mode(fd, old.st_mode & 07777) != 0) return abandon(errno);
    if (d.sync(fd) != 0) return abandon(errno);
    if (d.close(fd) != 0) {
        int err = errno;
        d.remove(tmp);
        return write_failed(err);
    }
    if (d.rename(tmp, path) != 0) {
        int err = errno;
        d.remove(tmp);
        return fs_error("rename failed: " + tmp + " -> " + path + ": " + std::strerror(err));
    }
    return ok_status();
}

}  // namespace quillmesh::core::base
