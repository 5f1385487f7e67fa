// The job routes: create, list, get, log, events, cancel, delete and retry.
#pragma once

#include <memory>
#include <string>

#include "server/http/ctx.h"
#include "server/jobs/job.h"
#include "server/jobs/job_runner.h"

namespace quillmesh::server {

struct App;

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
void stream_job_events(std::string id, Job copy, std::shared_ptr<JobRunner> runner,
                       std::shared_ptr<Connection> connection);

}  // namespace quillmesh::server
