#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/jobs/job_runner.h"
#include "server/runtime/http_server.h"
#include "server_runner.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;
using testing::EventStream;
using testing::TempDir;

bool has_status(const std::string& t) {
    return t.find("event: status\n") != std::string::npos;
}

TEST(JobStreams, AtMostSixteenPerJobStreamsAndTheirSlotsComeBack) {
    TempDir t;
    testing::write_script(t("prog.sh"), "#!/bin/sh\necho started\nexec sleep 30\n");
    std::shared_ptr<JobRunner> runner;
    testing::InProcessServer s([&](App& app) {
        runner = new_job_runner_in(t("jobs"), app.bus);
        runner->seams.program = t("prog.sh");
        runner->seams.stream_round = 20ms;
        runner->seams.cancel_step = 10ms;
        app.job_runner = runner;
    });
    auto job = runner->create_job("x", {"x"}, "", "");
    ASSERT_TRUE(job.ok());
    const std::string target = "/api/v1/jobs/" + job->id + "/events";

    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < kMaxJobStreams; ++i) {
        streams.push_back(std::make_unique<EventStream>(s.port, target));
        ASSERT_TRUE(streams.back()->read_until(has_status, 5s)) << i;
    }
    auto refused = testing::parse_reply(testing::raw_exchange(
        s.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"too many event subscribers\"}");
    // The refusal comes after the id checks.
    auto bad = testing::http_get_reply("http://127.0.0.1:" + std::to_string(s.port) +
                                       "/api/v1/jobs/job_a%2e/events");
    EXPECT_EQ(bad.status, 400);

    // Canceled while the streams may not have sent a single log line yet: whatever was
    // logged before the cancel still comes ahead of it.
    ASSERT_TRUE(runner->cancel(job->id).ok());
    for (auto& stream : streams) {
        ASSERT_TRUE(stream->read_until(
            [](const std::string& t) { return t.find("retry: -1\n\n") != std::string::npos; }, 5s));
        // Each line once; the end of the log may come in the last round or not at all.
        auto m = stream->messages();
        const std::string id = "id: " + job->id + "\n";
        ASSERT_GE(m.size(), 5u);
        EXPECT_EQ(m[0], id + "event: status\ndata: running\n");
        EXPECT_EQ(m[1], id + "event: log\ndata: [running]\n");
        size_t canceled = 2;
        while (canceled < m.size() && m[canceled].rfind(id + "event: log\n", 0) == 0) ++canceled;
        ASSERT_LT(canceled, m.size());
        EXPECT_EQ(m[canceled], id + "event: status\ndata: canceled\n");
        EXPECT_LE(canceled, 3u) << "only the child's one line can come before the cancel";
        EXPECT_EQ(m[m.size() - 2], id + "event: done\ndata: canceled\n");
        for (size_t i = canceled + 1; i + 2 < m.size(); ++i)
            EXPECT_EQ(m[i].rfind(id + "event: log\n", 0), 0u) << m[i];
    }
    for (int i = 0; i < 100 && runner->job_streams > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runner->job_streams, 0);
    EventStream after(s.port, target);
    EXPECT_TRUE(after.read_until(has_status, 5s));
}

