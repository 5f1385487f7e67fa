// The person-session routes against a real server whose working directory is the workspace,
// with a fake agent program on its PATH that would sleep if anything ran it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "core/base/paths.h"
#include "people_fixture.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

// Joins its arguments in unescaped, so they must hold nothing JSON would need to escape. The key
// order matters: the list test compares the server's answer with these strings byte for byte.
// Every record gets an empty ended_at and exit_code -1, even one whose status is completed.
std::string record(const std::string& id, const std::string& status, const std::string& started_at,
                   const std::string& person = "Ann") {
    return R"({"id":")" + id + R"(","person_id":"ann","person":")" + person +
           R"(","role":"implementer","project_id":"p","cwd":"/tmp","provider":"claude",)"
           R"("model":"","status":")" +
           status + R"(","started_at":")" + started_at + R"(","ended_at":"","exit_code":-1})";
}

// Members are initialised in the order they are declared, and start() reads both bin and mark, so
// these two must stay above s.
struct SessionsApi {
    TempDir bin;
    std::string mark = bin("ran");
    ServerProcess s = start();

    ServerProcess start() {
        // Sleeps long enough to be noticed, and leaves a mark, if anything runs it.
        write_script(bin("claude"), "touch '" + mark + "'\nsleep 30\n");
        ServerProcess::Options options;
        // The folder with the fake claude comes first on the PATH, so it is found ahead of any
        // real one in the system folders.
        options.env_overrides["PATH"] = bin.path() + ":/usr/bin:/bin";
        // Returned as a temporary, which is built directly in s. A named local would need a move
        // that ServerProcess does not have.
        return ServerProcess(options);
    }
    std::string at(const std::string& rel) const { return s.cwd + "/" + rel; }
    // Without an argument this is the folder itself, with no trailing slash. The test that puts a
    // plain file there needs that exact spelling, both to create the file and to match the path in
    // the error.
    std::string sessions(const std::string& rel = "") const {
        return at(".quillmesh/sessions" + (rel.empty() ? "" : "/" + rel));
    }
    // Writes behind the server's back, so a test can plant states the routes would refuse. The
    // file is named from id but text is not checked against it: one case below stores a record
    // with id e in d.json. The stream is a temporary, so the file is closed before the next
    // request goes out.
    void put_record(const std::string& id, const std::string& text) const {
        make_dirs(sessions());
        std::ofstream(sessions(id + ".json")) << text;
    }
    HttpReply call(const std::string& method, const std::string& target,
                   const std::string& body = "") const {
        return http_call(method, s.base() + target, {}, body);
    }
    HttpReply set_status(const std::string& id, const std::string& body) const {
        return call("POST", "/api/v1/sessions/" + id + "/status", body);
    }
};

// ServerProcess is neither copyable nor movable: build the fixture in place.
struct SessionRoutes : ::testing::Test {
    std::unique_ptr<SessionsApi> api;
    void SetUp() override {
        api = std::make_unique<SessionsApi>();
        // The workspace path is known only once the server has started, so people and projects are
        // laid down while it is already running and must be picked up after its start.
        const std::string ws = api->s.cwd;
        make_dirs(ws + "/people");
        std::ofstream(ws + "/people/ann.json") << person_json("ann", "implementer");
        std::ofstream(ws + "/people/old.json") << person_json("old", "reviewer", true);
        make_dirs(ws + "/repos/app");
        make_dirs(ws + "/projects/q");
        // The link target is resolved from the projects folder, so it leads to repos/app in the
        // workspace. Project p is thus a link, while q is a plain folder, which the create test
        // expects to be answered as not found.
        ASSERT_EQ(::symlink("../repos/app", (ws + "/projects/p").c_str()), 0);
    }
};

