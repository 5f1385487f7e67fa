// The loop routes against a real server: byte-exact report bodies over a fixture workspace,
// the preamble's refusals, a run as a job followed to its end, the job limit and the schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void expect_schema(const HttpReply& r, const std::string& schema) {
    for (const auto& failure : check_against_schema(r.body, schema)) ADD_FAILURE() << failure;
}

// The worked examples' loops and a few more, in a workspace the requests name by query.
struct LoopApi {
    // Must stay declared before s: members are initialised in declaration order, and the server's
    // PATH is built from this directory's path.
    TempDir bin;
    std::string table = bin("table");
    ServerProcess s;
    std::string ws;

    explicit LoopApi(ServerProcess::Options options = {})
        : s(with_path(std::move(options), bin.path())) {
        // With -l the script prints the table file, or fails with a message on stderr while none
        // has been written. Otherwise it copies the file named by its first argument into the
        // table, so a test can read back what was installed.
        write_script(bin("crontab"),
                     "if [ \"$1\" = -l ]; then [ -f '" + table +
                         "' ] || { echo 'no crontab for tester' >&2; exit 1; }; cat '" + table +
                         "'; else cat \"$1\" > '" + table + "'; fi\n");
        ws = s.t("tmp/ws");
        make_dirs(ws);
        write("loops/nightly-triage/loop.yaml",
              "tier: L2\ncadence: 1d\ngoal: Label new issues.\nbudget:\n  max_tokens: 80000\n"
              "  max_runs_per_day: 1\n  max_wall_seconds: 900\n");
        write("loops/md-only/LOOP.md", "tier: L3\ncadence: 1h\ngoal: Caf\xc3\xa9 \x01 ok\n");
        // A directory without a definition file: the list must leave it out and the named routes
        // must answer 404.
        make_dirs(ws + "/loops/no-definition");
        // Only a goal is given, so the tier L1, the cadence "?" and the budget of 0 tokens and 10
        // runs a day expected for this loop are defaults.
        write("loops/hist/loop.yaml", "goal: History.\n");
        // Padding, a carriage return and a repeated key test the state reader: values come back
        // trimmed, and the later last_run_status, failed, is the one reported. The front matter is
        // never closed either.
        write("loops/hist/STATE.md",
              "---\n  last_run: 2025-03-02T09:00:41.512Z  \nlast_run_status: completed\r\n"
              "last_run_status:   failed  \nlast_run_id: 20250302T090000Z\n");
        // Two ends in one run: the audit counts both, while the history shows the run as failed.
        write("loops/hist/runs/20250302T090000Z/trace.jsonl",
              "{\"kind\":\"run_end\",\"status\":\"completed\"}\n"
              "{\"kind\":\"run_end\",\"status\":\"failed\"}\n");
        write("loops/hist/runs/20250301T090000Z/trace.jsonl",
              "{\"kind\":\"start\"}\r\n{\"kind\":\"run_end\",\"status\":\"completed\"}\r\n");
        // Lines here end in a bare carriage return. The budget_exhausted end counts as a failure
        // in the audit, yet the history calls this run unknown.
        write("loops/hist/runs/B/trace.jsonl",
              "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"}\r"
              "{\"kind\": \"run_end\",\"status\":\"completed\"}\r");
        // The last line has no newline and is a note, so its failed status must not count. The
        // history still says completed, although a budget_exhausted end follows the completed one.
        write("loops/hist/runs/a/trace.jsonl",
              "{\"kind\":\"run_end\",\"status\":\"completed\"}\n"
              "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"}\n"
              "{\"kind\":\"note\",\"status\":\"failed\"}");
        // Making the trace a directory gives a path that exists but cannot be read as a file.
        make_dirs(ws + "/loops/hist/runs/a1/trace.jsonl");
        // A plain file among the run directories. The expected info counts six runs, which takes
        // in this entry, while the history lists only the five directories.
        write("loops/hist/runs/notes.txt", "not a run\n");
    }
    // Static because it runs in the initialiser list, before s exists. The script directory comes
    // first, so its crontab is found ahead of a system one.
    static ServerProcess::Options with_path(ServerProcess::Options o, const std::string& dir) {
        o.env_overrides["PATH"] = dir + ":/usr/bin:/bin";
        return o;
    }
    // Binary mode keeps the \r and \r\n endings the traces depend on. The temporary stream closes
    // at the end of the statement, so the content is on disk before the next request.
    void write(const std::string& rel, const std::string& content) const {
        const std::string path = ws + "/" + rel;
        make_dirs(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // The workspace goes into the query unescaped, which lets a test send its own percent
    // sequences. A path with reserved characters must be escaped by the caller.
    std::string url(const std::string& route, const std::string& workspace) const {
        return s.base() + route + "?workspace=" + workspace;
    }
    HttpReply get(const std::string& route) const { return http_call("GET", url(route, ws)); }
    // An empty workspace stands for the fixture's own, so this helper cannot send an empty
    // workspace parameter.
    HttpReply post(const std::string& route, const std::string& workspace = "") const {
        return http_call("POST", url(route, workspace.empty() ? ws : workspace));
    }
};

TEST(LoopRoutes, ReportBodiesByteForByte) {
    LoopApi api;
    const std::string triage =
        "{\"name\":\"nightly-triage\",\"tier\":\"L2\",\"cadence\":\"1d\",\"goal\":\"Label new "
        "issues.\",\"runs\":0,\"last\":\"never\",\"status\":\"not_run\"}";
    const std::string hist =
        "{\"name\":\"hist\",\"tier\":\"L1\",\"cadence\":\"?\",\"goal\":\"History.\",\"runs\":6,"
        "\"last\":\"2025-03-02T09:00:41.512Z\",\"status\":\"failed\"}";
    const std::string md_only =
        "{\"name\":\"md-only\",\"tier\":\"L3\",\"cadence\":\"1h\",\"goal\":\"Caf\xc3\xa9 "
        "\\u0001 ok\",\"runs\":0,\"last\":\"never\",\"status\":\"not_run\"}";

    auto list = api.get("/api/v1/loops");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.headers["content-type"], "application/json");
    // The loops are expected in name order, not in the order the fixture creates them.
    EXPECT_EQ(list.body, "{\"ok\":true,\"loops\":[" + hist + "," + md_only + "," + triage + "]}");
    expect_schema(list, "LoopListResponse");

    // A workspace without a loops directory is an empty list, not an error.
    make_dirs(api.s.t("tmp/empty"));
    auto empty = http_call("GET", api.url("/api/v1/loops", api.s.t("tmp/empty")));
    EXPECT_EQ(empty.body, "{\"ok\":true,\"loops\":[]}");

    struct Case {
        std::string route;
        std::string body;
        std::string schema;
    };
    // In the hist audit 3 of 7 ends completed, 42.86 percent, which is cut to 42% rather than
    // rounded up. The history is ordered by byte value: digits, then B, then a, then a1. With no
    // ends at all, the rate is unavailable instead of a division by zero.
    const std::vector<Case> cases = {
        {"/api/v1/loops/nightly-triage/status",
         "{\"ok\":true,\"info\":" + triage +
             ",\"budget\":{\"max_tokens\":80000,\"max_runs_per_day\":1,\"max_wall_seconds\":900,"
             "\"cost_status\":\"unavailable\"}}",
         "LoopStatusResponse"},
        {"/api/v1/loops/md-only/status",
         "{\"ok\":true,\"info\":" + md_only +
             ",\"budget\":{\"max_tokens\":0,\"max_runs_per_day\":10,\"max_wall_seconds\":900,"
             "\"cost_status\":\"unavailable\"}}",
         "LoopStatusResponse"},
        {"/api/v1/loops/hist/status",
         "{\"ok\":true,\"info\":" + hist +
             ",\"budget\":{\"max_tokens\":0,\"max_runs_per_day\":10,\"max_wall_seconds\":900,"
             "\"cost_status\":\"unavailable\"}}",
         "LoopStatusResponse"},
        {"/api/v1/loops/nightly-triage/audit",
         "{\"ok\":true,\"name\":\"nightly-triage\",\"completed\":0,\"failed\":0,\"tokens\":0,"
         "\"rate\":\"unavailable\"}",
         "LoopAuditResponse"},
        // Run-end lines: 3 completed, 3 failed (two budget_exhausted); the spaced one is not one.
        // Run a1, whose trace is unreadable, recorded no end: it failed too.
        {"/api/v1/loops/hist/audit",
         "{\"ok\":true,\"name\":\"hist\",\"completed\":3,\"failed\":4,\"tokens\":0,"
         "\"rate\":\"42%\"}",
         "LoopAuditResponse"},
        {"/api/v1/loops/hist/cost",
         "{\"ok\":true,\"name\":\"hist\",\"cost_status\":\"unavailable\",\"detail\":\"loop cost "
         "accounting is not recorded; token totals live on audit when traces exist\"}",
         "LoopCostResponse"},
        {"/api/v1/loops/hist/history",
         "{\"ok\":true,\"name\":\"hist\",\"last_id\":\"20250302T090000Z\","
         "\"last\":\"2025-03-02T09:00:41.512Z\",\"status\":\"failed\",\"runs\":["
         "{\"id\":\"20250301T090000Z\",\"status\":\"completed\"},"
         "{\"id\":\"20250302T090000Z\",\"status\":\"failed\"},"
         "{\"id\":\"B\",\"status\":\"unknown\"},{\"id\":\"a\",\"status\":\"completed\"},"
         "{\"id\":\"a1\",\"status\":\"unknown\"}]}",
         "LoopHistoryResponse"},
        {"/api/v1/loops/nightly-triage/history",
         "{\"ok\":true,\"name\":\"nightly-triage\",\"last_id\":\"\",\"last\":\"never\","
         "\"status\":\"not_run\",\"runs\":[]}",
         "LoopHistoryResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto r = api.get(c.route);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.body, c.body);
        expect_schema(r, c.schema);
    }
    // Read as they stand: a new run shows at once.
    api.write("loops/nightly-triage/runs/20250303T000000Z/trace.jsonl",
              "{\"kind\":\"run_end\",\"status\":\"failed\"}\n"
              "{\"kind\":\"run_end\",\"status\":\"completed\"}\n"
              "{\"kind\":\"run_end\",\"status\":\"completed\"}\n");
    // All three ends come from a single run, so the audit counts ends and not runs: 2 of 3 is
    // 66.67 percent, again cut down to 66%.
    EXPECT_EQ(api.get("/api/v1/loops/nightly-triage/audit").body,
              "{\"ok\":true,\"name\":\"nightly-triage\",\"completed\":2,\"failed\":1,"
              "\"tokens\":0,\"rate\":\"66%\"}");
}

TEST(LoopRoutes, NamesAndWorkspacesAreRefusedInOrder) {
    LoopApi api;
    // The longest accepted name; one more character turns the answer into 400.
    const std::string long_ok(64, 'a');
    api.write("loops/" + long_ok + "/loop.yaml", "goal: x\n");
    // This loop does exist, so the 400 expected for .x comes from the name rule and not from a
    // failed lookup.
    api.write("loops/.x/loop.yaml", "goal: x\n");
    const std::vector<std::string> verbs = {"status", "audit", "cost", "history"};
    struct Case {
        std::string name;
        int status;
        std::string body;  // "" : the route's own 200
    };
    // The escaped name a%25b reaches the server as a%b after one decoding. Well-formed names
    // without a definition get 404 instead of 400, whether or not their directory exists.
    const std::vector<Case> names = {
        {long_ok, 200, ""},
        {std::string(65, 'a'), 400, api_error("invalid loop name")},
        {"a..b", 400, api_error("invalid loop name")},
        {".x", 400, api_error("invalid loop name")},
        {"-x", 400, api_error("invalid loop name")},
        {"a%25b", 400, api_error("invalid loop name")},
        {"missing", 404, api_error("loop not found")},
        {"no-definition", 404, api_error("loop not found")},
    };
    for (const auto& verb : verbs)
        for (const auto& c : names) {
            SCOPED_TRACE(verb + " " + c.name);
            auto r = api.get("/api/v1/loops/" + c.name + "/" + verb);
            EXPECT_EQ(r.status, c.status);
            if (!c.body.empty()) {
                EXPECT_EQ(r.body, c.body);
            }
        }

    make_dirs(api.s.t("outside"));
    struct Ws {
        std::string query;
        int status;
        std::string body;
    };
    // The first path leads back to the valid workspace but is refused for its dot-dot segment. The
    // second still holds a percent sign after one decoding. The 404 text repeats the path, so it
    // is built from the same temporary directory.
    const std::vector<Ws> workspaces = {
        {api.ws + "/../ws", 400, api_error("invalid workspace path")},
        {api.ws + "%2525", 400, api_error("invalid workspace path")},
        {api.s.t("tmp/none"), 404, api_error("workspace not found: " + api.s.t("tmp/none"))},
        {"/", 403, api_error("workspace outside allowed roots")},
    };
    std::vector<std::string> routes = {"/api/v1/loops"};
    // The hist loop exists and its name is valid, so the refusals here can only come from the
    // workspace.
    for (const auto& verb : verbs) routes.push_back("/api/v1/loops/hist/" + verb);
    for (const auto& route : routes)
        for (const auto& w : workspaces) {
            SCOPED_TRACE(route + " " + w.query);
            auto r = http_call("GET", api.url(route, w.query));
            EXPECT_EQ(r.status, w.status);
            EXPECT_EQ(r.body, w.body);
        }
    // The name is judged before the workspace.
    EXPECT_EQ(http_call("GET", api.url("/api/v1/loops/-x/status", "/")).body,
              api_error("invalid loop name"));
}

// Returns the first match as raw JSON text: strings keep their quotes, so callers compare with
// "\"completed\"" and strip a character at each end of an id. A missing key gives an empty string,
// and a string holding an escaped quote would be cut there.
std::string job_field(const std::string& body, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\":(\"[^\"]*\"|-?[0-9]+)");
    return std::regex_search(body, m, re) ? m[1].str() : "";
}

