// A connection's life in the runtime: requests that arrive in pieces or all at once, and the
// time-out that ends connections that send no whole request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "server/runtime/http_server.h"
#include "server_runner.h"

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;

// Answers "<target>|<body>" on the connection's thread; "/slow" is route work that waits until
// the server is released.
struct EchoServer {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> slow_dispatched{0};
    std::unique_ptr<HttpServer> http;
    std::thread runner;
    int port = 0;

    explicit EchoServer(ServerLimits limits = {}) {
        http = std::make_unique<HttpServer>(
            [this](Ctx& ctx) {
                if (ctx.target != "/slow")
                    return ctx.send_response_to_client("text/plain", ctx.target + "|" + ctx.body);
                ++slow_dispatched;
                ctx.route_work = [this](Ctx& c) {
                    std::unique_lock<std::mutex> hold(m);
                    cv.wait(hold, [this] { return released; });
                    c.send_response_to_client("text/plain", "slow");
                };
            },
            limits);
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            port = testing::free_port();
            if (http->listen("127.0.0.1", port)) port = 0;
        }
        runner = std::thread([this] { http->run(); });
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(m);
            released = true;
        }
        cv.notify_all();
    }
    ~EchoServer() {
        release();
        http->stop();
        runner.join();
    }
};

std::string hex(std::size_t n) {
    char digits[20];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
}

// Sends the bytes in pieces of 1 to 13 bytes, each on its own, then reads until the server
// closes: the server finds requests cut anywhere.
std::string exchange_in_pieces(int port, const std::string& bytes) {
    const int fd = testing::connect_loopback(port);
    if (fd < 0) return "";
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (std::size_t at = 0, piece = 1; at < bytes.size(); piece = piece % 13 + 1) {
        const ssize_t sent =
            ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<std::size_t>(sent);
    }
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

// The bodies of the answers in the bytes, in order.
std::vector<std::string> answer_bodies(const std::string& raw) {
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t head_end = raw.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const auto reply = testing::parse_reply(raw.substr(at, head_end + 4 - at));
        const std::size_t length = std::stoul(reply.headers.at("content-length"));
        bodies.push_back(raw.substr(head_end + 4, length));
        at = head_end + 4 + length;
    }
    return bodies;
}

TEST(Connection, RequestsSentAheadAreAnsweredInOrder) {
    EchoServer s;
    ASSERT_NE(s.port, 0);
    // Bodies of every framing and of sizes that cross the connection's buffer.
    std::string bytes;
    std::vector<std::string> expected;
    const int count = 90;
    for (int i = 0; i < count; ++i) {
        const std::string target = "/r" + std::to_string(i);
        const std::string ending = i + 1 == count ? "Connection: close\r\n" : "";
        const std::string body(static_cast<std::size_t>(1 + i * 61 % 3000),
                               static_cast<char>('a' + i % 26));
        switch (i % 3) {
            case 0:
                bytes += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ending + "\r\n";
                expected.push_back(target + "|");
                break;
            case 1:
                bytes += "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n" + ending + "\r\n" + body;
                expected.push_back(target + "|" + body);
                break;
            default:
                bytes += "POST " + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + ending +
                         "\r\n5\r\nhello\r\n" + hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
                expected.push_back(target + "|hello" + body);
        }
    }
    EXPECT_EQ(answer_bodies(testing::raw_exchange(s.port, bytes)), expected);
    EXPECT_EQ(answer_bodies(exchange_in_pieces(s.port, bytes)), expected);
}

// A connection that sends no whole request in time is closed, before its first request or
// after its last; one whose request is at work is not.
TEST(Connection, TimeOutEndsSilentConnectionsOnly) {
    ServerLimits limits;
    limits.request_timeout = 1s;
    EchoServer s(limits);
    ASSERT_NE(s.port, 0);
    testing::OpenExchange at_work(s.port, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int wait = 0; wait < 1000 && s.slow_dispatched.load() == 0; ++wait)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.slow_dispatched.load(), 1);

    testing::OpenExchange silent(s.port, "");
    testing::OpenExchange partial(s.port, "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    testing::OpenExchange done(s.port, "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (auto* c : {&silent, &partial, &done}) {
        c->read_until([](const std::string&) { return false; }, 20s);
        EXPECT_FALSE(c->open());
    }
    EXPECT_EQ(silent.text() + partial.text(), "");
    EXPECT_EQ(answer_bodies(done.text()), std::vector<std::string>{"/fast|"});

    s.release();
    ASSERT_TRUE(at_work.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(at_work.text()).body, "slow");
}

}  // namespace
}  // namespace quillmesh::server
