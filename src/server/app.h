// The server's one application record, shared by every handler, and the handlers it has.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/command_result.h"
#include "server/bodies.h"
#include "server/events.h"
#include "server/http/ctx.h"
#include "server/jobs/job_runner.h"

namespace quillmesh::server {

// One install, update or removal that the server tracks with a pair of events. Whatever it
// needs is captured when it is made; it is called once.
using InstallAction = std::function<core::CommandResult()>;

struct App {
    std::string host;
    int32_t port = 0;
    bool allow_remote = false;
    std::string auth_token;
    bool open_browser = false;
    std::chrono::system_clock::time_point started_at;
    std::shared_ptr<JobRunner> job_runner;
    std::shared_ptr<EventBus> bus;
    std::mutex session_lock;
    // Install, update, uninstall, doctor fix and the Copilot project actions take turns.
    std::mutex install_lock;
    StreamTiming stream_timing;

    // Publishes on the bus; without a bus the event is dropped.
    void emit(ApiEvent event);

    // Handlers. Each writes one answer through the context (or takes the connection over).
    void index(Ctx& ctx);
    void health(Ctx& ctx);
    void api_version(Ctx& ctx);
    void openapi(Ctx& ctx);
    void help_route(Ctx& ctx);
    void selfcheck(Ctx& ctx);
    void events(Ctx& ctx);
    void jobs_create(Ctx& ctx);
    void jobs_list(Ctx& ctx);
    void jobs_get(Ctx& ctx, const std::string& id);
    void jobs_log(Ctx& ctx, const std::string& id);
    void jobs_events(Ctx& ctx, const std::string& id);
    void jobs_cancel(Ctx& ctx, const std::string& id);
    void jobs_delete(Ctx& ctx, const std::string& id);
    void jobs_retry(Ctx& ctx, const std::string& id);

    // Publishes "install.started", runs the action, publishes "install.finished" with its
    // outcome, and returns the answer body.
    CmdResp run_install_action(const std::string& action, const InstallAction& run);
    void install(Ctx& ctx);
    void update(Ctx& ctx);
    void uninstall_route(Ctx& ctx);
    void install_preview(Ctx& ctx);
    void install_reviewed(Ctx& ctx);
    void uninstall_preview(Ctx& ctx);
    void uninstall_reviewed(Ctx& ctx);
    void copilot_project_install_preview(Ctx& ctx);
    void copilot_project_install_reviewed(Ctx& ctx);
    void install_receipts(Ctx& ctx);

    // The answer of a route whose handler is not built yet: the guard, then 501.
    void not_yet_available(Ctx& ctx, std::string_view handler);
};

// The body of one per-job stream thread: follows the job until it ends or goes, then closes
// the connection and gives its slot back.
void stream_job_events(std::string id, Job copy, std::shared_ptr<JobRunner> runner,
                       std::shared_ptr<Connection> connection);

}  // namespace quillmesh::server
