// The runtime's two lanes: answers given on the connection's thread, and route work on a
// bounded pool that refuses with 503 once it and its queue are full; and a connection's life:
// requests that arrive in pieces or all at once, and the time-out of silent connections.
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
#include <set>
#include <thread>

#include "process_guards.h"
#include "server/bodies.h"
#include "server/route_table.h"
#include "server/runtime/http_server.h"
#include "server_runner.h"

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;

// Route work that holds its worker until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(m);
            open = true;
        }
        cv.notify_all();
    }
};

struct TwoLaneServer {
    Gate gate;
    std::atomic<int> slow_dispatched{0};
    std::atomic<int> slow_started{0};
    std::atomic<int> built{0};
    std::unique_ptr<HttpServer> http;
    std::thread runner;
    int port = 0;

    explicit TwoLaneServer(ServerLimits limits) {
        http = std::make_unique<HttpServer>(
            [this](Ctx& ctx) {
                if (ctx.target == "/slow") {
                    ++slow_dispatched;
                    ctx.route_work = [this](Ctx& c) {
                        ++slow_started;
                        gate.wait();
                        c.send_json("{\"ok\":true}");
                    };
                    return;
                }
                if (ctx.target == "/big")
                    return ctx.send_response_to_client("text/plain", std::string(16 << 20, 'x'));
                // An answer that takes its room before it is built, then waits for the gate.
                if (ctx.target.starts_with("/build/")) {
                    const std::size_t bytes = std::stoul(ctx.target.substr(7));
                    ctx.route_work = [this, bytes](Ctx& c) {
                        if (!c.take_answer_room(bytes)) return c.answer_busy();
                        ++built;
                        gate.wait();
                        c.send_response_to_client("text/plain", std::string(bytes, 'b'));
                    };
                    return;
                }
                ctx.send_response_to_client("text/plain", ctx.target + "|" + ctx.body);
            },
            limits);
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            port = testing::free_port();
            if (http->listen("127.0.0.1", port)) port = 0;
        }
        runner = std::thread([this] { http->run(); });
    }
    ~TwoLaneServer() {
        gate.release();
        http->stop();
        runner.join();
    }
};

std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(WorkerPool, CheapAnswersPassHungWorkAndAFullPoolAnswers503) {
    ServerLimits limits;
    limits.io_threads = 1;  // dispatch, admission and refusal happen in arrival order
    limits.workers = 2;
    limits.work_queue = 1;
    TwoLaneServer s(limits);
    ASSERT_NE(s.port, 0);

    std::vector<std::unique_ptr<testing::OpenExchange>> held;
    for (int i = 0; i < limits.workers + limits.work_queue; ++i) {
        held.push_back(std::make_unique<testing::OpenExchange>(s.port, request("/slow")));
        for (int wait = 0; wait < 1000 && s.slow_dispatched.load() <= i; ++wait)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(s.slow_dispatched.load(), i + 1);
    }

    testing::OpenExchange refused(s.port, request("/slow"));
    ASSERT_TRUE(refused.read_answer(10s)) << refused.text();
    auto reply = testing::parse_reply(refused.text());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers["retry-after"], "1");
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"server busy, retry later\"}");

    // Answers that need no worker come back while every worker is held.
    for (int i = 0; i < 20; ++i) {
        testing::OpenExchange fast(s.port, request("/fast"));
        ASSERT_TRUE(
            fast.read_until([](const std::string& got) { return got.ends_with("/fast|"); }, 10s))
            << fast.text();
    }
    for (auto& h : held) {
        h->read_until([](const std::string&) { return false; }, 50ms);
        EXPECT_EQ(h->text(), "");
    }

    s.gate.release();
    for (auto& h : held) {
        ASSERT_TRUE(h->read_answer(10s));
        EXPECT_EQ(testing::parse_reply(h->text()).status, 200);
    }
    // Room again once the work is done.
    testing::OpenExchange again(s.port, request("/slow"));
    ASSERT_TRUE(again.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(again.text()).status, 200);
}

