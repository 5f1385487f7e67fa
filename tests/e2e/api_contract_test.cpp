// The API document as a contract: every operation it names is called against a real server over
// a workspace with a person, a project, a loop, a knowledge entry and a swarm run, and each
// answer is checked against the document as every test's request is (its status listed, its body
// of the declared media type, a JSON body with the required members and no undeclared ones).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "people_fixture.h"
#include "server/route_table.h"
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

// The path of a route with every parameter word filled in.
std::string route_target(const quillmesh::server::Route& route) {
    std::string target;
    for (const auto& w : route.words) target += "/" + (w.front() == ':' ? "x" : w);
    return target.empty() ? "/" : target;
}

std::string person(const std::string& id, const std::string& goal) {
    return R"({"person":{"spec":"quillmesh/person@1","id":")" + id + R"(","name":"P )" + id +
           R"(","role":"reviewer","goal":")" + goal + R"(","archived":false}})";
}

// A swarm run waiting at its plan gate.
void write_run(ContractApi& api, const std::string& id) {
    const std::string run = "work/.quillmesh/swarm/runs/" + id + "/";
    api.s.t.write(run + "state.json",
                  R"({"version":2,"run_id":")" + id +
                      R"(","recipe":"pair",)"
                      R"("backend":"headless","runner":"skeleton","model_profile":"balanced",)"
                      R"("run_state":"running","created_at":"2025-01-01T12:00:00.000Z",)"
                      R"("task":"fix it"})");
    api.s.t.write(run + "approvals.json",
                  R"({"gates":[{"id":"plan","description":"p","required":true,"approved":false,)"
                  R"("rejected":false,"reason":""},{"id":"final","description":"f",)"
                  R"("required":true,"approved":false,"rejected":false,"reason":""}]})");
    api.s.t.write(run + "artifacts/plan.md", "plan\n");
}

// A workspace with a person, a project, a loop, a knowledge entry and a swarm run.
void seed(ContractApi& api) {
    api.write("AGENTS.md", "# workspace\n");
    api.write("people/ann.json", person_json("ann", "implementer"));
    make_dirs(api.s.cwd + "/repos/app");
    make_dirs(api.s.cwd + "/projects");
    ASSERT_EQ(::symlink("../repos/app", (api.s.cwd + "/projects/p").c_str()), 0);
    api.write("loops/hist/loop.yaml", "goal: History.\n");
    api.write("knowledge/learnings/x.md", "# X\n\nalways use pnpm\n");
    write_run(api, "s20250101T120000Z");
}

TEST(ApiContract, EveryOperationAnswersAsTheDocumentSays) {
    ContractApi api;
    seed(api);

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
        {"POST", "/api/v1/build", "{}", {200}},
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

// Every route of the table that takes no body: one with members is refused by name before the
// handler runs, so an option sent in it is never dropped while the action runs with its
// defaults. None, blanks or an empty object pass as before.
TEST(ApiContract, RoutesThatTakeNoBodyRefuseOneWithMembersAndDoNothing) {
    ContractApi api;
    seed(api);
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> refused;
    for (const auto& route : table.routes) {
        if (!route.takes_no_body) continue;
        const std::string target = route_target(route);
        for (auto m : route.methods) {
            const std::string method(quillmesh::server::method_name(m));
            SCOPED_TRACE(method + " " + target);
            auto r = api.call(method, target,
                              R"({"dry_run":true,"tools":["cursor"],"dry\u005frun":false})");
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body,
                      R"({"ok":false,"error":"request body takes no members: dry_run, tools"})");
            refused.insert(method + " " + target);
        }
    }
    for (const char* action :
         {"POST /api/v1/install", "POST /api/v1/update", "POST /api/v1/uninstall",
          "POST /api/v1/build", "POST /api/v1/doctor/fix", "POST /api/v1/jobs/x/retry",
          "POST /api/v1/loops/x/run", "GET /api/v1/install/preview"})
        EXPECT_TRUE(refused.count(action)) << action;
    EXPECT_FALSE(refused.count("POST /api/v1/jobs"));
    EXPECT_FALSE(refused.count("POST /api/v1/install/reviewed"));

    const std::pair<std::string, std::string> bodies[] = {
        {"[]", "request body must be a JSON object"},
        {"{\"dry_run\":", "invalid JSON body"},
        {"{\"\":0}", "request body takes no members: "},
    };
    for (const auto& [body, error] : bodies) {
        auto r = api.call("POST", "/api/v1/install", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json_field(r.body, "error"), error) << body;
    }
    // Nothing was done: no job, and the first install events are those of the one that passes.
    EXPECT_EQ(api.call("GET", "/api/v1/jobs").body, "{}");
    for (const std::string body : {"", " \n{ }\t"})
        EXPECT_EQ(api.call("POST", "/api/v1/install", body).status, 200) << body;
    EventStream stream(api.s.port, "/api/v1/events");
    ASSERT_TRUE(
        stream.read_until([&](const std::string&) { return stream.messages().size() > 4; }, 10s));
    const auto events = stream.messages();
    for (size_t i = 1; i <= 4; ++i)
        EXPECT_EQ(json_field(events[i], "subject"), "install") << events[i];
}

