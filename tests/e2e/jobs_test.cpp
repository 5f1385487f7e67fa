// Background jobs through a running `quillmesh serve`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json_value.h"
#include "server_runner.h"
#include "test_support.h"

namespace quillmesh::testing {
namespace {

using namespace std::chrono_literals;

// Strings come back unquoted and other values as their raw JSON, so numbers compare as text ("0",
// "-1") and a nested object can be passed in again. Bad JSON, a non-object and a missing key all
// give "", the same as an empty string member.
std::string member(const std::string& json, const std::string& key) {
    auto v = platform::json::parse(json);
    if (!v || !v->is_object()) return "";
    const auto* m = v->find(key);
    if (!m) return "";
    return m->is_string() ? m->text : std::string(m->raw());
}

// The body goes out exactly as given, so a test can also post malformed JSON.
HttpReply create(const ServerProcess& s, const std::string& body) {
    return http_call("POST", s.base() + "/api/v1/jobs", {}, body);
}

// Polls the job until `done` holds for its JSON, at most 20 s.
std::string wait_for(const ServerProcess& s, const std::string& id,
                     const std::function<bool(const std::string&)>& done) {
    std::string last;
    // 400 polls with 50 ms between them make the 20 s; the time the requests take comes on top.
    for (int i = 0; i < 400; ++i) {
        last = http_get_reply(s.base() + "/api/v1/jobs/" + id).body;
        if (done(last)) return last;
        std::this_thread::sleep_for(50ms);
    }
    // ADD_FAILURE marks the test failed but does not leave it, so the caller goes on with the last
    // reply.
    ADD_FAILURE() << "job " << id << " stuck at " << last;
    return last;
}

std::string wait_ended(const ServerProcess& s, const std::string& id) {
    return wait_for(s, id, [](const std::string& j) {
        // A reply without a status, such as an error body, gives "" here and is polled again until
        // the limit.
        std::string st = member(j, "status");
        return st == "completed" || st == "failed" || st == "canceled";
    });
}

std::string jobs_dir(const ServerProcess& s) {
    return s.cwd + "/.quillmesh/server";
}

TEST(Jobs, VersionJobRunsTheExecutableItself) {
    ServerProcess s;
    // Opened before the job is created, so that both its creation and its end fall within the
    // stream.
    EventStream global(s.port, "/api/v1/events?types=job.");
    auto r = create(s, "{\"cmd\":\"--version\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    const std::string id = member(r.body, "id");
    // regex_match must cover the whole body, so this pins the members, their order and that there
    // are no others. The request gave no args, and the job shows its cmd as the single argument.
    // Until the job ends, ended_at is empty and exit_code is -1.
    EXPECT_TRUE(std::regex_match(
        r.body, std::regex("\\{\"id\":\"job_\\d{8}T\\d{9}Z_\\d+_\\d{4}\",\"cmd\":\"--version\","
                           "\"args\":\\[\"--version\"\\],\"status\":\"running\",\"started_at\":"
                           "\"[0-9T:.Z-]{24}\",\"ended_at\":\"\",\"exit_code\":-1,"
                           "\"workspace\":\"[^\"]+\",\"retry_of\":\"\"\\}")))
        << r.body;

    // The comparison is with an empty list, so a failure prints the entries the check returned.
    EXPECT_EQ(check_against_schema(r.body, "Job"), std::vector<std::string>{});

    std::string done = wait_ended(s, id);
    EXPECT_EQ(check_against_schema(done, "Job"), std::vector<std::string>{});
    EXPECT_EQ(member(done, "status"), "completed");
    EXPECT_EQ(member(done, "exit_code"), "0");
    // 24 characters is the length of a UTC time with milliseconds, such as
    // 2026-01-01T00:00:01.000Z.
    EXPECT_EQ(member(done, "ended_at").size(), 24u);
    auto log = http_get_reply(s.base() + "/api/v1/jobs/" + id + "/log");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.headers["content-type"], "text/plain");
    // The log frames the output: a first line when the job starts, then an empty line and the exit
    // code after the child's own last newline.
    EXPECT_EQ(log.body, "[running]\nquillmesh 1.43.0\n\n[exit 0]\n");

    // The job has ended by now, so the stream replays the whole log and then closes; "retry: -1"
    // is in its last message.
    EventStream one(s.port, "/api/v1/jobs/" + id + "/events");
    ASSERT_TRUE(one.read_until(
        [](const std::string& t) { return t.find("retry: -1\n\n") != std::string::npos; }, 8s));
    // The 4 takes in the blank line that ends the headers, so they are compared byte for byte with
    // nothing added or missing.
    EXPECT_EQ(one.text().substr(0, one.text().find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n"
              "Cache-Control: no-cache\r\n\r\n");
    // Each message of the job's stream carries the job id as its event id, except the closing one.
    const std::string d = "id: " + id + "\n";
    // Each log line is an event of its own, between the status and the final "done". The empty
    // line before "[exit 0]" becomes a log event with no data line.
    EXPECT_EQ(one.messages(),
              (std::vector<std::string>{
                  d + "event: status\ndata: completed\n", d + "event: log\ndata: [running]\n",
                  d + "event: log\ndata: quillmesh 1.43.0\n", d + "event: log\n",
                  d + "event: log\ndata: [exit 0]\n", d + "event: done\ndata: completed\n",
                  "event: close\ndata: Closing the connection\nretry: -1\n"}));

    ASSERT_TRUE(global.read_until(
        [](const std::string& t) { return t.find("event: job.updated") != std::string::npos; },
        5s));
    auto msgs = global.messages();
    // Exactly two: one event for the creation and one for the end, with none in between.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[0].find("\"type\":\"job.created\",\"at\""), std::string::npos);
    EXPECT_NE(msgs[0].find("\"subject\":\"" + id + "\",\"status\":\"running\",\"exit_code\":-1"),
              std::string::npos);
    EXPECT_NE(msgs[1].find("\"status\":\"completed\",\"exit_code\":0"), std::string::npos);
}

TEST(Jobs, AFailingCommandLogsItsErrorsAndCanBeRetried) {
    ServerProcess s;
    auto r = create(s, "{\"cmd\":\"nope\"}");
    ASSERT_EQ(r.status, 200);
    const std::string id = member(r.body, "id");
    std::string done = wait_ended(s, id);
    EXPECT_EQ(member(done, "status"), "failed");
    EXPECT_EQ(member(done, "exit_code"), "1");
    // The message of the failed command is in the log just as normal output is, and the exit code
    // after it matches the job's exit_code.
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/" + id + "/log").body,
              "[running]\nUnknown command: nope\nRun 'quillmesh help' for usage.\n"
              "See docs/CLI_SURFACES.md for consumer vs advanced commands.\n\n[exit 1]\n");

    // The filter takes creations only, so the end of the retried job puts no event into this
    // stream.
    EventStream global(s.port, "/api/v1/events?types=job.created");
    auto retry = http_call("POST", s.base() + "/api/v1/jobs/" + id + "/retry");
    ASSERT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(member(retry.body, "retry_of"), id);
    // A retry takes over the arguments of the job it repeats, under a new id.
    EXPECT_EQ(member(retry.body, "args"), "[\"nope\"]");
    const std::string second = member(retry.body, "id");
    EXPECT_NE(second, id);
    const std::string created = "\"subject\":\"" + second + "\"";
    ASSERT_TRUE(global.read_until(
        [&](const std::string& t) { return t.find(created) != std::string::npos; }, 5s));
    // Cuts the event from its subject up to the closing brace; none of the values in between holds
    // a brace. The "ref" member names the job that was retried.
    std::string event = global.text().substr(global.text().find(created));
    EXPECT_EQ(event.substr(0, event.find('}')),
              created + ",\"status\":\"running\",\"exit_code\":-1,\"ref\":\"" + id +
                  "\",\"message\":\"\"");
    wait_ended(s, second);
    auto chained = http_call("POST", s.base() + "/api/v1/jobs/" + second + "/retry");
    // retry_of names the job retried directly, here the second, and not the first of the chain.
    EXPECT_EQ(member(chained.body, "retry_of"), second);
    // Waiting here keeps the number of running jobs under the limit of two when the next one is
    // created.
    wait_ended(s, member(chained.body, "id"));

    auto ok = create(s, "{\"cmd\":\"--version\"}");
    const std::string done_id = member(ok.body, "id");
    wait_ended(s, done_id);
    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    // A completed job conflicts, a well-formed id without a job is not found, and an id of the
    // wrong form is refused before that. "nope" lacks the "job_" start, and "%2e" is an escaped
    // dot.
    for (const auto& c : std::vector<Case>{
             {done_id, 409, "job is completed: " + done_id},
             {"job_missing", 404, "job not found: job_missing"},
             {"nope", 400, "invalid job id"},
             {"job_a%2e", 400, "invalid job id"},
         }) {
        auto a = http_call("POST", s.base() + "/api/v1/jobs/" + c.id + "/retry");
        EXPECT_EQ(a.status, c.status) << c.id;
        EXPECT_EQ(a.body, api_error(c.body));
    }
}

TEST(Jobs, CreationRefusalsCreateNothing) {
    ServerProcess s;
    // A regular file inside the server's directory: it exists and lies under an allowed root, but
    // it cannot serve as a workspace.
    const std::string file = s.t.write("work/plain.txt", "x");
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Wrong JSON or a member of the wrong type is 400, while a missing or null cmd in a sound body
    // is 422. For the workspace, a "..", a percent sign or a NUL makes the path invalid, whereas a
    // well-formed path gets 404 or 403 by what it points to.
    for (const auto& c : std::vector<Case>{
             {"", 400, "invalid JSON body"},
             {"[]", 400, "invalid JSON body"},
             {"{\"cmd\":1}", 400, "invalid JSON body"},
             {"{\"cmd\":\"x\",\"args\":\"y\"}", 400, "invalid JSON body"},
             {"{\"args\":[\"x\"]}", 422, "cmd is required"},
             {"{\"cmd\":null}", 422, "cmd is required"},
             {"{\"cmd\":\"x\",\"workspace\":\"" + s.cwd + "/../work\"}", 400,
              "invalid workspace path"},
             {"{\"cmd\":\"x\",\"workspace\":\"" + s.cwd + "/a%b\"}", 400, "invalid workspace path"},
             {"{\"cmd\":\"x\",\"workspace\":\"" + s.cwd + "\\u0000\"}", 400,
              "invalid workspace path"},
             {"{\"cmd\":\"x\",\"workspace\":\"" + file + "\"}", 404,
              "workspace not found: " + file},
             {"{\"cmd\":\"x\",\"workspace\":\"/usr\"}", 403, "workspace outside allowed roots"},
         }) {
        auto r = create(s, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, api_error(c.error)) << c.body;
    }
    // The list is still empty after all the refusals, so none of them left a job in the store.
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs").body, "{}");

    // A loop run gets the workspace it runs in.
    auto loop = create(
        s, "{\"cmd\":\"loop\",\"args\":[\"loop\",\"nope\"],\"workspace\":\"" + s.cwd + "\"}");
    ASSERT_EQ(loop.status, 200);
    // The workspace is appended as a --workspace option after the given arguments, and "loop",
    // already first among them, is not put in twice.
    EXPECT_EQ(member(loop.body, "args"), "[\"loop\",\"nope\",\"--workspace\",\"" + s.cwd + "\"]");
    // The job is sure to fail on its argument or end some other way; only its end matters here, so
    // that it does not outlive the checks.
    wait_ended(s, member(loop.body, "id"));
}

TEST(Jobs, CapCancelAndForcedDelete) {
    ServerProcess s;
    // Opened before the first job, because the exact sequence of events is compared at the end.
    EventStream global(s.port, "/api/v1/events?types=job.");
    std::vector<std::string> ids;
    // A nested server does not end by itself, so two of them hold both job places for as long as
    // the test needs. Each gets a port of its own.
    for (int i = 0; i < 2; ++i) {
        auto r = create(s, "{\"cmd\":\"serve\",\"args\":[\"--no-browser\",\"--port\",\"" +
                               std::to_string(free_port()) + "\"]}");
        ASSERT_EQ(r.status, 200) << r.body;
        ids.push_back(member(r.body, "id"));
    }
    // Even a command that would end at once is refused while both places are taken.
    auto third = create(s, "{\"cmd\":\"--version\"}");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "{\"ok\":false,\"error\":\"max concurrent jobs (2) reached\"}");

