// The worker step: the oldest pending job is claimed, planned and finished.
#include <sys/stat.h>

#include "core/base/constants.h"
#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"
#include "core/devcompanion/job_index.h"
#include "core/devcompanion/open_jobs.h"
#include "core/devcompanion/queue_files.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"

namespace quillmesh::core::devcompanion {

namespace {

constexpr std::uint64_t kMaxPlanBytes = 16u << 20;
constexpr size_t kPlanShown = 2000;

// "── plan.md " and fifty more box-drawing dashes.
std::string plan_rule() {
    const std::string dash = "\xE2\x94\x80";
    std::string rule = dash + dash + " plan.md ";
    for (int i = 0; i < 50; ++i) rule += dash;
    return rule;
}

bool is_mutating(const std::string& name) {
    for (auto t : base::mutating_dc_templates)
        if (t == name) return true;
    return false;
}

DevcompanionReport run_once_report(bool ok, std::vector<std::string> lines, const std::string& id,
                                   const char* status) {
    DevcompanionReport r;
    r.ok = ok;
    r.message = base::join_strings(lines, "\n");
    r.data.set("subcommand", "run-once");
    r.data.set("job_id", id);
    r.data.set("status", status);
    return r;
}

// What run-once knows of the workspace layout's open jobs: the names recorded for the queue
// as it is now (none: the queue is listed), and the names a listing left open.
struct OpenNames {
    std::optional<std::vector<std::string>> recorded;
    std::vector<std::string> found;
};

// Workspace layout: the job files of the queue that the index does not know as settled, each
// read once. With `update` (the caller holds the queue lock) the queue is swept, those found
// settled are added to the index, and entries whose file is gone or replaced leave it. With
// names recorded in `open`, only those files are read.
std::vector<ListedJob> open_workspace_jobs(const DcConfig& c, const base::FsService& fs,
                                           bool update, OpenNames* open = nullptr,
                                           std::vector<std::string>* unreadable = nullptr) {
    std::vector<JobFile> files;
    std::optional<JobIndex> index;
    if (open && open->recorded) {
        for (auto& name : *open->recorded) {
            std::string path = base::path_join(c.queue, name);
            files.push_back({std::move(name), std::move(path), 0});
        }
    } else {
        index = JobIndex::load(c);
        files = job_files(c.queue, ".json", update, [&index](std::string_view name, auto ino) {
            return index->settled(name, ino);
        });
    }
    std::vector<ListedJob> jobs;
    for (auto& f : files) {
        if (open) open->found.push_back(f.name);
        struct stat st;
        std::string why;
        auto job = read_job_file(f, st, &why);
        if (unreadable && !why.empty()) unreadable->push_back(why);
        if (!job) continue;
        if (index && index->add(f.name, st, *job, false) && open) open->found.pop_back();
        jobs.push_back({{"pending", std::move(f.path), std::move(*job)}, st.st_mtime});
    }
    if (!update || !index) return jobs;
    index->keep_seen();
    (void)index->save(c, fs);
    return jobs;
}

// Harness layout: the jobs in one state directory.
std::vector<ListedJob> harness_jobs(const std::string& dir, bool sweep,
                                    std::vector<std::string>* unreadable = nullptr) {
    std::vector<ListedJob> jobs;
    for (auto& f : job_files(dir, ".job", sweep)) {
        struct stat st;
        std::string why;
        auto job = read_job_file(f, st, &why);
        if (unreadable && !why.empty()) unreadable->push_back(why);
        if (job) jobs.push_back({{"pending", std::move(f.path), std::move(*job)}, st.st_mtime});
    }
    return jobs;
}

// A claim whose holder has ended goes back to pending; one line per job says so. Jobs without
// a claim record are left as they are. `open` holds the workspace layout's unsettled jobs,
// updated as they go back. The caller holds the queue lock.
std::vector<std::string> requeue_abandoned(const DcConfig& c, const base::FsService& fs,
                                           std::vector<ListedJob>& open) {
    std::vector<std::string> lines;
    auto gone = [](const DcJob& job, std::string& who) {
        auto holder = claim_holder(job.claimed_by);
        if (!holder || !base::process_mark_gone(*holder)) return false;
        who = std::to_string(holder->pid);
        return true;
    };
    auto said = [&lines](const std::string& id, const std::string& who,
                         const std::optional<std::string>& error) {
        lines.push_back(error ? "[devcompanion] Could not requeue job " + id + ": " + *error
                              : "[devcompanion] Requeued job " + id + ": its worker (pid " + who +
                                    ") is gone");
    };
    if (c.harness) {
        if (c.processing == c.pending) return lines;
        for (const auto& j : harness_jobs(c.processing, false)) {
            std::string who;
            if (!gone(j.item.job, who)) continue;
            said(job_id_label(j.item.job, base::final_component(j.item.path)), who,
                 move_job_file(fs, j.item.path, c.pending));
        }
        return lines;
    }
    for (auto& j : open) {
        DcJob& job = j.item.job;
        std::string who;
        if (job.status != "running" || !gone(job, who)) continue;
        job.status = "pending";
        job.claimed_by.clear();
        std::optional<std::string> error;
        if (Status w = write_dc_job(j.item.path, job, fs); !w) {
            error = w.message();
            job.status = "running";
        } else if (struct stat st; ::stat(j.item.path.c_str(), &st) == 0) {
            j.mtime = st.st_mtime;  // ordered as the file now is
        }
        said(job_id_label(job, base::final_component(j.item.path)), who, error);
    }
    return lines;
}

// The pending jobs among those listed, oldest file first.
std::vector<DcJobItem> pending_among(std::vector<ListedJob> jobs, bool harness) {
    if (!harness)
        std::erase_if(jobs, [](const ListedJob& j) { return j.item.job.status != "pending"; });
    return sorted_by_mtime(std::move(jobs));
}

// The harness file is marked in pending and then moved, so a stop between the two leaves a
// pending job that is taken again, never a claim without its record. `queued` receives the
// text as it was queued, which the finished file gets back.
std::optional<std::string> claim_harness_job(const DcConfig& c, const base::FsService& fs,
                                             const std::string& path, std::string& queued) {
    if (Status made = fs.ensure_user_dir(c.processing); !made) return made.message();
    base::FileRead r = base::read_regular_file(path, kMaxJobFileBytes);
    if (!r) return base::read_failure_text(r);
    auto marked = harness_text_with_claim(*r.text, claim_record());
    if (!marked) return std::string("not a JSON object");
    if (Status w = fs.write_user_file(path, *marked); !w) return w.message();
    // A job put back after its worker ended still names that worker.
    queued = harness_text_with_claim(*r.text, "").value_or(*r.text);
    return move_job_file(fs, path, c.processing);
}

// Sets the finishing state under the queue lock, from the file as it is now; the lock's
// error when it cannot be taken, and nothing is written then.
std::optional<std::string> finish_job(const DcConfig& c, const base::FsService& fs,
                                      const DcJobItem& item, const std::string& path, bool failed,
                                      const std::string& queued) {
    base::FileLock lock = base::FileLock::directory(c.queue, fs);
    if (!lock.held()) return lock.error();
    if (c.harness) {
        // Moved first: a stop before the claim record is dropped leaves a finished job that
        // still names its worker, never a second run.
        const std::string dir = failed ? c.failed : c.done;
        const std::string target = base::path_join(dir, base::final_component(path));
        if (base::path_lexists(path) && !move_job_file(fs, path, dir)) {
            if (!queued.empty()) (void)fs.write_user_file(target, queued);
            index_finished(c, fs, dir, target, &item.job);
        }
        return std::nullopt;
    }
    auto current = read_dc_job(path);
    DcJob job = current ? *current : item.job;
    job.status = failed ? "failed" : "done";
    job.completed_at = platform::clock::now_stamp();
    job.claimed_by.clear();
    (void)write_dc_job(path, job, fs);
    return std::nullopt;
}

}  // namespace

std::vector<DcJobItem> pending_dc_jobs(const DcConfig& c) {
    const base::FsService fs;
    (void)fs.ensure_user_dir(c.harness ? c.pending : c.queue);
    return pending_among(
        c.harness ? harness_jobs(c.pending, false) : open_workspace_jobs(c, fs, false), c.harness);
}

std::string skeleton_plan_text(const DcJob& job) {
    const std::string id = job.id.empty() ? "unknown" : job.id;
    std::string path = !job.project_path.empty() ? job.project_path : job.repo_path;
    if (path.empty()) path = "not set";
    std::string text;
    text += "# Plan \xE2\x80\x94 " + id + "\n\n";
    text += "**Generated**: " + platform::clock::now_stamp() + "\n";
    text += "**Mode**: skeleton (no LLM)\n";
    text += "**Project**: " + job_project_label(job) + "\n\n";
    text += "## Request\n\n";
    text += (job.request.empty() ? std::string("(no request)") : job.request) + "\n\n";
    text += "## Steps\n\n";
    text += "> This is a skeleton plan. Run without --no-llm for AI-generated steps.\n\n";
    text +=
        "- [ ] Read project README and AGENTS.md\n"
        "- [ ] Understand existing conventions and patterns\n"
        "- [ ] Analyse the request in context\n"
        "- [ ] Implement changes following project conventions\n"
        "- [ ] Run tests and verify\n"
        "- [ ] Create PR\n\n";
    text += "## Notes\n\n";
    text += "- Job ID: " + id + "\n";
    text += "- Project path: " + path + "\n";
    return text;
}

SkeletonOutcome skeleton_run(const DcJob& job, const std::string& dir) {
    const base::FsService fs;
    const std::string failed = "[devcompanion] Skeleton runner failed: ";
    if (Status made = fs.ensure_user_dir(dir); !made) return {1, failed + made.message()};
    const std::string plan = base::path_join(dir, "plan.md");
    if (Status w = fs.write_user_file(plan, skeleton_plan_text(job)); !w)
        return {1, failed + w.message()};
    return {0, "[devcompanion] Skeleton plan written \xE2\x86\x92 " + plan};
}

DevcompanionReport dc_run_once(const DcConfig& c, const DevcompanionOptions& o) {
    const base::FsService fs;
    DcJobItem item;
    std::string id;
    std::string path;
    std::string queued;  // harness layout: the job file's text before the claim
    std::vector<std::string> lines;
    // Lines about requeued jobs lead whatever the step answers.
    auto led = [&lines](DevcompanionReport r) {
        if (!lines.empty()) r.message = base::join_strings(lines, "\n") + "\n" + r.message;
        return r;
    };
    {
        // Listing and claiming under one lock, so two workers never take the same job.
        (void)fs.ensure_user_dir(c.queue);
        base::FileLock lock = base::FileLock::directory(c.queue, fs);
        if (!lock.held()) {
            DevcompanionReport r;
            r.message = "[devcompanion] Queue lock failed: " + lock.error();
            r.data.set("subcommand", "run-once");
            return r;
        }
        (void)fs.ensure_user_dir(c.harness ? c.pending : c.queue);
        std::vector<ListedJob> open;
        std::vector<std::string> unreadable;
        // A queue that has not changed since a listing recorded its open jobs is not listed
        // again: finished jobs cost a poll nothing.
        bool quiet = false;
        std::optional<QueueStamp> stamp;
        OpenNames names;
        if (!c.harness) {
            stamp = queue_stamp(c, quiet);
            if (stamp) names.recorded = load_open_jobs(c, *stamp);
            open = open_workspace_jobs(c, fs, true, &names, &unreadable);
        }
        // A worker killed while it moved a job on leaves its temporary beside the finished jobs,
        // where no later listing of this layout looks.
        if (c.harness)
            for (const std::string* dir : {&c.done, &c.failed})
                (void)base::sweep_leftovers(*dir, base::write_temp_owner,
                                            base::LeftoverKind::regular_file);
        lines = requeue_abandoned(c, fs, open);
        auto pending = pending_among(
            c.harness ? harness_jobs(c.pending, true, &unreadable) : std::move(open), c.harness);
        // A job file that cannot be read is named, never passed over as no job at all.
        for (const auto& why : unreadable)
            lines.push_back("[devcompanion] Cannot read job file " + why);
        if (pending.empty()) {
            // Recorded only when nothing changed the queue while it was listed, and its stamp
            // is one that any later change would move.
            bool unused = false;
            if (stamp && quiet && !names.recorded && queue_stamp(c, unused) == stamp)
                save_open_jobs(c, *stamp, names.found);
            DevcompanionReport r;
            r.ok = unreadable.empty();
            r.message = "[devcompanion] No pending jobs.";
            r.data.set("subcommand", "run-once");
            r.data.set("count", "0");
            return led(r);
        }
        item = std::move(pending.front());
        id = job_id_label(item.job, base::final_component(item.path));
        path = item.path;

        if (!valid_name(id)) {
            // Its id cannot name an artifacts directory; the job ends without running.
            if (c.harness) {
                (void)move_job_file(fs, path, c.failed);
            } else {
                item.job.status = "failed";
                item.job.completed_at = platform::clock::now_stamp();
                (void)write_dc_job(path, item.job, fs);
            }
            return led(run_once_report(false,
                                       {"[devcompanion] " + invalid_name("job id", id),
                                        "[devcompanion] Job failed: " + id},
                                       id, "failed"));
        }

        std::optional<std::string> claim_error;
        if (c.harness) {
            claim_error = claim_harness_job(c, fs, path, queued);
            if (!claim_error) path = base::path_join(c.processing, base::final_component(path));
        } else {
            DcJob running = item.job;
            running.status = "running";
            running.claimed_by = claim_record();
            if (Status w = write_dc_job(path, running, fs); !w) claim_error = w.message();
        }
        if (claim_error) {
            DevcompanionReport r;
            r.message = "[devcompanion] Could not claim job " + id + ": " + *claim_error;
            r.data.set("subcommand", "run-once");
            r.data.set("job_id", id);
            return led(r);
        }
    }

    const std::string artifacts = base::path_join(c.artifacts, id);
    lines.insert(lines.end(), {"[devcompanion] Running job: " + id,
                               "[devcompanion] Project    : " + job_project_label(item.job),
                               "[devcompanion] Artifacts  \xE2\x86\x92 " + artifacts});

    int code = 0;
    if (o.no_llm) {
        auto run = skeleton_run(item.job, artifacts);
        code = run.code;
        lines.push_back(run.message);
    } else if (is_mutating(item.job.template_name) &&
               platform::process::find_program("gh").empty()) {
        lines.push_back(
            "[devcompanion] Mutating devcompanion job requires `gh` on PATH for loop-gh-gate "
            "(template=" +
            item.job.template_name + ")");
        code = 2;
    } else {
        auto run = skeleton_run(item.job, artifacts);
        code = run.code;
        lines.push_back("[devcompanion] No LLM runner found, falling back to skeleton plan.\n" +
                        run.message);
    }
    const bool failed = code != 0;
    if (auto lock_error = finish_job(c, fs, item, path, failed, queued)) {
        lines.push_back("[devcompanion] Queue lock failed: " + *lock_error);
        return run_once_report(false, std::move(lines), id, "failed");
    }

    if (failed) {
        lines.push_back("[devcompanion] Job failed: " + id);
        return run_once_report(false, std::move(lines), id, "failed");
    }
    lines.push_back("[devcompanion] Job done: " + id);
    const std::string plan = base::path_join(artifacts, "plan.md");
    if (base::path_lexists(plan)) {
        base::FileRead r = base::read_regular_file(plan, kMaxPlanBytes);
        std::string text = r ? *r.text : "cannot read " + plan + ": " + base::read_failure_text(r);
        if (text.size() > kPlanShown) text.resize(kPlanShown);
        lines.push_back("");
        lines.push_back(plan_rule());
        lines.push_back(text);
    }
    return run_once_report(true, std::move(lines), id, "done");
}

}  // namespace quillmesh::core::devcompanion
