// The swarm read routes against a real server over hand-built run directories: the exact
// bodies, the frame's order of refusals, and the run list of a workspace and its projects.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

// Each test starts a real server, writes run files straight into its directory tree, and compares
// the HTTP answers with literal JSON. RunsApi joins the two sides: its writers fill the runs
// directory that the routes then read, so a test spells out the whole on-disk input of a reply.
// expect_json holds a body to exact text, while find and check_against_schema serve where only a
// part or the shape matters. The files must be in place before the request that reads them, and
// where directory times decide the result, they are set after the last write.
const std::string kRun = "s20250101T120000Z";

struct RunsApi {
    ServerProcess s;
    // Relative to the server's temporary directory, which s.t.write expects. Shell commands need
    // the absolute path, so they put s.t.path() in front.
    std::string runs = "work/.quillmesh/swarm/runs/";

    HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return http_call("GET", s.base() + target, headers);
    }
    // The file argument may hold directories, as in "artifacts/sub/inner.md"; no caller creates
    // them first.
    void write(const std::string& id, const std::string& file, const std::string& text) {
        s.t.write(runs + id + "/" + file, text);
    }
    // The budget text is pasted in raw after the task member, so it must be empty or start with a
    // comma, as in ,"budget":{...}. Without the comma state.json would not parse.
    void state(const std::string& id, const std::string& budget = "") {
        write(id, "state.json",
              R"({"version":2,"run_id":")" + id +
                  R"(","recipe":"pair","backend":"headless","runner":"skeleton",)"
                  R"("model_profile":"balanced","run_state":"running",)"
                  R"("created_at":"2025-01-01T12:00:00.000Z","task":"fix it")" +
                  budget + "}");
    }
};

// A missing content type compares as an empty string, so it fails the check instead of throwing
// from at(). The value must match whole, so an added charset parameter would fail too.
void expect_json(const HttpReply& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
              "application/json");
    EXPECT_EQ(r.body, body);
}

TEST(SwarmReadRoutes, ListBodiesOfAPairRunByteForByte) {
    RunsApi api;
    api.state(kRun);
    api.write(
        kRun, "approvals.json",
        R"({"gates":[{"id":"final","description":"Final integration approval: required before base-branch merge.","required":true,"approved":false,"rejected":false,"reason":""}]})");
    // The lengths 410 and 1532 come back as the sizes in the listing. plan.md is written first but
    // expected second, so a listing in order of creation does not pass.
    api.write(kRun, "artifacts/plan.md", std::string(410, 'p'));
    api.write(kRun, "artifacts/final-report.md", std::string(1532, 'f'));
    // Neither the subdirectory nor the file in it appears in the expected listing, which holds
    // only files directly under artifacts.
    api.write(kRun, "artifacts/sub/inner.md", "x");
    const std::string p = "/api/v1/swarms/runs/" + kRun;

    expect_json(
        api.get(p + "/approvals"), 200,
        R"({"ok":true,"run_id":"s20250101T120000Z","approvals":[{"id":"final","description":"Final integration approval: required before base-branch merge.","required":true,"approved":false,"rejected":false,"reason":""}]})");
    expect_json(
        api.get(p + "/artifacts"), 200,
        R"({"ok":true,"run_id":"s20250101T120000Z","artifacts":[{"name":"final-report.md","path":"artifacts/final-report.md","size":1532},{"name":"plan.md","path":"artifacts/plan.md","size":410}]})");
    // Nothing has created a handoffs directory for this run, and both this route and the tasks
    // route must answer that with an empty array, not an error.
    expect_json(api.get(p + "/handoffs"), 200,
                R"({"ok":true,"run_id":"s20250101T120000Z","handoffs":[]})");
    expect_json(api.get(p + "/tasks"), 200,
                R"({"ok":true,"run_id":"s20250101T120000Z","tasks":[]})");
    for (const char* sub : {"/approvals", "/artifacts", "/handoffs", "/tasks", ""}) {
        auto r = api.get(p + sub);
        EXPECT_EQ(r.status, 200) << sub;
    }
    // Only the first element names std::pair; it fixes the element type, and the bare braces after
    // it convert to that. The empty suffix stands for the run detail route itself.
    for (auto [sub, schema] : {std::pair{"/approvals", "SwarmApprovalsResponse"},
                               {"/artifacts", "SwarmArtifactsResponse"},
                               {"/handoffs", "SwarmHandoffsResponse"},
                               {"/tasks", "SwarmTasksResponse"},
                               {"", "SwarmRunResponse"}})
        EXPECT_EQ(check_against_schema(api.get(p + sub).body, schema), std::vector<std::string>{})
            << sub;
}

