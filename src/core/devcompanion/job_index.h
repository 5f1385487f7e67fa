// The queue's index, <queue>/.index: what is known of the job files that no step of the
// queue takes any more (finished, or in a state nothing acts on), so that run-once passes them
// by without opening them and status lists them without reading them. It is a hint only: an
// entry counts while its file is the one it describes, every other job file is read as
// before, and a lost or damaged index is rebuilt from the job files by the next run-once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/dir.h"
#include "core/devcompanion/config.h"
#include "core/devcompanion/job.h"

namespace quillmesh::core::devcompanion {

class JobIndex {
  public:
    // The index of the queue; empty when it is missing, unreadable or of another form.
    static JobIndex load(const DcConfig& config);
    // The same, read through the queue's handle.
    static JobIndex load(const base::Dir& queue);

    // The entry's key for the job file `name` in `dir`: the name in the workspace layout, the
    // state directory's name, "/" and the name in the harness layout.
    static std::string key(const DcConfig& config, const std::string& dir, const std::string& name);

    // Whether the file that a listing gave with inode `ino` is a known one: no state change
    // happens without a rename, which gives the file a new inode. The entry counts as seen.
    bool settled(std::string_view key, std::uint64_t ino);
    // What status shows of a known file whose inode, size and time are those of `st`: the
    // job's id, project label (as `project`), created_at, status and request summary.
    std::optional<DcJob> shown(const std::string& key, const struct stat& st) const;

    // Records a job read from a file whose status was `st` before the read; a job that a step
    // may still take (pending, running) is not recorded. Whether it was recorded.
    bool add(const std::string& key, const struct stat& st, const DcJob& job, bool harness);
    // Drops the entry, so a new file under a known name is read.
    void forget(const std::string& key);
    bool has(const std::string& key) const { return entries_.count(key) != 0; }
    // Drops the entries that settled() did not see: their file is gone or was replaced.
    void keep_seen();

    // Writes what changed since load: new lines appended, or the whole index when it was
    // missing or damaged or holds more stale lines than live ones. The caller holds the
    // queue's lock.
    [[nodiscard]] Status save(const base::Dir& queue);
    // The same where the index is only a hint (status reads the job files themselves): one
    // that cannot be saved is named on standard error, never a failure, and a later step
    // builds it again from the job files.
    void save_or_note(const base::Dir& queue);

  private:
    // Views into the text read or into the lines added, which the index owns: a run-once
    // that passes finished jobs by looks at no more of their entries than key and inode.
    struct Entry {
        std::uint64_t ino = 0;
        std::string_view rest;  // size, time in nanoseconds, the JSON array status shows
        bool seen = false;
    };
    std::string_view own(std::string text);
    static JobIndex from(base::FileRead read);

    std::vector<std::unique_ptr<std::string>> texts_;
    std::unordered_map<std::string_view, Entry> entries_;
    std::vector<std::string_view> added_;  // lines to append
    size_t lines_ = 0;                     // entry lines in the file as loaded
    bool rewrite_ = false;
};

// Makes the index forget `key` before a new job file takes that name; an index that cannot be
// changed is removed. The error when neither works. The caller holds the queue lock.
[[nodiscard]] Status unindex_name(const base::Dir& queue, const std::string& key);

// Harness layout: adds the job file `name` in the state directory `dir` to the index (its job
// read from it unless given), so status lists it without reading it. A hint only: when it
// cannot be recorded, status reads the file. The caller holds the queue lock.
void index_finished(const DcConfig& config, const base::Dir& queue, const std::string& dir,
                    const std::string& name, const DcJob* job = nullptr);

}  // namespace quillmesh::core::devcompanion
