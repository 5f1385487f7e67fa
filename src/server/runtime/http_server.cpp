// The only translation unit that includes the HTTP library.
#include <utility>

#include "server/runtime/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "server/bodies.h"
#include "server/runtime/answer_cache.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection between requests: what can be closed to free a descriptor. It is linked into
// the list of its own loop only, and only that loop's thread touches it.
class Waiting : public bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
  public:
    virtual ~Waiting() = default;
    virtual void shed() = 0;
    std::chrono::steady_clock::time_point since;  // linked into the list
};

// One I/O thread and its own event loop. A connection stays on one loop from accept to close,
// so its steps take no lock and never wait for another thread.
struct Loop {
    // Connections between requests, the longest waiting first. Declared before the loop: the
    // sessions that the loop still holds leave this list when it is destroyed.
    bi::list<Waiting, bi::constant_time_size<false>> waiting;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy{ioc.get_executor()};

    // On this loop's thread: closes the eighth of the waiting connections (at least one) that
    // have waited longest, of those that have waited at least `least`.
    void shed_longest_waiting(std::chrono::milliseconds least = {}) {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t count = std::max<std::size_t>(1, waiting.size() / 8);
             count > 0 && !waiting.empty() && now - waiting.front().since >= least; --count) {
            Waiting& connection = waiting.front();
            connection.unlink();
            connection.shed();
        }
    }
};

struct HttpServer::Impl {
    Dispatch dispatch;
    Dispatch screen;
    ServerLimits limits;
    // Before the loops: the sessions they still hold give back what they counted when the
    // loops go.
    InFlightBytes in_flight;
    std::atomic<int> open_sessions{0};
    // Accepting waits for a connection to close: the cap was reached.
    std::atomic<bool> accept_paused{false};
    std::vector<std::unique_ptr<Loop>> loops;  // the first also accepts and hears signals
    std::size_t next_loop = 0;                 // gets the next connection; the first loop's
    tcp::acceptor acceptor;
    asio::thread_pool workers;
    std::atomic<bool> stopped{false};
    std::atomic<int> route_work{0};  // running or waiting for a worker
    std::shared_ptr<OpenConnections> open = std::make_shared<OpenConnections>();
    std::optional<asio::signal_set> signals;
    // A second signal, heard once the stop has begun, acted on by a thread of its own.
    std::function<void(int)> on_second_signal;
    std::thread signal_thread;
    std::atomic<bool> signal_thread_ends{false};

    void hear_second_signal();
    // Kept open so that, when descriptors run out, closing it makes room to take one
    // waiting client off the backlog and end it at once.
    int reserve_fd = -1;
    asio::steady_timer pause;
    // While accepting waits at the cap, the connections waiting longest for their next request
    // are closed now and then to make room.
    asio::steady_timer at_cap;

    static std::vector<std::unique_ptr<Loop>> make_loops(int count) {
        std::vector<std::unique_ptr<Loop>> made;
        for (int i = 0; i < std::max(1, count); ++i) made.push_back(std::make_unique<Loop>());
        return made;
    }

    Impl(Dispatch d, ServerLimits l, Dispatch s)
        : dispatch(std::move(d)),
          screen(std::move(s)),
          limits(l),
          in_flight(l.in_flight_bytes, l.room_wait),
          loops(make_loops(l.io_threads)),
          acceptor(loops.front()->ioc),
          workers(static_cast<std::size_t>(l.workers)),
          pause(loops.front()->ioc),
          at_cap(loops.front()->ioc) {}
    ~Impl() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }

    void accept();
    void make_room();
    void shed_waiting();
    void shed_while_at_cap();
    // A session was closed: accepting goes on if it waited for one.
    void session_ended() {
        open_sessions.fetch_sub(1);
        if (!stopped.load() && accept_paused.exchange(false))
            asio::post(loops.front()->ioc, [this] { accept(); });
    }

    bool admit_route_work() {
        const int limit = limits.workers + limits.work_queue;
        int now = route_work.load();
        while (now < limit)
            if (route_work.compare_exchange_weak(now, now + 1)) return true;
        return false;
    }
    void route_work_done() { route_work.fetch_sub(1); }
};

