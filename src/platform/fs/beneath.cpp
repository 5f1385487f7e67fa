#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillmesh::platform::fs {

namespace {

// -1: not asked yet; 1: the kernel resolves below a directory; 0: it cannot (or a caller
// said so).
std::atomic<int> kernel_beneath{-1};

long call_openat2(int dir_fd, const char* rel, const struct open_how& how) {
    return ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
}

// Asked once with a lookup that cannot fail for any other reason: EPERM from a real open
// (an immutable file opened for writing) must not be taken for a sandbox's refusal.
bool probe() {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = call_openat2(AT_FDCWD, ".", how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 || (errno != ENOSYS && errno != EPERM);
}

}  // namespace

int open_beneath(int dir_fd, const std::string& rel, int flags, mode_t mode) {
    int state = kernel_beneath.load(std::memory_order_relaxed);
    if (state < 0) {
        state = probe() ? 1 : 0;
        int expected = -1;
        if (!kernel_beneath.compare_exchange_strong(expected, state)) state = expected;
    }
    if (state == 0) {
        errno = ENOTSUP;
        return -1;
    }
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = call_openat2(dir_fd, rel.c_str(), how);
        if (fd >= 0) return static_cast<int>(fd);
        const int err = errno;
        if (err == EINTR) continue;
        // A rename or mount elsewhere raced the lookup: nothing is wrong with the path.
        if (err == EAGAIN && attempt < 16) continue;
        if (err == ENOSYS) {
            kernel_beneath.store(0, std::memory_order_relaxed);
            errno = ENOTSUP;
            return -1;
        }
        errno = err;
        return -1;
    }
}

bool beneath_available() {
    if (kernel_beneath.load(std::memory_order_relaxed) < 0) {
        int expected = -1;
        kernel_beneath.compare_exchange_strong(expected, probe() ? 1 : 0);
    }
    return kernel_beneath.load(std::memory_order_relaxed) == 1;
}

void set_beneath_available(bool available) {
    kernel_beneath.store(available ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace quillmesh::platform::fs
