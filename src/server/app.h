// The server's one application record: the state that every route handler shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/events.h"
#include "server/jobs/job_runner.h"
#include "server/runtime/answer_cache.h"
#include "server/runtime/real_paths.h"

namespace quillmesh::server {

struct App {
    App() = default;
    // Ends what the routes started (stop() first), so no thread of ours outlives the App.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string host;
    int32_t port = 0;
    bool allow_remote = false;
    std::string auth_token;
    bool open_browser = false;
    std::chrono::system_clock::time_point started_at;
    std::shared_ptr<JobRunner> job_runner;
    std::shared_ptr<EventBus> bus;
    std::mutex session_lock;
    // Install, update, uninstall, doctor fix and the Copilot project actions take turns; one
    // that finds the lock held is refused with kInstallRunning rather than queued, since an
    // update may wait minutes for its release host.
    std::mutex install_lock;
    StreamTiming stream_timing;
    // The answers of the read routes that a desktop client polls, kept until what they were
    // read from changes.
    AnswerCache answers;
    // The real paths of the workspaces that requests name, each spelling resolved once.
    RealPaths workspace_paths;
    // The connections the streams took over (none in tests that build no server), and what a
    // stop gives each of their writes.
    std::shared_ptr<OpenConnections> connections;
    std::chrono::milliseconds stop_grace{std::chrono::seconds(3)};

    // Publishes on the bus; without a bus the event is dropped.
    void emit(ApiEvent event);
    // For a server that stops: the job runner is drained (its jobs canceled, every watch and
    // stream thread waited for) and the event streams are ended and waited for. Each stream
    // ends before its next write and each write by the grace; streams still writing a little
    // after it (a client that took nothing) have their connections shut down, then are
    // waited for.
    void stop();
    // For a second signal: the jobs are recorded and killed as in JobRunner::end_at_once,
    // then the process ends with 128 + the signal's number.
    [[noreturn]] void end_at_once(int signal_number);
    // The install lock, or an empty lock when another writer holds it.
    std::unique_lock<std::mutex> try_install_turn() {
        return std::unique_lock<std::mutex>(install_lock, std::try_to_lock);
    }
};

// The 409 answer of a writer that finds the install lock held.
inline constexpr std::string_view kInstallRunning = "another installation is running";

}  // namespace quillmesh::server
