/*
 * Asks a terminal device how many bytes wait in its input queue, and empties the queue of the
 * terminal on standard input.
 */
#include "platform/process/terminal_input.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quillmesh::platform::process {

std::optional<int> unread_terminal_input(const std::string& tty) {
    if (!tty.starts_with("/dev/")) return std::nullopt;
    // Read-only and never made our controlling terminal: looking changes nothing there.
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int pending = 0;
    const int rc = ::ioctl(fd, FIONREAD, &pending);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    return pending;
}

void drop_unread_terminal_input() {
    // TCIFLUSH discards only input received and not read; output still waiting to be sent stays.
    if (::isatty(STDIN_FILENO)) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace quillmesh::platform::process
