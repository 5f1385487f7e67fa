#include "core/compile/scratch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/paths.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

namespace {

// The pid in "<prefix><pid>-<suffix>", or 0 when the name is not of that shape.
pid_t owner_pid(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return 0;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace

// A run ended by a signal (Ctrl-C, SIGTERM, kill -9) cannot remove its scratch directory, so
// the next run removes those of processes that are gone.
void remove_stale_scratch(std::string_view prefix) {
    const std::string tmp = system_temp_dir();
    auto names = base::list_directory(tmp);
    if (!names) return;
    for (const auto& name : *names) {
        const pid_t pid = owner_pid(name, prefix);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string path = base::path_join(tmp, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        (void)bundle::remove_tree(path);
    }
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    remove_stale_scratch(prefix);
    std::string templ = base::path_join(
        system_temp_dir(), std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp never reuses an existing path, so nothing already there is taken over.
    if (::mkdtemp(buf.data()) == nullptr) return Result<ScratchDir>::failure(std::strerror(errno));
    return ScratchDir(std::string(buf.data()));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) (void)bundle::remove_tree(path_);
}

}  // namespace quillmesh::core::compile