// Streams whose readers stopped reading end once a message has waited the stream's time-out,
// and give their slots back to new followers.
TEST(JobStreams, StalledReadersLoseTheirSlots) {
    TempDir t;
    // Far more log than the socket buffers of a stalled reader hold.
    testing::write_script(t("prog.sh"),
                          "#!/bin/sh\nhead -c 24000000 /dev/zero | tr '\\0' x | fold -w 1000\n"
                          "echo logged\nexec sleep 60\n");
    std::shared_ptr<JobRunner> runner;
    ServerLimits limits;
    limits.stream_timeout = 2s;
    testing::InProcessServer s(
        [&](App& app) {
            runner = new_job_runner_in(t("jobs"), app.bus);
            runner->seams.program = t("prog.sh");
            runner->seams.stream_round = 20ms;
            runner->seams.cancel_step = 10ms;
            app.job_runner = runner;
        },
        limits);
    auto job = runner->create_job("x", {"x"}, "", "");
    ASSERT_TRUE(job.ok());
    const std::string log = runner->log_path(job->id);
    auto log_size = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(log, ec);
        return ec ? 0 : size;
    };
    for (int i = 0; i < 3000 && log_size() < 24024000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(log_size(), 24024000u);
    const std::string target = "/api/v1/jobs/" + job->id + "/events";

    testing::StalledReaders stalled;
    for (int i = 0; i < kMaxJobStreams; ++i) {
        stalled.fds.push_back(testing::stalled_reader(s.port, target));
        ASSERT_GE(stalled.fds.back(), 0);
    }
    auto slots_taken = [&] {
        std::lock_guard<std::mutex> hold(runner->lock);
        return runner->job_streams;
    };
    for (int i = 0; i < 1000 && slots_taken() < kMaxJobStreams; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slots_taken(), kMaxJobStreams);
    const auto all_held = std::chrono::steady_clock::now();
    // Followers are turned away until a stalled stream lets go.
    int status = 0;
    while (status != 200 &&
           std::chrono::steady_clock::now() < all_held + limits.stream_timeout + 1s) {
        EventStream next(s.port, target);
        if (next.read_head(2s)) status = testing::parse_reply(next.text()).status;
        if (status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
    stalled.close();
    ASSERT_TRUE(runner->cancel(job->id).ok());
}

// Logs go out on threads of their own: more stalled readers than workers hold none of them,
// so the routes the workers serve still answer, and past the cap a reader is turned away.
TEST(JobStreams, StalledLogReadersHoldNoWorker) {
    TempDir t;
    std::shared_ptr<JobRunner> runner;
    ServerLimits limits;
    limits.workers = 2;
    // Far longer than the answers below are waited for: a reader held on a worker would hold
    // it that long.
    limits.stream_timeout = 120s;
    testing::InProcessServer s(
        [&](App& app) {
            runner = new_job_runner_in(t("jobs"), app.bus);
            app.job_runner = runner;
            app.stop_grace = 200ms;
        },
        limits);
    t.write("jobs/job_big.log", std::string(4 << 20, 'x'));
    testing::StalledReaders stalled;
    for (int i = 0; i < kMaxLogStreams; ++i) {
        stalled.fds.push_back(testing::stalled_reader(s.port, "/api/v1/jobs/job_big/log"));
        ASSERT_GE(stalled.fds.back(), 0);
    }
    // Every reader is being sent its log: bytes wait for each.
    auto being_sent = [&] { return static_cast<int>(testing::with_bytes_waiting(stalled.fds)); };
    for (int i = 0; i < 2000 && being_sent() < kMaxLogStreams; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(being_sent(), kMaxLogStreams);
    auto sending = [&] {
        std::lock_guard<std::mutex> hold(runner->lock);
        return runner->log_streams;
    };

    auto refused = testing::parse_reply(testing::raw_exchange(
        s.port,
        "GET /api/v1/jobs/job_big/log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, testing::api_error("too many log readers"));
    // Route work, more of it than there are workers, one request after another.
    for (int i = 0; i < 2 * limits.workers; ++i) {
        testing::OpenExchange get(s.port,
                                  "GET /api/v1/jobs/job_none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(get.read_answer(30s)) << i;
        EXPECT_EQ(testing::parse_reply(get.text()).status, 404);
    }
    stalled.close();
    for (int i = 0; i < 2000 && sending() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sending(), 0);
}

// A store link leading out of the store's folder is neither written through nor replaced: the
// save is refused, and what the link leads to stays as it was.
TEST(JobStreams, AStoreLinkLeadingOutIsRefusedNotFollowed) {
    TempDir t;
    t.write("mine.txt", "{}");
    std::filesystem::create_directories(t("jobs"));
    std::filesystem::create_symlink(t("mine.txt"), t("jobs/jobs.json"));
    auto runner = new_job_runner_in(t("jobs"), nullptr);
    {
        std::lock_guard<std::mutex> hold(runner->lock);
        EXPECT_FALSE(runner->persist_locked());
    }
    EXPECT_EQ(testing::read_file(t("mine.txt")), "{}");
    EXPECT_TRUE(std::filesystem::is_symlink(t("jobs/jobs.json")));
    EXPECT_FALSE(testing::path_exists(t("jobs/jobs.json.corrupt")));
}

}  // namespace
}  // namespace quillmesh::server
