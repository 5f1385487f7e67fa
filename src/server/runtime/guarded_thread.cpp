#include "server/runtime/guarded_thread.h"

#include <cstdio>
#include <exception>

namespace quillmesh::server {

namespace {

// Never destroyed: a thread may still ask for it while the process ends.
std::mutex& fault_lock() {
    static auto& m = *new std::mutex;
    return m;
}
std::function<void(const char*)>& fault() {
    static auto& f = *new std::function<void(const char*)>;
    return f;
}

}  // namespace

bool run_guarded(const char* what, const std::function<void()>& body) noexcept {
    try {
        std::function<void(const char*)> injected;
        {
            std::lock_guard<std::mutex> hold(fault_lock());
            injected = fault();
        }
        if (injected) injected(what);
        body();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[serve] %s stopped: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "[serve] %s stopped: unknown exception\n", what);
    }
    return false;
}

void GuardedThreads::start(const char* what, std::function<void()> body) {
    std::lock_guard<std::mutex> hold(lock_);
    join_finished_locked();
    const std::uint64_t id = next_++;
    // The thread cannot mark itself finished before it is entered: it needs the lock first.
    threads_.emplace(id, std::thread([this, id, what, body = std::move(body)]() mutable {
                         run_guarded(what, body);
                         body =
                             nullptr;  // what the body holds goes before the owner hears it ended
                         std::lock_guard<std::mutex> done(lock_);
                         --running_;
                         finished_.push_back(id);
                         idle_.notify_all();
                     }));
    ++running_;
}

void GuardedThreads::join_finished_locked() {
    // Each has left its body and only returns now; the join is short.
    for (std::uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        it->second.join();
        threads_.erase(it);
    }
    finished_.clear();
}

bool GuardedThreads::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!idle_.wait_for(hold, limit, [this] { return running_ == 0; })) return false;
    // None is left to join later: a process forked after this (a job's guard) holds no
    // thread that ended unjoined.
    join_finished_locked();
    return true;
}

void GuardedThreads::join_all() {
    while (true) {
        std::map<std::uint64_t, std::thread> all;
        {
            std::lock_guard<std::mutex> hold(lock_);
            all.swap(threads_);
            finished_.clear();
        }
        if (all.empty()) return;
        for (auto& [id, thread] : all) thread.join();
    }
}

std::size_t GuardedThreads::running() {
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}

void set_guarded_fault_for_tests(std::function<void(const char* what)> f) {
    std::lock_guard<std::mutex> hold(fault_lock());
    fault() = std::move(f);
}

}  // namespace quillmesh::server
