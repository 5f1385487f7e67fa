// The area routes (/api/v1/<area>/:sub) and POST /api/v1/build against a real server in a
// temporary home, with the server's working directory as its workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "git_repo.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A running server and its workspace path for one test. Each test builds its own instance, so
// files and events left by one test cannot be seen by another, while requests inside a test share
// state and can build on each other.
struct Api {
    ServerProcess s;
    // Copied from s, so it has to stay declared after it: members are initialised in declaration
    // order, and the reverse order would read cwd before the server object exists.
    std::string ws = s.cwd;

    explicit Api(ServerProcess::Options options = {}) : s(std::move(options)) {
        s.t.write("work/AGENTS.md", "# workspace\n");
    }
    // The target is appended to the base address as it stands, so it must start with a slash. The
    // body comes before the headers here and after them in http_call, which lets most callers
    // leave out the headers.
    HttpReply call(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::vector<std::string>& headers = {}) {
        return http_call(method, s.base() + target, headers, body);
    }
    HttpReply post(const std::string& target, const std::string& body = "") {
        return call("POST", target, body);
    }
};

// One request and the reply it must get. An empty answer means the body's text is not compared,
// which suits commands whose output varies; the status is still checked, and a 200 is still held
// to its schema.
struct Exchange {
    std::string method, target, body;
    int status;
    std::string answer;  // the whole body when it starts with "{", else the error it carries
};

// Sends the rows in order to the same server, so a row that writes something is seen by the rows
// after it. Failures are EXPECTs, so one bad row does not hide the others.
void expect_exchanges(Api& api, const std::vector<Exchange>& table) {
    for (const auto& c : table) {
        // The trace names the failing row. The body is cut to 60 characters because some rows send
        // megabytes.
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
        auto r = api.call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // This runs before the empty-answer exit below, so a row that expects 200 with no text
        // still proves that the reply has the CmdResp shape.
        if (r.status == 200) {
            EXPECT_TRUE(check_against_schema(r.body, "CmdResp").empty()) << r.body;
        }
        if (c.answer.empty()) continue;
        // Two kinds of answer are compared byte for byte: a complete JSON object, and the route
        // table's own 404 text. Any other text is only the error message, which api_error wraps
        // before the comparison.
        if (c.answer.front() == '{' || c.answer == "404 Not Found") {
            EXPECT_EQ(r.body, c.answer);
        } else {
            EXPECT_EQ(r.body, api_error(c.answer));
            EXPECT_TRUE(check_against_schema(r.body, "ApiError").empty()) << r.body;
        }
        // The route table's 404 is plain text rather than an API reply, so it is left out of the
        // content type check.
        if (c.answer != "404 Not Found") {
            EXPECT_EQ(r.headers["content-type"], "application/json");
        }
    }
}