namespace {

using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFirstBuffer = 4096;
// Beyond the header block, the read buffer holds this much of a body at a time.
constexpr std::size_t kBodyPiece = 8192;
// An answer's room, and a body's, that a connection keeps for its next request; a larger one
// is let go once the request is done.
constexpr std::size_t kKeptRoom = 4 * 1024;
// Header fields of one request; more are refused as a header block too large.
constexpr std::size_t kMostFields = 100;
// A body of unknown length takes its room in steps of this.
constexpr std::uint64_t kChunkedRoomStep = 64 * 1024;
// At the cap of open connections, one that has waited this long for its next request may be
// closed to make room.
constexpr auto kShedAtCapAfter = std::chrono::milliseconds(1000);
// A build that took this much room, or made an answer this large, gives back what it freed.
constexpr std::size_t kTrimAfter = 1024 * 1024;
// How often a body that found no room looks again.
constexpr auto kRoomRetry = std::chrono::milliseconds(20);

// The value of the first field of that name (lower case) in a header block, leading blanks
// skipped and trailing ones kept; nullopt when there is none.
std::optional<std::string_view> raw_field(std::string_view block, std::string_view name) {
    for (std::size_t at = block.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t start = at + 2;
        const std::size_t end = block.find("\r\n", start);
        if (end == std::string_view::npos) break;
        std::string_view line = block.substr(start, end - start);
        at = end;
        if (line.size() <= name.size() || line[name.size()] != ':' ||
            !beast::iequals(beast::string_view(line.data(), name.size()),
                            beast::string_view(name.data(), name.size())))
            continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        return line;
    }
    return std::nullopt;
}

// Fills the context straight from the library's parser: the fields as views into the header
// block, the body copied once into the context's own string.
class RequestReader : public http::basic_parser<true> {
  public:
    RequestReader(Ctx& ctx, std::deque<std::string>& unfolded) : ctx_(ctx), unfolded_(unfolded) {}

    // The header block being put; a field value found elsewhere was unfolded by the parser
    // into a buffer of its own and is kept in `unfolded`.
    std::string_view block;

    // The first Authorization field as the client sent it, in place of the parser's value,
    // which has lost its trailing blanks. Points into the header block while it is read.
    std::optional<std::string_view> raw_authorization;
    unsigned version = 11;
    bool head = false;
    bool continue_wanted = false;  // the first Expect field asks for "100-continue"