// The answers clients have yet to take are bounded: past the bound, work that would build
// another is answered 503 until they are taken or their clients leave.
TEST(WorkerPool, AnswersNotYetTakenHoldBackNewWork) {
    ServerLimits limits;
    limits.in_flight_bytes = 1 << 20;
    TwoLaneServer s(limits);
    ASSERT_NE(s.port, 0);
    s.gate.release();
    auto slow_status = [&] {
        testing::OpenExchange slow(s.port, request("/slow"));
        return slow.read_answer(10s) ? testing::parse_reply(slow.text()) : testing::HttpReply{};
    };
    EXPECT_EQ(slow_status().status, 200);

    // A client that asks for a large answer and takes little of it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(s.port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const std::string big = request("/big");
    ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    testing::HttpReply refused;
    for (int i = 0; i < 400 && refused.status != 503; ++i) {
        refused = slow_status();
        if (refused.status != 503) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "1");
    // Answers that need no worker still come.
    testing::OpenExchange fast(s.port, request("/fast"));
    EXPECT_TRUE(
        fast.read_until([](const std::string& got) { return got.ends_with("/fast|"); }, 10s));

    ::close(fd);
    testing::HttpReply again;
    for (int i = 0; i < 400 && again.status != 200; ++i) {
        again = slow_status();
        if (again.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(again.status, 200);
}

std::string post_head(const std::string& target, std::size_t length, bool expect_continue) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

ServerLimits a_mebibyte_in_flight() {
    ServerLimits limits;
    limits.in_flight_bytes = 1 << 20;
    limits.room_wait = 200ms;
    return limits;
}

// A body being received holds its room among the bytes in flight from its header block on:
// another that would pass the bound is answered 503 and its connection closed, its body never
// read, until the room comes back.
TEST(WorkerPool, BodiesBeingReceivedCountAgainstTheBytesInFlight) {
    TwoLaneServer s(a_mebibyte_in_flight());
    ASSERT_NE(s.port, 0);
    const std::size_t length = 700 * 1024;
    auto continued = [](const std::string& got) {
        return got.starts_with("HTTP/1.1 100 Continue\r\n\r\n");
    };
    // The server says to go on once the body has its room.
    testing::OpenExchange first(s.port, post_head("/first", length, true));
    ASSERT_TRUE(first.read_until(continued, 10s)) << first.text();
    ASSERT_TRUE(first.send(std::string(length / 2, 'a')));

    testing::OpenExchange refused(s.port, post_head("/second", length, true));
    ASSERT_TRUE(refused.read_answer(10s)) << refused.text();
    auto reply = testing::parse_reply(refused.text());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers["retry-after"], "1");
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_EQ(reply.body, kBusyAnswer);
    refused.read_until([](const std::string&) { return false; }, 5s);
    EXPECT_FALSE(refused.open());

    ASSERT_TRUE(first.send(std::string(length - length / 2, 'a')));
    // The answer after the "100 Continue".
    auto answer = [](const std::string& got) {
        return got.substr(std::min<std::size_t>(25, got.size()));
    };
    ASSERT_TRUE(first.read_until(
        [&](const std::string& got) { return testing::holds_whole_answer(answer(got)); }, 10s));
    EXPECT_EQ(testing::parse_reply(answer(first.text())).body,
              "/first|" + std::string(length, 'a'));
    // The room is back once the answer is taken.
    testing::OpenExchange again(s.port, post_head("/again", length, true));
    EXPECT_TRUE(again.read_until(continued, 10s)) << again.text();
}

// An answer's room is taken when its build starts: a second build that would pass the bound
// waits, then is answered 503, while the first one is under way.
TEST(WorkerPool, AnAnswerTakesItsRoomWhenItsBuildStarts) {
    TwoLaneServer s(a_mebibyte_in_flight());
    ASSERT_NE(s.port, 0);
    testing::OpenExchange first(s.port, request("/build/700000"));
    for (int wait = 0; wait < 1000 && s.built.load() == 0; ++wait) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.built.load(), 1);
    testing::OpenExchange second(s.port, request("/build/700000"));
    ASSERT_TRUE(second.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(second.text()).status, 503);
    EXPECT_EQ(s.built.load(), 1);
    s.gate.release();
    ASSERT_TRUE(first.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(first.text()).body.size(), 700000u);
    testing::OpenExchange third(s.port, request("/build/700000"));
    ASSERT_TRUE(third.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(third.text()).status, 200);
}

