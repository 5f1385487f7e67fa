/*
 * Keeps a record that spares run-once from listing a queue whose directory has not changed.
 * dc_run_once takes a stamp with queue_stamp and hands it to load_open_jobs; after a listing that
 * left nothing pending it takes a second stamp and calls save_open_jobs only if the two agree. The
 * record is a header line, a digest line and the body built by record_body. Writer and loader
 * share nothing but this layout, so a change to one has to be made in the other.
 */
#include "core/devcompanion/open_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::devcompanion {

namespace {

// The line feed is part of the header, so a first line that ends in 12 instead of 1 does not
// match.
constexpr std::string_view kHeader = "quillmesh devcompanion open 1\n";
constexpr std::uint64_t kMaxOpenBytes = 16u << 20;
// Wider than the coarsest time stamps a queue may sit on (whole seconds, or two on FAT).
constexpr std::int64_t kSettleNs = 3'000'000'000;

std::string open_path(const DcConfig& c) {
    return base::path_join(c.queue, ".open");
}

// The stamp line and the names, as the digest covers them.
std::string record_body(const QueueStamp& s, const std::vector<std::string>& names) {
    // The count tells the loader where the body ends. Device 5, inode 77, change time 900 and the
    // single name a.json give the line "5 77 900 1" and then "a.json".
    std::string body = std::to_string(s.dev) + " " + std::to_string(s.ino) + " " +
                       std::to_string(s.ctime_ns) + " " + std::to_string(names.size()) + "\n";
    for (const auto& n : names) body.append(n).push_back('\n');
    return body;
}

}  // namespace

std::optional<QueueStamp> queue_stamp(const DcConfig& c, bool& settled) {
    // The clock is read first: a change after it cannot carry a stamp older than it.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 platform::clock::now().time_since_epoch())
                                 .count();
    struct stat st;
    if (::stat(c.queue.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    QueueStamp s;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // With a change time of 10 s, a clock at 12 s gives false and one at 14 s gives true. A change
    // time ahead of the clock gives a negative difference and so false.
    settled = now - s.ctime_ns > kSettleNs;
    return s;
}

std::optional<std::vector<std::string>> load_open_jobs(const DcConfig& c, const QueueStamp& s) {
    base::FileRead r = base::read_regular_file(open_path(c), kMaxOpenBytes);
    if (!r) return std::nullopt;
    std::string_view text = *r.text;
    if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
    text.remove_prefix(kHeader.size());
    // "<digest>\n", then the body it covers; whatever follows is the tail of a longer record.
    const size_t digest_end = text.find('\n');
    if (digest_end == std::string_view::npos) return std::nullopt;
    const std::string_view digest = text.substr(0, digest_end);
    text.remove_prefix(digest_end + 1);
    const size_t stamp_end = text.find('\n');
    if (stamp_end == std::string_view::npos) return std::nullopt;
    // "<dev> <ino> <change time in nanoseconds> <count of names>"
    std::string_view line = text.substr(0, stamp_end);
    std::uint64_t fields[4] = {};
    for (auto& field : fields) {
        const size_t space = line.find(' ');
        if (!base::exact_number(line.substr(0, space), field)) return std::nullopt;
        // The last field has no space after it: substr up to npos takes the rest of the line, and
        // here the line becomes empty, so a missing field is parsed from an empty text.
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (fields[0] != s.dev || fields[1] != s.ino ||
        fields[2] != static_cast<std::uint64_t>(s.ctime_ns))
        return std::nullopt;
    const std::uint64_t count = fields[3];
    std::vector<std::string> names;
    size_t at = stamp_end + 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(at, end - at);
        // Only names a listing of the queue could give.
        if (name.size() <= 5 || name.find('/') != std::string_view::npos ||
            name.substr(name.size() - 5) != ".json")
            return std::nullopt;
        names.emplace_back(name);
        at = end + 1;
    }
    // The digest is checked last because only the walk over the counted names tells where the body
    // ends.
    if (platform::crypto::sha256_hex(text.substr(0, at)) != digest) return std::nullopt;
    return names;
}

void save_open_jobs(const base::Dir& queue, const QueueStamp& s,
                    const std::vector<std::string>& names) {
    // A name holding a line feed would be read back as two names, so nothing is written.
    for (const auto& n : names)
        if (n.find('\n') != std::string::npos) return;
    const std::string body = record_body(s, names);
    const std::string text =
        std::string(kHeader) + platform::crypto::sha256_hex(body) + "\n" + body;
    const int fd =
        platform::fs::open_regular_for_writing_at(queue.fd(), ".open", O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return;
    // The text is written before the file is cut to its length. A stop between the two leaves only
    // an old tail, which the loader's count and digest do not cover.
    if (platform::fs::write_all(fd, text) == 0)
        (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    ::close(fd);
}

}  // namespace quillmesh::core::devcompanion