// Pins which rule answers first. GET skills/bogus gives 405 although the verb is unknown, and POST
// skills/bogus with the bad body [1] gives 404 rather than 400. The areas differ on GET: an
// unlisted verb such as memory/show gets 404, while a known POST verb such as memory/add gets 405.
// Verbs are case-sensitive, so LIST is unknown.
TEST(AreaRoutes, MethodAndVerbMatrix) {
    Api api;
    expect_exchanges(
        api,
        {
            {"GET", "/api/v1/skills/sync", "", 405, "method not allowed: use POST for skills/sync"},
            {"GET", "/api/v1/skills/help", "", 405, "method not allowed: use POST for skills/help"},
            // The GET rule runs before the allowlist, and the allowlist before the body.
            {"GET", "/api/v1/skills/bogus", "", 405,
             "method not allowed: use POST for skills/bogus"},
            {"POST", "/api/v1/skills/bogus", "[1]", 404, "unknown skills subcommand: bogus"},
            {"POST", "/api/v1/skills/LIST", "", 404, "unknown skills subcommand: LIST"},
            {"POST", "/api/v1/loops/run", "", 404, "unknown loops subcommand: run"},
            {"POST", "/api/v1/dc/run", "", 404, "unknown dc subcommand: run"},
            {"POST", "/api/v1/mcp/install", "", 404, "unknown mcp subcommand: install"},
            {"POST", "/api/v1/plugin/diff", "", 404, "unknown plugin subcommand: diff"},
            {"GET", "/api/v1/mcp/setup", "", 405, "method not allowed: use POST for mcp/setup"},
            {"GET", "/api/v1/mcp/help", "", 405, "method not allowed: use POST for mcp/help"},
            {"GET", "/api/v1/plugin/list", "", 404, "unknown plugin subcommand: list"},
            {"GET", "/api/v1/plugin/sync", "", 405, "method not allowed: use POST for plugin/sync"},
            {"GET", "/api/v1/workspace/info", "", 404, "unknown workspace subcommand: info"},
            {"GET", "/api/v1/workspace/list", "", 404, "unknown workspace subcommand: list"},
            {"POST", "/api/v1/workspace/list", "", 404, "unknown workspace subcommand: list"},
            {"GET", "/api/v1/workspace/context", "", 405,
             "method not allowed: use POST for workspace/context"},
            {"GET", "/api/v1/memory/add", "", 405, "method not allowed: use POST for memory/add"},
            {"GET", "/api/v1/memory/review", "", 405,
             "method not allowed: use POST for memory/review"},
            {"GET", "/api/v1/memory/show", "", 404, "unknown memory subcommand: show"},
            {"POST", "/api/v1/memory/list", "", 404, "unknown memory subcommand: list"},
            {"GET", "/api/v1/project/info", "", 404, "unknown project subcommand: info"},
            {"GET", "/api/v1/project/clone", "", 405,
             "method not allowed: use POST for project/clone"},
            // POST-only areas: the route table answers a GET.
            {"GET", "/api/v1/loops/status", "", 404, "404 Not Found"},
            {"GET", "/api/v1/dc/status", "", 404, "404 Not Found"},
            // Verbs that pass both rules run their command: 200 whatever ok is.
            {"GET", "/api/v1/skills/list", "", 200, ""},
            {"GET", "/api/v1/mcp/list", "", 200, ""},
            {"GET", "/api/v1/memory/todo", "", 200, ""},
            {"GET", "/api/v1/memory/inject", "", 200, ""},
            {"GET", "/api/v1/project/list", "", 200, ""},
            {"POST", "/api/v1/loops/ls", "", 200, ""},
            {"POST", "/api/v1/dc/status", "", 200, ""},
        });

    // A GET search without a body is the command's own usage failure.
    auto search = api.call("GET", "/api/v1/memory/search");
    EXPECT_EQ(search.status, 200);
    // rfind with position 0 can only match at the very start, so comparing it with 0 is a prefix
    // test; the other tests use the same form. The command failed, yet the status above is 200:
    // failure is carried by ok, not by HTTP.
    EXPECT_EQ(search.body.rfind("{\"ok\":false,\"message\":", 0), 0u) << search.body;
    auto list = api.call("GET", "/api/v1/mcp/list");
    // The pattern ends with an opening quote, so it also pins that count is sent as a string and
    // not as a number.
    EXPECT_NE(list.body.find("\"data\":{\"count\":\""), std::string::npos) << list.body;
    auto dc = api.post("/api/v1/dc/status");
    EXPECT_EQ(json_field(dc.body, "subcommand"), "status") << dc.body;
}

