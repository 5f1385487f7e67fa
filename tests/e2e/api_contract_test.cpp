// The API document as a contract: every operation it names is called against a real server over
// a workspace with a person, a project, a loop, a knowledge entry and a swarm run, and each
// answer is checked against the document as every test's request is (its status listed, its body
// of the declared media type, a JSON body with the required members and no undeclared ones).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "people_fixture.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;

namespace {

struct Call {
    std::string method, target, body;
    std::set<int> statuses;
};

const std::string kRun = "/api/v1/swarms/runs/s20250101T120000Z";

struct ContractApi {
    TempDir bin;
    ServerProcess s = start();

    ServerProcess start() {
        // A provider a session can name; nothing in these calls runs it.
        write_script(bin("claude"), "sleep 30\n");
        ServerProcess::Options options;
        options.env_overrides["PATH"] = bin.path() + ":/usr/bin:/bin";
        return ServerProcess(options);
    }
    void write(const std::string& rel, const std::string& text) { s.t.write("work/" + rel, text); }
    HttpReply call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
        return http_call(method, s.base() + target, {}, body);
    }
};

std::string person(const std::string& id, const std::string& goal) {
    return R"({"person":{"spec":"quillmesh/person@1","id":")" + id + R"(","name":"P )" + id +
           R"(","role":"reviewer","goal":")" + goal + R"(","archived":false}})";
}

