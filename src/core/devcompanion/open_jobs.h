// The queue's open jobs, <queue>/.open: the names of the job files that a listing under the
// queue lock found and the index does not know as settled (pending, running, unreadable), with
// the queue directory's identity and change time then. While the change time is the same, no
// entry was added, removed or renamed, so run-once reads those files and lists nothing. Like
// the index it is a hint: anything else found in it sends run-once back to the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/dir.h"
#include "core/devcompanion/config.h"

namespace quillmesh::core::devcompanion {

struct QueueStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const QueueStamp&) const = default;
};

// The queue directory's stamp now; none when it cannot be examined. `settled` tells whether
// its change time lies far enough behind the clock that any later change gets another one:
// a change within the file system's time granularity of the stamp would leave it as it is.
std::optional<QueueStamp> queue_stamp(const DcConfig& config, bool& settled);

// The names recorded for `stamp`; none when the record is missing, damaged or was made for
// another stamp.
std::optional<std::vector<std::string>> load_open_jobs(const DcConfig& config,
                                                       const QueueStamp& stamp);

// Records `names` for `stamp`. Written in place, since a rename would change the directory;
// a write cut short fails its digest and reads as no record. The caller holds the queue lock;
// `queue` is its handle.
void save_open_jobs(const base::Dir& queue, const QueueStamp& stamp,
                    const std::vector<std::string>& names);

}  // namespace quillmesh::core::devcompanion
