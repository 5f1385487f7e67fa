#include "server/http/in_flight.h"

#include <algorithm>

namespace quillmesh::server {

bool InFlightBytes::try_take(std::uint64_t bytes) {
    bytes = std::min(bytes, limit_);
    std::uint64_t now = held_.load();
    do {
        if (now + bytes > limit_) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

bool InFlightBytes::take_within(std::uint64_t bytes, std::chrono::milliseconds wait) {
    if (try_take(bytes)) return true;
    std::unique_lock<std::mutex> hold(lock_);
    // Counted before the room is looked at again: a give_back after that look sees a waiter.
    waiting_.fetch_add(1);
    const bool taken = room_.wait_for(hold, wait, [&] { return try_take(bytes); });
    waiting_.fetch_sub(1);
    return taken;
}

void InFlightBytes::give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    held_.fetch_sub(bytes);
    if (waiting_.load() == 0) return;
    // Taken and let go: a waiter between its look and its wait holds the lock, so the call
    // reaches it.
    { std::lock_guard<std::mutex> hold(lock_); }
    room_.notify_all();
}

}  // namespace quillmesh::server
