/*
 * Dispatches one devcompanion verb and carries out the two short ones, done and llm-status,
 * itself. run_devcompanion settles the workspace first, derives the queue's configuration from it,
 * then chooses the handler by verb name; refusals and unknown verbs come back as reports too.
 * Finishing a job runs under the queue lock and branches on the layout: the harness layout moves a
 * file between folders, the workspace layout rewrites the record under its own name.
 */
#include "core/devcompanion/devcompanion.h"

#include <cerrno>
#include <optional>

#include "core/base/file_lock.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/devcompanion/queue_files.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::devcompanion {

// An empty path, a plain file or a missing directory falls through to the root search, and only
// when that finds nothing does the current directory decide.
std::string resolve_devcompanion_workspace(const std::string& given) {
    if (!given.empty() && base::is_directory(given)) return given;
    if (auto root = base::find_workspace_root(given)) return *root;
    return find_devcompanion_workspace();
}

namespace {

// The status member is set on success alone. dc_done passes an empty id for one that failed
// validation, which keeps it out of the data.
DevcompanionReport done_report(bool ok, std::string message, const std::string& id) {
    DevcompanionReport r;
    r.ok = ok;
    r.message = std::move(message);
    r.data.set("subcommand", "done");
    if (!id.empty()) r.data.set("job_id", id);
    if (ok) r.data.set("status", "done");
    return r;
}

// A null dirs stands for a queue that does not exist. The id is checked before that, so a bad id
// gets its own message rather than a not-found one.
DevcompanionReport dc_done(const DcConfig& c, const DcDirs* dirs, const std::string& id) {
    if (id.empty()) return done_report(false, "Usage: quillmesh devcompanion done <job-id>", "");
    if (!valid_name(id)) return done_report(false, invalid_name("job id", id), "");
    const std::string file = id + (c.harness ? ".job" : ".json");
    if (!dirs) return done_report(false, "[devcompanion] Job file not found: " + file, id);
    // Held until the function returns, so the lookup, the read and the write below happen under
    // one lock; mark_job_done also requires it of its caller.
    base::FileLock lock = base::FileLock::on(dirs->queue);
    if (!lock.held())
        return done_report(false, "[devcompanion] Queue lock failed: " + lock.error(), id);
    if (c.harness) {
        auto marked = mark_job_done(c, dirs->queue, id);
        if (!marked) return done_report(false, "[devcompanion] " + marked.message(), id);
        if (*marked) return done_report(true, "[devcompanion] Marked as done: " + id, id);
        return done_report(false, "[devcompanion] Job file not found: " + file, id);
    }
    if (!dirs->queue.exists(file))
        return done_report(false, "[devcompanion] Job file not found: " + file, id);
    auto job = read_dc_job(dirs->queue, file);
    DevcompanionReport r;
    if (!job) {
        r.message = "unreadable job: " + job.message();
        return r;
    }
    // The file keeps its name and folder here, since the workspace layout holds the state in this
    // field.
    job->status = "done";
    job->claimed_by.clear();  // a finished job is nobody's claim
    job->completed_at = platform::clock::now_stamp();
    if (Status w = write_dc_job(dirs->queue, file, *job); !w) {
        r.message = "write job failed: " + w.message();
        return r;
    }
    return done_report(true, "[devcompanion] Marked as done: " + id, id);
}

// The same facts go out twice: the message is a JSON text with bare booleans, the data holds them
// as the strings "true" and "false". strict needs exactly "1" after trimming, so "true" or "yes"
// leaves it off.
DevcompanionReport llm_status() {
    std::string allowlist = base::trim(base::env_or_empty("DRAVIQ_DEVCOMPANION_LLM_ALLOWLIST"));
    if (allowlist.empty()) allowlist = "anthropic,openai";
    const bool strict = base::trim(base::env_or_empty("DRAVIQ_DEVCOMPANION_LLM_STRICT")) == "1";
    // Only the presence of a key matters; its value goes nowhere.
    const bool have_key = !base::trim(base::env_or_empty("ANTHROPIC_API_KEY")).empty() ||
                          !base::trim(base::env_or_empty("OPENAI_API_KEY")).empty();
    const std::string provider = have_key ? "anthropic" : "none";
    auto word = [](bool b) { return std::string(b ? "true" : "false"); };
    DevcompanionReport r;
    r.ok = true;
    r.message = "{\"allowlist\":" + platform::json::quote(allowlist, true) +
                ",\"strict\":" + word(strict) + ",\"have_key\":" + word(have_key) +
                ",\"provider\":" + platform::json::quote(provider, true) +
                ",\"offline\":" + word(!have_key) + "}";
    r.data.set("subcommand", "llm-status");
    r.data.set("allowlist", allowlist);
    r.data.set("strict", word(strict));
    r.data.set("have_key", word(have_key));
    r.data.set("provider", provider);
    r.data.set("offline", word(!have_key));
    return r;
}

DevcompanionReport refused(const std::string& verb, const std::string& why) {
    DevcompanionReport r;
    r.message = "[devcompanion] " + why;
    r.data.set("subcommand", verb);
    return r;
}

}  // namespace

DevcompanionReport run_devcompanion(const DevcompanionOptions& o) {
    const std::string workspace = resolve_devcompanion_workspace(o.workspace);
    const DcConfig c = get_dc_config(workspace);
    const std::string& verb = o.subcommand;
    if (verb == "queue") return dc_queue(workspace, c, o);
    if (verb == "run-once") return dc_run_once(c, o);
    if (verb == "done") {
        // A queue that is not there holds no job to finish: nothing is made for it.
        auto dirs = open_dc_dirs(c, false, o.disk);
        // ENOENT is let through and becomes a null dirs below; other failures, such as a link
        // leading outside the workspace, stop here.
        if (!dirs && dirs.error().code != ENOENT) return refused(verb, dirs.message());
        if (dirs) sweep_dc_temporaries(c, dirs->queue);
        return dc_done(c, dirs ? &*dirs : nullptr, o.arg);
    }
    if (verb == "status") return dc_status(c, workspace);
    if (verb == "sync-todos") return dc_sync_todos(workspace, c, o.disk);
    if (verb == "llm-status") return llm_status();
    DevcompanionReport r;
    r.message = "Unknown subcommand: " + verb + "\nRun 'quillmesh devcompanion help' for usage.";
    r.data.set("subcommand", verb);
    r.data.set("workspace", workspace);
    return r;
}

CommandResult devcompanion_result(const DevcompanionReport& report) {
    return verb_result("devcompanion", report.ok, report.message, report.data);
}

}  // namespace quillmesh::core::devcompanion
