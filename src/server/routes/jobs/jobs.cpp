// The job routes: create, list, get, log, cancel, delete and retry.
#include "server/routes/jobs/jobs.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/jobs/job_log.h"
#include "server/roots.h"
#include "server/routes/sub_route.h"
#include "server/runtime/answer_cache.h"

namespace quillmesh::server {

namespace {

constexpr std::size_t kJobsEncodedInline = 64;

// 404 for a job that is not there, 409 for any other refusal of the runner.
void respond_runner_refusal(Ctx& ctx, const std::string& message) {
    respond_error(ctx, message.rfind("job not found", 0) == 0 ? 404 : 409, message);
}

}  // namespace

void send_job(Ctx& ctx, const Job& job) {
    ctx.set_status(200);
    ctx.send_json(encode_job(job, false));
}

void respond_create_failure(Ctx& ctx, const std::string& message) {
    respond_error(ctx, message.find("max concurrent") != std::string::npos ? 429 : 500, message);
}

void create_job_and_answer(Ctx& ctx, JobRunner& runner, const std::string& cmd,
                           const std::vector<std::string>& args, const std::string& workspace) {
    auto job = runner.create_job(cmd, args, workspace, "");
    if (!job) return respond_create_failure(ctx, job.message());
    send_job(ctx, *job);
}

JobRunner* runner_or_answer(App& app, Ctx& ctx) {
    if (!app.job_runner) respond_error(ctx, 503, "job runner unavailable");
    return app.job_runner.get();
}

void jobs_create(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    auto decoded = decode_job_create_req(ctx.body);
    if (!decoded.ok()) return respond_error(ctx, 400, "invalid JSON body");
    JobCreateReq& req = *decoded.value;
    if (req.cmd.empty()) return respond_error(ctx, 422, "cmd is required");

    auto checked = resolve_body_workspace("workspace", req.workspace,
                                          req.workspace.empty() ? default_request_workspace() : "");
    if (!checked) return respond_sub_error(ctx, checked.error());
    const std::string workspace = *checked;

    std::vector<std::string> args;
    if (!req.args.empty() && req.args.front() == req.cmd) {
        args = req.args;
    } else {
        args.push_back(req.cmd);
        args.insert(args.end(), req.args.begin(), req.args.end());
    }
    if (req.cmd == "loop" && !workspace.empty()) {
        bool has_flag = false;
        for (const auto& a : args) has_flag = has_flag || a == "--workspace" || a == "-w";
        if (!has_flag) {
            args.push_back("--workspace");
            args.push_back(workspace);
        }
    }

    create_job_and_answer(ctx, *runner, req.cmd, args, workspace);
}

void jobs_list(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    std::string body;
    {
        std::lock_guard<std::mutex> hold(runner->lock);
        // A short table is encoded on the connection's thread, which costs less than handing
        // the request to a worker; a long one is left to a worker.
        if (on_connection_thread() && runner->jobs.size() > kJobsEncodedInline) {
            ctx.route_work = [&app](Ctx& c) { jobs_list(app, c); };
            return;
        }
        body = encode_job_table(runner->jobs, false);
    }
    ctx.set_status(200);
    ctx.send_json(body);
}

void jobs_get(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    if (!is_valid_job_id(id)) return respond_error(ctx, 400, "invalid job id");
    auto job = runner->get(id);
    if (!job) return respond_error(ctx, 404, "job not found: " + id);
    send_job(ctx, *job);
}

namespace {

void release_log_slot(JobRunner& runner) {
    std::lock_guard<std::mutex> hold(runner.lock);
    if (runner.log_streams > 0) --runner.log_streams;
}

// The bytes the log held when opened, in pieces: a long log is never held whole. A server
// that stops ends it between two pieces, and each write by the stop's grace.
void send_log(const core::base::OpenedFile& file, JobRunner& runner, Connection& connection) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(file.size) + "\r\nConnection: close\r\n\r\n";
    if (connection.write_all(head))
        file.read_pieces([&](std::string_view piece) {
            return !runner.stopping() && connection.write_all(piece);
        });
}

}  // namespace