// Waits (bounded) until the job is no longer running; its last answer.
std::string wait_job(const LoopApi& api, const std::string& id) {
    std::string body;
    for (int i = 0; i < 600; ++i) {
        body = http_call("GET", api.s.base() + "/api/v1/jobs/" + id).body;
        const std::string status = job_field(body, "status");
        if (status != "\"running\"" && status != "\"queued\"") break;
        std::this_thread::sleep_for(100ms);
    }
    return body;
}

TEST(LoopRoutes, RunIsAJobOfTheRequestedWorkspace) {
    LoopApi api;
    auto r = api.post("/api/v1/loops/nightly-triage/run");
    ASSERT_EQ(r.status, 200) << r.body;
    expect_schema(r, "Job");
    EXPECT_NE(r.body.find("\"cmd\":\"loop\",\"args\":[\"loop\",\"run\",\"nightly-triage\","
                          "\"--workspace\",\"" +
                          api.ws + "\"],\"status\":\"running\""),
              std::string::npos)
        << r.body;
    // The exit code is -1 as long as the job has not ended.
    EXPECT_EQ(job_field(r.body, "exit_code"), "-1");
    const std::string id = job_field(r.body, "id");
    // The id still has its quotes, so more than two characters means it is not empty, and the
    // substr below stays in range.
    ASSERT_GT(id.size(), 2u);
    const std::string done = wait_job(api, id.substr(1, id.size() - 2));
    EXPECT_EQ(job_field(done, "status"), "\"completed\"") << done;
    // The fixture creates no runs directory for this loop, so the job itself must have made it;
    // is_empty throws if it is absent.
    EXPECT_FALSE(fs::is_empty(api.ws + "/loops/nightly-triage/runs"));

    // Another workspace named by the query is the one run.
    const std::string other = api.s.t("tmp/other");
    make_dirs(other + "/loops");
    // The loop is not defined in this workspace, yet the job is accepted: only its arguments are
    // checked, not how it ends.
    auto o = api.post("/api/v1/loops/nightly-triage/run", other);
    ASSERT_EQ(o.status, 200) << o.body;
    EXPECT_NE(o.body.find("\"--workspace\",\"" + other + "\"]"), std::string::npos) << o.body;
    const std::string oid = job_field(o.body, "id");
    // The job must end before the job list is captured, or its status could change between the two
    // readings compared below.
    wait_job(api, oid.substr(1, oid.size() - 2));

    // Refusals create no job.
    const std::string before = http_call("GET", api.s.base() + "/api/v1/jobs").body;
    EXPECT_EQ(api.post("/api/v1/loops/-x/run").body, api_error("invalid loop name"));
    EXPECT_EQ(api.post("/api/v1/loops/" + std::string(65, 'a') + "/run").status, 400);
    EXPECT_EQ(api.post("/api/v1/loops/x/run", "/").status, 403);
    EXPECT_EQ(http_call("GET", api.s.base() + "/api/v1/jobs").body, before);
}

