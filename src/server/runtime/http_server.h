// The HTTP/1.1 server under the dispatcher: each I/O thread runs an event loop of its own, a
// connection stays on one loop, and each complete request is dispatched on its connection's
// thread; route work that the dispatcher leaves runs on a bounded pool of workers. The HTTP
// library stays in the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http/ctx.h"

namespace quillmesh::server {

// What one server may hold for its clients, whatever they send or leave unread:
//   connections x (the header block, the read buffer and the answer room each keeps, together
//   at most kConnectionBytes) + in_flight_bytes + the answer cache's budget (kept answers),
// beside the process's own memory; the streams (event streams, job logs) have caps of their
// own and hold a few kilobytes each.
struct ServerLimits {
    std::size_t header_limit = 8192;
    std::uint64_t body_limit = 8ull * 1024 * 1024;
    // Open connections; past them accepting waits (the system's backlog holds the rest), and
    // the connections waiting longest for their next request are closed to make room.
    int connections = 512;
    // A connection that has not sent a whole request in this time is closed.
    std::chrono::seconds request_timeout{30};
    // A stream or other taken-over connection whose client takes no message whole in this time
    // is ended.
    std::chrono::milliseconds stream_timeout{std::chrono::seconds(30)};
    int io_threads = 2;  // one event loop each
    // Long actions keep their worker; streams run on threads of their own.
    int workers = 32;
    // Route work that may wait for a worker; beyond it a request is answered 503.
    int work_queue = 64;
    // The bytes in flight (InFlightBytes): bodies being received, answers being built and
    // answers their clients have still to take (kept answers aside). A body or an answer that
    // finds no room waits up to `room_wait`, then is answered 503 with Retry-After; while more
    // than this is held, new route work is answered so at once.
    std::uint64_t in_flight_bytes = 32ull * 1024 * 1024;
    std::chrono::milliseconds room_wait{2000};
};

// The most one connection holds for itself with the limits' default header limit, while its
// request is read and dispatched: its read buffer (16 KiB), the header block with its fields
// and unfolded values and the target and path read from it (under 40 KiB), the rooms a body
// and an answer keep for the next request (4 KiB each), its own record and timers. Between
// requests it keeps some 8 KiB of that.
inline constexpr std::size_t kConnectionBytes = 64 * 1024;

class HttpServer {
  public:
    // Called on the connection's thread with the request in the context. The answer is what
    // the context holds afterwards, unless the connection was taken over or the dispatcher
    // left `route_work`, which then runs on a worker before the answer is written.
    using Dispatch = std::function<void(Ctx&)>;

    // `screen`, when given, is called on the connection's thread once the header block is
    // read, before any byte of the body: a request it answers is answered at once and the
    // connection closed, its body never read.
    explicit HttpServer(Dispatch dispatch, ServerLimits limits = {}, Dispatch screen = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (SO_REUSEADDR, never SO_REUSEPORT) and listens; the reason when it cannot.
    std::optional<std::string> listen(const std::string& host, int port);
    // The bound port (the one picked by the system when 0 was asked for).
    int port() const;
    // Serves until stop(), or until SIGINT or SIGTERM when `stop_on_signals`; the listener is
    // closed on return. Signals are heard until the server is destroyed: a second one calls
    // the action given to on_second_signal, on the thread that hears them.
    void run(bool stop_on_signals = false);
    // Safe from any thread.
    void stop();
    void on_second_signal(std::function<void(int)> act);
    // The connections that handlers took over, for the caller's stop.
    std::shared_ptr<OpenConnections> connections() const;

    struct Impl;  // the library's objects, seen only by the .cpp

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmesh::server