    auto cancel = http_call("POST", s.base() + "/api/v1/jobs/" + ids[0] + "/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(member(cancel.body, "status"), "canceled");
    // A canceled job has no exit code of its own, so the -1 of a running job stays.
    EXPECT_EQ(member(cancel.body, "exit_code"), "-1");
    auto again = http_call("POST", s.base() + "/api/v1/jobs/" + ids[0] + "/cancel");
    EXPECT_EQ(again.status, 409);
    // A second cancel is a conflict and not a repeated success; the event list below shows that it
    // sends no event either.
    EXPECT_EQ(again.body, "{\"ok\":false,\"error\":\"job already canceled: " + ids[0] + "\"}");

    // Only the exact text "true" forces the deletion: other spellings such as "TRUE" or "1" count
    // as not forced, and a running job is then kept.
    for (const char* q : {"", "?force=false", "?force=TRUE", "?force=1"}) {
        auto refused = http_call("DELETE", s.base() + "/api/v1/jobs/" + ids[1] + q);
        EXPECT_EQ(refused.status, 409) << q;
        EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"job is running: " + ids[1] + "\"}");
    }
    // Given twice, force is neither: the running job stays.
    for (const char* q : {"?force=true&force=false", "?force=false&force=true"}) {
        auto refused = http_call("DELETE", s.base() + "/api/v1/jobs/" + ids[1] + q);
        EXPECT_EQ(refused.status, 400) << q;
        EXPECT_EQ(refused.body, R"({"ok":false,"error":"query member given twice: force"})");
    }
    // Six refused deletions later the job must still be running, not merely still listed.
    EXPECT_EQ(member(http_get_reply(s.base() + "/api/v1/jobs/" + ids[1]).body, "status"),
              "running");
    // Forcing cancels the running job first and then deletes it, which is why the events show an
    // update to "canceled" before the deletion.
    auto del = http_call("DELETE", s.base() + "/api/v1/jobs/" + ids[1] + "?force=true");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "{\"ok\":true,\"message\":\"deleted " + ids[1] + "\"}");
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/" + ids[1]).status, 404);
    // The log goes with the job: the log route no longer finds it either.
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/" + ids[1] + "/log").status, 404);