TEST(SwarmReadRoutes, DetailBudgetAndTraceTail) {
    RunsApi api;
    // The numbers are chosen to show how the reply prints them: 1500000 comes back as 1.5e+06 and
    // 0.00001 as 1e-05. max_concurrency is stored here but is not part of the budget in the reply.
    api.state(
        kRun,
        R"(,"budget":{"max_total_tokens":0,"max_cost_usd":1500000,"max_wall_seconds":60,"max_concurrency":1},"budget_consumed":{"total_tokens":7,"total_cost":0.00001})");
    // The text mixes CRLF, LF and a lone CR, each of which ends a line. Dropping empty lines
    // leaves one, two, three, three spaces, four, five, six, and the last five of those are the
    // tail. Were empty lines dropped only after the cut, "three" would be missing. The line of
    // spaces counts as text, and so does "six", which has no line end.
    api.write(kRun, "trace.jsonl", "one\r\ntwo\r\n\r\nthree\n\n   \rfour\r\nfive\r\nsix");
    auto r = api.get("/api/v1/swarms/runs/" + kRun);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"ok":true,"run":{"run_id":"s20250101T120000Z","recipe":"pair","backend":"headless","run_state":"running","created_at":"2025-01-01T12:00:00.000Z","task":"fix it","person_bindings":{},"role_runners":{},"role_models":{}},)"
        R"("runner":"skeleton","model":"balanced","budget":{"max_total_tokens":0,"total_tokens":7,"max_cost_usd":1.5e+06,"total_cost":1e-05,"max_wall_seconds":60,"cost_status":"accounted"},)"
        R"("approvals":[],"handoffs":[],"tasks":[],"artifacts":[],"trace_tail":["three","   ","four","five","six"]})");

    // 1e400 is beyond the range of a double, and JSON has no way to write infinity, so the limit
    // must come back as null while the rest of the reply stays intact.
    const std::string other = "s20250101T120001Z";
    api.state(other, R"(,"budget":{"max_cost_usd":1e400})");
    auto inf = api.get("/api/v1/swarms/runs/" + other);
    EXPECT_EQ(inf.status, 200) << inf.body;
    EXPECT_NE(inf.body.find(R"("max_cost_usd":null,)"), std::string::npos) << inf.body;
    EXPECT_NE(inf.body.find(R"("cost_status":"accounted")"), std::string::npos);
}

// Only the id, sender and blocking flag vary. The receiver is implementer and the priority 5 in
// each handoff, which is where the owner and priority in the expected tasks come from.
std::string handoff(const std::string& id, const std::string& from, bool blocking) {
    return R"({"version":1,"type":"feedback","from":")" + from +
           R"(","to":"implementer","priority":5,"artifact":"","commit":"","branch":"",)"
           R"("blocking":)" +
           (blocking ? "true" : "false") + R"(,"handoff_id":")" + id +
           R"(","created_at":"2025-01-01T12:00:00.000Z"})";
}