// Separates parse failures from field failures. The value 2147483648 is one above the largest
// 32-bit signed integer and fails as JSON input, not as a bad stale_after. A vertical tab inside
// the braces is refused, while one after the object is tolerated, so that row gets as far as the
// provider check. An unknown member is reported even when provider is also bad, and its message
// holds two backslashes, the JSON escape of the single one in the key.
TEST(AreaRoutes, BodiesAreReadByOneSetOfRules) {
    Api api;
    // 9 << 20 is 9,437,184 spaces. Spaces between braces are valid JSON, so a body built from them
    // would parse as an empty object if it were read; the 400 it gets therefore comes from its
    // size alone.
    const std::string big(9u << 20, ' ');
    expect_exchanges(
        api,
        {
            {"POST", "/api/v1/skills/list", "[]", 400, "request body must be a JSON object"},
            {"POST", "/api/v1/skills/list", "\xEF\xBB\xBF{}", 400,
             "request body must be a JSON object"},
            {"POST", "/api/v1/skills/list", "{", 400, "invalid JSON body"},
            {"POST", "/api/v1/mcp/list", "{\v}", 400, "invalid JSON body"},
            {"POST", "/api/v1/mcp/list", "{} x", 400, "invalid JSON body"},
            {"POST", "/api/v1/mcp/list", R"({"provider":"\ude00"})", 400, "invalid JSON body"},
            {"POST", "/api/v1/mcp/list", R"({"offline":"true"})", 400, "invalid JSON body"},
            {"POST", "/api/v1/loops/list", R"({"force":null})", 400, "invalid JSON body"},
            {"POST", "/api/v1/memory/review", R"({"stale_after":2147483648})", 400,
             "invalid JSON body"},
            {"POST", "/api/v1/skills/list", R"({"tools":"cursor"})", 400, "invalid JSON body"},
            // Over the server's limit: never read, after the method rule and the allowlist.
            {"POST", "/api/v1/mcp/list", "{" + big + "}", 400, "invalid JSON body"},
            {"GET", "/api/v1/skills/sync", "{" + big + "}", 405,
             "method not allowed: use POST for skills/sync"},
            {"POST", "/api/v1/mcp/bogus", "{" + big + "}", 404, "unknown mcp subcommand: bogus"},
            // A text member given an array is judged as its JSON text.
            {"POST", "/api/v1/mcp/list", R"({"provider":["a"]})", 400, "invalid provider"},
            // Keys match as written: one spelt with an escape names no member. The last
            // occurrence wins.
            {"POST", "/api/v1/mcp/list", R"({"pr\u006fvider":"../x","provider":"a b"})", 400,
             "unknown member: pr\\\\u006fvider"},
            {"POST", "/api/v1/mcp/list", R"({"provider":"a b","provider":"slack"})", 200, ""},
            {"POST", "/api/v1/mcp/list", " \t\r\n{\"provider\":\"a\x01\tb\"}\v\f", 400,
             "invalid provider"},
        });
}