    // The deletion is the last event expected, so once it is here the earlier ones have been
    // received too.
    ASSERT_TRUE(global.read_until(
        [](const std::string& t) { return t.find("event: job.deleted") != std::string::npos; },
        10s));
    std::vector<std::string> seen;
    for (const auto& m : global.messages()) {
        // 7 is the length of "event: " and, below, 6 that of "data: ". A message thus shrinks to a
        // line such as "job.created <id> running".
        std::string type = m.substr(m.find("event: ") + 7);
        type = type.substr(0, type.find('\n'));
        seen.push_back(type + " " + member(m.substr(m.find("data: ") + 6), "subject") + " " +
                       member(m.substr(m.find("data: ") + 6), "status"));
    }
    // The list is complete: the refused third job, the second cancel and the refused deletions
    // have sent nothing.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "job.created " + ids[0] + " running", "job.created " + ids[1] + " running",
                  "job.updated " + ids[0] + " canceled", "job.updated " + ids[1] + " canceled",
                  "job.deleted " + ids[1] + " canceled"}));

    // The cancelled server child ends, and its log says so.
    for (int i = 0; i < 200; ++i) {
        auto log = http_get_reply(s.base() + "/api/v1/jobs/" + ids[0] + "/log").body;
        if (log.find("[canceled]") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    // Read once more because the loop may have run out without a match. 11 is the length of
    // "[canceled]" with its newline, which must be the very end of the log.
    auto log = http_get_reply(s.base() + "/api/v1/jobs/" + ids[0] + "/log").body;
    EXPECT_TRUE(log.size() >= 11 && log.substr(log.size() - 11) == "[canceled]\n") << log;
    // One job canceled and one deleted leave room under the limit again.
    EXPECT_EQ(create(s, "{\"cmd\":\"--version\"}").status, 200);
}

TEST(Jobs, LogRouteServesRegularFilesOnly) {
    ServerProcess s;
    const std::string dir = jobs_dir(s);
    // The logs are written by hand and no job is created: the log route goes by the file and needs
    // no entry in the store.
    s.t.write("work/.quillmesh/server/job_empty.log", "");
    s.t.write("work/.quillmesh/server/target.txt", "inside");
    // This link stays inside the server's directory and the next one leads out of it. Both are
    // refused, but with different answers: 403 for the one and 400 for the other.
    std::filesystem::create_symlink(dir + "/target.txt", dir + "/job_link.log");
    std::filesystem::create_symlink(s.t.write("outside.txt", "secret"), dir + "/job_out.log");
    // A directory with a log's name counts as no log at all, so the answer is the same as for a
    // missing file.
    std::filesystem::create_directory(dir + "/job_dir.log");
    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"job_empty", 200, ""},
             {"job_link", 403, "{\"ok\":false,\"error\":\"symlink not allowed\"}"},
             {"job_out", 400, "{\"ok\":false,\"error\":\"invalid job id\"}"},
             {"job_dir", 404, "{\"ok\":false,\"error\":\"log not found: job_dir\"}"},
             {"job_none", 404, "{\"ok\":false,\"error\":\"log not found: job_none\"}"},
             {"nope", 400, "{\"ok\":false,\"error\":\"invalid job id\"}"},
         }) {
        auto r = http_get_reply(s.base() + "/api/v1/jobs/" + c.id + "/log");
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
    }
    // A log larger than one piece arrives whole.
    std::string big;
    // The lines come to 208890 bytes: 6 fixed characters each, plus 88890 digits. Each line
    // differs from the others, so a piece lost, repeated or swapped would show.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    s.t.write("work/.quillmesh/server/job_big.log", big);
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/job_big/log").body, big);
}