TEST(SwarmReadRoutes, HandoffsOutboxFirstAndTasksBlockedWhileOpen) {
    RunsApi api;
    api.state(kRun);
    // The ids are picked so that sorting by id alone gives the wrong answer: a sorts first but
    // lies in queued, while b and c lie in outbox. The expected order is b, c, a, then a + "1"
    // from completed. c is written before b, so order of writing does not match either.
    const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb", c = "cccccccccccccccc";
    api.write(kRun, "handoffs/queued/" + a + ".json", handoff(a, "reviewer", true));
    api.write(kRun, "handoffs/outbox/" + c + ".json", handoff(c, "reviewer", true));
    api.write(kRun, "handoffs/outbox/" + b + ".json", handoff(b, "planner", false));
    api.write(kRun, "handoffs/completed/" + a + "1.json", handoff(a + "1", "reviewer", true));
    // A file that does not parse must not spoil the reply: the status stays 200 and the other
    // handoffs are still listed.
    api.write(kRun, "handoffs/queued/broken.json", "{");
    auto h = api.get("/api/v1/swarms/runs/" + kRun + "/handoffs");
    ASSERT_EQ(h.status, 200);
    const auto pb = h.body.find(b), pc = h.body.find(c), pa = h.body.find(a);
    // a is a prefix of a + "1", so find(a) stops at whichever comes first. If the completed
    // handoff led, both searches would give the same position and the strict comparison would
    // fail.
    EXPECT_TRUE(pb < pc && pc < pa && pa < h.body.find(a + "1")) << h.body;
    auto t = api.get("/api/v1/swarms/runs/" + kRun + "/tasks");
    ASSERT_EQ(t.status, 200);
    // The queued and the completed handoff are both written as blocking, yet only the queued one
    // gives its task a blocked_reason. The completed one must show an empty reason.
    EXPECT_NE(
        t.body.find(
            R"({"id":")" + a +
            R"(","status":"queued","priority":5,"owner":"implementer","from_role":"reviewer","dependencies":"","blocked_reason":"blocking handoff from reviewer",)"),
        std::string::npos)
        << t.body;
    EXPECT_NE(
        t.body.find(
            R"({"id":")" + a +
            R"(1","status":"completed","priority":5,"owner":"implementer","from_role":"reviewer","dependencies":"","blocked_reason":"",)"),
        std::string::npos)
        << t.body;
    auto d = api.get("/api/v1/swarms/runs/" + kRun);
    // Cuts the list reply from "handoffs": up to, but without, its closing brace, and expects the
    // same bytes inside the run detail. The two routes must therefore render handoffs alike.
    EXPECT_NE(d.body.find(h.body.substr(h.body.find("\"handoffs\":"))
                              .substr(0, h.body.size() - h.body.find("\"handoffs\":") - 1)),
              std::string::npos);
}

TEST(SwarmReadRoutes, ArtifactOf2GiBOrMoreShowsTheLargest32BitSize) {
    RunsApi api;
    api.state(kRun);
    api.write(kRun, "artifacts/big.bin", "");
    const std::string big = api.s.t.path() + "/" + api.runs + kRun + "/artifacts/big.bin";
    // 4294967301 is 2^32 + 5, so a size cut to 32 bits would read 5. The expected 2147483647 is
    // the largest signed 32-bit value. truncate extends the file without writing data, so the test
    // needs hardly any disk space.
    ASSERT_EQ(::system(("truncate -s 4294967301 '" + big + "'").c_str()), 0);
    expect_json(
        api.get("/api/v1/swarms/runs/" + kRun + "/artifacts"), 200,
        R"({"ok":true,"run_id":"s20250101T120000Z","artifacts":[{"name":"big.bin","path":"artifacts/big.bin","size":2147483647}]})");
}

