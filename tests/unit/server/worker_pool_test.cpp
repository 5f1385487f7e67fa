// The runtime's two lanes: answers given on the connection's thread, and route work on a
// bounded pool that refuses with 503 once it and its queue are full.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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
    std::unique_ptr<HttpServer> http;
    std::thread runner;
    int port = 0;

    explicit TwoLaneServer(ServerLimits limits) {
        http = std::make_unique<HttpServer>(
            [this](Ctx& ctx) {
                if (ctx.target == "/slow") {
                    ++slow_dispatched;
                    ctx.route_work = [this](Ctx& c) {
                        gate.wait();
                        c.send_json("{\"ok\":true}");
                    };
                    return;
                }
                ctx.send_response_to_client("text/plain", "fast");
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
            fast.read_until([](const std::string& got) { return got.ends_with("fast"); }, 10s))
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
    ASSERT_EQ(targets.size(), 6u);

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

}  // namespace
}  // namespace quillmesh::server