  private:
    void on_request_impl(http::verb method, beast::string_view word, beast::string_view target,
                         int v, beast::error_code&) override {
        ctx_.method_word.assign(word.data(), word.size());
        ctx_.method = method_from_word(ctx_.method_word);
        ctx_.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(v);
        head = method == http::verb::head;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view name_word, beast::string_view value,
                       beast::error_code& ec) override {
        if (ctx_.headers.size() >= kMostFields) {
            ec = http::error::header_limit;
            return;
        }
        if (name == http::field::authorization && raw_authorization) {
            value = beast::string_view(raw_authorization->data(), raw_authorization->size());
            raw_authorization.reset();
        }
        if (name == http::field::expect && !expect_seen_) {
            expect_seen_ = true;
            continue_wanted = beast::iequals(value, "100-continue");
        }
        std::string_view kept(value.data(), value.size());
        const std::less<const char*> before;
        if (before(kept.data(), block.data()) ||
            before(block.data() + block.size(), kept.data() + kept.size())) {
            unfolded_.emplace_back(kept);
            kept = unfolded_.back();
        }
        ctx_.headers.emplace_back(std::string_view(name_word.data(), name_word.size()), kept);
    }
    void on_header_impl(beast::error_code&) override {}
    // The body's room is taken by the session once the bound allows it, not here.
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        ctx_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    Ctx& ctx_;
    std::deque<std::string>& unfolded_;
    bool expect_seen_ = false;
};

// At most about once a second, by whichever worker comes first: a trim walks every arena, and a
// stream of large answers would pay that walk on each one.
void give_back_freed_memory() {
#ifdef __GLIBC__
    static std::atomic<std::int64_t> last_trim{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_trim.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 1000) return;
    if (!last_trim.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    ::malloc_trim(0);
#endif
}

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

class Session : public Waiting, public std::enable_shared_from_this<Session> {
  public:
    // Counted among the open connections from here to its close.
    Session(Socket socket, Loop& loop, HttpServer::Impl& impl)
        : socket_(std::move(socket)),
          timer_(loop.ioc.get_executor()),
          room_timer_(loop.ioc.get_executor()),
          loop_(loop),
          impl_(impl) {
        impl_.open_sessions.fetch_add(1);
    }
    ~Session() override { release_all(); }

    // From here on every step of the connection runs on its loop.
    void start() {
        asio::dispatch(loop_.ioc, [self = shared_from_this()] {
            beast::error_code ignored;
            // Answers are written at once where the socket takes them, never waited for.
            self->socket_.non_blocking(true, ignored);
            self->deadline_ = Clock::now() + self->impl_.limits.request_timeout;
            self->watch();
            self->next_request();
        });
    }

    void shed() override { close(); }

  private:
    std::size_t buffer_limit() const { return impl_.limits.header_limit + kBodyPiece; }

    void next_request() {
        ctx_.reset();
        unfolded_.clear();
        reader_.emplace(ctx_, unfolded_);
        reader_->header_limit(static_cast<std::uint32_t>(impl_.limits.header_limit));
        reader_->body_limit(impl_.limits.body_limit);
        deadline_ = Clock::now() + impl_.limits.request_timeout;
        if (begin_ == end_) begin_ = end_ = 0;
        // Between requests a connection keeps little: a large request's buffers go.
        if (begin_ == end_ && in_.size() > kFirstBuffer) std::string(kFirstBuffer, '\0').swap(in_);
        if (block_.capacity() > kFirstBuffer) std::string().swap(block_);
        if (!is_linked()) {
            since = Clock::now();
            loop_.waiting.push_back(*this);
        }
        read_header();
    }

    // The header block is found in the bytes first: the Authorization field is taken as the
    // client sent it, and a client that waits for "100 Continue" gets it before its body is
    // read. What a client sent ahead stays first in line.
    void read_header() {
        const std::string_view got(in_.data() + begin_, end_ - begin_);
        const std::size_t at = got.find("\r\n\r\n", scanned_);
        if (at == std::string_view::npos) {
            // Refused at the limit itself: a client cannot make a connection hold more.
            if (got.size() >= impl_.limits.header_limit)
                return refuse(431, "request header fields too large");
            scanned_ = got.size() < 3 ? 0 : got.size() - 3;
            return read_more(&Session::read_header);
        }
        unlink();
        scanned_ = 0;
        if (at + 4 > impl_.limits.header_limit)
            return refuse(431, "request header fields too large");
        // The context's header views point into this copy, which stays put while the body
        // is read and the buffer moves.
        block_.assign(got.data(), at + 4);
        const std::string_view block = block_;
        reader_->block = block;
        reader_->raw_authorization = raw_field(block, "authorization");
        beast::error_code ec;
        reader_->put(asio::buffer(block.data(), block.size()), ec);
        if (!ec && !reader_->is_header_done()) ec = http::error::need_more;
        const bool too_large = ec == http::error::body_limit;
        if (ec && !too_large) return refuse_framing(ec);
        // The guard and the token are checked on the header block alone: a request they
        // refuse is answered before any byte of its body is kept, and never read further.
        if (impl_.screen) {
            run_handler([this] { impl_.screen(ctx_); });
            if (ctx_.sent) {
                ctx_.close = true;
                return answer();
            }
        }
        if (too_large) return dispatch(true);
        begin_ += block.size();
        if (reader_->is_done()) return dispatch(false);
        body_wanted_ = reader_->content_length().value_or(0);
        room_deadline_ = Clock::now() + impl_.limits.room_wait;
        take_body_room();
    }

    // A body is held only with its room among the bytes in flight: it waits a little for
    // room, else the request is answered 503 and the connection closed, the body unread.
    void take_body_room() {
        if (impl_.in_flight.try_take(body_wanted_)) {
            body_room_ = std::min(body_wanted_, impl_.in_flight.limit());
            ctx_.body.reserve(static_cast<std::size_t>(body_wanted_));
            return begin_body();
        }
        if (Clock::now() >= room_deadline_) return refuse_busy();
        room_timer_.expires_after(kRoomRetry);
        room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            self->take_body_room();
        });
    }

