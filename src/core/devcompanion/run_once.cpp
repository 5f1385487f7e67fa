// The worker step: the oldest pending job is claimed, planned and finished.
#include "core/base/constants.h"
#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"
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

// Sets the finishing state under the queue lock, from the file as it is now; the lock's
// error when it cannot be taken, and nothing is written then.
std::optional<std::string> finish_job(const DcConfig& c, const base::FsService& fs,
                                      const DcJobItem& item, const std::string& path, bool failed) {
    base::FileLock lock = base::FileLock::directory(c.queue, fs);
    if (!lock.held()) return lock.error();
    if (c.harness) {
        if (base::path_lexists(path)) (void)move_job_file(fs, path, failed ? c.failed : c.done);
        return std::nullopt;
    }
    auto current = read_dc_job(path);
    DcJob job = current ? *current : item.job;
    job.status = failed ? "failed" : "done";
    job.completed_at = platform::clock::now_stamp();
    (void)write_dc_job(path, job, fs);
    return std::nullopt;
}

}  // namespace

std::vector<DcJobItem> pending_dc_jobs(const DcConfig& c) {
    const std::string dir = c.harness ? c.pending : c.queue;
    (void)base::FsService{}.ensure_dir(dir);
    std::vector<DcJobItem> items;
    for (auto& f : job_files(dir, c.harness ? ".job" : ".json")) {
        auto job = read_dc_job(f.path);
        if (!job) continue;
        items.push_back({"pending", std::move(f.path), std::move(*job)});
    }
    sort_by_mtime(items);
    if (!c.harness)
        std::erase_if(items, [](const DcJobItem& i) { return i.job.status != "pending"; });
    return items;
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
    if (Status made = fs.ensure_dir(dir); !made) return {1, failed + made.message()};
    const std::string plan = base::path_join(dir, "plan.md");
    if (Status w = fs.write_atomic(plan, skeleton_plan_text(job)); !w)
        return {1, failed + w.message()};
    return {0, "[devcompanion] Skeleton plan written \xE2\x86\x92 " + plan};
}

DevcompanionReport dc_run_once(const DcConfig& c, const DevcompanionOptions& o) {
    const base::FsService fs;
    DcJobItem item;
    std::string id;
    std::string path;
    {
        // Listing and claiming under one lock, so two workers never take the same job.
        (void)fs.ensure_dir(c.queue);
        base::FileLock lock = base::FileLock::directory(c.queue, fs);
        if (!lock.held()) {
            DevcompanionReport r;
            r.message = "[devcompanion] Queue lock failed: " + lock.error();
            r.data.set("subcommand", "run-once");
            return r;
        }
        auto pending = pending_dc_jobs(c);
        if (pending.empty()) {
            DevcompanionReport r;
            r.ok = true;
            r.message = "[devcompanion] No pending jobs.";
            r.data.set("subcommand", "run-once");
            r.data.set("count", "0");
            return r;
        }
        item = std::move(pending.front());
        id = job_id_label(item.job, last_path_component(item.path));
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
            return run_once_report(false,
                                   {"[devcompanion] " + invalid_name("job id", id),
                                    "[devcompanion] Job failed: " + id},
                                   id, "failed");
        }

        std::optional<std::string> claim_error;
        if (c.harness) {
            claim_error = move_job_file(fs, path, c.processing);
            if (!claim_error) path = base::path_join(c.processing, last_path_component(path));
        } else {
            DcJob running = item.job;
            running.status = "running";
            if (Status w = write_dc_job(path, running, fs); !w) claim_error = w.message();
        }
        if (claim_error) {
            DevcompanionReport r;
            r.message = "[devcompanion] Could not claim job " + id + ": " + *claim_error;
            r.data.set("subcommand", "run-once");
            r.data.set("job_id", id);
            return r;
        }
    }

    const std::string artifacts = base::path_join(c.artifacts, id);
    std::vector<std::string> lines{"[devcompanion] Running job: " + id,
                                   "[devcompanion] Project    : " + job_project_label(item.job),
                                   "[devcompanion] Artifacts  \xE2\x86\x92 " + artifacts};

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
    if (auto lock_error = finish_job(c, fs, item, path, failed)) {
        lines.push_back("[devcompanion] Queue lock failed: " + *lock_error);
        return run_once_report(false, std::move(lines), id, "failed");
    }

    if (failed) {
        lines.push_back("[devcompanion] Job failed: " + id);
        return run_once_report(false, std::move(lines), id, "failed");
    }
    lines.push_back("[devcompanion] Job done: " + id);
    const std::string plan = base::path_join(artifacts, "plan.md");
    if (base::is_regular_file(plan)) {
        base::FileRead r = base::read_regular_file(plan, kMaxPlanBytes);
        std::string text = r ? *r.text : "";
        if (text.size() > kPlanShown) text.resize(kPlanShown);
        lines.push_back("");
        lines.push_back(plan_rule());
        lines.push_back(text);
    }
    return run_once_report(true, std::move(lines), id, "done");
}

}  // namespace quillmesh::core::devcompanion
