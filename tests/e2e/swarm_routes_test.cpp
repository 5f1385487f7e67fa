// The swarm action routes against a real server whose working directory is a git repository.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <tuple>

#include "git_repo.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;

namespace {

// Drives the gate, stop and verb routes over HTTP and checks the replies, the stored state and the
// published events. SwarmApi creates a new git repository under one shared temporary directory and
// starts a server inside it. Its swarm helper runs the command-line program in that same
// repository, so both work on the same run files. Where events are counted, the stream is opened
// before the first request that matters, and the tests then wait for the expected number.
TempDir& repo_dir() {
    static TempDir dir;
    return dir;
}

// Members are initialized in the order they are declared, and that order is needed: the repository
// path first, then the git repository, then the server that starts in it.
struct SwarmApi {
    // The counter gives each instance its own directory, repo0, repo1 and so on, so tests in one
    // process do not see each other's runs.
    std::string repo = repo_dir()("repo" + std::to_string(counter()++));
    GitRepo git = make_git_repo(repo, hermetic_env(repo_dir().path()));
    // The lambda fills the options inside the member's initializer. It reads only repo, which is
    // already set by then.
    ServerProcess s{[this] {
        ServerProcess::Options options;
        options.cwd = repo;
        return options;
    }()};

    static int& counter() {
        static int n = 0;
        return n;
    }
    HttpReply post(const std::string& target, const std::string& body = "") {
        return http_call("POST", s.base() + target, {}, body);
    }
    // Uses the server's environment and its working directory, so that the program and the server
    // find the same runs.
    RunOutput swarm(std::vector<std::string> args) {
        args.insert(args.begin(), "swarm");
        return run_quillmesh(args, s.env, repo);
    }
    // A team run taken to plan approval.
    std::string planned_run() {
        auto r = swarm({"init", "--recipe", "team", "fix"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::string prefix = "Swarm run initialized: ";
        // The id is the rest of the first line after the prefix. The prefix has 23 characters, so
        // with the line feed at offset 40 the id is 17 characters long.
        std::string id = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
        // Planning leaves the run in awaiting_plan_approval, the state from which approving the
        // plan gate makes it running.
        auto plan = swarm({"plan", id});
        EXPECT_EQ(plan.code, 0) << plan.out << plan.err;
        return id;
    }
    std::string state(const std::string& id) {
        return read_file(repo + "/.quillmesh/swarm/runs/" + id + "/state.json");
    }
};

// The text is pasted in without JSON escaping, so the arguments must hold no quotes, backslashes
// or control characters.
std::string action(const std::string& message, const std::string& id, const std::string& status) {
    return "{\"ok\":true,\"message\":\"" + message + "\",\"run_id\":\"" + id + "\",\"status\":\"" +
           status + "\"}";
}

TEST(SwarmGateRoutes, FieldChecksRunIdAndVerbFailures) {
    SwarmApi api;
    const std::string id = api.planned_run();
    const std::string runs = "/api/v1/swarms/runs/";
    struct Case {
        std::string target, body;
        int status;
        std::string error;
    };
    // One character over the limit. A reason of 1024 characters passes the field check further
    // down and gets as far as the gate lookup, which answers 404.
    const std::string long_reason(1025, 'r');
    // The same boundary for gate ids: 129 characters are refused as invalid, while 128 are looked
    // up and not found.
    const std::string id129(129, 'g');
    const std::vector<Case> cases = {
        // The members a decision needs are refused by name when absent, and as invalid
        // when empty.
        {id + "/approve", "", 400, "gate_id is required"},
        {id + "/approve", R"({"gate_id":null,"reason":"ignored"})", 400, "invalid gate_id"},
        {id + "/reject", "", 400, "gate_id is required"},
        {id + "/reject", R"({"reason":"why"})", 400, "gate_id is required"},
        {id + "/reject", R"({"gate_id":"plan"})", 400, "reason is required"},
        {id + "/reject", R"({"gate_id":"","reason":"why"})", 400, "invalid reason"},
        {id + "/reject", R"({"gate_id":"plan","reason":""})", 400, "invalid reason"},
        {id + "/reject", R"({"gate_id":"plan","reason":")" + long_reason + "\"}", 400,
         "invalid reason"},
        {id + "/reject", R"({"gate_id":"plan","reason":"a\u0000b"})", 400, "invalid reason"},
        {id + "/approve", R"({"gate_id":")" + id129 + "\"}", 400, "invalid gate_id"},
        {id + "/reject", R"({"gate_id":"-x","reason":"r"})", 400, "invalid gate_id"},
        {id + "/approve", R"({"gate_id":"a..b"})", 400, "invalid gate_id"},
        {id + "/approve", R"({"gate_id":7})", 400, "invalid JSON body"},
        {id + "/stop", R"({"reason":true})", 400, "invalid JSON body"},
        {id + "/stop", "[]", 400, "request body must be a JSON object"},
        {"ab/approve", R"({"gate_id":"plan"})", 400, "invalid run_id"},
        {"_abc/stop", "", 400, "invalid run_id"},
        {"nosuch/stop", "", 404, "Run not found: nosuch"},
        {id + "/approve", R"({"gate_id":"nope"})", 404, "Gate not found: nope"},
        {id + "/approve", R"({"gate_id":")" + std::string(128, 'g') + "\"}", 404,
         "Gate not found: " + std::string(128, 'g')},
        {id + "/reject", R"({"gate_id":"nope","reason":")" + std::string(1024, 'r') + "\"}", 404,
         "Gate not found: nope"},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 characters so that the long reasons do not flood the failure
        // output.
        SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
        auto r = api.post(runs + c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, api_error(c.error));
        EXPECT_TRUE(check_against_schema(r.body, "ApiError").empty()) << r.body;
    }
    // After every refusal the run must still be waiting for its plan decision, so no refused
    // request may have changed it.
    EXPECT_NE(api.state(id).find("awaiting_plan_approval"), std::string::npos);
}