// Covers the checks made after the body has parsed. Length rows use one character more than a
// round limit: provider passes with 128 characters and fails with 129, and 65537 is 64 KiB plus
// one. Where a row breaks two fields, the expected text shows which is checked first: name before
// runner, profile before arg, title before stale_after.
TEST(AreaRoutes, EachFieldCheckAnswersForItsField) {
    Api api;
    // This directory exists so that the last row can add it as a project and get 200. The path
    // named missing is never created, so the rows that use it get 404.
    make_dirs(api.ws + "/packs");
    // It lies under the workspace, so it gets past the allowed-roots rule and fails only on
    // existence; /var shows the other outcome, 403.
    const std::string missing = api.ws + "/missing";
    // Builds {"tools":["t0","t1",...,"t32"]}, which is 33 names. The comma goes before each
    // element except the first, so the array has no trailing comma and the body parses; the answer
    // is then about tools and not about JSON.
    std::string tools33 = "{\"tools\":[";
    for (int i = 0; i < 33; ++i)
        tools33 += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
    tools33 += "]}";
    expect_exchanges(
        api,
        {
            {"POST", "/api/v1/skills/validate", R"({"domain":"../x"})", 400, "invalid domain"},
            {"POST", "/api/v1/skills/validate", R"({"domain":{}})", 400, "invalid domain"},
            {"POST", "/api/v1/skills/sync", tools33, 400, "invalid tools"},
            {"POST", "/api/v1/skills/sync", R"({"tools":["claude-code",""]})", 400,
             "invalid tools"},
            {"POST", "/api/v1/skills/sync", R"({"tools":["claude-code","a/b"]})", 400,
             "invalid tools"},
            {"POST", "/api/v1/loops/list", R"({"workspace":"a/../b"})", 400,
             "invalid workspace path"},
            {"POST", "/api/v1/loops/list", "{\"workspace\":\"" + missing + "\"}", 404,
             "workspace not found: " + missing},
            {"POST", "/api/v1/loops/list", R"({"workspace":"/var"})", 403,
             "workspace outside allowed roots"},
            // The first failing check answers, in the order of the steps.
            {"POST", "/api/v1/loops/list", R"({"name":"-x","runner":"a b"})", 400, "invalid name"},
            {"POST", "/api/v1/loops/list", R"({"custom_name":".hidden"})", 400,
             "invalid custom_name"},
            {"POST", "/api/v1/loops/list", R"({"runner":"a b"})", 400, "invalid runner"},
            {"POST", "/api/v1/loops/list", "{\"model\":\"" + std::string(201, 'm') + "\"}", 400,
             "invalid model"},
            {"POST", "/api/v1/loops/list", R"({"pack":"../p"})", 400, "invalid pack"},
            {"POST", "/api/v1/loops/list", R"({"cron":"0 0 * * *; rm"})", 400, "invalid cron"},
            {"POST", "/api/v1/loops/list", R"({"platform":"Local"})", 400, "invalid platform"},
            {"POST", "/api/v1/dc/status", R"({"arg":"a/b/c"})", 400, "invalid arg"},
            {"POST", "/api/v1/dc/status", R"({"template":"a/b"})", 400, "invalid template"},
            {"POST", "/api/v1/dc/status", "{\"request\":\"" + std::string(65537, 'r') + "\"}", 400,
             "invalid request"},
            {"POST", "/api/v1/dc/status", R"({"request":"a\u0000b"})", 400, "invalid request"},
            {"POST", "/api/v1/dc/status", R"({"job_id":"-1"})", 400, "invalid job_id"},
            {"POST", "/api/v1/mcp/list", "{\"provider\":\"" + std::string(129, 'p') + "\"}", 400,
             "invalid provider"},
            {"POST", "/api/v1/workspace/context", "{\"dir\":\"" + missing + "\"}", 404,
             "dir not found: " + missing},
            {"POST", "/api/v1/workspace/init", R"({"name":"a/b"})", 400, "invalid name"},
            {"POST", "/api/v1/workspace/init", "{\"name\":\"" + std::string(129, 'n') + "\"}", 400,
             "invalid name"},
            {"POST", "/api/v1/workspace/budget", R"({"profile":"x y","arg":"-z"})", 400,
             "invalid profile"},
            {"POST", "/api/v1/workspace/budget", "{\"pack\":\"" + missing + "\"}", 404,
             "pack not found: " + missing},
            {"POST", "/api/v1/workspace/use-persona", R"({"arg":"-x"})", 400, "invalid arg"},
            {"POST", "/api/v1/workspace/history", R"({"arg":"-1"})", 400, "invalid arg"},
            {"POST", "/api/v1/workspace/history", R"({"arg":"1234567"})", 400, "invalid arg"},
            {"POST", "/api/v1/workspace/load", R"({"arg":"a..b"})", 400, "invalid arg"},
            {"POST", "/api/v1/memory/add", R"({"entry_type":"note"})", 400, "invalid entry_type"},
            {"POST", "/api/v1/memory/add", "{\"title\":\"" + std::string(513, 't') + "\"}", 400,
             "invalid title"},
            {"POST", "/api/v1/memory/search", R"({"title":"a\rb"})", 400, "invalid title"},
            {"POST", "/api/v1/memory/add", "{\"content\":\"" + std::string(65537, 'c') + "\"}", 400,
             "invalid content"},
            {"POST", "/api/v1/memory/search", R"({"query":"a\nb"})", 400, "invalid query"},
            {"POST", "/api/v1/memory/review", R"({"title":"a\nb","stale_after":-1})", 400,
             "invalid title"},
            {"POST", "/api/v1/memory/review", R"({"stale_after":-1})", 400, "invalid stale_after"},
            {"POST", "/api/v1/project/clone", R"({"arg":"a/b/c"})", 400, "invalid arg"},
            {"POST", "/api/v1/project/add", R"({"arg":"~/repo"})", 400, "invalid arg"},
            {"POST", "/api/v1/project/add", "{\"arg\":\"" + missing + "\"}", 404,
             "arg not found: " + missing},
            {"POST", "/api/v1/project/list", R"({"workspace":"owner/repo"})", 404,
             "workspace not found: owner/repo"},
            // At the limits the checks pass and the command runs.
            {"POST", "/api/v1/mcp/list", "{\"provider\":\"" + std::string(128, 'p') + "\"}", 200,
             ""},
            {"POST", "/api/v1/memory/review", R"({"stale_after":"30"})", 200, ""},
            {"POST", "/api/v1/workspace/history", R"({"arg":"-0"})", 200, ""},
            {"POST", "/api/v1/project/add", "{\"arg\":\"" + api.ws + "/packs\"}", 200, ""},
        });
}