TEST(SwarmReadRoutes, ListsWorkspaceAndLinkedProjectRunsNewestFirst) {
    RunsApi api;
    const std::string older = "s20250101T100000Z", newer = "s20250102T100000Z",
                      linked = "s20250103T100000Z";
    api.state(older);
    api.state(newer);
    // This state has only a version, an id and a recipe. The list entry checked further down must
    // still carry the other members, as empty strings and empty objects.
    api.s.t.write("checkout/.quillmesh/swarm/runs/" + linked + "/state.json",
                  R"({"version":2,"run_id":")" + linked + R"(","recipe":"team"})");
    // A run whose state.json cannot be parsed is left out of the list, and the request still
    // succeeds.
    api.write("s20250104T100000Z", "state.json", "not json");
    const std::string root = api.s.t.path() + "/";
    // ASSERT_EQ needs a function that returns void, which this lambda is. A failure leaves the
    // lambda only, not the test.
    auto touch = [&](const std::string& rel, const std::string& when) {
        ASSERT_EQ(::system(("touch -d '" + when + "' '" + root + rel + "'").c_str()), 0);
    };
    ASSERT_EQ(::system(("mkdir -p '" + root + "work/projects' && ln -s '" + root + "checkout' '" +
                        root + "work/projects/co'")
                           .c_str()),
              0);
    // A project counts once projects.yaml lists it with the path its link leads to.
    api.s.t.write("work/projects.yaml",
                  "projects:\n  - name: co\n    path: " + root + "checkout\n");
    // The times disagree with the ids on purpose: the linked run has the latest id but the middle
    // time, so the expected order newer, linked, older follows from directory times alone. They
    // are set last because creating a file in a directory renews its time.
    touch(api.runs + older, "2025-01-01 10:00");
    touch(api.runs + newer, "2025-01-03 10:00");
    touch("checkout/.quillmesh/swarm/runs/" + linked, "2025-01-02 10:00");
    auto r = api.get("/api/v1/swarms");
    ASSERT_EQ(r.status, 200);
    const auto pn = r.body.find(newer), pl = r.body.find(linked), po = r.body.find(older);
    // npos is the largest value of its type, so a missing older run would satisfy the comparisons.
    // The check on po rules that out.
    EXPECT_TRUE(pn != std::string::npos && pn < pl && pl < po && po != std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("s20250104T100000Z"), std::string::npos);
    EXPECT_NE(
        r.body.find(
            R"({"run_id":"s20250103T100000Z","recipe":"team","backend":"","run_state":"","created_at":"","task":"","person_bindings":{},"role_runners":{},"role_models":{}})"),
        std::string::npos)
        << r.body;
    EXPECT_EQ(check_against_schema(r.body, "SwarmListResponse"), std::vector<std::string>{});
    // Listed, but only the workspace's own runs are found by id.
    EXPECT_EQ(api.get("/api/v1/swarms/runs/" + linked).status, 404);
}

TEST(SwarmReadRoutes, FrameRefusesInOrderOnEveryRunRoute) {
    RunsApi api;
    api.state(kRun);
    struct Case {
        std::string target;  // after the run route's path
        std::vector<std::string> headers;
        int status;
        std::string error;
    };
    // Each case leaves later faults in place, so the answer shows which check comes first. The
    // first has a bad host, a bad workspace and the bad id "ab", and must be refused for the host.
    // The workspace cases keep "ab" too, which puts the workspace checks ahead of the run id.
    const std::vector<Case> cases = {
        {"ab?workspace=../x", {"Host: evil.example"}, 400, "invalid host header"},
        {"ab?workspace=../x", {}, 400, "invalid workspace path"},
        {"ab?workspace=/no-such-dir", {}, 404, "workspace not found: /no-such-dir"},
        {"ab?workspace=/usr", {}, 403, "workspace outside allowed roots"},
        {"ab", {}, 400, "invalid run_id"},
        {"s20990101T000000Z", {}, 404, "run not found"},
    };
    for (const char* sub : {"", "/handoffs", "/tasks", "/approvals", "/artifacts"})
        for (const auto& c : cases) {
            std::string target = c.target;
            const auto q = target.find('?');
            // The route suffix belongs between id and query: "ab?workspace=../x" with "/tasks"
            // becomes "ab/tasks?workspace=../x". Without a question mark q is npos, and substr
            // then takes the whole target as the id.
            const std::string id = target.substr(0, q);
            const std::string query = q == std::string::npos ? "" : target.substr(q);
            auto r = api.get("/api/v1/swarms/runs/" + id + sub + query, c.headers);
            expect_json(r, c.status, R"({"ok":false,"error":")" + c.error + "\"}");
        }
    for (const char* route : {"/api/v1/swarms", "/api/v1/swarms/recipes"})
        expect_json(api.get(route, {"Host: evil.example"}), 400,
                    R"({"ok":false,"error":"invalid host header"})");
}

