// The per-request context that the dispatcher hands to every handler: the parsed request,
// the answer being prepared and, for streams, the connection itself. A plain record: the
// HTTP library stays inside the server layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/in_flight.h"
#include "server/http/method.h"

namespace quillmesh::server {

struct Route;

// A client connection that a handler owns after taking it over: blocking, with the stream's
// read and write time-out.
class Connection {
  public:
    virtual ~Connection() = default;
    // Writes all of `bytes` or fails: also when the client takes none of what waits for it
    // for the whole time-out.
    virtual bool write_all(std::string_view bytes) = 0;
    virtual void close() = 0;
};

// The taken-over connections of one server, for its stop: from `close_within` on, every write
// of theirs ends by that deadline, whatever the client takes; `shut_down_all` ends the writes
// of those still open at once.
class OpenConnections {
  public:
    using Clock = std::chrono::steady_clock;

    void close_within(std::chrono::milliseconds grace);
    // Clock::time_point::max() until a stop begins.
    Clock::time_point deadline() const {
        return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
    }
    // Both ways, so a write under way or a wait for the client returns; the count shut down.
    std::size_t shut_down_all();
    std::size_t count();

  private:
    friend class SocketConnection;
    void add(int fd);
    void forget(int fd);

    std::mutex lock_;
    std::set<int> fds_;
    std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

// A connection over a socket descriptor that it owns.
class SocketConnection : public Connection {
  public:
    explicit SocketConnection(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              std::shared_ptr<OpenConnections> open = nullptr);
    ~SocketConnection() override { close(); }
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;
    bool write_all(std::string_view bytes) override;
    void close() override;

  private:
    // The bytes the client has acknowledged so far (sent and no longer queued).
    std::int64_t taken_by_client() const;

    int fd_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<OpenConnections> open_;
    std::uint64_t sent_ = 0;
    std::int64_t taken_ = 0;
    std::chrono::steady_clock::time_point last_taken_;
};

// Puts a socket in blocking mode with the stream time-outs.
void make_blocking_with_timeouts(int fd, std::chrono::milliseconds timeout);

struct Ctx {
    // The request.
    Method method = Method::GET;
    std::string method_word;  // as received
    std::string target;       // as received
    std::string path;         // decoded
    // All of them, as received: views into the request's header bytes, which the server keeps
    // until the request is answered (whoever fills them keeps the text alive as long).
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::map<std::string, std::string> query;
    // The query's names given more than once (`query` holds their first value).
    std::vector<std::string> query_repeated;
    std::map<std::string, std::string> form;
    std::string body;
    // The body was larger than the server reads; `body` is then empty.
    bool body_too_large = false;
    // The route the request reaches and the word its parameter binds, found once per request
    // (route_of); `routed` once looked for, `route` none when no route takes the request.
    bool routed = false;
    const Route* route = nullptr;
    std::optional<std::string> route_value;
    // The guard let the request through on its header block; the route's own check of the
    // same fields is then not made again.
    bool guard_passed = false;

    // The answer.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> response_headers;
    std::string content_type;
    std::string response_body;
    // A kept answer, shared with the cache and every other request given it: when set, the
    // answer's body in place of `response_body`.
    std::shared_ptr<const std::string> kept_body;
    bool sent = false;
    bool close = false;  // "Connection: close" was asked for

    // The connection, once taken over.
    std::shared_ptr<Connection> connection;
    bool taken_over = false;
    // Set by the server layer: makes a Connection from the client's socket, or none.
    std::function<std::shared_ptr<Connection>()> connection_source;

    // The server's bound on the bytes held for clients (none without a server), and what the
    // handler took of it for the answer it builds; the server trues that up to the answer's
    // size once the handler is done.
    InFlightBytes* in_flight = nullptr;
    std::uint64_t answer_room = 0;

    // Set by a dispatcher that runs on the connection's thread and leaves the request
    // unanswered: work that may take long, which the server runs on its worker pool. The
    // answer is then what the context holds after it.
    std::function<void(Ctx&)> route_work;

    // The first header of that name (ASCII case ignored), value as received.
    std::optional<std::string> header(std::string_view name) const;
    // Same, "" when absent.
    std::string header_or_empty(std::string_view name) const;
    // Same without a copy, valid while the request is handled.
    std::string_view header_view(std::string_view name) const;
    std::optional<std::string> query_value(const std::string& name) const;

    void set_status(int code) { status = code; }
    // The one answer of the request; a second call sends nothing.
    void send_response_to_client(std::string_view type, std::string_view body_text);
    // An answer of compact JSON text at the status set before.
    void send_json(std::string_view json_text) {
        send_response_to_client("application/json", json_text);
    }
    // The same with a kept answer, which is not copied.
    void send_kept_json(std::shared_ptr<const std::string> json_text);
    // Takes room for an answer about to be built, waiting a little for it; false when there
    // is none (the handler then answers busy). Always true without a server.
    bool take_answer_room(std::uint64_t bytes);
    // 503 with Retry-After: the server holds as much for its clients as it may.
    void answer_busy();
    // The body of the answer, kept or not.
    std::string_view answer_body() const {
        return kept_body ? std::string_view(*kept_body) : std::string_view(response_body);
    }
    // The framework writes no answer for the request and leaves the connection to the handler.
    void take_over_connection();
    // Empty again for the next request on the same connection; strings and lists keep their
    // room, so a connection allocates little per request.
    void reset();
};

// The body of answer_busy().
inline constexpr std::string_view kBusyAnswer =
    R"({"ok":false,"error":"server busy, retry later"})";
// The seconds after which a client told the server is busy tries again.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// The standard reason phrase of a status ("" when unknown).
std::string_view reason_phrase(int status);

}  // namespace quillmesh::server
