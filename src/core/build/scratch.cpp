/*
 * Creates a uniquely named temporary directory whose ScratchDir owner removes it, with its
 * content, on destruction.
 */
#include "core/build/scratch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/text.h"
#include "core/build/fs_ops.h"

namespace quillmesh::core::build {

std::string system_temp_dir() {
    std::string t = base::env_or_empty("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    std::string templ =
        join_path(system_temp_dir(), std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    // mkdtemp replaces the X characters in place and needs a terminated, writable buffer, hence
    // the copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp never reuses an existing path, so nothing already there is taken over.
    if (::mkdtemp(buf.data()) == nullptr) return Result<ScratchDir>::failure(std::strerror(errno));
    return ScratchDir(std::string(buf.data()));
}

// A moved-from string need not be empty; without the clear, both objects could remove the same
// directory.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace quillmesh::core::build
