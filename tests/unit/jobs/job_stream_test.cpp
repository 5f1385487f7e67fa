/*
 * Tests a job's event streams over HTTP against an in-process server, and how the job store is
 * saved. The stream test fills every slot, checks that one more is refused, cancels the job, then
 * reads each stream to its end and checks the order of events. The server and the test share one
 * runner, so the test can cancel the job and watch the slot count directly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/jobs/job_runner.h"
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
    // The script logs one line, then exec replaces the shell with sleep, so canceling deals with
    // one process. Thirty seconds outlasts the test's waits.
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
    // Waiting for the status event proves that each stream holds its slot before the next one
    // opens. The vector keeps them all connected.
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
    // The slots are still full, yet the id with an encoded dot gets 400 and not 503.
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
        // The shortest stream has five messages: running, the [running] line, canceled, done and
        // the final retry.
        ASSERT_GE(m.size(), 5u);
        EXPECT_EQ(m[0], id + "event: status\ndata: running\n");
        EXPECT_EQ(m[1], id + "event: log\ndata: [running]\n");
        // Ends at 2 if the child's line was not sent before the cancel, or at 3 if it was.
        size_t canceled = 2;
        while (canceled < m.size() && m[canceled].rfind(id + "event: log\n", 0) == 0) ++canceled;
        ASSERT_LT(canceled, m.size());
        EXPECT_EQ(m[canceled], id + "event: status\ndata: canceled\n");
        EXPECT_LE(canceled, 3u) << "only the child's one line can come before the cancel";
        EXPECT_EQ(m[m.size() - 2], id + "event: done\ndata: canceled\n");
        // Stops short of the last two messages, done and retry; only log lines may lie between the
        // cancel and those.
        for (size_t i = canceled + 1; i + 2 < m.size(); ++i)
            EXPECT_EQ(m[i].rfind(id + "event: log\n", 0), 0u) << m[i];
    }
    // Slots are given back some time after the streams end, so this polls for up to two seconds
    // (100 times 20 ms).
    for (int i = 0; i < 100 && runner->job_streams > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runner->job_streams, 0);
    EventStream after(s.port, target);
    EXPECT_TRUE(after.read_until(has_status, 5s));
}

TEST(JobStreams, AStoreLinkIsReplacedNotFollowed) {
    TempDir t;
    t.write("mine.txt", "{}");
    std::filesystem::create_directories(t("jobs"));
    std::filesystem::create_symlink(t("mine.txt"), t("jobs/jobs.json"));
    auto runner = new_job_runner_in(t("jobs"), nullptr);
    {
        // persist_locked takes no lock of its own here; the caller holds it.
        std::lock_guard<std::mutex> hold(runner->lock);
        runner->persist_locked();
    }
    EXPECT_EQ(testing::read_file(t("mine.txt")), "{}");
    // The name now belongs to a regular file: the link was replaced.
    EXPECT_FALSE(std::filesystem::is_symlink(t("jobs/jobs.json")));
    EXPECT_EQ(testing::read_file(t("jobs/jobs.json")), "{}");
    EXPECT_FALSE(testing::path_exists(t("jobs/jobs.json.corrupt")));
}

}  // namespace
}  // namespace quillmesh::server
