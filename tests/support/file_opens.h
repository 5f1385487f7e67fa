// Counting the opens of files in watched directories through inotify, so a test can show that
// a command reads a file once, or not at all, with no hook in the code under test. The
// kernel queues an event when the open happens, in this process or any other, so every open
// made before take() is called is counted.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

namespace quillmesh::testing {

class FileOpens {
  public:
    FileOpens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileOpens() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    // Watches the files directly in `dir`; false when that cannot be done.
    bool watch(const std::string& dir) {
        const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
        if (wd < 0) return false;
        dirs_[wd] = dir;
        return true;
    }

    // Watches the files directly in `dir` and the listings of `dir` itself, which take()
    // counts as "<dir>/".
    bool watch_listings(const std::string& dir) {
        const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
        if (wd < 0) return false;
        dirs_[wd] = dir;
        return true;
    }

    // The opens of files since the last call, by path; a lost event shows as "<overflow>".
    std::map<std::string, int> take() {
        std::map<std::string, int> opens;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->mask & IN_Q_OVERFLOW)
                    ++opens["<overflow>"];
                else if (e->len > 0 && (e->mask & IN_OPEN) && !(e->mask & IN_ISDIR))
                    ++opens[dirs_[e->wd] + "/" + e->name];
                else if (e->len == 0 && (e->mask & IN_ACCESS))
                    ++opens[dirs_[e->wd] + "/"];
                p += sizeof(inotify_event) + e->len;
            }
        }
        return opens;
    }

  private:
    int fd_;
    std::map<int, std::string> dirs_;
};

}  // namespace quillmesh::testing
