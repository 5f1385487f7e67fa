// Resolving a relative path below an open directory without ever leaving it: the kernel walks
// the path (openat2 with RESOLVE_BENEATH), so the check and the open are one system call and
// nothing can be swapped in between.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillmesh::platform::fs {

// Opens `rel` below `dir_fd` (as openat does, O_CLOEXEC added): links on the way and at the
// end are followed while they stay below `dir_fd`; a link leading out of it (through "..", or
// absolute: an absolute link is refused even when it points back inside) and a ".." that
// climbs above it fail with EXDEV. A lookup that a rename elsewhere raced (EAGAIN) is tried
// again a few times. Where the kernel cannot do this (ENOSYS) or a sandbox refuses it (EPERM),
// fails with ENOTSUP: the caller falls back to a walk that follows no link at all.
// -1 with errno on failure.
int open_beneath(int dir_fd, const std::string& rel, int flags, mode_t mode = 0);

// Whether the kernel resolves below a directory here (asked once).
bool beneath_available();

// Makes open_beneath answer ENOTSUP from now on (false) or again use the kernel (true), so the
// strict fallback can be exercised where openat2 exists.
void set_beneath_available(bool available);

}  // namespace quillmesh::platform::fs