// One request: the target and body of a call with nothing in the way of the next.
struct BodyCall {
    std::string target, body;
};

// A change the walk makes to a body, in the object at `path` (a list of names): a member left
// out, a member misspelt, or an unknown member added; with what the document says the server
// answers: a refusal by name, some refusal of the route's own, or the body taken.
struct BodyChange {
    enum Kind { leave_out, misspell, add_unknown } kind;
    std::string what;
    std::vector<std::string> path;
    std::string member;   // left out or misspelt
    std::string refusal;  // the dispatcher's text, "" where the route answers
    bool refused = false;
};

// A name one letter short, as "workspce" is; never a member of the schema.
std::string misspelt(const std::string& name) {
    if (name.size() < 3) return name + "x";
    std::string out = name;
    out.erase(out.size() - 3, 1);
    return out;
}

void apply(cJSON* body, const BodyChange& change) {
    cJSON* object = body;
    for (const auto& name : change.path)
        object = cJSON_GetObjectItemCaseSensitive(object, name.c_str());
    const char* member = change.member.c_str();
    switch (change.kind) {
        case BodyChange::leave_out:
            cJSON_DeleteItemFromObjectCaseSensitive(object, member);
            break;
        case BodyChange::misspell:
            cJSON_AddItemToObject(object, misspelt(change.member).c_str(),
                                  cJSON_DetachItemFromObjectCaseSensitive(object, member));
            break;
        case BodyChange::add_unknown:
            cJSON_AddTrueToObject(object, "zz_unknown");
            break;
    }
}

// The route a request of the document reaches in the server's table.
const quillmesh::server::Route* table_route(const quillmesh::server::RouteTable& table,
                                            const std::string& method, const std::string& target) {
    auto match = quillmesh::server::match_route(table, quillmesh::server::method_from_word(method),
                                                target.substr(0, target.find('?')));
    return match ? match->route : nullptr;
}

// Every member the body holds left out and misspelt, and an unknown member added, at the top
// and in every nested schema the body holds. The dispatcher names the members of the top
// object; a nested document answers by its own rules.
void changes_of(const std::string& schema, const cJSON* value, std::vector<std::string> path,
                std::vector<BodyChange>& out) {
    const auto shape = document_schema_shape(schema);
    const bool top = path.empty();
    std::string at;
    for (const auto& p : path) at += p + ".";
    for (const auto& [name, nested] : shape.members) {
        const cJSON* inner = cJSON_GetObjectItemCaseSensitive(value, name.c_str());
        if (!inner) continue;
        const bool required =
            std::find(shape.required.begin(), shape.required.end(), name) != shape.required.end();
        out.push_back({BodyChange::leave_out, "without " + at + name, path, name,
                       top && required ? name + " is required" : "", required});
        const std::string wrong = misspelt(name);
        EXPECT_TRUE(std::none_of(shape.members.begin(), shape.members.end(), [&](const auto& m) {
            return m.first == wrong;
        })) << wrong;
        out.push_back({BodyChange::misspell, "with " + at + name + " misspelt", path, name,
                       top ? "unknown member: " + wrong : "", shape.closed});
        if (nested.empty() || !cJSON_IsObject(inner)) continue;
        auto below = path;
        below.push_back(name);
        changes_of(nested, inner, below, out);
    }
    out.push_back({BodyChange::add_unknown, "with " + at + "zz_unknown", path, "",
                   top ? "unknown member: zz_unknown" : "", shape.closed});
}

