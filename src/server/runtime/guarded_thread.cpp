#include "server/runtime/guarded_thread.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace quillmesh::server {

namespace {

std::mutex fault_lock;
std::function<void(const char*)>& fault() {
    static std::function<void(const char*)> f;
    return f;
}

}  // namespace

bool run_guarded(const char* what, const std::function<void()>& body) noexcept {
    try {
        std::function<void(const char*)> injected;
        {
            std::lock_guard<std::mutex> hold(fault_lock);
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

void set_guarded_fault_for_tests(std::function<void(const char* what)> f) {
    std::lock_guard<std::mutex> hold(fault_lock);
    fault() = std::move(f);
}

}  // namespace quillmesh::server
