/*
 * Starts, extends and inspects job logs: writes go by name through a Dir, while the two readers
 * open a path and fold a missing or empty file into a plain "nothing" value.
 */
#include "server/jobs/job_log.h"

#include "core/base/file_read.h"
#include "platform/fs/disk.h"

namespace quillmesh::server {

Status start_log(const core::base::Dir& dir, const std::string& name, std::string_view text) {
    // A log can be made again from nothing: no flush to the disk.
    core::base::WriteOptions options;
    options.flush = false;
    options.mode = 0644;
    return dir.write_atomic(name, text, options);
}

Status append_log(const core::base::Dir& dir, const std::string& name, std::string_view text,
                  bool create) {
    return dir.append(name, text, {.mode = 0644, .create = create, .lines = false},
                      core::base::AtName::follow_inside);
}

int last_log_byte(const std::string& path) {
    auto file = core::base::open_regular_file_nofollow(path);
    if (!file || file.size == 0) return -1;
    int last = -1;
    file.read_pieces([&](std::string_view piece) {
        // Through unsigned char a byte 0xFF gives 255 and stays apart from the -1 for no byte.
        last = static_cast<unsigned char>(piece.back());
        return true;
    });
    return last;
}

std::string last_log_line(const std::string& path) {
    auto file = core::base::open_regular_file_nofollow(path);
    if (!file || file.size == 0) return "";
    // A line of the server's own is short: the tail holds it whole.
    constexpr std::uint64_t kTail = 1024;
    // A 5000-byte log is read from 3976, a 300-byte one from 0.
    const std::uint64_t from = file.size > kTail ? file.size - kTail : 0;
    std::string tail;
    file.read_pieces_from(from, [&](std::string_view piece) {
        tail.append(piece);
        return true;
    });
    // Only one line feed comes off, so a log ending in two gives "".
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    const size_t cut = tail.rfind('\n');
    // Without a line feed, a tail that starts past 0 may hold only the end of a line, so "" is
    // returned instead of a fragment.
    if (cut == std::string::npos) return from == 0 ? tail : "";
    return tail.substr(cut + 1);
}

}  // namespace quillmesh::server