TEST(SwarmGateRoutes, ApproveRejectStopWithTheirEvents) {
    SwarmApi api;
    const std::string id = api.planned_run();
    const std::string runs = "/api/v1/swarms/runs/" + id;
    // Opened only after planned_run, so what init and plan do is not part of the three events
    // counted below.
    EventStream stream(api.s.port, "/api/v1/events?types=swarm.");

    auto approve = api.post(runs + "/approve", R"({"gate_id":"plan"})");
    EXPECT_EQ(approve.status, 200);
    EXPECT_EQ(approve.body, action("Approved plan for " + id, id, "running"));
    EXPECT_TRUE(check_against_schema(approve.body, "SwarmActionResponse").empty());
    EXPECT_NE(api.state(id).find("\"running\""), std::string::npos) << api.state(id);

    // Rejecting the final gate gives an empty status in both the reply and the event. The run is
    // not ended by it, since the stop that follows still succeeds.
    auto reject = api.post(runs + "/reject", R"({"gate_id":"final","reason":"not yet"})");
    EXPECT_EQ(reject.body, action("Rejected final for " + id + ": not yet", id, ""));
    // Ignored members on stop, whatever they hold.
    auto stop = api.post(runs + "/stop", R"({"gate_id":"-bad","reason":"x"})");
    EXPECT_EQ(stop.body, action("Cancelled " + id, id, "cancelled"));
    // A cancelled run cannot be cancelled again. The refusal must publish nothing, as only three
    // events are expected for the four requests.
    auto again = api.post(runs + "/stop");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, api_error("Cannot cancel from state cancelled"));

    // Waits up to ten seconds for at least three messages. The exact count is checked afterwards,
    // so a surplus event that has already arrived fails the test.
    ASSERT_TRUE(
        stream.read_until([&](const std::string&) { return stream.messages().size() >= 3; }, 10s));
    auto events = stream.messages();
    ASSERT_EQ(events.size(), 3u);
    // Pairs of status and message in the order the requests were sent; the events must arrive in
    // that order.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"running", "approve"}, {"", "reject"}, {"cancelled", "stop"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NE(events[i].find("\"type\":\"swarm.changed\""), std::string::npos) << events[i];
        EXPECT_NE(events[i].find("\"subject\":\"" + id + "\""), std::string::npos) << events[i];
        EXPECT_NE(events[i].find("\"status\":\"" + want[i].first + "\""), std::string::npos)
            << events[i];
        EXPECT_NE(events[i].find("\"message\":\"" + want[i].second + "\""), std::string::npos)
            << events[i];
    }
}