// Each request body the document names, against the server's reader: a body that fits is
// taken, and so is one without an optional member; one without a required member is refused,
// by the member's name where the dispatcher checks the route's body (every route but those
// that refuse it with a text of their own); one with a misspelt or unknown member is refused
// by its name (a nested document refuses it by its own rules).
TEST(ApiContract, RequestBodiesAreReadAsTheirSchemasSay) {
    ContractApi api;
    seed(api);
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> checked_by_name;
    const std::string ws = api.s.cwd;
    int n = 0;
    auto session = [&] {
        auto r = api.call("POST", "/api/v1/sessions",
                          R"({"person_id":"ann","project_id":"p","provider":"claude"})");
        EXPECT_EQ(r.status, 200) << r.body;
        return json_field(r.body, "id");
    };
    int runs = 0;
    auto run = [&] {
        const std::string id = "s20250101T1300" + std::to_string(10 + runs++) + "Z";
        write_run(api, id);
        return kRun.substr(0, kRun.rfind('/') + 1) + id;
    };
    auto person = [&](const std::string& id) {
        return R"({"workspace":")" + ws + R"(","person":)" +
               person_json(id, "reviewer", false,
                           R"("avatar":{"accent":"#a0b0c0"},"budget":{"max_tokens":10},)"
                           R"("import_source":{"spec":"verrow-ashby/hire@1","review_required":)"
                           R"(true,"auto_spawn":false,"auto_install":false,"live_sync":false})") +
               "}";
    };
    // A body that fits, per operation: made anew for each call, so that no call finds the
    // work of the one before.
    const std::map<std::string, std::function<BodyCall()>> fits = {
        {"post /api/v1/install/reviewed",
         [] {
             return BodyCall{"/api/v1/install/reviewed", R"({"tools":["claude-code"]})"};
         }},
        {"post /api/v1/install/copilot-project/reviewed",
         [&] {
             // A fresh review each time: the token of the plan as it stands.
             const auto preview = api.call(
                 "GET", "/api/v1/install/copilot-project/preview?project=p&workspace=" + ws);
             return BodyCall{"/api/v1/install/copilot-project/reviewed",
                             R"({"workspace":")" + ws +
                                 R"(","project":"p","action":"install","review_token":")" +
                                 json_field(preview.body, "review_token") + R"("})"};
         }},
        {"post /api/v1/jobs",
         [&] {
             return BodyCall{"/api/v1/jobs", R"({"cmd":"version","args":["version"],)"
                                             R"("workspace":")" +
                                                 ws + R"(","retry_of":"job_1"})"};
         }},
        {"post /api/v1/people",
         [&] {
             return BodyCall{"/api/v1/people", person("new" + std::to_string(n))};
         }},
        {"put /api/v1/people/{id}",
         [&] {
             return BodyCall{"/api/v1/people/ann", person("ann")};
         }},
        {"post /api/v1/people/{id}/archive",
         [&] {
             api.write("people/arc.json", person_json("arc", "reviewer"));
             return BodyCall{"/api/v1/people/arc/archive", R"({"workspace":")" + ws + R"("})"};
         }},
        {"put /api/v1/people/bindings",
         [&] {
             return BodyCall{"/api/v1/people/bindings", R"({"workspace":")" + ws +
                                                            R"(","recipe":"team",)"
                                                            R"("roles":{"planner":"ann"}})"};
         }},
        {"post /api/v1/sessions",
         [&] {
             return BodyCall{"/api/v1/sessions", R"({"workspace":")" + ws +
                                                     R"(","person_id":"ann","project_id":"p",)"
                                                     R"("provider":"claude","model":""})"};
         }},
        {"post /api/v1/sessions/{id}/status",
         [&] {
             return BodyCall{"/api/v1/sessions/" + session() + "/status",
                             R"({"workspace":")" + ws + R"(","status":"running","exit_code":3})"};
         }},
        {"post /api/v1/memory/file",
         [&] {
             return BodyCall{"/api/v1/memory/file",
                             R"({"workspace":")" + ws + R"(","entry_type":"learning","title":"T)" +
                                 std::to_string(n) + R"(","content":"never use npm"})"};
         }},
        {"put /api/v1/memory/file",
         [&] {
             return BodyCall{"/api/v1/memory/file",
                             R"({"workspace":")" + ws +
                                 R"(","path":"knowledge/learnings/x.md","content":"# X\n"})"};
         }},
        {"post /api/v1/memory/file/archive",
         [&] {
             const std::string rel = "knowledge/learnings/a" + std::to_string(n) + ".md";
             api.write(rel, "# A\n");
             return BodyCall{
                 "/api/v1/memory/file/archive",
                 R"({"workspace":")" + ws + R"(","path":")" + rel + R"(","content":"ignored"})"};
         }},
        {"put /api/v1/files/content",
         [&] {
             return BodyCall{"/api/v1/files/content",
                             R"({"workspace":")" + ws + R"(","path":"notes.txt","content":"hi"})"};
         }},
        {"post /api/v1/swarms/runs/{id}/approve",
         [&] {
             return BodyCall{run() + "/approve",
                             R"({"workspace":")" + ws + R"(","gate_id":"plan","reason":"ok"})"};
         }},
        {"post /api/v1/swarms/runs/{id}/reject",
         [&] {
             return BodyCall{run() + "/reject",
                             R"({"workspace":")" + ws + R"(","gate_id":"plan","reason":"no"})"};
         }},
        {"post /api/v1/swarms/runs/{id}/stop",
         [&] {
             return BodyCall{run() + "/stop",
                             R"({"workspace":")" + ws + R"(","gate_id":"-x","reason":"done"})"};
         }},
    };
    const auto operations = document_request_bodies();
    // Each body in the table is one the document names, and the reverse below.
    std::set<std::string> named;
    for (const auto& op : operations) named.insert(op.operation);
    for (const auto& [operation, fit] : fits) EXPECT_TRUE(named.count(operation)) << operation;
    for (const auto& op : operations) {
        SCOPED_TRACE(op.operation + " (" + op.schema + ")");
        auto fit = fits.find(op.operation);
        ASSERT_NE(fit, fits.end()) << "no body that fits";
        std::string method = op.operation.substr(0, op.operation.find(' '));
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto call = [&](const BodyCall& c) {
            ++n;
            auto r = api.call(method, c.target, c.body);
            // A job is over before the next one starts: the runner takes two at a time.
            if (r.status == 200 && c.target == "/api/v1/jobs") {
                const std::string id = json_field(r.body, "id");
                for (int i = 0; i < 400; ++i) {
                    const auto s = json_field(api.call("GET", "/api/v1/jobs/" + id).body, "status");
                    if (s != "running" && s != "queued") break;
                    std::this_thread::sleep_for(50ms);
                }
            }
            return r;
        };
        const BodyCall base = fit->second();
        EXPECT_EQ(check_against_schema(base.body, op.schema), std::vector<std::string>{});
        const auto* route = table_route(table, method, base.target);
        ASSERT_NE(route, nullptr);
        // The table's required members are the document's, or none where the route answers
        // an absent one itself.
        const auto& required = route->required_members;
        if (!required.empty()) {
            EXPECT_EQ(required, document_schema_shape(op.schema).required);
        }
        const auto taken = call(base);
        EXPECT_EQ(taken.status, 200) << taken.body;
        if (op.operation == "post /api/v1/jobs") {
            EXPECT_EQ(json_field(taken.body, "retry_of"), "") << "accepted and ignored";
        }

        cJSON* parsed = cJSON_Parse(base.body.c_str());
        ASSERT_NE(parsed, nullptr);
        std::vector<BodyChange> changes;
        changes_of(op.schema, parsed, {}, changes);
        cJSON_Delete(parsed);
        for (const auto& change : changes) {
            SCOPED_TRACE(change.what);
            BodyCall c = fit->second();
            cJSON* body = cJSON_Parse(c.body.c_str());
            apply(body, change);
            char* text = cJSON_PrintUnformatted(body);
            c.body = text;
            cJSON_free(text);
            cJSON_Delete(body);
            const auto r = call(c);
            // A route that refuses an absent member itself answers in its own words.
            const bool by_name = !change.refusal.empty() &&
                                 (change.kind != BodyChange::leave_out || !required.empty());
            if (by_name) {
                EXPECT_EQ(answer(r), refusal(400, change.refusal));
                if (change.kind == BodyChange::leave_out)
                    checked_by_name.insert(op.operation + " " + change.member);
            } else if (change.refused) {
                EXPECT_GE(r.status, 400) << r.body;
                EXPECT_LT(r.status, 500) << r.body;
            } else {
                EXPECT_EQ(r.status, 200) << r.body;
            }
        }
    }
    // The file and memory writes' content among them.
    for (const char* write :
         {"put /api/v1/files/content content", "put /api/v1/files/content path",
          "put /api/v1/memory/file content", "post /api/v1/memory/file content",
          "post /api/v1/memory/file entry_type", "post /api/v1/swarms/runs/{id}/approve gate_id",
          "post /api/v1/swarms/runs/{id}/reject gate_id",
          "post /api/v1/swarms/runs/{id}/reject reason"})
        EXPECT_TRUE(checked_by_name.count(write)) << write;
}

