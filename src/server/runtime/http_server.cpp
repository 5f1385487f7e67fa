// The only translation unit that includes the HTTP library.
#include <utility>

#include "server/runtime/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "server/bodies.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection between requests: what can be closed to free a descriptor.
class Waiting {
  public:
    virtual ~Waiting() = default;
    // Closes the connection; called on no particular thread.
    virtual void shed() = 0;
};

struct HttpServer::Impl {
    Dispatch dispatch;
    ServerLimits limits;
    // Connections between requests, the longest waiting first. Declared before the loop: the
    // sessions that the loop still holds leave this list when it is destroyed.
    std::mutex waiting_lock;
    std::list<std::weak_ptr<Waiting>> waiting;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::thread_pool workers;
    std::optional<asio::signal_set> signals;
    std::atomic<bool> stopped{false};
    std::atomic<int> route_work{0};  // running or waiting for a worker
    // Kept open so that, when descriptors run out, closing it makes room to take one
    // waiting client off the backlog and end it at once.
    int reserve_fd = -1;
    asio::steady_timer pause{ioc};

    Impl(Dispatch d, ServerLimits l)
        : dispatch(std::move(d)),
          limits(l),
          ioc(l.io_threads),
          workers(static_cast<std::size_t>(l.workers)) {}
    ~Impl() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }

    void accept();
    void make_room();

    using WaitingAt = std::list<std::weak_ptr<Waiting>>::iterator;
    WaitingAt park(std::weak_ptr<Waiting> connection) {
        std::lock_guard<std::mutex> hold(waiting_lock);
        return waiting.insert(waiting.end(), std::move(connection));
    }
    // `parked` is guarded by the waiting lock, and cleared when the entry goes.
    void unpark(WaitingAt at, bool& parked) {
        std::lock_guard<std::mutex> hold(waiting_lock);
        if (!parked) return;
        waiting.erase(at);
        parked = false;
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

using Response = http::response<http::string_body>;

// A client told the pool is full tries again after this many seconds.
constexpr const char* kRetryAfterSeconds = "1";

class Session : public Waiting, public std::enable_shared_from_this<Session> {
  public:
    // The buffer holds at most a header block and one read of the body past it.
    Session(tcp::socket socket, HttpServer::Impl& impl)
        : stream_(std::move(socket)), buffer_(impl.limits.header_limit + 65536), impl_(impl) {}
    ~Session() override { impl_.unpark(waiting_at_, parked_); }

    void shed() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // The waiting lock is held.
    bool take_parked_mark() {
        const bool was = parked_;
        parked_ = false;
        return was;
    }

    void start() {
        asio::dispatch(stream_.get_executor(),
                       beast::bind_front_handler(&Session::read, shared_from_this()));
    }

  private:
    // The header block is read whole first: the Authorization field is compared as the client
    // sent it (the parser would drop a trailing blank), and a client that waits for
    // "100 Continue" gets it before its body is read.
    void read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(impl_.limits.header_limit));
        parser_->body_limit(impl_.limits.body_limit);
        stream_.expires_after(impl_.limits.request_timeout);
        // What a client sent ahead stays first in line.
        const auto ahead = buffer_.data();
        pending_.assign(static_cast<const char*>(ahead.data()), ahead.size());
        buffer_.consume(buffer_.size());
        waiting_at_ = impl_.park(weak_from_this());
        parked_ = true;
        asio::async_read_until(
            stream_, asio::dynamic_buffer(pending_, impl_.limits.header_limit + 65536), "\r\n\r\n",
            beast::bind_front_handler(&Session::on_header_bytes, shared_from_this()));
    }

    void on_header_bytes(beast::error_code ec, std::size_t header_size) {
        impl_.unpark(waiting_at_, parked_);
        if (ec == asio::error::not_found || (!ec && header_size > impl_.limits.header_limit))
            return answer_and_close(http::status::request_header_fields_too_large,
                                    "request header fields too large");
        if (ec) return close();
        raw_authorization_ =
            raw_field(std::string_view(pending_).substr(0, header_size), "authorization");
        auto room = buffer_.prepare(pending_.size());
        std::memcpy(room.data(), pending_.data(), pending_.size());
        buffer_.commit(pending_.size());
        pending_.clear();
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec && ec != http::error::body_limit) return on_read(ec, 0);
        const auto& req = parser_->get();
        const bool continue_wanted = !ec && req.version() >= 11 &&
                                     beast::iequals(req[http::field::expect], "100-continue") &&
                                     !parser_->is_done();
        if (!continue_wanted) return read_rest(ec);
        auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(stream_, asio::buffer(*interim),
                          [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                              if (wec) return self->close();
                              self->read_rest({});
                          });
    }

    void read_rest(beast::error_code header_ec) {
        if (header_ec || parser_->is_done()) return on_read(header_ec, 0);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    // The value of the first field of that name (lower case), leading blanks skipped and
    // trailing ones kept; nullopt when there is none.
    static std::optional<std::string> raw_field(std::string_view block, std::string_view name) {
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
            return std::string(line);
        }
        return std::nullopt;
    }

    void answer_and_close(http::status status, const char* message) {
        res_.clear();
        res_.version(11);
        res_.result(status);
        res_.reason({});
        res_.set(http::field::content_type, "application/json");
        res_.body() = to_json(DenyErr{false, message});
        res_.prepare_payload();
        res_.keep_alive(false);
        write();
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == http::error::header_limit)
            return answer_and_close(http::status::request_header_fields_too_large,
                                    "request header fields too large");
        // The request line and the fields are stored before the limit is checked.
        const bool too_large = ec == http::error::body_limit;
        if (ec && !too_large) {
            // A request whose framing cannot be read is refused before the connection ends.
            if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return answer_and_close(http::status::bad_request, "bad request");
            return close();
        }
        stream_.expires_never();

        ctx_.reset();
        const auto& req = parser_->get();
        ctx_.method_word.assign(req.method_string().data(), req.method_string().size());
        ctx_.method = method_from_word(ctx_.method_word);
        ctx_.target.assign(req.target().data(), req.target().size());
        for (const auto& field : req) {
            std::string value(field.value());
            if (raw_authorization_ && field.name() == http::field::authorization) {
                value = *raw_authorization_;
                raw_authorization_.reset();
            }
            ctx_.headers.emplace_back(std::string(field.name_string()), std::move(value));
        }
        ctx_.body_too_large = too_large;
        if (!too_large) ctx_.body = std::move(parser_->get().body());
        ctx_.close = !req.keep_alive() || too_large;
        head_only_ = req.method() == http::verb::head;
        version_ = req.version();
        dispatch();
    }

    // On the connection's strand: what the dispatcher answers at once goes out from here;
    // route work goes to a worker, or is refused when the pool and its queue are full.
    void dispatch() {
        const int native = stream_.socket().native_handle();
        ctx_.connection_source = [native]() -> std::shared_ptr<Connection> {
            int fd = ::fcntl(native, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return nullptr;
            make_blocking_with_timeouts(fd, 30);
            return std::make_shared<SocketConnection>(fd);
        };
        run_handler([this] { impl_.dispatch(ctx_); });
        if (!ctx_.route_work) return answer();
        if (!impl_.admit_route_work()) {
            ctx_.route_work = nullptr;
            ctx_.set_status(503);
            ctx_.response_headers.emplace_back("Retry-After", kRetryAfterSeconds);
            ctx_.send_json(to_json(DenyErr{false, "server busy, retry later"}));
            return answer();
        }
        asio::post(impl_.workers, [self = shared_from_this()] {
            const bool done = run_guarded("request worker", [&self] {
                auto work = std::move(self->ctx_.route_work);
                self->ctx_.route_work = nullptr;
                self->run_handler([&] { work(self->ctx_); });
            });
            self->impl_.route_work_done();
            asio::post(self->stream_.get_executor(), [self, done] {
                if (!done) return self->close();
                self->answer();
            });
        });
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

    // On the strand, once the handler is done with the context.
    void answer() {
        if (ctx_.taken_over) {
            // The handler owns its own descriptor of the connection now.
            beast::error_code ignored;
            stream_.socket().close(ignored);
            return;
        }
        res_.clear();
        res_.version(version_);
        res_.result(static_cast<unsigned>(ctx_.status));
        const auto reason = reason_phrase(ctx_.status);
        res_.reason(beast::string_view(reason.data(), reason.size()));
        for (const auto& [name, value] : ctx_.response_headers) res_.set(name, value);
        if (!ctx_.content_type.empty()) res_.set(http::field::content_type, ctx_.content_type);
        // The two bodies trade their buffers: neither is allocated again on the next request.
        res_.body().swap(ctx_.response_body);
        res_.prepare_payload();
        if (head_only_) res_.body().clear();  // the length stays announced
        res_.keep_alive(!ctx_.close);
        write();
    }

    // The header block and the body leave in one gathered write.
    void write() {
        stream_.expires_after(impl_.limits.request_timeout);
        http::async_write(stream_, res_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->res_.keep_alive()) return self->close();
                              self->read();
                          });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string pending_;  // a header block being read
    std::optional<std::string> raw_authorization_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response res_;
    Ctx ctx_;  // one request at a time: a worker has it only while the strand waits
    HttpServer::Impl& impl_;
    HttpServer::Impl::WaitingAt waiting_at_;
    bool parked_ = false;  // guarded by the waiting lock
    bool head_only_ = false;
    unsigned version_ = 11;
};

}  // namespace

