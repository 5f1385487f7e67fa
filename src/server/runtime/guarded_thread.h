// The bodies of the threads the server starts. A throw out of one ends that body alone: one
// line on standard error names it, and the server goes on answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmesh::server {

// Runs `body`; true when it returned, false when it threw (the throw is caught and reported
// as "[serve] <what> stopped: <reason>").
bool run_guarded(const char* what, const std::function<void()>& body) noexcept;

// The threads one owner starts, each running its body under run_guarded. None is detached: the
// owner waits for them all (join_all, at the latest on destruction) before what they write to
// goes. A body must not own its group's owner, or the owner could end on the thread it joins.
class GuardedThreads {
  public:
    GuardedThreads() = default;
    ~GuardedThreads() { join_all(); }
    GuardedThreads(const GuardedThreads&) = delete;
    GuardedThreads& operator=(const GuardedThreads&) = delete;

    // Throws std::system_error, as std::thread does, when the system gives no thread.
    void start(const char* what, std::function<void()> body);
    // Waits until no body runs (the body and what it captured are gone), at most `limit`;
    // true when none runs, their threads joined then.
    bool wait_idle(std::chrono::milliseconds limit);
    // Waits for every thread, also one started meanwhile.
    void join_all();
    // The bodies still running.
    std::size_t running();

  private:
    void join_finished_locked();

    std::mutex lock_;
    std::condition_variable idle_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> finished_;  // ended bodies whose threads are still to be joined
    std::uint64_t next_ = 0;
    std::size_t running_ = 0;
};

// Test seam: called with the name at the start of every guarded body; it may throw. Empty
// (the default) does nothing.
void set_guarded_fault_for_tests(std::function<void(const char* what)> fault);

}  // namespace quillmesh::server