// A write whose content is misspelt or left out changes nothing: the misspelt member is
// refused by its name, the missing one by its own; content sent empty (or null) empties the
// file, as asked.
TEST(ApiContract, AWriteWithoutItsContentChangesNothing) {
    ContractApi api;
    seed(api);
    const std::string agents = api.s.cwd + "/AGENTS.md";
    const std::string entry = api.s.cwd + "/knowledge/learnings/x.md";
    const std::string agents_text = read_file(agents), entry_text = read_file(entry);
    const std::string writes[][3] = {
        {"/api/v1/files/content", R"({"path":"AGENTS.md","contents":"new"})",
         "unknown member: contents"},
        {"/api/v1/files/content", R"({"path":"AGENTS.md","\u0063ontent":"new"})",
         "unknown member: \\\\u0063ontent"},
        {"/api/v1/files/content", R"({"path":"AGENTS.md","Content":"new","x":{"content":""}})",
         "unknown member: Content, x"},
        {"/api/v1/memory/file", R"({"path":"knowledge/learnings/x.md","text":"new"})",
         "unknown member: text"},
        {"/api/v1/memory/file", R"({"path":"knowledge/learnings/x.md"})", "content is required"},
    };
    for (const auto& [target, body, error] : writes) {
        SCOPED_TRACE(target + " " + body);
        EXPECT_EQ(answer(api.call("PUT", target, body)), refusal(400, error));
    }
    for (const std::string body : {"", " ", "{}"})
        EXPECT_EQ(answer(api.call("PUT", "/api/v1/files/content", body)),
                  refusal(400, "path is required"))
            << body;
    EXPECT_EQ(read_file(agents), agents_text);
    EXPECT_EQ(read_file(entry), entry_text);

    EXPECT_EQ(
        api.call("PUT", "/api/v1/files/content", R"({"path":"AGENTS.md","content":""})").status,
        200);
    EXPECT_EQ(read_file(agents), "");
    EXPECT_EQ(api.call("PUT", "/api/v1/memory/file",
                       R"({"path":"knowledge/learnings/x.md","content":null})")
                  .status,
              200);
    EXPECT_EQ(read_file(entry), "");
}