// accept4 rather than the library's accept: a connection is close-on-exec from its first
// moment, so no child started meanwhile inherits it.
void HttpServer::Impl::accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (!acceptor.is_open()) return;
        bool out_of_descriptors = false;
        if (!ec) {
            while (true) {
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    out_of_descriptors =
                        errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
                    break;
                }
                tcp::socket s(asio::make_strand(ioc));
                beast::error_code assigned;
                s.assign(acceptor.local_endpoint(assigned).protocol(), fd, assigned);
                if (assigned)
                    ::close(fd);
                else
                    std::make_shared<Session>(std::move(s), *this)->start();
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

void HttpServer::Impl::make_room() {
    if (reserve_fd >= 0) {
        ::close(reserve_fd);
        reserve_fd = -1;
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);  // that client hears at once instead of at its time-out
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // The connections waiting longest for their next request go first.
    std::vector<std::shared_ptr<Waiting>> shed;
    {
        std::lock_guard<std::mutex> hold(waiting_lock);
        const std::size_t count = std::max<std::size_t>(1, waiting.size() / 8);
        while (!waiting.empty() && shed.size() < count) {
            auto connection = waiting.front().lock();
            waiting.pop_front();
            if (!connection) continue;
            static_cast<Session&>(*connection).take_parked_mark();
            shed.push_back(std::move(connection));
        }
    }
    for (auto& connection : shed) connection->shed();
}

namespace {

// Every connection takes a descriptor: the soft limit (often 1,024) goes up to the hard one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpServer::HttpServer(Dispatch dispatch, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(dispatch), limits)) {}

HttpServer::~HttpServer() {
    stop();
    impl_->workers.join();
}

std::optional<std::string> HttpServer::listen(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    if (port < 1 || port > 65535) return "cannot listen on " + where + ": port outside 1 to 65535";
    beast::error_code ec;
    // One loopback address for "localhost"; a name is looked up, an address taken as it is.
    asio::ip::address address =
        asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        tcp::resolver resolver(impl_->ioc);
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
    raise_descriptor_limit();
    if (impl_->reserve_fd < 0) impl_->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return std::nullopt;
}

int HttpServer::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::run(bool stop_on_signals) {
    if (stop_on_signals) {
        impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
        impl_->signals->async_wait([this](beast::error_code ec, int) {
            if (!ec) stop();
        });
    }
    impl_->accept();
    // A handler that throws loses its own connection; the loop serves on.
    auto serve = [this] {
        while (!run_guarded("connection handler", [this] { impl_->ioc.run(); })) {
        }
    };
    std::vector<std::thread> extra;
    for (int i = 1; i < impl_->limits.io_threads; ++i) extra.emplace_back(serve);
    serve();
    for (auto& t : extra) t.join();
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->ioc.stop();
}

}  // namespace quillmesh::server
