/*
 * Publishes events for the route handlers and takes the server down. An orderly stop gives the
 * streams and jobs word to end, waits for the streams against one shared deadline, and shuts
 * client connections down only when that wait fails. The final drain and join come after that, so
 * a stuck write has been cut off by then.
 */
#include "server/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quillmesh::server {

namespace {

// Past the grace, for a write that ended at it to reach its stream's end.
constexpr std::chrono::seconds kStopSlack{2};

}  // namespace

void App::emit(ApiEvent event) {
    if (!bus) return;
    bus->publish(std::move(event));
}

void App::stop() {
    using Clock = std::chrono::steady_clock;
    const auto bound = Clock::now() + stop_grace + kStopSlack;
    if (connections) connections->close_within(stop_grace);
    if (job_runner) job_runner->stop_taking();
    if (bus) bus->end_streams();
    // Recomputed at each call, so the second wait gets only what the first left over; past the
    // bound it is zero, not negative.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), bound - Clock::now()));
    };
    // The jobs' graces run while the streams end.
    if (job_runner) job_runner->cancel_active();
    const bool ended =
        (!job_runner || job_runner->wait_streams(left())) && (!bus || bus->wait_streams(left()));
    if (!ended && connections) {
        const std::size_t streams =
            (job_runner ? job_runner->streams_left() : 0) + (bus ? bus->streams_left() : 0);
        const std::size_t shut = connections->shut_down_all();
        std::fprintf(stderr,
                     "[serve] %zu event streams were still writing when the stop's bound "
                     "passed: %zu client connections shut down\n",
                     streams, shut);
    }
    if (job_runner) job_runner->drain();
    if (bus) bus->close_streams();
    if (!ended && connections) std::fprintf(stderr, "[serve] every stream has ended\n");
}

void App::end_at_once(int signal_number) {
    if (job_runner) job_runner->end_at_once();
    std::fprintf(stderr, "[serve] a second signal: ended at once, its jobs killed\n");
    std::fflush(stderr);
    // Skips destructors, so ~App does not run stop() here. Signal 2 gives exit status 130.
    std::_Exit(128 + signal_number);
}

App::~App() {
    stop();
}

}  // namespace quillmesh::server