TEST_F(SessionRoutes, CreatesALaunchingSessionWithoutRunningTheAgent) {
    auto created = api->call("POST", "/api/v1/sessions",
                             R"({"person_id":"ann","project_id":"p","provider":"claude"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(check_against_schema(created.body, "PersonSessionResponse"),
              std::vector<std::string>{});
    EXPECT_EQ(json_field(created.body, "status"), "launching");
    EXPECT_EQ(json_field(created.body, "exit_code"), "-1");
    EXPECT_EQ(json_field(created.body, "ended_at"), "");
    // The session's cwd is the resolved repository, not the projects/p link, so the expected path
    // is resolved the same way.
    EXPECT_EQ(json_field(created.body, "cwd"),
              quillmesh::core::base::real_path(api->at("repos/app")));
    // The fake agent touches this file before it sleeps, so even a run left in the background
    // would leave its trace here.
    EXPECT_FALSE(path_exists(api->mark));
    const std::string id = json_field(created.body, "id");
    EXPECT_TRUE(path_exists(api->sessions(id + ".json")));

    // The bodies also pin the order of the checks. A person_id of the wrong type fails before the
    // absent project is noticed, a bad workspace is named before the project, and the project
    // before the person: {} lacks both but is answered with the project error.
    const std::pair<std::string, std::string> refused[] = {
        {"", refusal(400, "invalid project id")},
        {"{}", refusal(400, "invalid project id")},
        {"[]", refusal(400, "request body must be a JSON object")},
        {"{", refusal(400, "invalid JSON body")},
        {R"({"person_id":1})", refusal(400, "invalid JSON body")},
        {R"({"workspace":"../x"})", refusal(400, "invalid workspace path")},
        {R"({"project_id":"p"})", refusal(400, "invalid person id")},
        {R"({"project_id":"p","person_id":"old"})",
         refusal(400, "archived People cannot start sessions")},
        {R"({"project_id":"q","person_id":"ann"})", refusal(404, "project not found: q")},
        {R"({"project_id":"p","person_id":"ann","provider":"skeleton"})",
         refusal(400, "interactive provider is unavailable: skeleton")},
        {R"({"project_id":"p","person_id":"ann","provider":"codex"})",
         refusal(400, "interactive provider is unavailable: codex")},
        {R"({"project_id":"p","person_id":"ann","provider":"claude","model":"o3"})",
         refusal(400, "model is not available for provider: claude")},
    };
    for (const auto& [body, want] : refused)
        EXPECT_EQ(answer(api->call("POST", "/api/v1/sessions", body)), want) << body;
}

