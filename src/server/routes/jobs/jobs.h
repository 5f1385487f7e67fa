// The job routes: create, list, get, log, events, cancel, delete and retry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/http/ctx.h"
#include "server/jobs/job.h"
#include "server/jobs/job_runner.h"

namespace quillmesh::server {

struct App;

// The answers of a job start, shared by the routes that start jobs.
void send_job(Ctx& ctx, const Job& job);
// 429 for the running-job limit, else 500.
void respond_create_failure(Ctx& ctx, const std::string& message);
// A new job (no retry) answered as its Job, or its refusal.
void create_job_and_answer(Ctx& ctx, JobRunner& runner, const std::string& cmd,
                           const std::vector<std::string>& args, const std::string& workspace);
// The runner of the app, or an answer (503) saying there is none.
JobRunner* runner_or_answer(App& app, Ctx& ctx);

void jobs_create(App& app, Ctx& ctx);
void jobs_list(App& app, Ctx& ctx);
void jobs_get(App& app, Ctx& ctx, const std::string& id);
void jobs_log(App& app, Ctx& ctx, const std::string& id);
void jobs_events(App& app, Ctx& ctx, const std::string& id);
void jobs_cancel(App& app, Ctx& ctx, const std::string& id);
void jobs_delete(App& app, Ctx& ctx, const std::string& id);
void jobs_retry(App& app, Ctx& ctx, const std::string& id);

// The body of one per-job stream thread: follows the job until it ends or goes, then closes
// the connection and gives its slot back.
void stream_job_events(std::string id, Job copy, JobRunner& runner,
                       std::shared_ptr<Connection> connection);

}  // namespace quillmesh::server