// A request other than GET carries only the query members its route reads: any other is
// refused by name before the handler runs, so an option sent in the query is never dropped
// while the action runs with its defaults. GET routes take any (cache-busting ones).
TEST(ApiContract, WritesRefuseQueryMembersTheyDoNotRead) {
    ContractApi api;
    seed(api);
    const auto receipts = [&] { return api.call("GET", "/api/v1/install/receipts").body; };
    const std::string none = receipts();
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> refused;
    for (const auto& route : table.routes) {
        const std::string target = route_target(route);
        for (auto m : route.methods) {
            if (m == quillmesh::server::Method::GET) continue;
            const std::string method(quillmesh::server::method_name(m));
            SCOPED_TRACE(method + " " + target);
            EXPECT_EQ(answer(api.call(method, target + "?dry_run=true", "{}")),
                      refusal(400, "query member not read by this route: dry_run"));
            refused.insert(method + " " + target);
        }
    }
    for (const char* write :
         {"POST /api/v1/install", "POST /api/v1/uninstall", "POST /api/v1/install/reviewed",
          "POST /api/v1/uninstall/reviewed", "PUT /api/v1/files/content", "DELETE /api/v1/jobs/x",
          "POST /api/v1/memory/x", "POST /api/v1/jobs/x/cancel"})
        EXPECT_TRUE(refused.count(write)) << write;

    EXPECT_EQ(answer(api.call("POST", "/api/v1/install?tools=cursor&dry_run=true")),
              refusal(400, "query member not read by this route: dry_run, tools"));
    EXPECT_EQ(answer(api.call("POST", "/api/v1/install?tools=cursor")),
              refusal(400, "query member not read by this route: tools"));
    EXPECT_EQ(answer(api.call("PUT", "/api/v1/files/content?workspace=" + api.s.cwd + "&path=a",
                              R"({"path":"AGENTS.md","content":"new"})")),
              refusal(400, "query member not read by this route: path"));
    // Nothing was done: no job, nothing installed, AGENTS.md as it was.
    EXPECT_EQ(api.call("GET", "/api/v1/jobs").body, "{}");
    EXPECT_EQ(receipts(), none);
    EXPECT_EQ(read_file(api.s.cwd + "/AGENTS.md"), "# workspace\n");

    ASSERT_EQ(api.call("POST", "/api/v1/install/reviewed", R"({"tools":["cursor"]})").status, 200);
    const std::string installed = receipts();
    ASSERT_NE(installed, none);
    EXPECT_EQ(answer(api.call("POST", "/api/v1/uninstall?dry_run=true")),
              refusal(400, "query member not read by this route: dry_run"));
    EXPECT_EQ(receipts(), installed);

    for (const char* read : {"/api/v1/health?dry_run=true", "/api/v1/install/receipts?_=1",
                             "/api/v1/files?cache=no", "/api/v1/memory/todo?x=1"})
        EXPECT_EQ(api.call("GET", read).status, 200) << read;
}