TEST(Jobs, RestartOverStores) {
    struct Case {
        std::string store;
        std::string warning;  // "" : none
        std::string listed;   // GET /api/v1/jobs, with TIME for the restore time
    };
    // In the first store job_r appears twice: the later entry wins but keeps the first one's
    // place. Jobs found running or queued become failed with exit code -1, even where the store
    // held "5" as text. A completed job keeps its values, unknown members are dropped, and missing
    // ones are filled with empty values.
    const std::vector<Case> cases = {
        {"{\"job_r\":{\"id\":\"job_r\",\"cmd\":\"x\",\"status\":\"running\"},"
         "\"job_q\":{\"id\":\"job_q\",\"status\":\"queued\",\"exit_code\":\"5\"},"
         "\"job_c\":{\"id\":\"job_c\",\"cmd\":\"caf\\u00e9\",\"status\":\"completed\","
         "\"extra\":{\"deep\":[1]},\"exit_code\":0},"
         "\"job_r\":{\"id\":\"job_r\",\"cmd\":\"y\",\"status\":\"running\"}}",
         "",
         "{\"job_r\":{\"id\":\"job_r\",\"cmd\":\"y\",\"args\":[],\"status\":\"failed\","
         "\"started_at\":\"\",\"ended_at\":\"TIME\",\"exit_code\":-1,\"workspace\":\"\","
         "\"retry_of\":\"\"},\"job_q\":{\"id\":\"job_q\",\"cmd\":\"\",\"args\":[],\"status\":"
         "\"failed\",\"started_at\":\"\",\"ended_at\":\"TIME\",\"exit_code\":-1,\"workspace\":"
         "\"\",\"retry_of\":\"\"},\"job_c\":{\"id\":\"job_c\",\"cmd\":\"caf\xC3\xA9\",\"args\":[],"
         "\"status\":\"completed\",\"started_at\":\"\",\"ended_at\":\"\",\"exit_code\":0,"
         "\"workspace\":\"\",\"retry_of\":\"\"}}"},
        {"", "", "{}"},
        {"[1]", "Expected object, but got array", "{}"},
        {"{\"job_1\":{\"exit_code\":null}}", "Expected number, but got null", "{}"},
        {"{\"job_1\":", "", "{}"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // The store has to lie in the working directory before the server starts, since it is read
        // at the start.
        const std::string work = root("work");
        root.write("work/.quillmesh/server/jobs.json", c.store);
        ServerProcess::Options o;
        o.cwd = work;
        ServerProcess s(o);
        std::string listed = http_get_reply(s.base() + "/api/v1/jobs").body;
        std::string want = c.listed;
        if (want.find("TIME") != std::string::npos) {
            // The restore time is not known beforehand, so it is taken from job_r and put in for
            // each TIME. This also requires job_q to carry the very same stamp.
            std::string stamp = member(member(listed, "job_r"), "ended_at");
            EXPECT_EQ(stamp.size(), 24u);
            want = std::regex_replace(want, std::regex("TIME"), stamp);
        }
        EXPECT_EQ(listed, want) << c.store;
        std::string err = s.err();
        const std::string prefix = "[jobs] warning: malformed jobs.json, starting empty: \n1:";
        // True for the last three stores: an empty file is too short to count, and the first store
        // lists jobs. An empty file is thus an empty store and no reason to warn. For the
        // truncated store only the prefix is checked, as its warning text is left empty.
        bool malformed = c.store.size() > 2 && c.listed == "{}";
        EXPECT_EQ(err.find(prefix) != std::string::npos, malformed) << err;
        if (!c.warning.empty()) {
            EXPECT_NE(err.find(": Invalid json: " + c.warning + "\n"), std::string::npos) << err;
        }
        // Escape and "[" begin a terminal control sequence; the warning has to be plain text.
        EXPECT_EQ(err.find("\033["), std::string::npos);
        if (malformed) {
            // Once a new job has run to its end, the unreadable store must still be there byte for
            // byte under the .corrupt name, so starting empty loses nothing.
            wait_ended(s, member(create(s, "{\"cmd\":\"--version\"}").body, "id"));
            EXPECT_EQ(read_file(work + "/.quillmesh/server/jobs.json.corrupt"), c.store);
        }
    }
}

// Jobs a killed server left running: one whose end was recorded beside its log is what that
// record says; one without it is failed, its log says it may have done its work, and a retry
// is refused saying so.
TEST(Jobs, JobsAKilledServerLeftRunningAreSettledNotGuessed) {
    TempDir root;
    const std::string work = root("work");
    // Both jobs are stored as running, the state a killed server leaves; they differ only in the
    // files beside the store.
    root.write("work/.quillmesh/server/jobs.json",
               "{\"job_d\":{\"id\":\"job_d\",\"cmd\":\"x\",\"status\":\"running\"},"
               "\"job_u\":{\"id\":\"job_u\",\"cmd\":\"--version\",\"args\":[\"--version\"],"
               "\"status\":\"running\"}}");
    // The record gives status, exit code and end time, and all three must reach the job in place
    // of "failed" and the time of the restart.
    root.write(
        "work/.quillmesh/server/job_d.exit",
        "{\"status\":\"completed\",\"exit_code\":0,\"ended_at\":\"2026-01-01T00:00:01.000Z\"}");
    // The log breaks off without a newline, so the server has to end that line before it adds its
    // own.
    root.write("work/.quillmesh/server/job_u.log", "[running]\nhalf a line");
    const std::string line = "the server ended while this job ran; it may have done its work";
    // The second start finds what the first one settled and must come to the same answers.
    for (int start = 0; start < 2; ++start) {
        ServerProcess::Options o;
        o.cwd = work;
        ServerProcess s(o);
        const std::string done = http_get_reply(s.base() + "/api/v1/jobs/job_d").body;
        EXPECT_EQ(member(done, "status"), "completed") << done;
        EXPECT_EQ(member(done, "exit_code"), "0");
        EXPECT_EQ(member(done, "ended_at"), "2026-01-01T00:00:01.000Z");
        const std::string unknown = http_get_reply(s.base() + "/api/v1/jobs/job_u").body;
        EXPECT_EQ(member(unknown, "status"), "failed") << unknown;
        EXPECT_EQ(member(unknown, "exit_code"), "-1");
        // The line once, however often the server starts over the same store.
        EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/job_u/log").body,
                  "[running]\nhalf a line\n" + line + "\n");
        // A failed job can normally be retried; this one is refused because running it again might
        // do the same work twice.
        auto retry = http_call("POST", s.base() + "/api/v1/jobs/job_u/retry");
        EXPECT_EQ(retry.status, 409);
        EXPECT_EQ(retry.body, api_error("job job_u: " + line));
    }
}