TEST(SwarmReadRoutes, EmptyListAndRecipes) {
    RunsApi api;
    // No run has been written, so the runs directory need not exist, and the list must still be an
    // empty array.
    expect_json(api.get("/api/v1/swarms"), 200, R"({"ok":true,"runs":[]})");
    auto r = api.get("/api/v1/swarms/recipes");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(
        r.body.find(
            R"({"name":"pair","description":"Three-role implementer → reviewer → integrator workflow","roles":[{"name":"implementer","persona":"implementer","policy":"writer","model_profile":"coding","receive_mode":"task","consumes":["task-contract"],"produces":["commit","implementation-report"],"skills":["tdd"]},{"name":"reviewer","persona":"code-reviewer","policy":"reviewer-writer","model_profile":"review","receive_mode":"task","consumes":["commit"],"produces":["feedback","reviewed-commit"],"skills":["code-review"]},{"name":"integrator","persona":"architect","policy":"integrator","model_profile":"architecture","receive_mode":"batch","consumes":["reviewed-commit"],"produces":["final-candidate","final-report"],"skills":[]}],"budget":{"max_total_tokens":900000,"max_cost_usd":4,"max_wall_seconds":7200,"max_concurrency":1},"workspace_strategy":"worktree-per-writer","keep_on_failure":true,"max_concurrency":2,"max_wall_seconds":7200,"require_plan_approval":false,"require_final_approval":true,"allow_direct_base_merge":false,"allow_push":false})"),
        std::string::npos)
        << r.body;
    // The names are searched with their quotes, so a longer name that contains one does not count.
    for (const char* name : {"\"auto\"", "\"headless\"", "\"herdr\"", "\"tmux\""})
        EXPECT_NE(r.body.find(name), std::string::npos) << name;
    EXPECT_EQ(check_against_schema(r.body, "SwarmRecipesResponse"), std::vector<std::string>{});
}

}  // namespace

namespace {

// tmux is available exactly when the server's PATH finds it; auto always is.
TEST(SwarmReadRoutes, RecipesProbeTmuxOnTheServersPath) {
    TempDir fakes;
    // Writing a placeholder makes the directory exist, so the second case searches a real
    // directory that holds no tmux.
    fakes.write("bin/.keep", "");
    struct Case {
        std::string path;
        bool tmux;
    };
    // The first case needs tmux installed in /usr/bin or /bin of the machine that runs the test.
    for (const auto& c : {Case{"/usr/bin:/bin", true}, Case{fakes.path() + "/bin", false}}) {
        ServerProcess::Options options;
        // The override must be in the options before the server is constructed, since a process
        // gets its environment when it starts.
        options.env_overrides["PATH"] = c.path;
        ServerProcess s(options);
        auto r = http_call("GET", s.base() + "/api/v1/swarms/recipes");
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(R"({"name":"auto","available":true,"detail":"filesystem"})"),
                  std::string::npos)
            << r.body;
        EXPECT_NE(r.body.find(std::string(R"({"name":"tmux","available":)") +
                              (c.tmux ? "true" : "false")),
                  std::string::npos)
            << c.path << ": " << r.body;
        EXPECT_NE(r.body.find(R"("recipes":[{"name":"pair")"), std::string::npos);
        // The arrow in the recipe description has to be sent as UTF-8 text, not as a JSON escape.
        // The doubled backslash makes the search look for the escape's literal characters.
        EXPECT_EQ(r.body.find("\\u2192"), std::string::npos);
    }
}

}  // namespace