// A body member its route does not list is refused by name before the handler runs, on every
// route that reads a body: a misspelt workspace never sends the write to the server's own,
// and a misspelt option never leaves a command to its default.
TEST(ApiContract, BodiesHoldOnlyTheMembersTheirRoutesList) {
    ContractApi api;
    seed(api);
    const std::string w2 = api.s.t("w2");
    make_dirs(w2);
    const auto before = tree_contents(api.s.cwd);
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> refused;
    for (const auto& route : table.routes) {
        if (route.body_members.empty()) continue;
        for (auto m : route.methods) {
            const std::string method(quillmesh::server::method_name(m));
            const std::string target = route_target(route);
            SCOPED_TRACE(method + " " + target);
            EXPECT_EQ(answer(api.call(method, target,
                                      R"({"workspce":")" + w2 + R"(","zz":{"workspace":"/"}})")),
                      refusal(400, "unknown member: workspce, zz"));
            // A key spelt with an escape names a member only where the reader decodes keys.
            const std::string spelt = R"({"w\u006frkspace":"/nowhere"})";
            if (route.body_keys_decoded) {
                EXPECT_EQ(api.call(method, target, spelt).body.find("unknown member"),
                          std::string::npos);
            } else {
                EXPECT_EQ(answer(api.call(method, target, spelt)),
                          refusal(400, "unknown member: w\\\\u006frkspace"));
            }
            refused.insert(method + " " + target);
        }
    }
    for (const char* write :
         {"PUT /api/v1/files/content", "PUT /api/v1/memory/file", "POST /api/v1/memory/file",
          "POST /api/v1/memory/x", "POST /api/v1/memory/file/archive", "POST /api/v1/people",
          "PUT /api/v1/people/bindings", "POST /api/v1/people/x/archive", "POST /api/v1/jobs",
          "POST /api/v1/workspace/x", "POST /api/v1/project/x", "POST /api/v1/skills/x",
          "POST /api/v1/install/reviewed", "POST /api/v1/swarms/runs/x/approve",
          "GET /api/v1/memory/x"})
        EXPECT_TRUE(refused.count(write)) << write;

    // The verbs themselves, with a member misspelt or one the area does not take.
    const std::string calls[][3] = {
        {"/api/v1/skills/sync", R"({"tool":["cursor"]})", "tool"},
        {"/api/v1/memory/add", R"({"workspce":")" + w2 + R"(","content":"x"})", "workspce"},
        {"/api/v1/workspace/use-persona", R"({"workspce":")" + w2 + R"(","arg":"a"})", "workspce"},
        {"/api/v1/project/init", R"({"workspce":")" + w2 + R"("})", "workspce"},
        {"/api/v1/plugin/sync", R"({"dry_run":true})", "dry_run"},
    };
    for (const auto& [target, body, member] : calls)
        EXPECT_EQ(answer(api.call("POST", target, body)), refusal(400, "unknown member: " + member))
            << target;
    // The readers that decode keys read that spelling: their answers name the workspace.
    for (const char* target : {"/api/v1/people/ann/archive", "/api/v1/swarms/list"})
        EXPECT_EQ(answer(api.call("POST", target, R"({"w\u006frkspace":"/nowhere"})")),
                  refusal(404, "workspace not found: /nowhere"))
            << target;
    // Nothing was done: both workspaces as they were, and no job.
    EXPECT_EQ(tree_contents(api.s.cwd), before);
    EXPECT_TRUE(tree_contents(w2).empty());
    EXPECT_EQ(api.call("GET", "/api/v1/jobs").body, "{}");
}

