// Opening directories below a root the program owns (an output tree, a data root, a
// workspace) without ever following a link there.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::base {

// An open directory, closed with the value.
class DirHandle {
  public:
    DirHandle() = default;
    explicit DirHandle(int fd) : fd_(fd) {}
    DirHandle(DirHandle&& other) noexcept : fd_(other.release()) {}
    DirHandle& operator=(DirHandle&& other) noexcept;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle();

    int fd() const { return fd_; }
    int release();

  private:
    int fd_ = -1;
};

// Opens `dir`, which is `root` or lies below it (root joined with names, as text), one
// component at a time from the root's descriptor, never through a link; with `create`, missing
// components are made. The root itself is opened as any path is, links followed. A link below
// the root fails with "<path of the link>: a link, never followed" (code ELOOP); any other
// failure with the system's reason alone and its errno as the code (callers name the path).
// A ".." is folded as text (no link below the root is followed); one that climbs above the
// root, or a `dir` outside it, fails with EINVAL's reason.
Result<DirHandle> open_dir_below(const std::string& root, const std::string& dir, bool create);

// Opens the directory `rel` ("/"-separated names, none of them "..") below the open directory
// `at`, whose path `at_path` names it in messages, one name at a time and never through a
// link; with `create`, missing ones are made. Fails as open_dir_below does.
Result<DirHandle> open_dir_at(const DirHandle& at, const std::string& at_path, std::string_view rel,
                              bool create);

// Whether `path` is `root` or lies below it, as text.
bool lies_below(const std::string& root, const std::string& path);

}  // namespace quillmesh::core::base
