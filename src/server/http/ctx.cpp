/*
 * Holds a request's state from parsing to answer, and writes to the client sockets that handlers
 * have taken over. An answer goes one of two ways: stored in the context for the server to write
 * or, once taken_over is set, written here through the connection; sent lets only the first one
 * through. SocketConnection::write_all judges a client by the bytes it has taken. OpenConnections
 * lets a server stop cut those writes short: each turn of write_all looks up its deadline, and
 * shut_down_all shuts down the registered descriptors.
 */
#include "server/http/ctx.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace quillmesh::server {

namespace {

// Lowers only A to Z, whatever the locale, so bytes outside ASCII have to match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The loop can only lower the deadline: a failed exchange loads the current value into now and the
// comparison is made again. With a stop due in 2 s, a call with 5 s changes nothing and one with 1
// s brings it forward.
void OpenConnections::close_within(std::chrono::milliseconds grace) {
    const auto at = Clock::now() + grace;
    auto now = deadline_.load();
    // A stop already begun keeps its earlier deadline.
    while (at.time_since_epoch().count() < now &&
           !deadline_.compare_exchange_weak(now, at.time_since_epoch().count())) {
    }
}

// The lock is held throughout: close has to pass through forget before it closes, so no registered
// descriptor is closed during the loop. The entries stay in the set until their owners forget
// them.
std::size_t OpenConnections::shut_down_all() {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    return fds_.size();
}

std::size_t OpenConnections::count() {
    std::lock_guard<std::mutex> hold(lock_);
    return fds_.size();
}

void OpenConnections::add(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    fds_.insert(fd);
}

// Before the descriptor is closed: a number given again to another file is never shut down.
void OpenConnections::forget(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    fds_.erase(fd);
}

SocketConnection::SocketConnection(int fd, std::chrono::milliseconds timeout,
                                   std::shared_ptr<OpenConnections> open)
    : fd_(fd),
      timeout_(timeout),
      open_(std::move(open)),
      last_taken_(std::chrono::steady_clock::now()) {
    // SocketConnection::close undoes this through forget; a negative descriptor is not registered.
    if (open_ && fd_ >= 0) open_->add(fd_);
}

// With 1000 bytes sent and 300 still in the socket's send queue, this gives 700. It never falls
// below taken_, and a failed query returns taken_ itself, which write_all reads as no progress.
std::int64_t SocketConnection::taken_by_client() const {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return taken_;
    return std::max<std::int64_t>(taken_, static_cast<std::int64_t>(sent_) - queued);
}

bool SocketConnection::write_all(std::string_view bytes) {
    // Progress is what the client takes, not what the system queues for it: a queue that
    // grows by a few bytes now and then never lets a stalled stream end otherwise.
    using Clock = std::chrono::steady_clock;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return false;
        // A server that stops gives each write its grace, however slowly the client takes it.
        const auto stop = open_ ? open_->deadline() : Clock::time_point::max();
        if (open_ && Clock::now() >= stop) return false;
        // MSG_DONTWAIT keeps send from blocking even on a blocking socket, so the waiting is done
        // in poll below, between checks of the deadline and the time-out. MSG_NOSIGNAL makes a
        // closed peer an error return instead of a SIGPIPE.
        ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;  // closed, reset
        const auto now = Clock::now();
        // Any growth restarts the time-out, so a slow client that keeps taking bytes is not cut
        // off by it.
        if (const auto taken = taken_by_client(); taken > taken_) {
            taken_ = taken;
            last_taken_ = now;
        }
        // Whichever comes first decides, the stall limit or the server's stop. The cut to whole
        // milliseconds makes less than 1 ms count as nothing left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(last_taken_ + timeout_, stop) - now);
        if (left.count() <= 0) return false;
        // Woken now and then to see what the client took meanwhile: taking frees no room
        // that a write could use while the system's queue for it stays full.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) < 0 &&
            errno != EINTR)
            return false;
    }
    return true;
}

void SocketConnection::close() {
    if (fd_ >= 0) {
        if (open_) open_->forget(fd_);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing, and a
        // later write_all fail.
        fd_ = -1;
    }
}

void make_blocking_with_timeouts(int fd, std::chrono::milliseconds timeout) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us, as tv_usec has to stay below a million. A zero timeval
    // means no time-out to the socket.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A field added to Ctx for one request has to be cleared here too, or the next request on the
// connection sees its old value. in_flight and answer_room keep theirs.
void Ctx::reset() {
    method = Method::GET;
    method_word.clear();
    target.clear();
    path.clear();
    headers.clear();
    query.clear();
    query_repeated.clear();
    form.clear();
    body.clear();
    body_too_large = false;
    routed = false;
    route = nullptr;
    route_value.reset();
    guard_passed = false;
    status = 200;
    response_headers.clear();
    content_type.clear();
    response_body.clear();
    kept_body.reset();
    sent = false;
    close = false;
    // Drops only the context's share: a handler that kept its own pointer keeps the connection
    // open.
    connection.reset();
    taken_over = false;
    connection_source = nullptr;
    route_work = nullptr;
}

std::optional<std::string> Ctx::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equal_ignoring_ascii_case(k, name)) return std::string(v);
    return std::nullopt;
}

std::string Ctx::header_or_empty(std::string_view name) const {
    return std::string(header_view(name));
}

// An absent header and an empty one look the same here; header tells them apart.
std::string_view Ctx::header_view(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equal_ignoring_ascii_case(k, name)) return v;
    return {};
}

std::optional<std::string> Ctx::query_value(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

void Ctx::send_response_to_client(std::string_view type, std::string_view body_text) {
    if (sent) return;
    // Set before anything is written, so a failed write still counts as the request's answer.
    sent = true;
    if (taken_over) {
        // The framework answers nothing on a taken-over request; write it ourselves.
        if (!connection) return;
        // status is read at this moment, so on this path set_status has to come first.
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(reason_phrase(status)) +
                           "\r\nContent-Type: " + std::string(type) +
                           "\r\nContent-Length: " + std::to_string(body_text.size()) + "\r\n\r\n";
        connection->write_all(head + std::string(body_text));
        return;
    }
    // Assigned in place: the strings keep their room for the connection's next answer.
    content_type.assign(type);
    response_body.assign(body_text);
}

void Ctx::send_kept_json(std::shared_ptr<const std::string> json_text) {
    // Returns before sent is set, so the request can still be answered another way.
    if (!json_text) return;
    if (taken_over) return send_json(*json_text);
    if (sent) return;
    sent = true;
    content_type.assign("application/json");
    response_body.clear();
    kept_body = std::move(json_text);
}

bool Ctx::take_answer_room(std::uint64_t bytes) {
    if (!in_flight || bytes == 0) return true;
    if (!in_flight->take_within(bytes, in_flight->wait())) return false;
    // try_take caps a request at the limit, so the same cap is recorded: with a limit of 100,
    // asking for 250 takes and notes 100. Noting 250 would claim more than is held.
    answer_room += std::min(bytes, in_flight->limit());
    return true;
}

void Ctx::answer_busy() {
    // Work left here would still be waiting to run after the busy answer and could not replace it,
    // since sent is set below.
    route_work = nullptr;
    set_status(503);
    response_headers.emplace_back("Retry-After", kRetryAfterSeconds);
    send_json(kBusyAnswer);
}

void Ctx::take_over_connection() {
    taken_over = true;
    // A connection already made is kept. The source may give none; taken_over stays set all the
    // same, and send_response_to_client then writes nothing.
    if (!connection && connection_source) connection = connection_source();
}

// A status without a case leaves the phrase empty, so a status line built from it ends in the
// space after the number.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace quillmesh::server