    void begin_body() {
        if (!reader_->continue_wanted || reader_->version < 11) return read_body();
        asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code wec, std::size_t) {
                              if (wec) return self->close();
                              self->read_body();
                          });
    }

    void refuse_busy() {
        ctx_.answer_busy();
        ctx_.close = true;
        answer();
    }

    // A body of unknown length takes more room as it grows, never waiting for it.
    bool body_has_room() {
        if (ctx_.body.size() <= body_room_) return true;
        const std::uint64_t more = ctx_.body.size() - body_room_ + kChunkedRoomStep;
        if (!impl_.in_flight.try_take(more)) return false;
        body_room_ += std::min(more, impl_.in_flight.limit());
        return true;
    }

    void read_body() {
        while (begin_ < end_ && !reader_->is_done()) {
            beast::error_code ec;
            begin_ += reader_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
            if (ec != http::error::need_more && ec) return refuse_framing(ec);
            if (!body_has_room()) return refuse_busy();
            if (ec) break;
        }
        if (reader_->is_done()) return dispatch(false);
        // A chunk header that does not fit the buffer cannot be read.
        if (end_ - begin_ >= buffer_limit()) return refuse(400, "bad request");
        read_more(&Session::read_body);
    }

    // Reads what the client sends next behind the bytes not taken yet, then goes on with `then`.
    // The buffer stays with the connection and grows only for large requests.
    void read_more(void (Session::*then)()) {
        if (begin_ > 0) {
            std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == in_.size())
            in_.resize(std::min(buffer_limit(), std::max(kFirstBuffer, 2 * in_.size())));
        socket_.async_read_some(
            asio::buffer(in_.data() + end_, in_.size() - end_),
            [self = shared_from_this(), then](beast::error_code ec, std::size_t n) {
                if (ec) return self->close();
                self->end_ += n;
                (self.get()->*then)();
            });
    }

    // A request whose framing cannot be read is refused before the connection ends; one whose
    // body is over the limit still reaches its route, which answers it.
    void refuse_framing(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            release_body();
            return dispatch(true);
        }
        if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
        refuse(400, "bad request");
    }

    void refuse(int status, const char* message) {
        ctx_.response_headers.clear();
        ctx_.response_body = to_json(DenyErr{false, message});
        send(11, status, "application/json", false, false);
    }

    // What the dispatcher answers at once goes out from here; route work goes to a worker, or
    // is refused when the pool and its queue are full.
    void dispatch(bool body_too_large) {
        deadline_ = Clock::time_point::max();  // route work takes the time it needs
        // The request line and the fields are read before the body's limit is checked.
        ctx_.body_too_large = body_too_large;
        if (body_too_large) ctx_.body.clear();
        ctx_.close = body_too_large || !reader_->keep_alive();
        // Small enough for the function's own room: a request allocates nothing for it.
        ctx_.connection_source = [this] { return take_connection(); };
        ctx_.in_flight = &impl_.in_flight;
        run_handler([this] {
            ConnectionThreadTurn turn;
            impl_.dispatch(ctx_);
        });
        if (!ctx_.route_work) return answer();
        // No work starts while the bytes in flight are past their bound, nor past the queue.
        if (!impl_.in_flight.has_room() || !impl_.admit_route_work()) {
            ctx_.answer_busy();
            return answer();
        }
        asio::post(impl_.workers, [self = shared_from_this()]() mutable {
            bool gone = false;
            const bool done = run_guarded("request worker", [&self, &gone] {
                auto work = std::move(self->ctx_.route_work);
                self->ctx_.route_work = nullptr;
                // Nobody would read the answer: work that waited in the queue never starts.
                gone = self->client_gone();
                if (!gone) self->run_handler([&] { work(self->ctx_); });
            });
            // What a large answer was built from is freed by now; the allocator gives it back
            // rather than keep it for this worker's next build.
            if (self->ctx_.answer_room >= kTrimAfter ||
                self->ctx_.response_body.size() >= kTrimAfter)
                give_back_freed_memory();
            self->impl_.route_work_done();
            // The connection goes back to its loop whole: no reference stays on this thread.
            auto& loop = self->loop_.ioc;
            asio::post(loop, [self = std::move(self), done, gone] {
                if (!done || gone) return self->close();
                self->answer();
            });
        });
    }

    // The client closed its side or the connection broke. Called on a worker while the loop
    // leaves the socket alone; bytes the client sent ahead keep it here.
    bool client_gone() {
        pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
        char byte = 0;
        const ssize_t n = ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // A handler that throws answers 500, unless it answered already.
    template <class F>
    void run_handler(F&& handler) {
        try {
            handler();
        } catch (...) {
            if (!ctx_.sent && !ctx_.taken_over) {
                ctx_.route_work = nullptr;
                ctx_.status = 500;
                ctx_.send_json(to_json(DenyErr{false, "internal error"}));
            }
        }
    }

    // A descriptor of the client's socket for a handler that takes the connection over.
    std::shared_ptr<Connection> take_connection() {
        int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        make_blocking_with_timeouts(fd, impl_.limits.stream_timeout);
        return std::make_shared<SocketConnection>(fd, impl_.limits.stream_timeout, impl_.open);
    }

    // On the loop, once the handler is done with the context: the body is no longer needed,
    // and the answer's room becomes the answer's own size as it is written.
    void answer() {
        release_body();
        impl_.in_flight.give_back(ctx_.answer_room);
        ctx_.answer_room = 0;
        // A handler that took the connection over owns a descriptor of its own now.
        if (ctx_.taken_over) return close(false);
        send(reader_->version, ctx_.status, ctx_.content_type, reader_->head, !ctx_.close);
    }

    // The header block, then the body from the context, in one gathered write.
    void send(unsigned version, int status, std::string_view type, bool head_only,
              bool keep_alive) {
        std::string_view reason = reason_phrase(status);
        if (reason.empty()) {
            const auto known = http::obsolete_reason(static_cast<http::status>(status));
            reason = std::string_view(known.data(), known.size());
        }
        head_.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        append_number(head_, static_cast<std::uint64_t>(status));
        head_.append(" ").append(reason).append("\r\n");
        for (const auto& [name, value] : ctx_.response_headers)
            head_.append(name).append(": ").append(value).append("\r\n");
        if (!type.empty()) head_.append("Content-Type: ").append(type).append("\r\n");
        // These answers never carry a body, nor announce one.
        const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
        const std::string_view body = ctx_.answer_body();
        if (!bodiless) {
            head_.append("Content-Length: ");
            append_number(head_, body.size());
            head_.append("\r\n");
        }
        if (version >= 11 && !keep_alive) head_.append("Connection: close\r\n");
        if (version < 11 && keep_alive) head_.append("Connection: keep-alive\r\n");
        head_.append("\r\n");
        keep_alive_ = keep_alive;
        deadline_ = Clock::now() + impl_.limits.request_timeout;
        const auto out =
            head_only || bodiless ? asio::const_buffer() : asio::buffer(body.data(), body.size());
        if (!ctx_.kept_body) hold_answer_bytes(out.size());
        write(asio::buffer(head_), out);
    }

    // Counted from the answer's first write to its last byte taken, or the connection's end.
    void hold_answer_bytes(std::size_t bytes) {
        release_answer_bytes();
        held_ = bytes;
        if (held_ > 0) impl_.in_flight.hold(held_);
    }
    void release_answer_bytes() {
        impl_.in_flight.give_back(held_);
        held_ = 0;
    }
    void release_body() {
        impl_.in_flight.give_back(body_room_);
        body_room_ = 0;
        if (ctx_.body.capacity() > kKeptRoom)
            std::string().swap(ctx_.body);
        else
            ctx_.body.clear();
    }
    // Everything the connection counted, once it ends.
    void release_all() {
        release_answer_bytes();
        impl_.in_flight.give_back(body_room_);
        body_room_ = 0;
        impl_.in_flight.give_back(ctx_.answer_room);
        ctx_.answer_room = 0;
        if (counted_) {
            counted_ = false;
            impl_.session_ended();
        }
    }

    void write(asio::const_buffer head, asio::const_buffer body) {
        beast::error_code ec;
        const std::size_t sent = socket_.write_some(std::array{head, body}, ec);
        if (ec && ec != asio::error::would_block) return close();
        if (sent == head.size() + body.size()) return written();
        // The rest when the client takes it.
        const auto rest = sent < head.size()
                              ? std::array{head + sent, body}
                              : std::array{asio::const_buffer(), body + (sent - head.size())};
        asio::async_write(socket_, rest,
                          [self = shared_from_this()](beast::error_code wec, std::size_t) {
                              if (wec) return self->close();
                              self->written();
                          });
    }

    void written() {
        release_answer_bytes();
        // A connection between requests holds no large answer: not a shared one, nor the room
        // of its own.
        ctx_.kept_body.reset();
        if (ctx_.response_body.capacity() > kKeptRoom) std::string().swap(ctx_.response_body);
        if (!keep_alive_) return close();
        if (begin_ == end_) return next_request();
        // Requests sent ahead wait for the loop's next turn: a long line of them cannot deepen
        // the stack.
        asio::post(loop_.ioc, [self = shared_from_this()] { self->next_request(); });
    }

    // One timer per connection, moved only when it fires: a request moves the deadline alone.
    void watch() {
        timer_.expires_at(std::min(deadline_, Clock::now() + impl_.limits.request_timeout));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            if (Clock::now() >= self->deadline_) return self->close();
            self->watch();
        });
    }

    void close(bool shutdown = true) {
        release_all();
        if (!socket_.is_open()) return;
        unlink();
        timer_.cancel();
        room_timer_.cancel();
        beast::error_code ignored;
        if (shutdown) socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    Socket socket_;
    Timer timer_;
    Timer room_timer_;            // while a body waits for room
    Clock::time_point deadline_;  // of the request being read, or of the answer being written
    Clock::time_point room_deadline_;
    std::uint64_t body_wanted_ = 0;  // the body's announced length
    std::uint64_t body_room_ = 0;    // of the bytes in flight, for the body being received
    bool counted_ = true;            // among the open connections
    std::string in_;                 // the bytes read; those from begin_ to end_ are not taken yet
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;           // bytes past begin_ that hold no end of a header block
    std::string block_;                 // the header block of the request being handled
    std::deque<std::string> unfolded_;  // its folded field values, unfolded
    std::optional<RequestReader> reader_;
    std::string head_;      // the answer's header block
    std::size_t held_ = 0;  // of impl_.answer_bytes, for the answer being written
    bool keep_alive_ = true;
    Ctx ctx_;  // one request at a time: a worker has it only while the loop waits
    Loop& loop_;
    HttpServer::Impl& impl_;
};

}  // namespace