// Past the cap of open connections accepting waits; once the connections at work are idle
// again, the one waiting longest is closed to let the new client in.
TEST(WorkerPool, OpenConnectionsAreCapped) {
    ServerLimits limits;
    limits.connections = 2;
    limits.io_threads = 1;  // one loop: one connection closed at a time
    TwoLaneServer s(limits);
    ASSERT_NE(s.port, 0);
    std::vector<std::unique_ptr<testing::OpenExchange>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<testing::OpenExchange>(s.port, request("/slow")));
        for (int wait = 0; wait < 1000 && s.slow_dispatched.load() <= i; ++wait)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(s.slow_dispatched.load(), i + 1);
    }
    // A request any free connection would have answered at once is not taken while both are
    // at work.
    testing::OpenExchange waiting(s.port, request("/fast"));
    EXPECT_FALSE(waiting.read_until(testing::holds_whole_answer, 500ms)) << waiting.text();

    s.gate.release();
    for (auto& h : held) ASSERT_TRUE(h->read_answer(10s));
    ASSERT_TRUE(waiting.read_answer(10s)) << waiting.text();
    EXPECT_EQ(testing::parse_reply(waiting.text()).body, "/fast|");
    int closed = 0;
    for (auto& h : held) {
        h->read_until([](const std::string&) { return false; }, 100ms);
        closed += h->open() ? 0 : 1;
    }
    EXPECT_EQ(closed, 1);
}

// A header block is refused at its limit, whether or not its end has come.
TEST(WorkerPool, AHeaderBlockIsRefusedAtItsLimit) {
    TwoLaneServer s({});
    ASSERT_NE(s.port, 0);
    for (const std::string end : {"", "\r\n\r\n"}) {
        testing::OpenExchange big(s.port, "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                              std::string(8200, 'a') + end);
        ASSERT_TRUE(big.read_answer(10s)) << end.size();
        EXPECT_EQ(testing::parse_reply(big.text()).status, 431);
    }
}

TEST(WorkerPool, QueuedWorkOfAClientThatLeftNeverStarts) {
    ServerLimits limits;
    limits.io_threads = 1;
    limits.workers = 1;
    TwoLaneServer s(limits);
    ASSERT_NE(s.port, 0);
    testing::OpenExchange held(s.port, request("/slow"));
    for (int wait = 0; wait < 1000 && s.slow_started.load() == 0; ++wait)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.slow_started.load(), 1);
    {
        std::vector<std::unique_ptr<testing::OpenExchange>> left;
        for (int i = 0; i < 3; ++i)
            left.push_back(std::make_unique<testing::OpenExchange>(s.port, request("/slow")));
        for (int wait = 0; wait < 1000 && s.slow_dispatched.load() < 4; ++wait)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(s.slow_dispatched.load(), 4);
    }  // the three clients hang up while their work waits
    testing::OpenExchange stays(s.port, request("/slow"));
    for (int wait = 0; wait < 1000 && s.slow_dispatched.load() < 5; ++wait)
        std::this_thread::sleep_for(5ms);
    s.gate.release();
    ASSERT_TRUE(held.read_answer(10s));
    // One worker takes the queue in order: once the last answer is there, the work of the
    // clients that left had its turn.
    ASSERT_TRUE(stays.read_answer(10s)) << stays.text();
    EXPECT_EQ(testing::parse_reply(stays.text()).status, 200);
    EXPECT_EQ(s.slow_started.load(), 2);
}

