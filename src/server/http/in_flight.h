// The bytes a server holds for its clients beyond what each connection keeps for itself: the
// bodies being received, the answers being built and the answers their clients have still to
// take (kept answers aside: the answer cache's budget holds those, each once). One bound for
// all of them, so no number of clients grows the server past it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillmesh::server {

class InFlightBytes {
  public:
    // `wait`: how long work that finds no room waits for some before it is turned away.
    InFlightBytes(std::uint64_t limit, std::chrono::milliseconds wait)
        : limit_(limit), wait_(wait) {}
    InFlightBytes(const InFlightBytes&) = delete;
    InFlightBytes& operator=(const InFlightBytes&) = delete;

    std::uint64_t limit() const { return limit_; }
    std::chrono::milliseconds wait() const { return wait_; }
    std::uint64_t held() const { return held_.load(); }
    // Whether anything more may start: nothing held is past the bound.
    bool has_room() const { return held_.load(std::memory_order_relaxed) <= limit_; }

    // Takes `bytes` (at most the bound) when they fit beside what is held now; nothing is
    // taken otherwise.
    bool try_take(std::uint64_t bytes);
    // The same, waiting up to `wait` for others to give room back. Never on a thread that
    // must not wait (an I/O loop).
    bool take_within(std::uint64_t bytes, std::chrono::milliseconds wait);
    // Counts bytes that are held already, whatever the bound (an answer built and about to be
    // written).
    void hold(std::uint64_t bytes) { held_.fetch_add(bytes); }
    void give_back(std::uint64_t bytes);

  private:
    const std::uint64_t limit_;
    const std::chrono::milliseconds wait_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<int> waiting_{0};
    std::mutex lock_;
    std::condition_variable room_;
};

}  // namespace quillmesh::server