// accept4 rather than the library's accept: a connection is close-on-exec from its first
// moment, so no child started meanwhile inherits it. The connections are dealt to the loops
// in turn.
void HttpServer::Impl::accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (!acceptor.is_open()) return;
        bool out_of_descriptors = false;
        if (!ec) {
            beast::error_code unknown;
            const auto protocol = acceptor.local_endpoint(unknown).protocol();
            // A client waits in the backlog now: past the cap it stays there until a
            // connection closes, and those waiting longest for their next request go to make
            // room.
            if (open_sessions.load() >= limits.connections) {
                accept_paused.store(true);
                if (open_sessions.load() >= limits.connections || !accept_paused.exchange(false)) {
                    shed_while_at_cap();
                    return;
                }
            }
            // At the cap, whether another client waits is seen by waiting for it again.
            while (open_sessions.load() < limits.connections) {
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    out_of_descriptors =
                        errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
                    break;
                }
                Loop& loop = *loops[next_loop++ % loops.size()];
                Socket s(loop.ioc.get_executor());
                beast::error_code assigned;
                s.assign(protocol, fd, assigned);
                if (assigned)
                    ::close(fd);
                else
                    std::make_shared<Session>(std::move(s), loop, *this)->start();
            }
        }
        if (!out_of_descriptors) return accept();
        // The backlog stays readable while no descriptor is free: waiting for it again at once
        // would spin. Make room, then listen again after a pause.
        make_room();
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this](beast::error_code waited) {
            if (!waited) accept();
        });
    });
}