TEST(ApiContract, EveryOperationAnswersAsTheDocumentSays) {
    ContractApi api;
    api.write("AGENTS.md", "# workspace\n");
    api.write("people/ann.json", person_json("ann", "implementer"));
    make_dirs(api.s.cwd + "/repos/app");
    make_dirs(api.s.cwd + "/projects");
    ASSERT_EQ(::symlink("../repos/app", (api.s.cwd + "/projects/p").c_str()), 0);
    api.write("loops/hist/loop.yaml", "goal: History.\n");
    api.write("knowledge/learnings/x.md", "# X\n\nalways use pnpm\n");
    const std::string run = "work/.quillmesh/swarm/runs/s20250101T120000Z/";
    api.s.t.write(run + "state.json",
                  R"({"version":2,"run_id":"s20250101T120000Z","recipe":"pair",)"
                  R"("backend":"headless","runner":"skeleton","model_profile":"balanced",)"
                  R"("run_state":"running","created_at":"2025-01-01T12:00:00.000Z",)"
                  R"("task":"fix it"})");
    api.s.t.write(run + "approvals.json",
                  R"({"gates":[{"id":"plan","description":"p","required":true,"approved":false,)"
                  R"("rejected":false,"reason":""},{"id":"final","description":"f",)"
                  R"("required":true,"approved":false,"rejected":false,"reason":""}]})");
    api.s.t.write(run + "artifacts/plan.md", "plan\n");

    // A failed job, to read, retry and delete.
    auto created = api.call("POST", "/api/v1/jobs", R"({"cmd":"nope"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string job = json_field(created.body, "id");
    std::string state;
    for (int i = 0; i < 400 && state != "failed"; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        state = json_field(api.call("GET", "/api/v1/jobs/" + job).body, "status");
    }
    ASSERT_EQ(state, "failed");
    auto session = api.call("POST", "/api/v1/sessions",
                            R"({"person_id":"ann","project_id":"p","provider":"claude"})");
    ASSERT_EQ(session.status, 200) << session.body;
    const std::string session_id = json_field(session.body, "id");

    const std::vector<Call> calls = {
        {"GET", "/api/v1/help", "", {200}},
        {"GET", "/api/v1/version", "", {200}},
        {"GET", "/api/v1/health", "", {200}},
        {"GET", "/api/v1/openapi.json", "", {200}},
        {"GET", "/api/v1/selfcheck", "", {200}},
        {"GET", "/api/v1/inventory", "", {200}},
        {"GET", "/api/v1/matrix", "", {200}},
        {"GET", "/api/v1/doctor", "", {200}},
        {"GET", "/api/v1/diff", "", {200}},
        {"GET", "/api/v1/insights", "", {200}},
        {"GET", "/api/v1/agents", "", {200}},
        {"GET", "/api/v1/tools", "", {200}},
        {"GET", "/api/v1/providers", "", {200}},
        {"GET", "/api/v1/models", "", {200}},
        {"GET", "/api/v1/mcp/providers", "", {200}},
        {"GET", "/api/v1/install/preview?tools=claude-code", "", {200}},
        {"GET", "/api/v1/install/receipts", "", {200}},
        {"GET", "/api/v1/uninstall/preview", "", {200}},
        {"POST", "/api/v1/install/reviewed", R"({"tools":["claude-code"]})", {200}},
        {"GET", "/api/v1/install/receipts", "", {200}},
        {"POST", "/api/v1/uninstall/reviewed?review_token=stale", "", {200, 409}},
        {"GET", "/api/v1/install/copilot-project/preview?workspace=/nowhere&project=p", "", {200}},
        {"POST", "/api/v1/install/copilot-project/reviewed", "{}", {422}},
        {"POST", "/api/v1/install", "{}", {200}},
        {"POST", "/api/v1/update", "{}", {200}},
        {"POST", "/api/v1/uninstall", "{}", {200}},
        {"POST", "/api/v1/doctor/fix", "{}", {200}},
        {"GET", "/api/v1/skills/list", "", {200}},
        {"POST", "/api/v1/skills/list", "{}", {200}},
        {"GET", "/api/v1/mcp/list", "", {200}},
        {"POST", "/api/v1/mcp/list", "{}", {200}},
        {"GET", "/api/v1/plugin/check", "", {405}},
        {"POST", "/api/v1/plugin/check", "{}", {200}},
        {"GET", "/api/v1/workspace/context", "", {405}},
        {"POST", "/api/v1/workspace/validate", "{}", {200}},
        {"GET", "/api/v1/memory/todo", "", {200}},
        {"POST", "/api/v1/memory/search", R"({"query":"pnpm"})", {200}},
        {"GET", "/api/v1/project/list", "", {200}},
        {"POST", "/api/v1/project/list", "{}", {200}},
        {"POST", "/api/v1/dc/status", "{}", {200}},
        {"POST", "/api/v1/loops/list", "{}", {200}},
        {"POST", "/api/v1/swarms/list", "{}", {200}},
        {"POST", "/api/v1/swarms/help", "{}", {200}},
        {"POST", "/api/v1/build", R"({"check":true})", {200}},
        {"GET", "/api/v1/projects", "", {200}},
        {"GET", "/api/v1/people", "", {200}},
        {"POST", "/api/v1/people", person("bob", "Review."), {200}},
        {"GET", "/api/v1/people/ann", "", {200}},
        {"PUT", "/api/v1/people/bob", person("bob", "Review more."), {200}},
        {"POST", "/api/v1/people/bob/archive", "{}", {200}},
        {"GET", "/api/v1/people/bindings", "", {200}},
        {"PUT", "/api/v1/people/bindings", R"({"recipe":"team","roles":{"planner":"ann"}})", {200}},
        {"GET", "/api/v1/sessions", "", {200}},
        {"POST", "/api/v1/sessions/" + session_id + "/status", R"({"status":"running"})", {200}},
        {"GET", "/api/v1/memory", "", {200}},
        {"GET", "/api/v1/memory/hits?q=pnpm", "", {200}},
        {"GET", "/api/v1/memory/file?path=knowledge/learnings/x.md", "", {200}},
        {"POST",
         "/api/v1/memory/file",
         R"({"entry_type":"learning","title":"Y","content":"never use npm"})",
         {200}},
        {"PUT",
         "/api/v1/memory/file",
         R"({"path":"knowledge/learnings/x.md","content":"# X\n\nalways use pnpm 2\n"})",
         {200}},
        {"POST", "/api/v1/memory/file/archive", R"({"path":"knowledge/learnings/x.md"})", {200}},
        {"GET", "/api/v1/files?depth=2", "", {200}},
        {"GET", "/api/v1/files/hits?q=workspace", "", {200}},
        {"GET", "/api/v1/files/content?path=AGENTS.md", "", {200}},
        {"PUT", "/api/v1/files/content", R"({"path":"notes.txt","content":"hello"})", {200}},
        {"GET", "/api/v1/loops", "", {200}},
        {"GET", "/api/v1/loops/hist/status", "", {200}},
        {"GET", "/api/v1/loops/hist/audit", "", {200}},
        {"GET", "/api/v1/loops/hist/history", "", {200}},
        {"GET", "/api/v1/loops/hist/cost", "", {200}},
        {"POST", "/api/v1/loops/hist/schedule", "{}", {200}},
        {"POST", "/api/v1/loops/nope/run", "{}", {200}},
        {"GET", "/api/v1/swarms", "", {200}},
        {"GET", "/api/v1/swarms/recipes", "", {200}},
        {"GET", kRun, "", {200}},
        {"GET", kRun + "/handoffs", "", {200}},
        {"GET", kRun + "/tasks", "", {200}},
        {"GET", kRun + "/approvals", "", {200}},
        {"GET", kRun + "/artifacts", "", {200}},
        {"POST", kRun + "/approve", R"({"gate_id":"plan"})", {200}},
        {"POST", kRun + "/reject", R"({"gate_id":"final","reason":"not yet"})", {200}},
        {"POST", kRun + "/stop", "{}", {200}},
        {"GET", "/", "", {200}},
        {"GET", "/api/v1/jobs", "", {200}},
        {"GET", "/api/v1/jobs/" + job + "/log", "", {200}},
        {"POST", "/api/v1/jobs/" + job + "/cancel", "{}", {409}},
        {"POST", "/api/v1/jobs/" + job + "/retry", "{}", {200}},
        {"DELETE", "/api/v1/jobs/" + job, "", {200}},
        // The streams' 200 never ends; their refusals are whole answers.
        {"GET", "/api/v1/jobs/bad%20id/events", "", {400}},
        {"GET", "/api/v1/events?since=zz", "", {400}},
    };
    std::set<std::string> called = {"post /api/v1/jobs", "get /api/v1/jobs/{id}",
                                    "post /api/v1/sessions"};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = api.call(c.method, c.target, c.body);
        EXPECT_TRUE(c.statuses.count(r.status)) << r.status << " " << r.body.substr(0, 300);
        called.insert(document_operation(c.method, api.s.base() + c.target));
    }
    const auto all = document_operations();
    EXPECT_EQ(called, std::set<std::string>(all.begin(), all.end()));
}