TEST(Jobs, JobsIgnoreAProgramNamedLikeUsOnThePath) {
    TempDir fake;
    // If it is ever run, the script leaves a marker file and prints a different text, so both the
    // file and the log would show it.
    write_script(fake("bin/quillmesh"), "#!/bin/sh\ntouch " + fake("ran") + "\necho fake\n");
    ServerProcess::Options o;
    // The false program's directory comes first, so a lookup by name would find it before any
    // other.
    o.env_overrides["PATH"] = fake("bin") + ":/usr/bin:/bin";
    ServerProcess s(o);
    auto r = create(s, "{\"cmd\":\"--version\"}");
    const std::string id = member(r.body, "id");
    wait_ended(s, id);
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/" + id + "/log").body,
              "[running]\nquillmesh 1.43.0\n\n[exit 0]\n");
    EXPECT_FALSE(path_exists(fake("ran")));
}

TEST(Jobs, AServerInADirectoryWithAnInvalidNameRestartsOverItsStore) {
    TempDir root;
    // The byte 0xFF occurs nowhere in valid UTF-8, yet a Linux directory name may hold it.
    const std::string work = root("work\xFF");
    make_dirs(work);
    ServerProcess::Options o;
    o.cwd = work;
    std::string id;
    {
        // The inner scope ends this server before the store is read and a second server starts
        // over it.
        ServerProcess s(o);
        auto r = create(s, "{\"cmd\":\"--version\"}");
        id = member(r.body, "id");
        wait_ended(s, id);
    }
    // JSON text cannot carry the raw byte, so the store holds the replacement character U+FFFD in
    // escaped form.
    EXPECT_NE(read_file(work + "/.quillmesh/server/jobs.json").find("work\\ufffd"),
              std::string::npos);
    ServerProcess again(o);
    // A warning would mean that the server could not read back the store it had written itself.
    EXPECT_EQ(again.err().find("[jobs] warning"), std::string::npos) << again.err();
    EXPECT_EQ(member(http_get_reply(again.base() + "/api/v1/jobs/" + id).body, "status"),
              "completed");
}

// The processes whose argument list holds `arg`.
std::vector<pid_t> processes_with_arg(const std::string& arg) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // In /proc the directories named by digits alone are the processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; the text is then empty and simply
        // matches nothing.
        std::ifstream in(entry.path() / "cmdline");
        std::stringstream text;
        text << in.rdbuf();
        std::string cmdline = text.str();
        std::string word;
        // Each argument in cmdline ends with a NUL, so whole arguments are compared: looking for
        // "4100" does not find "41000". A process that holds the argument twice is listed twice.
        for (char c : cmdline) {
            if (c != '\0') {
                word += c;
                continue;
            }
            if (word == arg) found.push_back(std::stoi(name));
            word.clear();
        }
    }
    return found;
}