namespace {

// Handed from the handler of a second signal to the thread that acts on it: a semaphore and a
// lock-free number are all a handler may touch. One server per process hears signals.
sem_t second_signal_ready;
std::atomic<int> second_signal{0};

void on_second_signal_heard(int number) {
    second_signal.store(number);
    ::sem_post(&second_signal_ready);
}

}  // namespace

// From the first signal on; a loop's descriptors are not spent on it while the server runs.
void HttpServer::Impl::hear_second_signal() {
    if (!on_second_signal || signal_thread.joinable()) return;
    ::sem_init(&second_signal_ready, 0, 0);
    signal_thread = std::thread([this] {
        while (true) {
            if (::sem_wait(&second_signal_ready) != 0 && errno == EINTR) continue;
            if (signal_thread_ends) return;
            if (const int number = second_signal.exchange(0); number != 0)
                run_guarded("signal handler", [&] { on_second_signal(number); });
        }
    });
    struct sigaction action {};
    action.sa_handler = on_second_signal_heard;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void HttpServer::Impl::make_room() {
    if (reserve_fd >= 0) {
        ::close(reserve_fd);
        reserve_fd = -1;
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);  // that client hears at once instead of at its time-out
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    shed_waiting();
}

// A connection just taken in has its chance to send a request first.
void HttpServer::Impl::shed_while_at_cap() {
    for (auto& loop : loops)
        asio::post(loop->ioc, [&l = *loop] { l.shed_longest_waiting(kShedAtCapAfter); });
    at_cap.expires_after(std::chrono::milliseconds(100));
    at_cap.async_wait([this](beast::error_code ec) {
        if (!ec && accept_paused.load() && !stopped.load()) shed_while_at_cap();
    });
}

// The connections waiting longest for their next request go first, on every loop.
void HttpServer::Impl::shed_waiting() {
    for (auto& loop : loops) asio::post(loop->ioc, [&l = *loop] { l.shed_longest_waiting(); });
}

namespace {

// Every connection takes a descriptor: the soft limit goes up to what the connections, the
// streams and the jobs may take together, as far as the hard limit allows.
void raise_descriptor_limit(int connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 512);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpServer::HttpServer(Dispatch dispatch, ServerLimits limits, Dispatch screen)
    : impl_(std::make_unique<Impl>(std::move(dispatch), limits, std::move(screen))) {}

HttpServer::~HttpServer() {
    stop();
    impl_->workers.join();
    // Heard until here: a second signal may end a stop that waits for its work.
    if (impl_->signal_thread.joinable()) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        impl_->signal_thread_ends = true;
        ::sem_post(&second_signal_ready);
        impl_->signal_thread.join();
    }
}

void HttpServer::on_second_signal(std::function<void(int)> act) {
    impl_->on_second_signal = std::move(act);
}

std::shared_ptr<OpenConnections> HttpServer::connections() const {
    return impl_->open;
}

std::optional<std::string> HttpServer::listen(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    if (port < 1 || port > 65535) return "cannot listen on " + where + ": port outside 1 to 65535";
    beast::error_code ec;
    // One loopback address for "localhost"; a name is looked up, an address taken as it is.
    asio::ip::address address =
        asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        tcp::resolver resolver(impl_->loops.front()->ioc);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty())
            return "cannot listen on " + where + ": " + (ec ? ec.message() : "no address");
        address = results.begin()->endpoint().address();
        ec.clear();
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ec.assign(errno, beast::system_category());
    else
        a.assign(endpoint.protocol(), fd, ec);
    if (ec && fd >= 0 && !a.is_open()) ::close(fd);
    if (!ec) a.non_blocking(true, ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return "cannot listen on " + where + ": " + ec.message();
    }
    raise_descriptor_limit(impl_->limits.connections);
    if (impl_->reserve_fd < 0) impl_->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return std::nullopt;
}

int HttpServer::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::run(bool stop_on_signals) {
    Loop& first = *impl_->loops.front();
    if (stop_on_signals) {
        impl_->signals.emplace(first.ioc, SIGINT, SIGTERM);
        impl_->signals->async_wait([this](beast::error_code ec, int) {
            if (ec) return;
            // Heard from here on while the caller ends what the server started.
            impl_->hear_second_signal();
            stop();
        });
    }
    impl_->accept();
    // A handler that throws loses its own connection; the loop serves on.
    auto serve = [](Loop& loop) {
        while (!run_guarded("connection handler", [&loop] { loop.ioc.run(); })) {
        }
    };
    std::vector<std::thread> extra;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        extra.emplace_back(serve, std::ref(*impl_->loops[i]));
    serve(first);
    for (auto& t : extra) t.join();
    // The port is free before the caller's stop begins, however long that takes.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    for (auto& loop : impl_->loops) loop->ioc.stop();
}

}  // namespace quillmesh::server