// The checks themselves: what a client made from the document relies on.
TEST(ApiContract, AnswersOutsideTheDocumentAreFound) {
    HttpReply r;
    r.status = 200;
    r.headers["content-type"] = "application/json";
    r.body = R"({"ok":true,"run_id":"s1","gates":[]})";
    EXPECT_EQ(
        check_answer("GET", "http://h/api/v1/swarms/runs/s1/approvals", r),
        (std::vector<std::string>{"answer.approvals: missing", "answer.gates: not declared"}));
    r.body = R"({"ok":true,"version":"1","commit":"","uptime_s":0})";
    EXPECT_EQ(check_answer("GET", "http://h/api/v1/version", r), std::vector<std::string>{});
    r.body = R"({"j1":{"id":"j1"}})";
    EXPECT_EQ(check_answer("GET", "http://h/api/v1/jobs", r).size(), 8u);
    EXPECT_EQ(check_answer("GET", "http://h/api/v1/jobs/j1/nothing", r),
              std::vector<std::string>{"the document has no path for /api/v1/jobs/j1/nothing"});
    EXPECT_EQ(check_answer("PATCH", "http://h/api/v1/jobs", r),
              std::vector<std::string>{"the document has no PATCH for /api/v1/jobs"});
    r.status = 413;
    EXPECT_EQ(check_answer("PUT", "http://h/api/v1/people/ann", r),
              (std::vector<std::string>{"answer.ok: missing", "answer.error: missing",
                                        "answer.j1: not declared"}));
    r.status = 404;
    r.headers["content-type"] = "text/plain";
    r.body = "404 Not Found";
    EXPECT_EQ(check_answer("GET", "http://h/api/v1/jobs/j1/nothing", r),
              std::vector<std::string>{});

    EXPECT_EQ(check_against_schema(R"({"max_total_tokens":0,"total_tokens":0,"max_cost_usd":null,)"
                                   R"("total_cost":1.5,"max_wall_seconds":0,)"
                                   R"("cost_status":"accounted"})",
                                   "SwarmBudgetView"),
              std::vector<std::string>{});
    EXPECT_EQ(check_against_schema(R"({"max_total_tokens":0,"total_tokens":0,"max_cost_usd":"1",)"
                                   R"("total_cost":1.5,"max_wall_seconds":0,)"
                                   R"("cost_status":"accounted"})",
                                   "SwarmBudgetView"),
              std::vector<std::string>{"SwarmBudgetView.max_cost_usd: not number or null"});
}

}  // namespace
