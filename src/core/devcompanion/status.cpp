// Listing the queue, and finishing a harness job without running it.
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"
#include "core/devcompanion/job_index.h"
#include "core/devcompanion/queue_files.h"

namespace quillmesh::core::devcompanion {

namespace {

// Caps the rows of each state in the harness listing only: with 7 pending jobs, five rows are
// printed, then a line saying 2 more.
constexpr size_t kShownPerState = 5;

// Pads but never cuts, so text already at or past the column comes back unchanged. The column
// counts from the start of the string, which is why the nested calls for the table header take
// rising positions: PROJECT starts at 44, STATUS at 66, CREATED AT at 80.
std::string pad_to(std::string s, size_t column) {
    if (s.size() < column) s.append(column - s.size(), ' ');
    return s;
}

std::string item_id(const DcJobItem& item) {
    return job_id_label(item.job, base::final_component(item.path));
}

}  // namespace

DevcompanionReport dc_status(const DcConfig& c, const std::string& workspace) {
    static const char* const states[] = {"pending", "processing", "done", "failed"};
    // Files the index describes are listed from it; every other one is read.
    const JobIndex index = JobIndex::load(c);
    std::vector<ListedJob> listed;
    std::vector<std::string> unreadable;
    // Adds each job in one directory to `listed`, or the reason it could not be read to
    // `unreadable`. A null `state` means the directory says nothing about progress, so the job's
    // own status is used.
    auto list = [&](const std::string& dir, const char* ext, const char* state) {
        for (auto& f : job_files(dir, ext)) {
            struct stat st;
            if (::stat(f.path.c_str(), &st) != 0) continue;  // gone since the listing
            std::optional<DcJob> job;
            // Anything but a regular file bypasses the index and goes to read_job_file with the
            // same stat result.
            if (S_ISREG(st.st_mode)) job = index.shown(JobIndex::key(c, dir, f.name), st);
            if (!job) {
                std::string why;
                job = read_job_file(f, st, &why);
                if (!why.empty()) unreadable.push_back(std::move(why));
            }
            // With no job and no reason given, the file is left out silently; with a reason, it
            // has already been recorded above.
            if (!job) continue;
            // Built before the next line moves the job away, since it may copy the job's status.
            // Under the harness the directory decides, whatever status the file holds.
            std::string s = state ? state : job->status.empty() ? "?" : job->status;
            listed.push_back({{std::move(s), std::move(f.path), std::move(*job)}, st.st_mtime});
        }
    };
    if (c.harness) {
        // Must stay in the same order as `states`: the shared index pairs each directory with its
        // label.
        const std::string* dirs[] = {&c.pending, &c.processing, &c.done, &c.failed};
        for (size_t s = 0; s < 4; ++s) list(*dirs[s], ".job", states[s]);
    } else {
        list(c.queue, ".json", nullptr);
    }
    const std::vector<DcJobItem> items = sorted_by_mtime(std::move(listed));

    std::vector<std::string> lines{"", "=== devcompanion queue status ===", ""};
    // An unreadable file also rules out the empty message, which would otherwise contradict the
    // errors listed below it.
    if (items.empty() && unreadable.empty()) {
        lines.push_back("  (queue is empty)");
        lines.push_back("");
    } else if (!c.harness) {
        lines.push_back(pad_to(pad_to(pad_to("JOB ID", 44) + "PROJECT", 66) + "STATUS", 80) +
                        "CREATED AT");
        for (const auto& i : items)
            lines.push_back(item_id(i) + "  " + job_project_label(i.job) + "  " + i.state + "  " +
                            i.job.created_at);
        lines.push_back("");
    } else {
        for (const char* state : states) {
            size_t count = 0;
            std::vector<std::string> rows;
            for (const auto& i : items) {
                if (i.state != state) continue;
                // Counts past the cap too, because the heading and the "more" line need the full
                // total.
                if (++count <= kShownPerState)
                    rows.push_back("  " + item_id(i) + " [" + job_project_label(i.job) + "] " +
                                   request_summary(i.job.request));
            }
            lines.push_back(std::string(state) + " " + std::to_string(count) + " job(s)");
            lines.insert(lines.end(), rows.begin(), rows.end());
            if (count > kShownPerState)
                lines.push_back("  \xE2\x80\xA6 and " + std::to_string(count - kShownPerState) +
                                " more");
            lines.push_back("");
        }
    }

    // What could be read is listed; a job file that cannot be read is named after it and
    // fails the status, never passed over as no job.
    for (const auto& why : unreadable)
        lines.push_back("[devcompanion] Cannot read job file " + why);
    if (!unreadable.empty()) lines.push_back("");

    DevcompanionReport r;
    r.ok = unreadable.empty();
    r.message = base::join_strings(lines, "\n");
    r.data.set("subcommand", "status");
    r.data.set("workspace", workspace);
    // Covers the jobs that were read; unreadable files are not in this number.
    r.data.set("count", std::to_string(items.size()));
    return r;
}

// Moves the first match, looked up in pending, processing, then failed, into the done directory.
// Gives true once the job is there, false if no directory has it, and an error if the move fails.
Result<bool> mark_job_done(const DcConfig& c, const base::Dir& queue, const std::string& id) {
    const std::string file = id + ".job";
    for (const auto* dir : {&c.pending, &c.processing, &c.failed}) {
        const std::string rel = job_rel(c, *dir, file);
        if (!queue.exists(rel)) continue;
        if (Status moved = move_job_file(queue, rel, state_rel(c, c.done)); !moved)
            return Result<bool>(moved.error());
        // Runs only after a successful move, so a failed one leaves the index untouched.
        index_finished(c, queue, c.done, file);
        return true;
    }
    // A job finished earlier also gives true, so repeating the call is harmless.
    return queue.exists(job_rel(c, c.done, file));
}

}  // namespace quillmesh::core::devcompanion