// A fresh listening socket on 127.0.0.1:port, as a restarted server would make it.
bool can_listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR, old connections in TIME_WAIT do not block the bind, while on Linux a
    // socket still listening on the port does. A false result therefore points to a live listener.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If no socket could be made, bind fails on the bad descriptor and the answer is false. The
    // probe is closed right after, so it does not hold the port itself.
    const bool ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

TEST(Jobs, AStoppedServerLeavesItsPortFreeWhileAJobRuns) {
    // A server can handle SIGTERM and clean up, but not SIGKILL; the port and the children must
    // come out the same either way.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        ServerProcess s;
        // The port number also serves as the mark by which the job's process is found later.
        const std::string inner = std::to_string(free_port());
        auto r = create(
            s, "{\"cmd\":\"serve\",\"args\":[\"--no-browser\",\"--port\",\"" + inner + "\"]}");
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = member(r.body, "id");
        bool up = false;
        // Waits up to about 20 s for the nested server to answer, so that the job is truly running
        // when the outer one is stopped.
        for (int i = 0; i < 400 && !up; ++i) {
            up = http_get_reply("http://127.0.0.1:" + inner + "/api/v1/health").status == 200;
            if (!up) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(up);
        ::kill(s.pid, sig);
        ::waitpid(s.pid, nullptr, 0);
        // The process has been reaped and the system may give its pid to another one, so it must
        // not be kept.
        s.pid = -1;
        // Checked at once, before the job is known to be gone: a child that had inherited the
        // listening socket would still hold the port here.
        EXPECT_TRUE(can_listen_on(s.port));
        // Stopped or killed, the server leaves no job child behind.
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = processes_with_arg(inner).empty();
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone);
        // Only a failed check leaves anything to kill here; it keeps stray servers from outliving
        // the test.
        for (pid_t child : processes_with_arg(inner)) ::kill(child, SIGKILL);
        // A stopped server records its job canceled; a killed one leaves it "running", and
        // the next start, on the same port, reads that as failed.
        ServerProcess::Options again;
        again.cwd = s.cwd;
        // s is still in scope, so its directory with the store exists until after the next server
        // is gone.
        again.port = s.port;
        ServerProcess next(again);
        EXPECT_EQ(member(http_get_reply(next.base() + "/api/v1/jobs/" + id).body, "status"),
                  sig == SIGTERM ? "canceled" : "failed");
    }
}

// A stopping server asks every job to end before it waits for any: each job here ends well
// only once both have been asked, long before the grace after which the guard kills it.
TEST(Jobs, AStoppingServerAsksEveryJobAtOnce) {
    TempDir t;
    const std::string dir = t("marks");
    std::filesystem::create_directories(dir);
    // On SIGTERM each script leaves a term- file, then looks up to 200 times, 0.05 s apart, for
    // two such files. Seeing both, it leaves a both- file and exits with 0. If the server waited
    // for the first job before asking the second, the first would look in vain for about 10 s.
    write_script(t("agent.sh"), "#!/bin/sh\nd='" + dir +
                                    "'\n"
                                    "trap 'touch \"$d/term-$$\"; i=0; while [ $i -lt 200 ]; do "
                                    "set -- \"$d\"/term-*; [ $# -ge 2 ] && { touch \"$d/both-$$\"; "
                                    "exit 0; }; sleep 0.05; i=$((i+1)); done; exit 1' TERM\n"
                                    "touch \"$d/up-$$\"\nwhile :; do sleep 0.05; done\n");
    ServerProcess::Options o;
    o.env_overrides = {{"QUILLMESH_DESKTOP_BIN", t("agent.sh")}};
    ServerProcess s(o);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(create(s, "{\"cmd\":\"gui\"}").status, 200);
    // rfind from position 0 tests whether the name starts with the prefix, and the result is added
    // as 0 or 1.
    auto count = [&](const std::string& prefix) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.path().filename().string().rfind(prefix, 0) == 0;
        return n;
    };
    // The up- file is made after the trap is set. A signal before that would end the shell without
    // any marks.
    for (int i = 0; i < 400 && count("up-") < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(count("up-"), 2);
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
    s.pid = -1;
    // Each job must have seen the other's mark while it was itself still ending.
    EXPECT_EQ(count("both-"), 2);
}

// A server stopped while its jobs end returns only once their watchers have written: the exit
// is clean, each log holds its child's end, the store its last state, and no temporary file
// is left.
TEST(Jobs, AStoppedServerReturnsAfterItsJobsLastWrites) {
    TempDir t;
    write_script(t("agent.sh"), "#!/bin/sh\necho bye\n");
    // The jobs end at about the moment the signal arrives, and which comes first varies, so
    // several rounds are run, with SIGINT and SIGTERM in turn.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ServerProcess::Options o;
        o.env_overrides = {{"QUILLMESH_DESKTOP_BIN", t("agent.sh")}};
        ServerProcess s(o);
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            auto r = create(s, "{\"cmd\":\"gui\"}");
            ASSERT_EQ(r.status, 200) << r.body;
            ids.push_back(member(r.body, "id"));
        }
        ::kill(s.pid, round % 2 ? SIGTERM : SIGINT);
        int status = 0;
        // The files are read only after this returns, so whatever they lack then would never have
        // been written.
        ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
        s.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.err();
        const std::string store = read_file(jobs_dir(s) + "/jobs.json");
        for (const auto& id : ids) {
            const std::string log = read_file(jobs_dir(s) + "/" + id + ".log");
            // The code is left open, but the closing line must be there, and the store may show no
            // job as running.
            EXPECT_NE(log.find("[exit "), std::string::npos) << log;
            EXPECT_EQ(store.find("\"running\""), std::string::npos) << store;
        }
        for (const auto& e : std::filesystem::directory_iterator(jobs_dir(s)))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
}