TEST(LoopRoutes, AThirdRunWaitsForASlot) {
    LoopApi api;
    // Two jobs that keep running: serve on other free ports.
    std::vector<std::string> ids;
    // Each job gets its own free port, so neither ends early because the other holds it. Both must
    // be accepted before the third request means anything.
    for (int i = 0; i < 2; ++i) {
        auto r =
            http_call("POST", api.s.base() + "/api/v1/jobs", {"Content-Type: application/json"},
                      "{\"cmd\":\"serve\",\"args\":[\"--no-browser\",\"--port\",\"" +
                          std::to_string(free_port()) + "\"]}");
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = job_field(r.body, "id");
        ids.push_back(id.substr(1, id.size() - 2));
    }
    auto third = api.post("/api/v1/loops/nightly-triage/run");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, api_error("max concurrent jobs (2) reached"));
    // Both cancels are sent before the first wait, so the two jobs can shut down side by side.
    for (const auto& id : ids) http_call("POST", api.s.base() + "/api/v1/jobs/" + id + "/cancel");
    for (const auto& id : ids) wait_job(api, id);
}

TEST(LoopRoutes, ScheduleInstallsTheCrontabLine) {
    LoopApi api;
    auto r = api.post("/api/v1/loops/nightly-triage/schedule");
    EXPECT_EQ(r.status, 200);
    expect_schema(r, "CmdResp");
    // rfind from position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(r.body.rfind("{\"ok\":true,", 0), 0u) << r.body;
    // The table file exists only if the server ran the script, so the loop name and workspace
    // found here went through crontab.
    EXPECT_NE(read_file(api.table).find("nightly-triage"), std::string::npos);
    EXPECT_NE(read_file(api.table).find(api.ws), std::string::npos);
    EXPECT_EQ(api.post("/api/v1/loops/..x/schedule").body, api_error("invalid loop name"));
}

}  // namespace
