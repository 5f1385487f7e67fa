/*
 * Lists, reads, orders and moves job files for the verbs that work on the queue. A listing from
 * job_files is read one file at a time by read_job_file, and callers pair each job with the
 * modification second that sorted_by_mtime orders by. The functions keep no state and take no
 * lock: whoever moves files or acts on a listing must hold the queue lock around the whole
 * sequence.
 */
#include "core/devcompanion/queue_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/file_read.h"
#include "core/base/ident.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"

namespace quillmesh::core::devcompanion {

std::vector<JobFile> job_files(
    const std::string& dir, std::string_view ext,
    const std::function<bool(std::string_view, std::uint64_t)>& pass_by, bool* saw_temporary) {
    std::vector<JobFile> out;
    auto entries = base::list_directory_entries(dir);
    // A folder that cannot be listed looks the same to the caller as one without jobs.
    if (!entries) return out;
    for (auto& e : *entries) {
        const std::string& name = e.name;
        // The length is tested first, since the subtraction would wrap around for a name shorter
        // than the ending. compare gives nonzero when the endings differ.
        if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext)) {
            if (saw_temporary && base::has_temp_mark(name)) *saw_temporary = true;
            continue;
        }
        if (pass_by && pass_by(name, e.ino)) continue;
        // The path is built while name still refers to e.name, which the next line moves away.
        std::string path = base::path_join(dir, name);
        out.push_back({std::move(e.name), std::move(path), e.ino});
    }
    return out;
}

std::optional<DcJob> read_job_file(const JobFile& f, struct stat& st, std::string* unreadable) {
    auto refuse = [&](const std::string& why) -> std::optional<DcJob> {
        if (unreadable) *unreadable = f.path + ": " + why;
        return std::nullopt;
    };
    // Gone since the listing: nothing to say.
    if (::stat(f.path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    base::FileRead r = base::read_regular_file(f.path, kMaxJobFileBytes);
    // The file vanished between stat and the read, which counts as gone and leaves no reason in
    // unreadable.
    if (!r && base::read_found_nothing(r)) return std::nullopt;
    if (!r) return refuse(base::read_failure_text(r));
    auto job = decode_dc_job(*r.text);
    if (!job) return std::nullopt;
    return std::move(*job);
}

std::string request_summary(const std::string& request) {
    // Without a line feed, find gives npos and substr keeps the whole request. A first line of 75
    // bytes is then cut to 60.
    std::string first = request.substr(0, request.find('\n'));
    if (first.size() > 60) first.resize(60);
    return first;
}

void sweep_dc_temporaries(const DcConfig& c, const base::Dir& queue) {
    queue.sweep_temp_files();
    if (!c.harness) return;
    for (const std::string* dir : {&c.pending, &c.processing, &c.done, &c.failed}) {
        const std::string rel = state_rel(c, *dir);
        if (rel.empty()) continue;
        // A state folder that cannot be opened is skipped; the sweep creates none.
        if (auto state = queue.open(rel)) state->sweep_temp_files();
    }
}

// An empty to_state means the queue folder itself. Moving pending/a.job to processing gives
// processing/a.job.
Status move_job_file(const base::Dir& queue, const std::string& from, const std::string& to_state) {
    if (!to_state.empty())
        if (auto made = queue.make(to_state); !made) return Status(made.error());
    const std::string name = base::final_component(from);
    return queue.rename(from, to_state.empty() ? name : to_state + "/" + name);
}

std::vector<DcJobItem> sorted_by_mtime(std::vector<ListedJob> jobs) {
    // Sorted as keys: a job is a dozen strings, too many to move at every step.
    std::vector<std::pair<std::time_t, size_t>> keys;
    keys.reserve(jobs.size());
    // Modification seconds 30, 10, 10 give the keys (30,0), (10,1), (10,2), and the jobs come out
    // in the order 1, 2, 0.
    for (size_t i = 0; i < jobs.size(); ++i) keys.emplace_back(jobs[i].mtime, i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DcJobItem> items;
    items.reserve(jobs.size());
    // Each index occurs once among the keys, so no item is moved from twice.
    for (const auto& k : keys) items.push_back(std::move(jobs[k.second].item));
    return items;
}

std::string invalid_name(const std::string& what, const std::string& value) {
    return "invalid " + what + ": " + value;
}

bool valid_name(const std::string& value) {
    return !value.empty() && base::check_ident(value);
}

}  // namespace quillmesh::core::devcompanion