// Decisions on two gates of one run, sent at once, are both kept.
TEST(SwarmGateRoutes, ConcurrentDecisionsKeepBoth) {
    SwarmApi api;
    const std::string id = api.planned_run();
    const std::string runs = "/api/v1/swarms/runs/" + id;
    for (int round = 0; round < 5; ++round) {
        // std::launch::async puts each request on its own thread. The default policy may put a
        // call off until get(), and the two would then run one after the other.
        auto a = std::async(std::launch::async,
                            [&] { return api.post(runs + "/approve", R"({"gate_id":"plan"})"); });
        auto b = std::async(std::launch::async, [&] {
            return api.post(runs + "/reject",
                            R"({"gate_id":"final","reason":"r)" + std::to_string(round) + "\"}");
        });
        EXPECT_EQ(a.get().status, 200);
        EXPECT_EQ(b.get().status, 200);
        // Read only after both get() calls have returned, so both replies are in before the file
        // is judged.
        const std::string approvals =
            read_file(api.repo + "/.quillmesh/swarm/runs/" + id + "/approvals.json");
        EXPECT_NE(approvals.find("r" + std::to_string(round)), std::string::npos) << approvals;
        // The previous round ended by rejecting the plan with the reason "undo". If this round's
        // approval were lost, that word would still be in the file. A lost rejection shows in the
        // check above, because each round uses a reason of its own, from r0 to r4.
        EXPECT_EQ(approvals.find("undo"), std::string::npos) << approvals;
        // Undo for the next round, so a lost write shows.
        api.swarm({"reject", id, "plan", "--reason", "undo"});
        api.swarm({"approve", id, "final"});
    }
}

}  // namespace