// The contract says which routes answer on the connection's thread (the API document leaves
// the pool's 503 out for them); the route table must answer the same ones there.
TEST(WorkerPool, InlineRoutesAreTheContractsInlineRoutes) {
    const std::string contract = testing::read_file(std::string(QUILLMESH_SOURCE_DIR) +
                                                    "/docs/compatibility/cli-contract.yaml");
    std::set<std::string> declared, built;
    std::string path;
    for (std::size_t at = 0, end; at < contract.size(); at = end + 1) {
        end = contract.find('\n', at);
        if (end == std::string::npos) end = contract.size();
        std::string_view line(contract.data() + at, end - at);
        if (line.starts_with("- ")) path.clear();
        if (line.starts_with("  path: ")) path = line.substr(8);
        if (line == "  answers_inline: true") declared.insert(path);
    }
    for (const auto& route : generate_routes().routes) {
        if (!route.answers_inline) continue;
        std::string spelled;
        for (const auto& w : route.words)
            spelled += "/" + (w.front() == ':' ? "{" + w.substr(1) + "}" : w);
        built.insert(spelled.empty() ? "/" : spelled);
    }
    EXPECT_EQ(built, declared);
}

// The routes answered on the connection's thread pass the same guard as every other route.
TEST(WorkerPool, InlineAnswersPassTheGuard) {
    testing::TempDir t;
    testing::CwdGuard in{t.path()};  // the jobs directory goes there
    std::vector<std::string> targets;
    for (const auto& route : generate_routes().routes) {
        if (!route.answers_inline || route.handler == "index") continue;  // "/" has no guard
        std::string target;
        for (const auto& w : route.words) target += "/" + (w.front() == ':' ? "x1" : w);
        targets.push_back(target);
    }
    ASSERT_FALSE(targets.empty());

    auto status_of = [](int port, const std::string& target, const std::string& headers) {
        testing::OpenExchange got(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
        got.read_head(10s);
        if (got.text().find("text/event-stream") == std::string::npos)
            got.read_answer(10s);
        else  // the stream's first message may come in a later read than its header block
            got.read_until(
                [](const std::string& t) {
                    return t.find("\n\n", t.find("\r\n\r\n") + 4) != std::string::npos;
                },
                10s);
        return testing::parse_reply(got.text());
    };
    testing::InProcessServer local;
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto foreign_host = status_of(local.port, target, "Host: evil.example\r\n");
        EXPECT_EQ(foreign_host.status, 400);
        EXPECT_EQ(foreign_host.body, "{\"ok\":false,\"error\":\"invalid host header\"}");
        // A GET from a foreign page passes, as on every GET route that starts no program: the
        // answer is the one without the Origin.
        auto foreign_origin =
            status_of(local.port, target, "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n");
        auto own = status_of(local.port, target, "Host: 127.0.0.1\r\n");
        EXPECT_EQ(foreign_origin.status, own.status);
        EXPECT_EQ(foreign_origin.body.substr(0, 40), own.body.substr(0, 40));
    }
}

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
    TwoLaneServer s({});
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
    TwoLaneServer s(limits);
    ASSERT_NE(s.port, 0);
    testing::OpenExchange at_work(s.port, request("/slow"));
    for (int wait = 0; wait < 1000 && s.slow_dispatched.load() == 0; ++wait)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.slow_dispatched.load(), 1);

    testing::OpenExchange silent(s.port, "");
    testing::OpenExchange partial(s.port, "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    testing::OpenExchange done(s.port, request("/fast"));
    for (auto* c : {&silent, &partial, &done}) {
        c->read_until([](const std::string&) { return false; }, 20s);
        EXPECT_FALSE(c->open());
    }
    EXPECT_EQ(silent.text() + partial.text(), "");
    EXPECT_EQ(answer_bodies(done.text()), std::vector<std::string>{"/fast|"});

    s.gate.release();
    ASSERT_TRUE(at_work.read_answer(10s));
    EXPECT_EQ(testing::parse_reply(at_work.text()).status, 200);
}

}  // namespace
}  // namespace quillmesh::server