TEST_F(SessionRoutes, StatusFollowsTheTransitionTable) {
    api->put_record("s1", record("s1", "launching", "2026-01-01T00:00:00.000Z"));
    // An exit code sent along with running is accepted but not kept: the record still says -1 and
    // has no end time.
    auto running = api->set_status("s1", R"({"status":"running","exit_code":3})");
    ASSERT_EQ(running.status, 200) << running.body;
    EXPECT_EQ(check_against_schema(running.body, "PersonSessionResponse"),
              std::vector<std::string>{});
    EXPECT_EQ(json_field(running.body, "exit_code"), "-1");
    EXPECT_EQ(json_field(running.body, "ended_at"), "");
    EXPECT_EQ(answer(api->set_status("s1", R"({"status":"running"})")),
              refusal(409, "invalid session transition: running -> running"));

    // 2.0 is a whole number and is stored as 2, whereas 2.5 is refused further down.
    auto done = api->set_status("s1", R"({"status":"completed","exit_code":2.0})");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json_field(done.body, "exit_code"), "2");
    EXPECT_TRUE(std::regex_match(json_field(done.body, "ended_at"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << done.body;
    const std::string stored = read_file(api->sessions("s1.json"));
    EXPECT_EQ(json_field(stored, "status"), "completed");
    EXPECT_EQ(json_field(stored, "exit_code"), "2");
    EXPECT_EQ(answer(api->set_status("s1", R"({"status":"failed"})")),
              refusal(409, "invalid session transition: completed -> failed"));

    // Ending a session without giving an exit code leaves the -1 in place.
    api->put_record("s2", record("s2", "running", "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(json_field(api->set_status("s2", R"({"status":"stopped"})").body, "exit_code"), "-1");
    // The status route reads a record whose stored status it does not know and refuses only the
    // transition, while the list rejects such a record as invalid.
    api->put_record("s3", record("s3", "odd", "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(answer(api->set_status("s3", R"({"status":"running"})")),
              refusal(409, "invalid session transition: odd -> running"));

    // By now s1 is completed, so any move to running would give 409. These bodies get 400 instead,
    // which shows that the body is checked before the transition. 4294967295 is a whole number but
    // does not fit a signed 32-bit int.
    const std::pair<std::string, std::string> refused[] = {
        {"", refusal(400, "invalid session status")},
        {R"({"status":"launching"})", refusal(400, "invalid session status")},
        {R"({"status":"running","exit_code":4294967295})", refusal(400, "invalid JSON body")},
        {R"({"status":"running","exit_code":2.5})", refusal(400, "invalid JSON body")},
        {"[]", refusal(400, "request body must be a JSON object")},
        {R"({"status":"running")", refusal(400, "invalid JSON body")},
    };
    for (const auto& [body, want] : refused)
        EXPECT_EQ(answer(api->set_status("s1", body)), want) << body;
    // A well-formed id without a record is 404, while one with a capital letter is refused as an
    // id.
    EXPECT_EQ(answer(api->set_status("session_9_9_9999", R"({"status":"running"})")),
              refusal(404, "session not found: session_9_9_9999"));
    EXPECT_EQ(answer(api->set_status("Bad", R"({"status":"running"})")),
              refusal(400, "invalid session id"));
}

// A record that stands there but cannot be read is not a missing one: the answer names it and
// says why; a sessions folder that is no folder fails the list.
TEST_F(SessionRoutes, ARecordOrFolderThatCannotBeReadIsNoMissingOne) {
    make_dirs(api->sessions());
    const std::string fifo = api->sessions("s1.json");
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here,
    // so a server that did that would hang instead of answering.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    make_dirs(api->sessions("s2.json"));
    for (const auto& [id, path] : {std::pair{std::string("s1"), fifo},
                                   std::pair{std::string("s2"), api->sessions("s2.json")}}) {
        EXPECT_EQ(answer(api->set_status(id, R"({"status":"running"})")),
                  refusal(500, "session record cannot be read: " + path + ": not a regular file"))
            << id;
    }
    ::unlink(fifo.c_str());
    ::rmdir(api->sessions("s2.json").c_str());
    ::rmdir(api->sessions().c_str());
    // The folder had to be emptied and removed first, so that a regular file can take its name.
    std::ofstream(api->sessions()) << "x";
    EXPECT_EQ(answer(api->call("GET", "/api/v1/sessions")),
              refusal(500, "sessions directory cannot be read: " + api->sessions() +
                               ": not a directory"));
}

TEST_F(SessionRoutes, AHeldTemporaryNameIsBusyAndLeavesTheRecord) {
    const std::string text = record("s1", "launching", "2026-01-01T00:00:00.000Z");
    api->put_record("s1", text);
    // The temporary name contains the server's pid, so the file must be made with the pid of this
    // very process to collide with the write.
    std::ofstream(api->sessions("s1.json." + std::to_string(api->s.pid) + ".tmp")) << "";
    EXPECT_EQ(answer(api->set_status("s1", R"({"status":"running"})")),
              refusal(400, "session write is busy"));
    // The refused write must leave the old record byte for byte, not truncated or half replaced.
    EXPECT_EQ(read_file(api->sessions("s1.json")), text);
}

TEST_F(SessionRoutes, ListsNewestFirstAndNamesRecordsItCannotRead) {
    // The start times run b, a, c, which matches neither the order of the names nor the order of
    // writing, so only sorting by started_at gives the expected list.
    api->put_record("a", record("a", "running", "2026-01-02T00:00:00.000Z", "Zoë"));
    api->put_record("b", record("b", "launching", "2026-01-03T00:00:00.000Z"));
    api->put_record("c", record("c", "completed", "2026-01-01T00:00:00.000Z"));
    // Neither file may appear in the list: the .json ending is matched with its case, so d.JSON is
    // passed over as notes.txt is. Both stay in place for the cases below.
    std::ofstream(api->sessions("notes.txt")) << "x";
    std::ofstream(api->sessions("d.JSON")) << "x";
    auto listed = api->call("GET", "/api/v1/sessions");
    const std::string three = "[" + record("b", "launching", "2026-01-03T00:00:00.000Z") + "," +
                              record("a", "running", "2026-01-02T00:00:00.000Z", "Zoë") + "," +
                              record("c", "completed", "2026-01-01T00:00:00.000Z") + "]";
    EXPECT_EQ(answer(listed), "200 {\"ok\":true,\"sessions\":" + three + "}");
    EXPECT_EQ(check_against_schema(listed.body, "PersonSessionsResponse"),
              std::vector<std::string>{});

    struct Case {
        // Each case plants one bad entry beside the three good records, states the whole expected
        // answer and then takes the entry away. An ASSERT inside plant leaves only that lambda, so
        // the loop still goes on to the request.
        std::function<void()> plant;
        std::string want;
        std::function<void()> remove;
    };
    const std::string d = api->sessions("d.json");
    auto gone = [d] { ::unlink(d.c_str()); };
    // A record that stands there but cannot be read is named beside the ones that could be.
    auto partly = [&](const std::string& why) {
        return "200 {\"ok\":false,\"sessions\":" + three + ",\"unreadable\":[\"" + d + ": " + why +
               "\"]}";
    };
    // There are two outcomes. Entries that cannot be read as a file of allowed size leave a 200
    // with ok false and the three good records. A symlink, invalid content or a bad id in the file
    // name refuses the whole list.
    const Case cases[] = {
        {[&] { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, partly("not a regular file"), gone},
        {[&] { make_dirs(d); }, partly("not a regular file"), [d] { ::rmdir(d.c_str()); }},
        {[&] { ASSERT_EQ(::symlink(api->sessions("a.json").c_str(), d.c_str()), 0); },
         refusal(403, "session record is a symlink"), gone},
        {[&] { api->put_record("d", record("e", "running", "x")); },
         refusal(400, "session record is invalid"), gone},
        {[&] { api->put_record("d", record("d", "paused", "x")); },
         refusal(400, "session record is invalid"), gone},
        {[&] { api->put_record("d", "{"); }, refusal(400, "session record is invalid"), gone},
        {[&] {
             // base is the record's length with an empty started_at, so padding that field with
             // 16385 - base characters makes the file exactly one byte over the limit.
             const size_t base = record("d", "running", "").size();
             api->put_record("d", record("d", "running", std::string(16385 - base, 'x')));
         },
         partly("file too large: 16385 bytes over 16384"), gone},
        {[&] { api->put_record("D", record("D", "running", "x")); },
         refusal(400, "invalid session id"), [&] { ::unlink(api->sessions("D.json").c_str()); }},
    };
    for (const auto& c : cases) {
        c.plant();
        auto got = api->call("GET", "/api/v1/sessions");
        EXPECT_EQ(answer(got), c.want);
        if (got.status == 200) {
            EXPECT_EQ(check_against_schema(got.body, "PersonSessionsResponse"),
                      std::vector<std::string>{});
        }
        c.remove();
    }
    // With the last bad entry gone the list works again, so an earlier failure does not stick.
    EXPECT_EQ(api->call("GET", "/api/v1/sessions").status, 200);
}

TEST_F(SessionRoutes, TheListAndItsRecordsHaveSizeLimits) {
    // Exactly 16384 bytes lists.
    std::string big = record("big", "running", "");
    // The size on the right is still that of the record with an empty started_at: if that were 200
    // bytes, 16184 zeros would be added to reach 16384.
    big = record("big", "running", std::string(16384 - big.size(), '0'));
    ASSERT_EQ(big.size(), 16384u);
    api->put_record("big", big);
    EXPECT_EQ(api->call("GET", "/api/v1/sessions").status, 200);
    // Adds n1 to n511, which with big.json makes 512 entries, and that still lists. The names have
    // no .json ending, yet they count towards the limit.
    for (int i = 1; i < 512; ++i) std::ofstream(api->sessions("n" + std::to_string(i))) << "";
    EXPECT_EQ(api->call("GET", "/api/v1/sessions").status, 200);
    // The 513th entry tips it over, although the folder still holds just one record.
    std::ofstream(api->sessions("n512")) << "";
    EXPECT_EQ(answer(api->call("GET", "/api/v1/sessions")),
              refusal(400, "too many session records"));
}

}  // namespace
