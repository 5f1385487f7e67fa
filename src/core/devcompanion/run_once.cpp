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
    bool saw_temporary = false;  // the listing found a file named like a temporary
};

// A listed job's path relative to the queue: listings join the queue or one of its state
// folders with the file's name.
std::string rel_in_queue(const DcConfig& c, const std::string& path) {
    const std::string lead = base::path_join_lead(c.queue);
    return path.rfind(lead, 0) == 0 ? path.substr(lead.size()) : base::final_component(path);
}

// Workspace layout: the job files of the queue that the index does not know as settled, each
// read once. With the queue's handle to `update` (the caller holds the queue lock) those found
// settled are added to the index, and entries whose file is gone or replaced leave it. With
// names recorded in `open`, only those files are read.
std::vector<ListedJob> open_workspace_jobs(const DcConfig& c, const base::Dir* update,
                                           OpenNames* open = nullptr,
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
        files = job_files(
            c.queue, ".json",
            [&index](std::string_view name, auto ino) { return index->settled(name, ino); },
            open ? &open->saw_temporary : nullptr);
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
    index->save_or_note(*update);
    return jobs;
}

// Harness layout: the jobs in one state directory.
std::vector<ListedJob> harness_jobs(const std::string& dir,
                                    std::vector<std::string>* unreadable = nullptr) {
    std::vector<ListedJob> jobs;
    for (auto& f : job_files(dir, ".job")) {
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
std::vector<std::string> requeue_abandoned(const DcConfig& c, const base::Dir& queue,
                                           std::vector<ListedJob>& open) {
    std::vector<std::string> lines;
    auto gone = [](const DcJob& job, std::string& who) {
        auto holder = claim_holder(job.claimed_by);
        if (!holder || !base::process_mark_gone(*holder)) return false;
        who = std::to_string(holder->pid);
        return true;
    };
    auto said = [&lines](const std::string& id, const std::string& who, const Status& done) {
        lines.push_back(!done ? "[devcompanion] Could not requeue job " + id + ": " + done.message()
                              : "[devcompanion] Requeued job " + id + ": its worker (pid " + who +
                                    ") is gone");
    };
    if (c.harness) {
        if (c.processing == c.pending) return lines;
        for (const auto& j : harness_jobs(c.processing)) {
            std::string who;
            if (!gone(j.item.job, who)) continue;
            said(job_id_label(j.item.job, base::final_component(j.item.path)), who,
                 move_job_file(queue, rel_in_queue(c, j.item.path), state_rel(c, c.pending)));
        }
        return lines;
    }
    for (auto& j : open) {
        DcJob& job = j.item.job;
        std::string who;
        if (job.status != "running" || !gone(job, who)) continue;
        job.status = "pending";
        job.claimed_by.clear();
        const std::string rel = rel_in_queue(c, j.item.path);
        Status w = write_dc_job(queue, rel, job);
        if (!w) {
            job.status = "running";
        } else if (auto st = queue.stat(rel)) {
            j.mtime = st->st_mtime;  // ordered as the file now is
        }
        said(job_id_label(job, base::final_component(j.item.path)), who, w);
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
Status claim_harness_job(const DcConfig& c, const base::Dir& queue, const std::string& rel,
                         std::string& queued) {
    if (auto made = queue.make(state_rel(c, c.processing)); !made) return Status(made.error());
    base::FileRead r = queue.read_file(rel, kMaxJobFileBytes, base::AtName::follow_inside);
    if (!r) return Status::failure(base::read_failure_text(r), 1);
    auto marked = harness_text_with_claim(*r.text, claim_record());
    if (!marked) return Status::failure(queue.path_of(rel) + ": not a JSON object", 1);
    if (Status w = queue.write_atomic(rel, *marked); !w) return w;
    // A job put back after its worker ended still names that worker.
    queued = harness_text_with_claim(*r.text, "").value_or(*r.text);
    return move_job_file(queue, rel, state_rel(c, c.processing));
}

// Sets the finishing state under the queue lock, from the file as it is now. Fails with the
// lock's error (nothing written then) or with the write that failed, naming its path: a job
// whose finish is not on disk is never reported as finished.
Status finish_job(const DcConfig& c, const base::Dir& queue, const DcJobItem& item,
                  const std::string& rel, bool failed, const std::string& queued) {
    base::FileLock lock = base::FileLock::on(queue);
    if (!lock.held()) return Status::failure("Queue lock failed: " + lock.error(), 1);
    const std::string id = job_id_label(item.job, base::final_component(rel));
    const std::string as = failed ? "failed" : "done";
    auto not_recorded = [&](const Status& why) {
        return Status::failure("Could not record job " + id + " as " + as + ": " + why.message(),
                               1);
    };
    if (c.harness) {
        // Moved first: a stop before the claim record is dropped leaves a finished job that
        // still names its worker, never a second run.
        const std::string dir = failed ? c.failed : c.done;
        const std::string name = base::final_component(rel);
        if (!queue.exists(rel)) return ok_status();
        if (Status moved = move_job_file(queue, rel, state_rel(c, dir)); !moved)
            return not_recorded(moved);
        const std::string target = job_rel(c, dir, name);
        if (!queued.empty())
            if (Status w = queue.write_atomic(target, queued); !w) return not_recorded(w);
        index_finished(c, queue, dir, name, &item.job);
        return ok_status();
    }
    auto current = read_dc_job(queue, rel);
    DcJob job = current ? *current : item.job;
    job.status = as;
    job.completed_at = platform::clock::now_stamp();
    job.claimed_by.clear();
    if (Status w = write_dc_job(queue, rel, job); !w) return not_recorded(w);
    return ok_status();
}

}  // namespace

std::vector<DcJobItem> pending_dc_jobs(const DcConfig& c) {
    return pending_among(c.harness ? harness_jobs(c.pending) : open_workspace_jobs(c, nullptr),
                         c.harness);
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

SkeletonOutcome skeleton_run(const DcJob& job, const base::Dir& top, const std::string& rel) {
    const std::string failed = "[devcompanion] Skeleton runner failed: ";
    // The run folder is made and entered through the handle: a link standing there, committed
    // or swapped in, is followed only while it stays inside the root.
    auto dir = top.make(rel);
    if (!dir) return {1, failed + dir.message()};
    dir->sweep_temp_files();
    if (Status w = dir->write_atomic("plan.md", skeleton_plan_text(job)); !w)
        return {1, failed + w.message()};
    return {0, "[devcompanion] Skeleton plan written \xE2\x86\x92 " + dir->path_of("plan.md")};
}

DevcompanionReport dc_run_once(const DcConfig& c, const DevcompanionOptions& o) {
    auto opened = open_dc_dirs(c, true, o.disk);
    if (!opened) {
        DevcompanionReport r;
        r.message = "[devcompanion] " + opened.message();
        r.data.set("subcommand", "run-once");
        return r;
    }
    const DcDirs& dirs = *opened;
    const base::Dir& queue = dirs.queue;
    // Dead writers' temporaries go first, in every folder of the queue. In the workspace
    // layout the queue's sweep waits for the listing below: a queue unchanged since a listing
    // that found no temporary at all holds none.
    if (c.harness) sweep_dc_temporaries(c, queue);
    DcJobItem item;
    std::string id;
    std::string rel;     // the job file, relative to the queue
    std::string queued;  // harness layout: the job file's text before the claim
    std::vector<std::string> lines;
    // Lines about requeued jobs lead whatever the step answers.
    auto led = [&lines](DevcompanionReport r) {
        if (!lines.empty()) r.message = base::join_strings(lines, "\n") + "\n" + r.message;
        return r;
    };
    {
        // Listing and claiming under one lock, so two workers never take the same job.
        base::FileLock lock = base::FileLock::on(queue);
        if (!lock.held()) {
            DevcompanionReport r;
            r.message = "[devcompanion] Queue lock failed: " + lock.error();
            r.data.set("subcommand", "run-once");
            return r;
        }
        if (c.harness)
            if (auto made = queue.make(state_rel(c, c.pending)); !made) {
                DevcompanionReport r;
                r.message = "[devcompanion] " + made.message();
                r.data.set("subcommand", "run-once");
                return r;
            }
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
            open = open_workspace_jobs(c, &queue, &names, &unreadable);
            // The listing saw every name: the sweep runs only where it saw a temporary (one
            // listing of a large queue, not two), and such a queue is not recorded as quiet.
            if (names.saw_temporary) queue.sweep_temp_files();
        }
        lines = requeue_abandoned(c, queue, open);
        auto pending = pending_among(
            c.harness ? harness_jobs(c.pending, &unreadable) : std::move(open), c.harness);
        // A job file that cannot be read is named, never passed over as no job at all.
        for (const auto& why : unreadable)
            lines.push_back("[devcompanion] Cannot read job file " + why);
        if (pending.empty()) {
            // Recorded only when nothing changed the queue while it was listed, and its stamp
            // is one that any later change would move.
            bool unused = false;
            // Nor while a temporary stands in it: its writer may end without a trace in the
            // queue's stamp, and the sweep that would remove it waits for a listing.
            if (stamp && quiet && !names.recorded && !names.saw_temporary &&
                queue_stamp(c, unused) == stamp)
                save_open_jobs(queue, *stamp, names.found);
            DevcompanionReport r;
            r.ok = unreadable.empty();
            r.message = "[devcompanion] No pending jobs.";
            r.data.set("subcommand", "run-once");
            r.data.set("count", "0");
            return led(r);
        }
        item = std::move(pending.front());
        id = job_id_label(item.job, base::final_component(item.path));
        rel = rel_in_queue(c, item.path);

        if (!valid_name(id)) {
            // Its id cannot name an artifacts directory; the job ends without running.
            std::vector<std::string> said{"[devcompanion] " + invalid_name("job id", id)};
            Status ended = ok_status();
            if (c.harness) {
                ended = move_job_file(queue, rel, state_rel(c, c.failed));
            } else {
                item.job.status = "failed";
                item.job.completed_at = platform::clock::now_stamp();
                item.job.claimed_by.clear();
                ended = write_dc_job(queue, rel, item.job);
            }
            if (!ended)
                said.push_back("[devcompanion] Could not record job " + id +
                               " as failed: " + ended.message());
            said.push_back("[devcompanion] Job failed: " + id);
            return led(run_once_report(false, std::move(said), id, "failed"));
        }

        Status claimed = ok_status();
        if (c.harness) {
            claimed = claim_harness_job(c, queue, rel, queued);
            if (claimed) rel = job_rel(c, c.processing, base::final_component(rel));
        } else {
            DcJob running = item.job;
            running.status = "running";
            running.claimed_by = claim_record();
            claimed = write_dc_job(queue, rel, running);
        }
        if (!claimed) {
            DevcompanionReport r;
            r.message = "[devcompanion] Could not claim job " + id + ": " + claimed.message();
            r.data.set("subcommand", "run-once");
            r.data.set("job_id", id);
            return led(r);
        }
    }

    const std::string run_rel = dirs.artifacts_rel + "/" + id;
    const std::string artifacts = dirs.top.path_of(run_rel);
    lines.insert(lines.end(), {"[devcompanion] Running job: " + id,
                               "[devcompanion] Project    : " + job_project_label(item.job),
                               "[devcompanion] Artifacts  \xE2\x86\x92 " + artifacts});

    int code = 0;
    if (o.no_llm) {
        auto run = skeleton_run(item.job, dirs.top, run_rel);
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
        auto run = skeleton_run(item.job, dirs.top, run_rel);
        code = run.code;
        lines.push_back("[devcompanion] No LLM runner found, falling back to skeleton plan.\n" +
                        run.message);
    }
    const bool failed = code != 0;
    if (Status finished = finish_job(c, queue, item, rel, failed, queued); !finished) {
        lines.push_back("[devcompanion] " + finished.message());
        lines.push_back("[devcompanion] Job failed: " + id);
        return run_once_report(false, std::move(lines), id, "failed");
    }

    if (failed) {
        lines.push_back("[devcompanion] Job failed: " + id);
        return run_once_report(false, std::move(lines), id, "failed");
    }
    lines.push_back("[devcompanion] Job done: " + id);
    const std::string plan_rel = run_rel + "/plan.md";
    if (dirs.top.exists(plan_rel)) {
        base::FileRead r = dirs.top.read_file(plan_rel, kMaxPlanBytes);
        std::string text =
            r ? *r.text
              : "cannot read " + dirs.top.path_of(plan_rel) + ": " + base::read_failure_text(r);
        if (text.size() > kPlanShown) text.resize(kPlanShown);
        lines.push_back("");
        lines.push_back(plan_rule());
        lines.push_back(text);
    }
    return run_once_report(true, std::move(lines), id, "done");
}

}  // namespace quillmesh::core::devcompanion