namespace {

TEST(SwarmsArea, RefusalsInCheckOrder) {
    SwarmApi api;
    struct Case {
        std::string sub, body;
        int status;
        std::string error;
    };
    // The first cases have one fault each. An unknown verb is refused even with a body that does
    // not parse, so the name is checked before the body. A priority of -1 has the right type but a
    // bad value and is named, while 2.5 or a string makes the whole body invalid. 4294967301 is
    // 2^32 + 5, which would pass as 5 if it were cut to 32 bits. In the last pair the workspace is
    // refused ahead of the run id.
    const std::vector<Case> cases = {
        {"attach", "{}", 404, "unknown swarms subcommand: attach"},
        {"attach", "[", 404, "unknown swarms subcommand: attach"},
        {"status", R"({"run_id":"ab"})", 400, "invalid run_id"},
        {"status", R"({"\u0072un_id":"ab"})", 400, "invalid run_id"},
        {"status", R"({"commit":"abc"})", 400, "invalid commit"},
        {"status", R"({"priority":-1})", 400, "invalid priority"},
        {"status", R"({"dry_run":1})", 400, "invalid JSON body"},
        {"status", R"({"priority":4294967301})", 400, "invalid JSON body"},
        {"status", R"({"priority":2.5})", 400, "invalid JSON body"},
        {"status", R"({"priority":"+2"})", 400, "invalid JSON body"},
        {"status", R"({"role_models":{"a":1}})", 400, "invalid JSON body"},
        {"status", R"({"recipe":"~x"})", 400, "invalid recipe"},
        {"status", "[]", 400, "request body must be a JSON object"},
        // Pairs of bad members: the earlier check answers.
        {"status", R"({"commit":"zz","run_id":"ab"})", 400, "invalid run_id"},
        {"status", R"({"recipe":"-r","gate_id":"-g"})", 400, "invalid gate_id"},
        {"status", R"({"older_than":"..","backend":"-b"})", 400, "invalid backend"},
        {"status", R"({"task":"a\u0000","artifact":"~a"})", 400, "invalid artifact"},
        {"status", R"({"issue_ref":"a b","reason":"\u0000"})", 400, "invalid reason"},
        {"status", R"({"branch":"-b","issue_ref":"x y"})", 400, "invalid issue_ref"},
        {"status", R"({"priority":-1,"commit":"xyz1"})", 400, "invalid commit"},
        {"status", R"({"run_id":"ab","workspace":"../x"})", 400, "invalid workspace path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub + " " + c.body);
        auto r = api.post("/api/v1/swarms/" + c.sub, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, api_error(c.error));
    }
}

TEST(SwarmsArea, HelpAnswersTheFamilysPage) {
    SwarmApi api;
    auto r = api.post("/api/v1/swarms/help");
    ASSERT_EQ(r.status, 200);
    // rfind with position 0 can match only at the start, so this tests that the body begins with
    // the text.
    EXPECT_EQ(r.body.rfind("{\"ok\":true,\"message\":\"swarm ", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(" Multi-agent orchestration (REDESIGN"), std::string::npos) << r.body;
    // The doubled backslashes match line feeds in their JSON-escaped form, as they stand in the
    // raw body.
    EXPECT_NE(r.body.find("quillmesh swarm help\\n\\nRunners: "), std::string::npos) << r.body;
    EXPECT_EQ(json_field(r.body, "subcommand"), "help");
}

TEST(SwarmsArea, InitPlanAndTheEventRule) {
    SwarmApi api;
    // Opened before the first request, so an event from the dry run would be seen. Only one init
    // event is expected, and it belongs to the real init.
    EventStream stream(api.s.port, "/api/v1/events?types=swarm.");
    auto dry = api.post("/api/v1/swarms/init", R"({"recipe":"team","task":"t","dry_run":true})");
    EXPECT_EQ(dry.status, 200) << dry.body;
    auto init = api.post("/api/v1/swarms/init", R"({"recipe":"team","task":"fix it"})");
    ASSERT_EQ(init.status, 200);
    EXPECT_NE(init.body.find("\"ok\":true"), std::string::npos) << init.body;
    EXPECT_TRUE(check_against_schema(init.body, "CmdResp").empty()) << init.body;
    // The match refers to characters inside init.body, so that string must stay alive and
    // unchanged until the id has been copied out.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(init.body, m, std::regex("\"run_id\":\"([^\"]+)\"")))
        << init.body;
    const std::string id = m[1];
    auto plan = api.post("/api/v1/swarms/plan", R"({"run_id":")" + id + "\"}");
    EXPECT_NE(plan.body.find("\"ok\":true"), std::string::npos) << plan.body;
    // Read verbs, a failed verb and nested words that change nothing publish nothing.
    api.post("/api/v1/swarms/status", R"({"run_id":")" + id + "\"}");
    api.post("/api/v1/swarms/handoff", R"({"run_id":")" + id + R"(","handoff_sub":"list"})");
    api.post("/api/v1/swarms/task", R"({"run_id":")" + id + R"(","handoff_sub":"Next"})");
    // A verb that fails still answers 200; the failure is told only by "ok":false in the body.
    auto failed = api.post("/api/v1/swarms/activate", R"({"run_id":"nosuch"})");
    EXPECT_EQ(failed.status, 200);
    EXPECT_NE(failed.body.find("\"ok\":false"), std::string::npos) << failed.body;
    // This last change also closes the count: an event from one of the quiet calls before it would
    // come earlier in the stream and push this one out of third place.
    auto approve = api.post("/api/v1/swarms/runs/" + id + "/approve", R"({"gate_id":"plan"})");
    EXPECT_EQ(approve.body, action("Approved plan for " + id, id, "running"));

    ASSERT_TRUE(
        stream.read_until([&](const std::string&) { return stream.messages().size() >= 3; }, 10s));
    auto events = stream.messages();
    ASSERT_EQ(events.size(), 3u);
    // init names no run id in its body, so its subject is empty.
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"", "ok", "init"}, {id, "ok", "plan"}, {id, "running", "approve"}};
    // Each tuple holds subject, status and message. The verb routes report the status "ok", while
    // the approve route reports the run's new state.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NE(events[i].find("\"subject\":\"" + std::get<0>(want[i]) + "\""), std::string::npos)
            << events[i];
        EXPECT_NE(events[i].find("\"status\":\"" + std::get<1>(want[i]) + "\""), std::string::npos)
            << events[i];
        EXPECT_NE(events[i].find("\"message\":\"" + std::get<2>(want[i]) + "\""), std::string::npos)
            << events[i];
    }
}

}  // namespace