void jobs_log(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    if (!is_valid_job_id(id) || !runner->is_log_path_safe(id))
        return respond_error(ctx, 400, "invalid job id");
    // Opened once, without following a link, so the file checked is the file sent.
    auto file = core::base::open_regular_file_nofollow(runner->log_path(id));
    using core::base::ReadFailure;
    if (file.failure == ReadFailure::link) return respond_error(ctx, 403, "symlink not allowed");
    // A name too long for the file system names no job either.
    if (file.failure == ReadFailure::open && file.error_number != ENOENT &&
        file.error_number != ENOTDIR && file.error_number != ENAMETOOLONG) {
        ctx.set_status(200);
        return ctx.send_response_to_client("text/plain", "");
    }
    if (!file) return respond_error(ctx, 404, "log not found: " + id);

    // A log goes out at the pace its reader takes it, on a thread of its own: slow readers
    // hold none of the workers, and no more of them than the cap are served at once.
    bool full = false;
    {
        std::lock_guard<std::mutex> hold(runner->lock);
        full = runner->log_streams >= kMaxLogStreams;
        if (!full) ++runner->log_streams;
    }
    if (full) return respond_error(ctx, 503, "too many log readers");
    ctx.take_over_connection();
    if (!ctx.connection) {
        release_log_slot(*runner);
        std::string text;
        file.read_pieces([&](std::string_view piece) {
            text.append(piece);
            return true;
        });
        ctx.set_status(200);
        return ctx.send_response_to_client("text/plain", text);
    }
    ctx.sent = true;
    auto opened = std::make_shared<core::base::OpenedFile>(std::move(file));
    try {
        runner->start_stream([opened, runner, connection = ctx.connection] {
            // The slot comes back however the sending ends, a throw included.
            struct Ending {
                JobRunner& runner;
                Connection& connection;
                ~Ending() {
                    connection.close();
                    release_log_slot(runner);
                }
            } ending{*runner, *connection};
            send_log(*opened, *runner, *connection);
        });
    } catch (const std::system_error&) {
        release_log_slot(*runner);
        ctx.connection->close();
    }
}

void jobs_cancel(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    if (!is_valid_job_id(id)) return respond_error(ctx, 400, "invalid job id");
    auto job = runner->cancel(id);
    if (!job) return respond_runner_refusal(ctx, job.message());
    send_job(ctx, *job);
}

void jobs_delete(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    if (!is_valid_job_id(id)) return respond_error(ctx, 400, "invalid job id");
    const bool force = ctx.query_value("force").value_or("") == "true";
    auto deleted = runner->delete_job(id, force);
    if (!deleted) return respond_runner_refusal(ctx, deleted.message());
    ctx.set_status(200);
    ctx.send_json(to_json(MsgResp{true, "deleted " + id}));
}

void jobs_retry(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    if (!is_valid_job_id(id)) return respond_error(ctx, 400, "invalid job id");
    auto old = runner->get(id);
    if (!old) return respond_runner_refusal(ctx, "job not found: " + id);
    if (old->status != "failed" && old->status != "canceled")
        return respond_runner_refusal(ctx, "job is " + old->status + ": " + id);
    // A job that ended with its server may have done its work: it is not run again blindly.
    if (runner->outcome_unknown(id))
        return respond_runner_refusal(ctx, "job " + id + ": " + std::string(kUnknownOutcomeLine));
    if (!old->workspace.empty()) {
        if (!core::base::is_directory(old->workspace))
            return respond_error(ctx, 404, "workspace not found: " + old->workspace);
        if (!is_allowed_workspace(old->workspace))
            return respond_error(ctx, 403, "workspace outside allowed roots");
    }
    auto job = runner->create_job(old->cmd, old->args, old->workspace, old->id);
    if (!job) return respond_create_failure(ctx, job.message());
    send_job(ctx, *job);
}

}  // namespace quillmesh::server