// A query member a route reads comes once, whatever the method: which of two a route would
// take is never guessed. A workspace it reads is never empty: an empty one is no directory,
// never the server's own.
TEST(ApiContract, QueryMembersComeOnceAndAWorkspaceIsNeverEmpty) {
    ContractApi api;
    seed(api);
    const auto before = tree_contents(api.s.cwd);
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> workspaces;
    for (const auto& route : table.routes) {
        for (auto m : route.methods) {
            const std::string method(quillmesh::server::method_name(m));
            const std::string target = route_target(route);
            for (const auto& member : route.query_members) {
                SCOPED_TRACE(method + " " + target + "?" + member);
                EXPECT_EQ(answer(api.call(method, target + "?" + member + "=a&" + member + "=b")),
                          refusal(400, "query member given twice: " + member));
                if (member != "workspace") continue;
                EXPECT_EQ(answer(api.call(method, target + "?workspace=")),
                          refusal(400, "invalid workspace path"));
                workspaces.insert(method + " " + target);
            }
        }
    }
    for (const char* route : {"GET /api/v1/files", "PUT /api/v1/files/content",
                              "POST /api/v1/people", "POST /api/v1/swarms/runs/x/approve"})
        EXPECT_TRUE(workspaces.count(route)) << route;
    EXPECT_EQ(tree_contents(api.s.cwd), before);
}