// A client that takes a stream slowly: a small receive buffer, 4 KiB read every 100 ms on a
// thread of its own, until the server ends the stream; or, `stalled`, nothing at all.
class SlowReader {
  public:
    // If connect or send fails, no thread is started and taken() stays 0, so the tests see it as a
    // reader that never got anything.
    SlowReader(int port, const std::string& target, bool stalled = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer is set before connect, because TCP settles its window scaling while
        // connecting. Kept small, it soon makes the server feel that the reader is slow.
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error; otherwise SIGPIPE
        // would end the whole test program.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
        reader_ = std::thread([this, stalled] {
            char buf[4096];
            while (!quit_) {
                // A stalled reader keeps the connection open and takes nothing, so the buffers
                // fill up and the server can send no more. It only wakes to look at quit_.
                if (stalled) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                pollfd p{fd_, POLLIN, 100};
                // The wait is limited to 100 ms so that a silent stream cannot keep the destructor
                // waiting in join.
                if (::poll(&p, 1, 100) <= 0) continue;
                // At most 4096 bytes every 100 ms, about 40 KiB a second; 16000000 bytes would
                // take more than six minutes.
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                // 0 means the server ended the stream and a negative value an error such as a
                // reset; reading is over in both cases.
                if (n <= 0) break;
                taken_ += static_cast<std::size_t>(n);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~SlowReader() {
        // The order matters: the flag lets the loop end, join waits for it, and only then is the
        // socket closed. Closed earlier, its number could be reused while the thread still reads
        // from it.
        quit_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // Counts all bytes received, the HTTP headers included.
    std::size_t taken() const { return taken_; }

  private:
    int fd_ = -1;
    // The thread is started in the constructor's body, when quit_ and taken_ below are already
    // initialised, so the order of the members does no harm.
    std::thread reader_;
    std::atomic<bool> quit_{false};
    std::atomic<std::size_t> taken_{0};
};

// Waits for the server to end, at most `limit` (a watchdog: the test fails, and the server is
// killed, only when it never would); its wait status, or -1.
int wait_exit(ServerProcess& s, std::chrono::seconds limit) {
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
        // WNOHANG makes this a poll: it returns 0 while the server still runs and its pid once it
        // has been reaped.
        if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
            s.pid = -1;
            return status;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The pid is left in place here, since the process has not been reaped and still has to be
    // dealt with.
    return -1;
}

// A job whose log takes a slow client minutes to read.
std::string job_with_a_large_log(const ServerProcess& s) {
    auto r = create(s, "{\"cmd\":\"gui\"}");
    // An ASSERT returns without a value and so cannot stand in a function that returns a string.
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = member(r.body, "id");
    // The job has ended, so the log has its full size before the readers start.
    EXPECT_EQ(member(wait_ended(s, id), "status"), "completed");
    return id;
}

// Slow and stalled readers of a large job log and a slow reader of the global event stream
// hold no stop: the port is free while the server stops, and it ends well within the watchdog.
TEST(Jobs, AStopEndsSlowReadersAndFreesThePortAtOnce) {
    TempDir t;
    // head cuts the endless output at 16000000 bytes, far more than the slow reader can take
    // during the test.
    write_script(t("noisy.sh"),
                 "#!/bin/sh\nyes 'a line of the log, read slowly' | head -c 16000000\n");
    ServerProcess::Options o;
    o.env_overrides = {{"QUILLMESH_DESKTOP_BIN", t("noisy.sh")}};
    ServerProcess s(o);
    const std::string id = job_with_a_large_log(s);
    SlowReader log(s.port, "/api/v1/jobs/" + id + "/events");
    SlowReader events(s.port, "/api/v1/events");
    // Its writes end at the stop's grace.
    SlowReader stalled(s.port, "/api/v1/jobs/" + id + "/events", true);
    // Both slow readers must be in the middle of their streams when the stop comes. 64 KiB means
    // at least 16 reads of 4 KiB, so well over a second of streaming.
    for (int i = 0; i < 400 && (log.taken() < 64 * 1024 || events.taken() == 0); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(log.taken(), 64u * 1024);
    ASSERT_GT(events.taken(), 0u);
    ::kill(s.pid, SIGTERM);
    bool free = false;
    // The port is tried before the server is reaped, so it may be found free while the server is
    // still ending its streams. The limit is about 60 s.
    for (int i = 0; i < 1200 && !free; ++i) {
        free = can_listen_on(s.port);
        if (!free) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(free);
    const int status = wait_exit(s, 60s);
    ASSERT_NE(status, -1) << "the server did not end; it read " << log.taken() << " bytes";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.err();
    EXPECT_TRUE(can_listen_on(s.port));
    // The log was far from read whole: the stop ended the stream, not its end.
    EXPECT_LT(log.taken(), 16000000u);
}

// A second signal ends a stop at once, whatever its jobs and clients do: the job that ignores
// SIGTERM is killed and recorded as a killed server's restart records it.
TEST(Jobs, ASecondSignalEndsTheServerAtOnce) {
    TempDir t;
    // The empty trap makes the shell ignore SIGTERM, and the sleep commands it starts inherit
    // that, so only SIGKILL ends the job.
    write_script(t("stubborn.sh"),
                 "#!/bin/sh\ntrap '' TERM\necho up\nwhile :; do sleep 0.05; done\n");
    for (int second : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(second);
        ServerProcess::Options o;
        o.env_overrides = {{"QUILLMESH_DESKTOP_BIN", t("stubborn.sh")}};
        ServerProcess s(o);
        auto r = create(s, "{\"cmd\":\"gui\"}");
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = member(r.body, "id");
        SlowReader stream(s.port, "/api/v1/jobs/" + id + "/events");
        // Waits until the stream has delivered its first bytes, so that a client is really
        // connected when the stop begins.
        for (int i = 0; i < 400 && stream.taken() == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(s.pid, SIGTERM);
        // The second comes once the first is heard: the port is free then.
        for (int i = 0; i < 400 && !can_listen_on(s.port); ++i) std::this_thread::sleep_for(50ms);
        ::kill(s.pid, second);
        const int status = wait_exit(s, 60s);
        ASSERT_NE(status, -1);
        // The server exits by itself with the shell's code for a signal, 128 plus its number: 130
        // for SIGINT and 143 for SIGTERM. A death by the signal would fail WIFEXITED.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + second) << status;
        EXPECT_NE(s.err().find("[serve] a second signal: ended at once"), std::string::npos)
            << s.err();
        const std::string store = read_file(jobs_dir(s) + "/jobs.json");
        // Even the abrupt end must not leave a job marked as running in the store.
        EXPECT_EQ(store.find("\"running\""), std::string::npos) << store;
        // Canceled by the first signal already, or failed as after a kill.
        EXPECT_TRUE(store.find("\"status\":\"failed\"") != std::string::npos ||
                    store.find("\"status\":\"canceled\"") != std::string::npos)
            << store;
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            // The script runs through its "#!" line, so its path is one of the arguments of the
            // /bin/sh process.
            gone = processes_with_arg(t("stubborn.sh")).empty();
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone);
        for (pid_t child : processes_with_arg(t("stubborn.sh"))) ::kill(child, SIGKILL);
    }
}

// A job's output goes to its capped log only; its stream and log route read it in pieces.
// The job is `gui`, which runs the program QUILLMESH_DESKTOP_BIN names in its place.
TEST(Jobs, OutputPastTheLogLimitIsCutAndNeverHeldInMemory) {
    TempDir t;
    const std::string done = t("done");
    // First comes one line of 200000 x characters, then 134217728 bytes (128 MiB) of short lines.
    // The marker file is made last, so it exists only if the script got past all its output.
    write_script(t("noisy.sh"),
                 "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\necho\n"
                 "yes 0123456789 | head -c 134217728\ntouch '" +
                     done + "'\n");
    ServerProcess::Options o;
    // 1048576 bytes, 1 MiB, so the log is full after less than a hundredth of the output.
    o.env_overrides = {{"QUILLMESH_JOB_LOG_LIMIT", "1048576"},
                       {"QUILLMESH_DESKTOP_BIN", t("noisy.sh")}};
    ServerProcess s(o);
    // VmHWM is the peak of the resident memory, so even a short-lived buffer would show in the
    // later comparison.
    const long before = process_status_kib(s.pid, "VmHWM");
    auto r = create(s, "{\"cmd\":\"gui\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = member(r.body, "id");
    EXPECT_EQ(member(wait_ended(s, id), "status"), "completed");
    // The child ran to its end after the cut.
    EXPECT_TRUE(path_exists(done));

    const std::string cut =
        "[output cut: the log reached its limit; the rest of the job's output is discarded]";
    const std::string log = read_file(jobs_dir(s) + "/" + id + ".log");
    // The newline in front closes the line the cut broke. "[running]" and the x line take 200011
    // bytes and the 11-byte lines fill the other 848565, which ends 3 characters into a line.
    const std::string end = "\n" + cut + "\n\n[exit 0]\n";
    ASSERT_GT(log.size(), end.size());
    // The limit counts the "[running]" line as well; the notice and the exit line come on top of
    // it.
    EXPECT_EQ(log.size(), 1048576 + end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs/" + id + "/log").body, log);

    EventStream stream(s.port, "/api/v1/jobs/" + id + "/events");
    ASSERT_TRUE(stream.read_until(
        [](const std::string& text) { return text.find("retry: -1\n\n") != std::string::npos; },
        20s));
    auto m = stream.messages();
    const std::string d = "id: " + id + "\nevent: log\ndata: ";
    // Guards the fixed positions used below, from both the front and the back.
    ASSERT_GT(m.size(), 8u);
    // Message 0 is the status, so the log starts at 1. The x line then fills messages 2 to 5:
    // three parts of 65536 characters and a last one of 3392.
    EXPECT_EQ(m[1], d + "[running]\n");
    // A line without an end in sight goes out in parts.
    for (size_t i = 2, left = 200000; i < 6; left -= 65536, ++i)
        EXPECT_EQ(m[i], d + std::string(std::min<size_t>(left, 65536), 'x') + "\n") << i;
    // Counted from the back: the close, "done", the exit line, the empty line and, fifth, the
    // notice of the cut.
    EXPECT_EQ(m[m.size() - 5], d + cut + "\n");
    EXPECT_EQ(m[m.size() - 3], d + "[exit 0]\n");

    // 128 MiB went through the server; its peak grew by far less.
    const long grown = process_status_kib(s.pid, "VmHWM") - before;
    // The bound is 16 MiB in KiB, an eighth of what the job put out; the earlier log request and
    // event stream count towards the peak as well.
    EXPECT_LT(grown, 16 * 1024) << "peak grew by " << grown << " KiB";
}

}  // namespace
}  // namespace quillmesh::testing
