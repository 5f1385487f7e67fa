// The server under load that must not stop it answering, nor grow it: updates hung on a
// release host that never answers, writers that find the install lock held, clients that take
// nothing of what they asked for.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "server_runner.h"

namespace quillmesh::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& target, const std::string& body = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServerLoad, CheapRoutesAnswerWhileUpdatesHangAndWritersAreTurnedAway) {
    SilentListener release_host;
    ServerProcess::Options o;
    o.env_overrides = {{"QUILLMESH_RELEASE_BASE_URL",
                        "http://127.0.0.1:" + std::to_string(release_host.port()) + "/quillmesh"}};
    ServerProcess s(o);
    ASSERT_GT(s.port, 0) << s.err();

    std::vector<std::unique_ptr<OpenExchange>> updates;
    for (int i = 0; i < 40; ++i)
        updates.push_back(std::make_unique<OpenExchange>(s.port, post("/api/v1/update")));
    for (int i = 0; i < 2000 && release_host.accepted() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(release_host.accepted(), 1) << "no update reached the release host";

    // One update holds the install lock on the hung host; every other one is turned away.
    auto answered = [&updates] {
        return std::count_if(updates.begin(), updates.end(),
                             [](const auto& u) { return holds_whole_answer(u->text()); });
    };
    for (auto end = Clock::now() + 20s; answered() < 39 && Clock::now() < end;)
        for (auto& u : updates) u->read_answer(10ms);
    ASSERT_EQ(answered(), 39);
    for (auto& u : updates) {
        if (!holds_whole_answer(u->text())) continue;
        auto reply = parse_reply(u->text());
        EXPECT_EQ(reply.status, 409) << u->text();
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"another installation is running\"}");
    }

    struct Writer {
        std::string target, body;
    };
    const std::vector<Writer> writers = {
        {"/api/v1/install", ""},
        {"/api/v1/uninstall", ""},
        {"/api/v1/install/reviewed", "{\"tools\":[\"cursor\"]}"},
        {"/api/v1/uninstall/reviewed?review_token=x", ""},
        {"/api/v1/doctor/fix", ""},
    };
    for (const auto& w : writers) {
        OpenExchange writer(s.port, post(w.target, w.body));
        ASSERT_TRUE(writer.read_answer(10s)) << w.target;
        auto reply = parse_reply(writer.text());
        EXPECT_EQ(reply.status, 409) << w.target << "\n" << writer.text();
    }

    // The cheap routes while the update still hangs: each answer is timed against a bound
    // far above the 100 ms they need, so a loaded machine does not fail the test.
    auto slowest = 0ms;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        OpenExchange health(s.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(health.read_answer(5s)) << "health " << i;
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        EXPECT_EQ(parse_reply(health.text()).status, 200);
    }
    std::printf("slowest of 20 health answers beside a hung update: %lld ms\n",
                static_cast<long long>(slowest.count()));
    for (const char* target : {"/", "/api/v1/version", "/api/v1/openapi.json", "/api/v1/help"}) {
        OpenExchange cheap(s.port,
                           std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(cheap.read_answer(5s)) << target;
        EXPECT_EQ(parse_reply(cheap.text()).status, 200) << target;
    }
    EventStream events(s.port, "/api/v1/events");
    ASSERT_TRUE(events.read_until(
        [](const std::string& got) { return got.find("backend.ready") != std::string::npos; }, 5s));

    // All of that happened while the update was still waiting on its host.
    for (auto& u : updates) u->read_answer(10ms);
    EXPECT_EQ(answered(), 39);
}

// A kept answer is one copy however many clients are given it: 20 clients that ask for an
// answer of some megabytes and take none of it grow the server by less than one answer.
TEST(ServerLoad, StalledReadersOfAKeptAnswerShareIt) {
    ServerProcess s;
    ASSERT_GT(s.port, 0) << s.err();
    const std::string title(2000, 't');
    for (int i = 0; i < 1500; ++i)
        s.t.write("work/knowledge/learnings/note-" + std::to_string(i) + ".md",
                  "# " + title + std::to_string(i) + "\n\nA note #shop.\n");
    const std::string request = "GET /api/v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t answer = 0;
    for (int i = 0; i < 2; ++i) {  // read, then given again from where it is kept
        OpenExchange whole(s.port, request);
        ASSERT_TRUE(whole.read_answer(60s));
        auto reply = parse_reply(whole.text());
        ASSERT_EQ(reply.status, 200);
        answer = reply.body.size();
    }
    ASSERT_GT(answer, 3u << 20);
    const auto before = static_cast<std::size_t>(process_status_kib(s.pid, "VmRSS")) * 1024;

    StalledReaders stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.fds.push_back(stalled_reader(s.port, "/api/v1/memory"));
        ASSERT_GE(stalled.fds.back(), 0);
    }
    // Each answer is under way once its first bytes wait for its client.
    for (auto end = Clock::now() + 60s; with_bytes_waiting(stalled.fds) < 20 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(with_bytes_waiting(stalled.fds), 20u);
    const auto after = static_cast<std::size_t>(process_status_kib(s.pid, "VmRSS")) * 1024;
    std::printf("20 stalled readers of a kept answer of %.1f MB: the server grew by %.1f MB\n",
                answer / 1e6, (static_cast<double>(after) - static_cast<double>(before)) / 1e6);
    EXPECT_LT(after, before + answer)
        << "before " << before << ", after " << after << ", one answer " << answer;
    stalled.close();
}

// User and system time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

bool closed_by_server(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ServerLoad, AtTheDescriptorLimitOldIdleConnectionsGoAndTheServerNeverSpins) {
    ServerProcess::Options o;
    o.descriptor_limit = {{64, 128}};
    ServerProcess s(o);
    const std::string limits = read_file("/proc/" + std::to_string(s.pid) + "/limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files +128 +128 )"))) << limits;

    // Connections that never send a request, well past the limit.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_loopback(s.port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const long ticks_before = cpu_ticks(s.pid);
    const auto start = Clock::now();

    // Well before the idle connections' own 30 s time-out, the oldest of them are closed to
    // make room, and a new client is answered.
    for (auto end = start + 15s; !closed_by_server(idle.front()) && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(closed_by_server(idle.front()));
    bool answered = false;
    for (auto end = start + 15s; !answered && Clock::now() < end;) {
        OpenExchange health(s.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        answered = health.read_answer(1s) && parse_reply(health.text()).status == 200;
    }
    ASSERT_TRUE(answered);
    // The oldest go first: the newest stay, but for the one the server takes from its backlog
    // and closes at once each time it runs out (which may be any of them).
    int newest_open = 0;
    for (size_t i = idle.size() - 20; i < idle.size(); ++i)
        newest_open += closed_by_server(idle[i]) ? 0 : 1;
    EXPECT_GE(newest_open, 10);

    // Waiting for descriptors costs next to nothing: a loop that retried accept at once would
    // use a whole core for as long as the limit held.
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count() + 0.5;  // a tick's rounding
    const double cores =
        (cpu_ticks(s.pid) - ticks_before) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(cores, 0.5);
    for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace quillmesh::testing