// Each query member a write declares is still read: a workspace that does not exist is
// refused as the route's own answer, and every other member passes the dispatcher.
TEST(ApiContract, WritesStillReadTheQueryMembersTheyDeclare) {
    ContractApi api;
    seed(api);
    // A body that passes the route's reader and its field checks before the workspace is read.
    const std::map<std::string, std::string> bodies = {
        {"files_content_put", R"({"path":"a.txt","content":"x"})"},
        {"memory_file_add", R"({"entry_type":"todo","content":"x"})"},
        {"memory_file_edit", R"({"path":"knowledge/learnings/x.md","content":"x"})"},
        {"memory_file_archive", R"({"path":"knowledge/learnings/x.md"})"},
        {"people_bindings_update", R"({"recipe":"team","roles":{"planner":"ann"}})"},
        {"people_create", R"({"person":{}})"},
        {"people_update", R"({"person":{}})"},
        {"person_session_create", R"({"person_id":"ann","project_id":"p","provider":"claude"})"},
        {"person_session_status", R"({"status":"running"})"},
        {"swarm_run_approve", R"({"gate_id":"plan"})"},
        {"swarm_run_reject", R"({"gate_id":"plan","reason":"no"})"},
    };
    const auto table = quillmesh::server::generate_routes();
    std::set<std::string> read;
    for (const auto& route : table.routes) {
        const std::string target = route_target(route);
        const auto body = bodies.find(route.handler);
        for (auto m : route.methods) {
            if (m == quillmesh::server::Method::GET) continue;
            const std::string method(quillmesh::server::method_name(m));
            for (const auto& member : route.query_members) {
                SCOPED_TRACE(method + " " + target + "?" + member);
                read.insert(member);
                const std::string sent = body == bodies.end() ? "" : body->second;
                if (member == "workspace") {
                    EXPECT_EQ(answer(api.call(method, target + "?workspace=/nowhere", sent)),
                              refusal(404, "workspace not found: /nowhere"));
                    continue;
                }
                ASSERT_TRUE(member == "review_token" || member == "force") << "no probe";
                const auto r = api.call(method, target + "?" + member + "=true", sent);
                EXPECT_EQ(r.body.find("query member"), std::string::npos) << r.body;
                if (member == "review_token") {
                    EXPECT_NE(r.status, 400) << r.body;
                }
            }
        }
    }
    EXPECT_EQ(read, (std::set<std::string>{"workspace", "review_token", "force"}));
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

    // Person documents are typed, closed, in both answers that carry them.
    const std::string ann =
        R"({"spec":"quillmesh/person@1","id":"ann","name":"Ann",)"
        R"("role":"dev","goal":"g","archived":false,"budget":{"max_tokens":1}})";
    EXPECT_EQ(check_against_schema(R"({"ok":true,"people":[)" + ann + "]}", "PeopleListResponse"),
              std::vector<std::string>{});
    EXPECT_EQ(check_against_schema(R"({"ok":true,"person":{"id":"ann","archived":"no",)"
                                   R"("budget":{"tokens":1},"extra":1}})",
                                   "PersonResponse"),
              (std::vector<std::string>{
                  "PersonResponse.person.spec: missing", "PersonResponse.person.name: missing",
                  "PersonResponse.person.role: missing", "PersonResponse.person.goal: missing",
                  "PersonResponse.person.archived: not boolean",
                  "PersonResponse.person.budget.tokens: not declared",
                  "PersonResponse.person.extra: not declared"}));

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
