// The event bus, the event JSON form, stream cursors and filters, and the global event stream
// over loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/clock/clock.h"
#include "process_guards.h"
#include "server/events.h"
#include "server/runtime/guarded_thread.h"
#include "server_runner.h"

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;

// Sets only what a caller decides. The number, boot and time stay at their defaults because the
// bus stamps them on publishing.
ApiEvent event_of(std::string kind, std::string subject = "") {
    ApiEvent e;
    e.kind = std::move(kind);
    e.subject = std::move(subject);
    return e;
}

TEST(EventBus, StampsEventsAndKeepsTheNewest512) {
    EventBus bus("1700000000123");
    ApiEvent forged = event_of("job.created", "job_1");
    // All three forged fields must be overwritten, since clients resume by boot and number and a
    // caller's own values would break that.
    forged.seq = 99;
    forged.boot = "other";
    forged.at = "yesterday";
    bus.publish(forged);
    ASSERT_EQ(bus.events.size(), 1u);
    EXPECT_EQ(bus.events[0].seq, 1);
    EXPECT_EQ(bus.events[0].boot, "1700000000123");
    EXPECT_TRUE(std::regex_match(bus.events[0].at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(bus.events[0].subject, "job_1");

    // Number 1 is already taken, so the loop brings the total to 600. The ring keeps 512 of them,
    // and the oldest left is 600 - 512 + 1 = 89. Dropping old events does not change the
    // numbering: the next one is 601.
    for (int i = 2; i <= 600; ++i) bus.publish(event_of("job.updated"));
    EXPECT_EQ(bus.events.size(), 512u);
    EXPECT_EQ(bus.events.front().seq, 89);
    EXPECT_EQ(bus.events.back().seq, 600);
    EXPECT_EQ(bus.next_seq, 601);
}

// Four threads with 100 events each stay below the ring's 512, so nothing is dropped and index i
// must hold number i + 1. That works only if taking a number and appending the event are one step;
// otherwise two threads could append in the wrong order.
TEST(EventBus, ConcurrentPublishersGetConsecutiveNumbers) {
    EventBus bus("1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) bus.publish(event_of("memory.changed"));
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(bus.events.size(), 400u);
    for (std::size_t i = 0; i < bus.events.size(); ++i)
        EXPECT_EQ(bus.events[i].seq, static_cast<int32_t>(i + 1));
}

TEST(EventBus, EmitWithoutABusLeavesNoTrace) {
    App app;
    app.emit(event_of("install.started"));  // no bus: nothing happens
    // The event emitted before the bus existed was neither kept nor counted, so the first one
    // after it gets number 1.
    app.bus = std::make_shared<EventBus>("5");
    app.emit(event_of("install.finished"));
    EXPECT_EQ(app.bus->events.back().seq, 1);
}

// A default event still writes every member, so readers need not handle absent ones. The field
// kind appears under the name "type".
TEST(EventJson, NineMembersInOrderWithTypeForTheKind) {
    ApiEvent e;
    EXPECT_EQ(encode_api_event(e),
              "{\"seq\":0,\"boot\":\"\",\"type\":\"\",\"at\":\"\",\"subject\":\"\",\"status\":\"\","
              "\"exit_code\":0,\"ref\":\"\",\"message\":\"\"}");
    e.seq = 7;
    e.kind = "job.updated";
    e.exit_code = -3;
    // The newline and the tab must come out as escapes, while the two UTF-8 bytes of the accented
    // letter pass through unchanged.
    e.message = "line\n\ttab caf\xC3\xA9";
    const std::string json = encode_api_event(e);
    EXPECT_EQ(json.find("\"kind\""), std::string::npos);
    EXPECT_NE(json.find("\"exit_code\":-3"), std::string::npos);
    EXPECT_NE(json.find("\"message\":\"line\\n\\ttab caf\xC3\xA9\""), std::string::npos);
    // A raw newline would end the "data:" line of the stream message early and cut the JSON in
    // two.
    EXPECT_EQ(json.find('\n'), std::string::npos);

    e.boot = "1700";
    EXPECT_EQ(sse_message("1700-7", "job.updated", "{}"),
              "id: 1700-7\nevent: job.updated\ndata: {}\n\n");
    // Without an id the "id:" line is left out, so a client keeps the last cursor it saw. In the
    // next case the name and data are empty as well, and only the retry line remains.
    EXPECT_EQ(sse_message("", "backend.resync", "{}"), "event: backend.resync\ndata: {}\n\n");
    EXPECT_EQ(sse_message("", "", "", 3000), "retry: 3000\n\n");
}

TEST(EventCursor, SequencesAndResumePoints) {
    // Up to nine digits are taken, leading zeros included, which always fits 32 bits. Ten digits
    // are refused for their length, even where the value would still fit, and so are signs, blanks
    // and letters.
    EXPECT_EQ(parse_event_seq("000000007").value, 7);
    EXPECT_EQ(parse_event_seq("999999999").value, 999999999);
    for (const char* bad : {"", "1234567890", "1a", "-1", " 1"})
        EXPECT_FALSE(parse_event_seq(bad).ok) << bad;

    const std::string boot = "1700";
    // An empty want means that the cursor must be refused, which is different from starting at 0.
    struct Case {
        std::string header, since;
        std::optional<ResumePoint> want;
    };
    // A cursor is a bare number or "boot-number". A bare number is taken as one of the current
    // boot. With boot 1700, "1700-5" resumes after 5, while "1699-5" comes from another run, whose
    // numbers mean nothing here, and so asks for a resync. A blank header falls back to since, and
    // two empty inputs start at 0.
    const std::vector<Case> cases = {
        {"", "", ResumePoint{0, false}},
        {"", "5", ResumePoint{5, false}},
        {"", "  5 ", ResumePoint{5, false}},
        {"1700-5", "", ResumePoint{5, false}},
        {"1699-5", "", ResumePoint{5, true}},
        {"   ", "1700-3", ResumePoint{3, false}},
        {"x", "5", std::nullopt},  // a non-blank header wins, even when broken
        {"", "abc", std::nullopt},
        {"", "-5", std::nullopt},
        {"", "17a0-5", std::nullopt},
        {"", "1700-", std::nullopt},
        {"", "1700-1234567890", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_resume_cursor(c.header, c.since, boot);
        SCOPED_TRACE("header '" + c.header + "' since '" + c.since + "'");
        // This has to be an ASSERT: the lines below read c.want, which is empty in the refused
        // cases.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->seq, c.want->seq);
            EXPECT_EQ(got->resync, c.want->resync);
        }
    }
}

TEST(EventCursor, TypeFilters) {
    // Entries are split at commas and trimmed, and empty ones are dropped, which leaves two here.
    // "job." then matches as a prefix, "loop.finished" matches its own kind but not its sibling,
    // and case counts.
    auto f = parse_type_filter(" job. , loop.finished,,");
    EXPECT_EQ(f, (std::vector<std::string>{"job.", "loop.finished"}));
    EXPECT_TRUE(type_filter_matches(f, "job.deleted"));
    EXPECT_TRUE(type_filter_matches(f, "loop.finished"));
    EXPECT_FALSE(type_filter_matches(f, "loop.started"));
    EXPECT_FALSE(type_filter_matches({"Job."}, "job.created"));
    EXPECT_TRUE(parse_type_filter(" , ,").empty());
}

// A global event stream of an in-process server.
struct StreamFixture : ::testing::Test {
    // Declared before the guard, which is built from its path. The servers are locals of the test
    // bodies, so they stop before either of these is destroyed.
    testing::TempDir t;
    testing::CwdGuard in{t.path()};
};

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST_F(StreamFixture, HeaderBlockAndFirstEventAreByteExact) {
    testing::InProcessServer s;
    testing::EventStream stream(s.port, "/api/v1/events");
    // Waits for the blank line that ends the first event. The search starts at the end of the
    // headers, whose "\r\n\r\n" contains no "\n\n". Until the headers are there, the inner find
    // gives npos and the outer one then finds nothing.
    ASSERT_TRUE(stream.read_until(
        [](const std::string& t) {
            return t.find("\n\n", t.find("\r\n\r\n")) != std::string::npos;
        },
        5s));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    // The compared text includes the closing blank line, so an added, missing or reordered header
    // fails.
    ASSERT_EQ(stream.text().substr(0, head.size()), head);
    auto messages = stream.messages();
    ASSERT_FALSE(messages.empty());
    const std::string boot = s.app->bus->boot;
    // The comparison stops before the data, which holds the time of the event. Number 1 shows that
    // backend.ready is the first event on a new server's bus.
    EXPECT_EQ(messages[0].substr(0, messages[0].find("data: ")),
              "id: " + boot + "-1\nevent: backend.ready\n");
}

TEST_F(StreamFixture, AThrowInAStreamThreadEndsThatStreamOnly) {
    testing::InProcessServer s;
    std::atomic<int> thrown{0};
    // The name is tested first, so other guarded threads are not counted, and only the first event
    // stream throws. The hook refers to a local variable and must be removed before this test
    // returns.
    set_guarded_fault_for_tests([&thrown](const char* what) {
        if (std::string(what) == "event stream" && thrown.fetch_add(1) == 0)
            throw std::runtime_error("injected");
    });
    // Standard error goes to a file for a while, read until the line is there.
    const std::string err_path = t("stderr.txt");
    // Flushing first keeps text that is already buffered out of the file. The swap is made on the
    // descriptor, so it also catches what the server's threads write.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    // Declared outside the block, as it is checked only after standard error is back in place.
    std::string log;
    {
        testing::EventStream broken(s.port, "/api/v1/events");
        // At most 500 waits of 10 ms, about five seconds. Stopping at a newline ensures that a
        // whole line has been read.
        for (int i = 0; i < 500 && log.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
            log = testing::read_file(err_path);
        }
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Removed before the next stream is opened, so that one runs without the hook.
    set_guarded_fault_for_tests({});
    EXPECT_EQ(thrown.load(), 1);
    // The text must match exactly: the guard writes the thread's name and the exception's text
    // once, and nothing else may reach standard error meanwhile.
    EXPECT_EQ(log, "[serve] event stream stopped: injected\n");

    // The rest shows that the server outlived the throw: a plain request is answered, and a new
    // stream still gets backend.ready, which was kept in the ring.
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port);
    auto health = testing::http_get_reply(base + "/api/v1/health");
    EXPECT_EQ(health.status, 200) << health.body;
    testing::EventStream next(s.port, "/api/v1/events");
    EXPECT_TRUE(next.read_until(
        [](const std::string& t) { return t.find("event: backend.ready\n") != std::string::npos; },
        5s));
}

TEST_F(StreamFixture, OverflowSendsAResyncThenTheWholeRing) {
    testing::InProcessServer s;
    // Starting the server has already used number 1, so each subject here equals the event's own
    // number.
    for (int i = 2; i <= 600; ++i) s.app->emit(event_of("job.updated", std::to_string(i)));
    testing::EventStream stream(s.port, "/api/v1/events");
    const std::string boot = s.app->bus->boot;
    ASSERT_TRUE(stream.read_until(
        [&](const std::string& t) { return t.find("id: " + boot + "-600\n") != std::string::npos; },
        10s));
    auto messages = stream.messages();
    // The new client starts at 0, but the ring begins at 89, so events are lost to it. It gets one
    // resync and then the 512 kept events, 89 to 600, which makes 513 messages. The resync carries
    // the newest number, 600, in its data and has no id line.
    ASSERT_EQ(messages.size(), 513u);
    EXPECT_EQ(messages[0].rfind("event: backend.resync\ndata: {\"seq\":600,", 0), 0u)
        << messages[0];
    EXPECT_NE(messages[0].find("refetch state"), std::string::npos);
    EXPECT_EQ(messages[1].rfind("id: " + boot + "-89\n", 0), 0u);
    EXPECT_EQ(messages[512].rfind("id: " + boot + "-600\n", 0), 0u);

    // New events follow on the same stream.
    s.app->emit(event_of("memory.changed"));
    EXPECT_TRUE(stream.read_until(
        [&](const std::string& t) { return t.find("id: " + boot + "-601\n") != std::string::npos; },
        5s));
}

TEST_F(StreamFixture, ResumesAfterTheCursorAndFilters) {
    testing::InProcessServer s;
    // Numbers 2 to 10: the five even ones are job.created and the four odd ones loop.started.
    for (int i = 2; i <= 10; ++i) s.app->emit(event_of(i % 2 ? "loop.started" : "job.created"));
    const std::string boot = s.app->bus->boot;
    // The header wins over since=99, which lies past the newest event. Resuming after 5 leaves 6
    // to 10, so five messages.
    testing::EventStream resumed(s.port, "/api/v1/events?since=99",
                                 {"Last-Event-ID: " + boot + "-5"});
    ASSERT_TRUE(resumed.read_until(
        [&](const std::string& t) { return t.find(boot + "-10\n") != std::string::npos; }, 5s));
    auto messages = resumed.messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].rfind("id: " + boot + "-6\n", 0), 0u);

    testing::EventStream filtered(s.port, "/api/v1/events?types=job.");
    // This event gets number 11. It passes the filter, so its arrival also shows that everything
    // before it has been handled.
    s.app->emit(event_of("job.deleted"));
    ASSERT_TRUE(filtered.read_until(
        [&](const std::string& t) { return t.find(boot + "-11\n") != std::string::npos; }, 5s));
    // Five job.created and one job.deleted make six. The filter drops backend.ready as well, so a
    // filtered client cannot wait for it.
    EXPECT_EQ(count_of(filtered.text(), "event: job."), 6);
    EXPECT_EQ(count_of(filtered.text(), "event: loop."), 0);
    EXPECT_EQ(count_of(filtered.text(), "backend.ready"), 0);

    // Boot 12 is not this server's, so the number 3 is ignored: one resync and all eleven kept
    // events make twelve messages.
    testing::EventStream earlier(s.port, "/api/v1/events", {"Last-Event-ID: 12-3"});
    ASSERT_TRUE(earlier.read_until(
        [&](const std::string& t) { return t.find(boot + "-11\n") != std::string::npos; }, 5s));
    EXPECT_EQ(earlier.messages()[0].rfind("event: backend.resync\n", 0), 0u);
    EXPECT_EQ(earlier.messages().size(), 12u);
}

TEST_F(StreamFixture, RefusalsAndTheSubscriberCap) {
    testing::InProcessServer s;
    auto bad = testing::parse_reply(testing::raw_exchange(
        s.port,
        "GET /api/v1/events?since=abc HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // A broken cursor is refused with an ordinary JSON answer before any stream headers are sent.
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"ok\":false,\"error\":\"invalid since or Last-Event-ID\"}");

    std::vector<std::unique_ptr<testing::EventStream>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<testing::EventStream>(s.port, "/api/v1/events"));
        // Waiting for the first event makes sure that this stream holds its slot before the next
        // is opened. Without it, the request for a seventeenth could arrive too early and be
        // accepted.
        ASSERT_TRUE(streams.back()->read_until(
            [](const std::string& t) { return t.find("backend.ready") != std::string::npos; }, 5s));
    }
    auto full = testing::parse_reply(testing::raw_exchange(
        s.port, "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // The stream route answers 503 itself; respond_deny would turn the same words into 429.
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "{\"ok\":false,\"error\":\"too many event subscribers\"}");

    // A stream whose client left gives its slot back at its next failed write.
    streams.front()->close();
    // Several events are needed because the first write to a socket whose peer has closed can
    // still succeed, and a later one fails.
    for (int i = 0; i < 3; ++i) s.app->emit(event_of("memory.changed"));
    bool accepted = false;
    // When the slot comes free depends on the stream's thread, so the test retries up to 100
    // times. Each refused attempt emits one more event, which gives the dead stream another write
    // to fail on.
    for (int attempt = 0; attempt < 100 && !accepted; ++attempt) {
        testing::EventStream again(s.port, "/api/v1/events");
        again.read_until(
            [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }, 2s);
        accepted = again.text().rfind("HTTP/1.1 200", 0) == 0;
        if (!accepted) {
            s.app->emit(event_of("memory.changed"));
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(accepted);
}

TEST_F(StreamFixture, PingsAfterSilence) {
    testing::InProcessServer s([](App& app) {
        // The poll must be well below the ping interval, since silence can only be noticed when
        // the stream wakes up. Here ten polls fit into one ping interval.
        app.stream_timing.poll = 10ms;
        app.stream_timing.ping = 100ms;
    });
    testing::EventStream stream(s.port, "/api/v1/events");
    ASSERT_TRUE(stream.read_until(
        [](const std::string& t) { return t.find("\n\n: ping\n\n") != std::string::npos; }, 5s));
    // The ping comes after the event and nothing else is between them.
    const auto ready_end = stream.text().find("\n\n", stream.text().find("backend.ready"));
    // Ten characters: the blank line that ends the event, the six of ": ping" and the blank line
    // after it. A line that starts with a colon is a comment in an event stream, so clients skip
    // it.
    EXPECT_EQ(stream.text().substr(ready_end, 10), "\n\n: ping\n\n");
}

}  // namespace
}  // namespace quillmesh::server