TEST(AreaRoutes, HelpVerbsAnswerTheCommandsPages) {
    Api api;
    // The commands' own pages, which need no data root or workspace.
    auto page = [](const std::string& command) { return command + " \xE2\x80\x94 "; };
    // The page helper gives the command name, a UTF-8 em dash and a space, so the prefix check
    // tells a command's own help page from a general error or another command's page.
    auto skills = api.post("/api/v1/skills/help");
    ASSERT_EQ(skills.status, 200);
    EXPECT_EQ(skills.body.rfind("{\"ok\":true,", 0), 0u) << skills.body;
    EXPECT_EQ(json_field(skills.body, "message").rfind(page("skills"), 0), 0u);
    EXPECT_NE(skills.body.find("Usage: quillmesh skills <subcommand>"), std::string::npos);
    // The closing braces are part of the pattern, so data must hold just these three members, in
    // this order, and be the last member of the reply. The zeros are strings.
    EXPECT_NE(skills.body.find(",\"data\":{\"count\":\"0\",\"errors\":\"0\",\"warnings\":\"0\"}}"),
              std::string::npos);
    // The path word names the verb, whatever the body says.
    auto plugin = api.post("/api/v1/plugin/help", "{\"subcommand\":\"sync\"}");
    ASSERT_EQ(plugin.status, 200);
    EXPECT_EQ(plugin.body.rfind("{\"ok\":true,", 0), 0u) << plugin.body;
    EXPECT_EQ(json_field(plugin.body, "message").rfind(page("plugin"), 0), 0u);
    EXPECT_NE(plugin.body.find("\"data\":{\"drift\":\"0\",\"mode\":\"sync\"}}"), std::string::npos)
        << plugin.body;
    auto memory = api.post("/api/v1/memory/help");
    EXPECT_EQ(json_field(memory.body, "message").rfind(page("memory"), 0), 0u) << memory.body;
    auto llm = api.post("/api/v1/dc/llm-status");
    ASSERT_EQ(llm.status, 200);
    // Either value of ok is accepted here. What is fixed is that ok and message come first in the
    // reply and, below, that subcommand repeats the word from the path.
    EXPECT_TRUE(std::regex_search(llm.body, std::regex(R"(^\{"ok":(true|false),"message":")")))
        << llm.body;
    EXPECT_EQ(json_field(llm.body, "subcommand"), "llm-status") << llm.body;
}

TEST(AreaRoutes, OptionsTheCommandLineFillsOtherwise) {
    Api api;
    // dc: job_id is the new job's id; done reads the id from arg alone.
    make_dirs(api.s.t("src/web"));
    // The projects directory has to exist before the link is made, because
    // create_directory_symlink does not create parent directories. The queue request then refers
    // to the project by the link's name, web.
    make_dirs(api.ws + "/projects");
    fs::create_directory_symlink(api.s.t("src/web"), api.ws + "/projects/web");
    auto queued = api.post("/api/v1/dc/queue", R"({"arg":"web","request":"r","job_id":"job-1"})");
    EXPECT_EQ(json_field(queued.body, "job_id"), "job-1") << queued.body;
    // Order matters: the job must be queued first, and this call must leave it unfinished so that
    // the next one, which passes the id in arg, can complete it. The usage text comes back with
    // status 200.
    auto done_by_id = api.post("/api/v1/dc/done", R"({"job_id":"job-1"})");
    EXPECT_EQ(done_by_id.status, 200);
    EXPECT_EQ(json_field(done_by_id.body, "message"),
              "Usage: quillmesh devcompanion done <job-id>");
    auto done = api.post("/api/v1/dc/done", R"({"arg":"job-1"})");
    EXPECT_EQ(done.body.rfind("{\"ok\":true", 0), 0u) << done.body;

    // loops: name is the template, custom_name the new loop's name (the command line's --name).
    auto init = api.post("/api/v1/loops/init", R"({"name":"daily-triage","custom_name":"triage"})");
    EXPECT_EQ(init.body.rfind("{\"ok\":true", 0), 0u) << init.body;
    // The file sits in a directory named by custom_name and its first line carries the same name.
    // The next check makes sure that the template's name did not become a directory as well.
    EXPECT_EQ(read_file(api.ws + "/loops/triage/loop.yaml").rfind("name: triage\n", 0), 0u);
    EXPECT_FALSE(fs::exists(api.ws + "/loops/daily-triage"));

    // memory: query and content are two members; search falls back to content.
    ASSERT_EQ(api.post("/api/v1/memory/add", R"({"entry_type":"learning","content":"alpha"})")
                  .body.rfind("{\"ok\":true", 0),
              0u);
    // Three searches tell precedence from fallback. The first two must give equal messages, so
    // content zeta is ignored when query is present. The third must differ, so content alpha is
    // not tried when query zeta finds nothing.
    auto by_query = api.post("/api/v1/memory/search", R"({"query":"alpha","content":"zeta"})");
    auto by_content = api.post("/api/v1/memory/search", R"({"content":"alpha"})");
    auto other = api.post("/api/v1/memory/search", R"({"query":"zeta","content":"alpha"})");
    EXPECT_NE(json_field(by_query.body, "message").find("alpha"), std::string::npos)
        << by_query.body;
    EXPECT_EQ(json_field(by_query.body, "message"), json_field(by_content.body, "message"));
    EXPECT_NE(json_field(other.body, "message"), json_field(by_query.body, "message"))
        << other.body;

    // workspace: the answer is the text form, never the command line's --json form.
    auto context = api.post("/api/v1/workspace/context", "{\"workspace\":\"" + api.ws + "\"}");
    EXPECT_EQ(context.status, 200);
    EXPECT_EQ(context.body.rfind("{\"ok\":true,\"message\":\"", 0), 0u) << context.body;
    // A message that began with a brace would be a JSON document packed inside the string, which
    // is the form ruled out here.
    EXPECT_NE(json_field(context.body, "message").rfind("{", 0), 0u) << context.body;
}

// Clones without a network: a local bare repository stands in for the remote, and git's own URL
// rewriting leads the server's clone to it.
TEST(AreaRoutes, ProjectCloneFetchesOverGitFromALocalBareRepository) {
    TempDir git;
    auto env = hermetic_env(git.path());
    GitRepo source = make_git_repo(git("source"), env, {"initial"});
    make_bare_repo(git("bare.git"), env, &source);
    ServerProcess::Options options;
    options.env_overrides = {{"GIT_CONFIG_COUNT", "1"},
                             {"GIT_CONFIG_KEY_0", "url.file://" + git("bare.git") + ".insteadOf"},
                             {"GIT_CONFIG_VALUE_0", "git@github.com:acme/widget.git"}};
    Api api(options);
    // The ssh flag matters: the rewrite above matches only the git@ form of the address, so an
    // https address would not be redirected.
    auto clone = api.post("/api/v1/project/clone", R"({"arg":"acme/widget","ssh":true})");
    ASSERT_EQ(clone.status, 200);
    EXPECT_EQ(clone.body.rfind("{\"ok\":true", 0), 0u) << clone.body;
    const std::string dir = api.ws + "/repos/github.com/acme/widget";
    // A committed file in the clone shows that a work tree was checked out. The next line checks
    // that the project entry is a link to that clone.
    EXPECT_TRUE(fs::is_regular_file(dir + "/file1.txt"));
    EXPECT_EQ(fs::read_symlink(api.ws + "/projects/widget").string(), dir);
    auto list = api.call("GET", "/api/v1/project/list");
    EXPECT_NE(list.body.find("widget"), std::string::npos) << list.body;
    EXPECT_NE(api.post("/api/v1/project/clone", R"({"ssh":"yes"})").body.find("invalid JSON body"),
              std::string::npos);
}

TEST(AreaRoutes, MemoryAddPublishesOneChangedEvent) {
    Api api;
    // The refused GET and the failed add run before the successful one, so any event they
    // published would raise the count checked at the end above one.
    EXPECT_EQ(api.call("GET", "/api/v1/memory/add").status, 405);
    // A failed add publishes nothing.
    auto empty = api.post("/api/v1/memory/add", R"({"entry_type":"todo"})");
    EXPECT_EQ(empty.body.rfind("{\"ok\":false", 0), 0u) << empty.body;
    auto added = api.post("/api/v1/memory/add", R"({"entry_type":"todo","content":"ship it"})");
    ASSERT_EQ(added.status, 200);
    EXPECT_EQ(added.body.rfind("{\"ok\":true", 0), 0u) << added.body;
    EXPECT_NE(read_file(api.ws + "/knowledge/todos/pending.md").find("ship it"), std::string::npos);

    // The stream is opened after the add, so the test relies on the server sending earlier events
    // to a client that connects late.
    EventStream stream(api.s.port, "/api/v1/events");
    stream.read_until(
        [&](const std::string& text) { return text.find("memory.changed") != std::string::npos; },
        10s);
    std::vector<std::string> changed;
    for (const auto& m : stream.messages())
        if (m.find("event: memory.changed") != std::string::npos) changed.push_back(m);
    // This must be an ASSERT: the lines below index changed[0], which would be out of range if no
    // event had arrived.
    ASSERT_EQ(changed.size(), 1u) << stream.text();
    EXPECT_EQ(json_field(changed[0], "subject"), "todo");
    EXPECT_EQ(json_field(changed[0], "status"), "ok");
    EXPECT_EQ(json_field(changed[0], "message"), "add");
}

TEST(AreaRoutes, CrossSiteGetOfAProbeRunsNoProgram) {
    TempDir bin;
    const std::string marker = bin("probed");
    write_script(bin("npx"), "touch '" + marker + "'\nexit 0\n");
    ServerProcess::Options options;
    options.env_overrides = {{"PATH", bin.path() + ":/usr/bin:/bin"}};
    Api api(options);
    for (const char* verb : {"health", "doctor"}) {
        SCOPED_TRACE(verb);
        const std::string target = std::string("/api/v1/mcp/") + verb;
        auto origin =
            api.call("GET", target, R"({"provider":"slack"})", {"Origin: http://evil.example"});
        EXPECT_EQ(origin.status, 403);
        EXPECT_EQ(origin.body, api_error("origin not allowed"));
        auto site =
            api.call("GET", target, R"({"provider":"slack"})", {"Sec-Fetch-Site: cross-site"});
        EXPECT_EQ(site.status, 403);
        EXPECT_EQ(site.body, api_error("cross-site request forbidden"));
    }
    // Checked after all four refused requests, two verbs with two headers each, and before the
    // permitted probe below, which creates the marker.
    EXPECT_FALSE(fs::exists(marker));
    // The plain guard keeps the other GETs, and a same-site probe runs.
    EXPECT_EQ(api.call("GET", "/api/v1/mcp/list", "", {"Sec-Fetch-Site: cross-site"}).status, 200);
    auto health = api.call("GET", "/api/v1/mcp/health", R"({"provider":"slack"})");
    EXPECT_EQ(health.status, 200);
    // The control for the check above: the same request without the headers does create the
    // marker, so its absence earlier means that the probe was stopped and not that npx is never
    // used.
    EXPECT_TRUE(fs::exists(marker)) << health.body;
}

TEST(AreaRoutes, BuildRunsTheServersBuildAndWritesNothing) {
    TempDir data;
    const std::string root = data("checkout");
    // The server gets a private copy as its root, so even a build that did write would leave the
    // shared fixture unchanged.
    fs::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", root,
             fs::copy_options::recursive);
    ServerProcess::Options options;
    options.env_overrides = {{"QUILLMESH_ROOT", root}};
    Api api(options);
    // Taken before the first build and compared after both, so a file that is added, removed or
    // changed under plugins shows up.
    const auto plugins = tree_contents(root + "/plugins");
    for (const std::string body : {"", "{}"}) {
        SCOPED_TRACE(body);
        auto r = api.post("/api/v1/build", body);
        ASSERT_EQ(r.status, 200) << r.body;
        std::smatch m;
        // The pattern is anchored at both ends and so fixes the members and their order. Message
        // strings may contain escaped quotes, and results is a quoted run of digits. The raw
        // strings need the re delimiter because the pattern itself contains a parenthesis followed
        // by a quote, which would end a plain raw string. Group 1 is output_root.
        ASSERT_TRUE(std::regex_search(
            r.body, m,
            std::regex(
                R"re(^\{"ok":true,"message":"(?:[^"\\]|\\.)*","data":\{"mode":"build",)re"
                R"re("ok":"true","repo_root":"[^"]*","output_root":"([^"]*)","results":"\d+",)re"
                R"re("drift_count":"0","emitted_summary":"(?:[^"\\]|\\.)*"\}\}$)re")))
            << r.body;
        EXPECT_EQ(m[1].str(), root + "/plugins");
        EXPECT_TRUE(check_against_schema(r.body, "CmdResp").empty());
    }
    EXPECT_EQ(tree_contents(root + "/plugins"), plugins);
    EXPECT_TRUE(fs::is_empty(api.s.env["TMPDIR"]));
}

// Two writers update the same file at once. If each read the old content and then wrote its own
// version without coordination, the later write would drop the earlier entry; five rounds give
// that overlap more chances to occur.
TEST(AreaRoutes, ConcurrentWritersBothLand) {
    ServerProcess::Options options;
    options.env_overrides = {{"QUILLMESH_OFFLINE", "yes"}};
    Api api(options);
    const std::string config = api.s.env["XDG_CONFIG_HOME"] + "/quillmesh/mcp-config.json";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Starts each round without the file, so both provider entries must come from this round's
        // two requests.
        fs::remove(config);
        std::thread other([&] { api.post("/api/v1/mcp/setup", R"({"provider":"slack"})"); });
        auto github = api.post("/api/v1/mcp/setup", R"({"provider":"github"})");
        // The join comes before any check and before the file is read, so both requests have been
        // answered by then. A std::thread destroyed while still joinable ends the program.
        other.join();
        EXPECT_EQ(github.body.rfind("{\"ok\":true", 0), 0u) << github.body;
        const std::string saved = read_file(config);
        EXPECT_NE(saved.find("\"github\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("\"slack\""), std::string::npos) << saved;

        // The pending file is not cleared between rounds, so the round number keeps the texts
        // distinct: in round 3 the search is for "first 3" and "second 3", which earlier rounds
        // cannot have written.
        const std::string a = "first " + std::to_string(round);
        const std::string b = "second " + std::to_string(round);
        std::thread second([&] {
            // The raw string ends with the quote that opens the content value; the text and the
            // closing quote and brace are appended to it.
            api.post("/api/v1/memory/add", R"({"entry_type":"todo","content":")" + b + "\"}");
        });
        api.post("/api/v1/memory/add", R"({"entry_type":"todo","content":")" + a + "\"}");
        second.join();
        const std::string pending = read_file(api.ws + "/knowledge/todos/pending.md");
        EXPECT_NE(pending.find(a), std::string::npos) << pending;
        EXPECT_NE(pending.find(b), std::string::npos) << pending;
    }
}

}  // namespace
