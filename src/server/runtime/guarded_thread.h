// The bodies of the threads the server starts. A throw out of one ends that body alone: one
// line on standard error names it, and the server goes on answering.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace quillmesh::server {

// Runs `body`; true when it returned, false when it threw (the throw is caught and reported
// as "[serve] <what> stopped: <reason>").
bool run_guarded(const char* what, const std::function<void()>& body) noexcept;

// Starts a detached thread that runs `body` under run_guarded. Throws std::system_error, as
// std::thread does, when the system gives no thread.
template <class F>
void start_guarded_thread(const char* what, F&& body) {
    std::thread([what, body = std::forward<F>(body)]() mutable {
        run_guarded(what, [&body] { body(); });
    }).detach();
}

// Test seam: called with the name at the start of every guarded body; it may throw. Empty
// (the default) does nothing.
void set_guarded_fault_for_tests(std::function<void(const char* what)> fault);

}  // namespace quillmesh::server
