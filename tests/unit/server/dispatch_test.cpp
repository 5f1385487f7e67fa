// The route table, the matching of requests to routes and the stand-in answer.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <set>

#include "core/base/constants.h"
#include "core/base/store.h"
#include "process_guards.h"
#include "server/app.h"
#include "server/http/url.h"
#include "server/route_table.h"
#include "server/routes/selfcheck/selfcheck.h"
#include "server/routes/sub_route.h"
#include "server/serve.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

// Checks the way of a request from its text to its answer: parsing the target, finding the first
// route that fits, and the guard and member checks that run before a handler. The table tests hold
// the generated routes, the registered paths and the OpenAPI document against each other, so a
// route changed in one place must change in the others. The dispatch tests call the matching and
// checking functions alone with rows of cases, or send requests through Dispatched, which needs no
// socket. Several requests carry two faults, since the answer then shows which check comes first.
TEST(RouteTable, HoldsEachHandlerOnceAndTiesToTheRegisteredPaths) {
    const RouteTable table = generate_routes();
    ASSERT_FALSE(table.routes.empty());
    EXPECT_EQ(table.routes.front().handler, "files_list");
    EXPECT_EQ(table.routes.back().handler, "loops_cost");

    std::set<std::string> names, api_paths;
    for (const auto& r : table.routes) {
        EXPECT_TRUE(names.insert(r.handler).second) << r.handler;
        // A path with a parameter word reaches a handler that takes its value.
        EXPECT_EQ(r.param != nullptr, r.has_param()) << r.handler;
        // With the check before it, this leaves exactly one of the two handler pointers set: param
        // for a path such as "/api/v1/skills/:sub", plain for one without a parameter word.
        EXPECT_EQ(r.plain != nullptr, !r.has_param()) << r.handler;
        EXPECT_FALSE(r.methods.empty()) << r.handler;
        // The root has no words and is no API path. Leaving the loop round here keeps it out of
        // api_paths, which would otherwise differ from the registered list by "/".
        if (r.path == "/") {
            EXPECT_EQ(r.handler, "index");
            EXPECT_TRUE(r.words.empty());
            continue;
        }
        // Handlers that share a path and differ by method, such as those that get, add and edit a
        // memory file, fall together here, so the set counts paths and not routes.
        api_paths.insert(r.path);
        EXPECT_FALSE(r.words.empty()) << r.handler;
    }

    const auto& registered = registered_api_routes();
    // The comparison of sets that follows would hide a path registered twice, so the list is first
    // shown to have no duplicates.
    EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()).size(),
              registered.size());
    EXPECT_EQ(api_paths, std::set<std::string>(registered.begin(), registered.end()));
    // The declared paths must come back as the table writes them and without "/", or they could
    // not equal api_paths. The raw keys of the document differ: they write parameters in braces,
    // and the next test expects an operation for "/" too.
    const auto declared = declared_openapi_paths(core::base::openapi_json());
    EXPECT_EQ(std::set<std::string>(declared.begin(), declared.end()), api_paths);
    // Equal sets say nothing about repeats; equal sizes do, as api_paths holds each path once.
    EXPECT_EQ(declared.size(), api_paths.size());
}

// A client made from the document reaches every route the server takes: each method of each
// API route is an operation of the document, and the document has no other.
TEST(RouteTable, EveryMethodOfEveryRouteIsAnOperationOfTheDocument) {
    const auto text = core::base::openapi_json();
    cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
    ASSERT_NE(doc, nullptr);
    std::set<std::string> operations;
    const cJSON* item = nullptr;
    // The macro walks the children of an object as well as of an array. In the outer loop the key
    // is the path, in the inner one the method, which gives entries such as "get /api/v1/health".
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(doc, "paths")) {
        const cJSON* op = nullptr;
        cJSON_ArrayForEach(op, item)
            operations.insert(std::string(op->string) + " " + item->string);
    }
    // The set holds its own copies of the keys, so the tree can go before the comparison.
    cJSON_Delete(doc);

    std::set<std::string> routed;
    std::size_t methods = 0;
    for (const auto& r : generate_routes().routes) {
        std::string path;
        // Rebuilds the path in the document's spelling: the words "api", "v1", "skills", ":sub"
        // become "/api/v1/skills/{sub}".
        for (const auto& word : r.words)
            path += "/" + (word.front() == ':' ? "{" + word.substr(1) + "}" : word);
        // The root route has no words, so the loop leaves the path empty where the document has
        // "/".
        if (path.empty()) path = "/";
        for (Method m : r.methods) {
            std::string method(method_name(m));
            // The document's method keys are in lower case. The cast to unsigned char is needed
            // because tolower is undefined for a negative char.
            for (char& c : method)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            routed.insert(method + " " + path);
            // Counts each pair even when the set already holds it. A total above the size of the
            // set therefore means a clash, in which the later route could not be reached, as the
            // first match wins.
            ++methods;
        }
    }
    EXPECT_EQ(operations, routed);
    EXPECT_EQ(methods, routed.size()) << "two routes take one method and path";
}

// The table and the document agree on which writes take a body: a route that takes none is
// documented with the empty closed object, and every other write names its body.
TEST(RouteTable, WritesThatTakeNoBodyAreDocumentedSo) {
    const auto text = core::base::openapi_json();
    cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
    ASSERT_NE(doc, nullptr);
    // This points into doc and is valid only until the tree is deleted after the loop.
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(doc, "paths");
    int without = 0;
    for (const auto& r : generate_routes().routes) {
        std::string path;
        for (const auto& word : r.words)
            path += "/" + (word.front() == ':' ? "{" + word.substr(1) + "}" : word);
        for (Method m : r.methods) {
            // Only writes by POST and PUT are compared; the other methods of a route are passed
            // over.
            if (m != Method::POST && m != Method::PUT) continue;
            std::string method(method_name(m));
            for (char& c : method)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            SCOPED_TRACE(method + " " + path);
            // cJSON returns null for a lookup in a null object, so a step missing anywhere in the
            // chain comes out as null at the end, and one check covers them all.
            const cJSON* body = cJSON_GetObjectItemCaseSensitive(
                cJSON_GetObjectItemCaseSensitive(
                    cJSON_GetObjectItemCaseSensitive(
                        cJSON_GetObjectItemCaseSensitive(
                            cJSON_GetObjectItemCaseSensitive(
                                cJSON_GetObjectItemCaseSensitive(paths, path.c_str()),
                                method.c_str()),
                            "requestBody"),
                        "content"),
                    "application/json"),
                "schema");
            // A write that takes no body must still document a JSON schema; leaving out
            // requestBody fails here.
            ASSERT_NE(body, nullptr);
            const cJSON* props = cJSON_GetObjectItemCaseSensitive(body, "properties");
            // Both halves are needed: additionalProperties must be false, and properties must be
            // present as an object without members. A schema that just leaves properties out does
            // not count as empty and closed.
            const bool empty_closed =
                cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(body, "additionalProperties")) &&
                cJSON_IsObject(props) && props->child == nullptr;
            EXPECT_EQ(empty_closed, r.takes_no_body);
            // Counts operations and not routes: a route flagged so that takes both POST and PUT
            // would add two.
            without += r.takes_no_body ? 1 : 0;
        }
    }
    cJSON_Delete(doc);
    // Without a lower bound the test would also pass if the flag were lost in the table and the
    // closed schemas in the document, since false equals false for each write.
    EXPECT_GE(without, 10);  // install, update, uninstall, build, doctor/fix, jobs and loop actions
}

// Method words are read without regard to case, and a word that names no method is taken as GET.
TEST(RouteTable, MethodWordsAndPathWords) {
    EXPECT_EQ(method_from_word("GET"), Method::GET);
    EXPECT_EQ(method_from_word("get"), Method::GET);
    EXPECT_EQ(method_from_word("BREW"), Method::GET);
    EXPECT_EQ(method_from_word("VERSION-CONTROL"), Method::VERSION_CONTROL);
    EXPECT_EQ(method_from_word("DELETE"), Method::DELETE_);
    EXPECT_EQ(method_name(Method::PATCH), "PATCH");
    // Empty words are dropped, so doubled and trailing slashes do not count. This is why
    // "/api//v1///health" in the cases further down reaches the same route as the plain path.
    EXPECT_EQ(route_path_words("//api//v1/x/"), (std::vector<std::string>{"api", "v1", "x"}));
    EXPECT_TRUE(route_path_words("/").empty());

    // The first string of a declaration is the path and the rest are its methods, kept in the
    // order given.
    auto r = route_from_declaration({"skills", {"/api/v1/skills/:sub", "get", "post"}});
    EXPECT_EQ(r.methods, (std::vector<Method>{Method::GET, Method::POST}));
    EXPECT_EQ(r.words, (std::vector<std::string>{"api", "v1", "skills", ":sub"}));
}

// A row that leaves out value demands that the match binds nothing, because the check turns an
// absent value into "-" as well.
struct DispatchCase {
    std::string method;
    std::string target;
    std::string handler;      // "" : no route
    std::string value = "-";  // "-" : no bound value
};

// A fixed word beats a parameter only for the methods its own route takes. GET on
// "/api/v1/memory/hits" reaches memory_hits, while POST goes past it to the parameter route, which
// binds "hits". DELETE on "/api/v1/memory/file" fits neither kind and finds no route.
TEST(Dispatch, FirstRouteInTableOrderWins) {
    const RouteTable table = generate_routes();
    // Paths are decoded before they are cut into words. "a%20b" stays one word and binds "a b",
    // but "a%2Fb" becomes two words, one too many for the people route. "/api/v1/loops//schedule"
    // loses its empty word, so "schedule" is bound as the parameter of loops_generic.
    const std::vector<DispatchCase> cases = {
        {"GET", "/", "index"},
        {"GET", "/?a=1", "index"},
        {"GET", "//", "index"},
        {"GET", "/index", ""},
        {"POST", "/", ""},
        {"HEAD", "/", ""},
        {"GET", "/api/v1/people/bindings", "people_bindings_list"},
        {"PUT", "/api/v1/people/bindings", "people_bindings_update"},
        {"POST", "/api/v1/people/bindings", ""},
        {"GET", "/api/v1/people/p1", "people_get", "p1"},
        {"GET", "/api/v1/memory/hits", "memory_hits"},
        {"POST", "/api/v1/memory/hits", "memory", "hits"},
        {"GET", "/api/v1/memory/file", "memory_file_get"},
        {"POST", "/api/v1/memory/file", "memory_file_add"},
        {"PUT", "/api/v1/memory/file", "memory_file_edit"},
        {"DELETE", "/api/v1/memory/file", ""},
        {"GET", "/api/v1/memory/other", "memory", "other"},
        {"GET", "/api/v1/mcp/providers", "mcp_providers"},
        {"POST", "/api/v1/mcp/providers", "mcp_route", "providers"},
        {"GET", "/api/v1/swarms/recipes", "swarms_recipes"},
        {"POST", "/api/v1/swarms/recipes", "swarms_generic", "recipes"},
        {"POST", "/api/v1/swarms/runs", "swarms_generic", "runs"},
        {"GET", "/api/v1/swarms/runs/r1", "swarm_run_get", "r1"},
        {"GET", "/api/v1/swarms/start", ""},
        {"GET", "/api/v1/loops/nightly/status", "loops_status", "nightly"},
        {"POST", "/api/v1/loops/status", "loops_generic", "status"},
        {"GET", "/api/v1/loops/status", ""},
        {"POST", "/api/v1/loops/nightly/run", "loops_run", "nightly"},
        {"POST", "/api/v1/loops//schedule", "loops_generic", "schedule"},
        {"GET", "/api/v1/loops//audit", ""},
        {"GET", "/api/v1/jobs/j1", "jobs_get", "j1"},
        {"GET", "/api/v1/jobs/j1/log", "jobs_log", "j1"},
        {"DELETE", "/api/v1/jobs/j1", "jobs_delete", "j1"},
        {"DELETE", "/api/v1/jobs/j1/log", ""},
        {"GET", "/api/v1/health/", "health"},
        {"GET", "/api//v1///health", "health"},
        {"GET", "/api/v1/health?x=1", "health"},
        {"GET", "/API/v1/health", ""},
        {"GET", "/api/v1/people/a%20b", "people_get", "a b"},
        {"GET", "/api/v1/people/a%2Fb", ""},
        {"get", "/api/v1/health", "health"},
        {"PATCH", "/api/v1/health", ""},
        {"OPTIONS", "/api/v1/health", ""},
        {"GET", "/api/v1/skills/list", "skills", "list"},
        {"POST", "/api/v1/skills/list", "skills", "list"},
        {"PUT", "/api/v1/sessions", ""},
        {"DELETE", "/api/v1/sessions", ""},
        {"GET", "http://127.0.0.1:3847/api/v1/version", "api_version"},
    };
    for (const auto& c : cases) {
        auto target = parse_target(c.target);
        ASSERT_TRUE(target) << c.target;
        // Only the path goes into the match; parse_target has already split off the query and, for
        // an absolute target, the scheme and host.
        auto match = match_route(table, method_from_word(c.method), target->path);
        SCOPED_TRACE(c.method + " " + c.target);
        if (c.handler.empty()) {
            // The message after the check is built only when the check fails, which is when there
            // is a match to read from.
            EXPECT_FALSE(match) << match->route->handler;
            continue;
        }
        ASSERT_TRUE(match);
        EXPECT_EQ(match->route->handler, c.handler);
        EXPECT_EQ(match->value.value_or("-"), c.value);
    }
}

// Requests run through the whole dispatcher against an App with no server around it.
struct Dispatched {
    // Members are built from top to bottom and destroyed in reverse. The directory must exist
    // before the guard enters it, and the app is made while the guard holds and is gone before the
    // guard ends.
    testing::TempDir t;
    testing::CwdGuard in{t.path()};  // the jobs directory goes there
    // The options have to be changed before make_app takes them, hence the lambda. Turning
    // open_browser off keeps a test run from opening one.
    std::unique_ptr<App> app = [] {
        ServeOptions o;
        o.open_browser = false;
        return make_app("127.0.0.1", 3847, o);
    }();
    RouteTable table = generate_routes();

    // Fills a fresh Ctx as if a connection had read the request, and hands it back with the answer
    // in it. The app is shared by the calls on one Dispatched, so what one request changes there
    // is still in place for the next.
    Ctx run(const std::string& method, const std::string& target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
        Ctx ctx;
        ctx.method_word = method;
        ctx.method = method_from_word(method);
        ctx.target = target;
        ctx.body = std::move(body);
        // Bound by reference because ctx keeps views of the strings: copies made for one round of
        // the loop would be gone when the dispatcher reads them.
        for (const auto& [name, value] : headers) ctx.headers.emplace_back(name, value);
        handle_request_and_route(*app, ctx, table);
        ctx.headers.clear();  // views of `headers`
        return ctx;
    }
};

// None, blanks or an empty object pass a route that takes no body; anything else is refused
// after the guard, and its handler never runs.
TEST(Dispatch, RoutesThatTakeNoBodyRefuseMembersByName) {
    // Status 0 marks a body that passes. Names are decoded and each is given once, where it first
    // appears: "b", "a", "b" gives "b, a", and the "x" inside "a" is not named. Text that does not
    // begin with a brace is refused as no object; text that does, but breaks off or goes on after
    // the object, as invalid JSON.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"", 0, ""},
        {" \r\n\t", 0, ""},
        {"{}", 0, ""},
        {" { \n} ", 0, ""},
        {R"({"dry_run":true})", 400, "request body takes no members: dry_run"},
        {R"({"b":1,"a":{"x":2},"b":3})", 400, "request body takes no members: b, a"},
        {R"({"\u0074ools":"x"})", 400, "request body takes no members: tools"},
        {"null", 400, "request body must be a JSON object"},
        {"dry_run=true", 400, "request body must be a JSON object"},
        {R"({"dry_run":true)", 400, "invalid JSON body"},
        {"{}{}", 400, "invalid JSON body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The block below runs only for a refusal, so it is this line that fails when a body is
        // let through by mistake.
        EXPECT_EQ(check_no_body_members(c.body).has_value(), c.status != 0);
        if (auto refused = check_no_body_members(c.body)) {
            EXPECT_EQ(refused->status, c.status);
            EXPECT_EQ(refused->message, c.error);
        }
    }
    Dispatched d;
    // No Host header is sent, and the guard lets that pass, so the request gets as far as the body
    // check.
    Ctx refused = d.run("POST", "/api/v1/update", R"({"pin":true})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.response_body,
              R"({"ok":false,"error":"request body takes no members: pin"})");
    // The guard first.
    Ctx foreign = d.run("POST", "/api/v1/update", R"({"pin":true})", {{"Host", "evil.example"}});
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.response_body, "{\"ok\":false,\"error\":\"invalid host header\"}");
}

// A write carries only the query members its route reads; a GET may carry any. A member the
// route reads comes once, and a workspace is never empty, whatever the method. The refusal
// comes after the guard, and the handler never runs.
TEST(Dispatch, QueriesHoldOnlyWhatTheirRouteReadsAndEachOnce) {
    // The members that the imagined route reads; the rows below are judged against these two.
    const std::vector<std::string> read = {"workspace", "force"};
    using Query = std::map<std::string, std::string>;
    using Names = std::vector<std::string>;
    // Repeats come in a list of their own because the map keeps one value per name. Its order is
    // also why "dry_run" is named before "tools". A repeat matters only for a member the route
    // reads: "dry_run" given twice passes when write is false, while "force" given twice is
    // refused either way.
    struct Case {
        Query query;
        Names repeated;
        bool write;
        std::string error;
    } cases[] = {
        {{}, {}, true, ""},
        {{{"force", "true"}}, {}, true, ""},
        {{{"dry_run", "true"}}, {}, true, "query member not read by this route: dry_run"},
        {{{"dry_run", "true"}}, {"dry_run"}, false, ""},
        {{{"workspace", "/w"}, {"tools", "x"}, {"dry_run", ""}},
         {},
         true,
         "query member not read by this route: dry_run, tools"},
        {{{"", "x"}}, {}, true, "query member not read by this route: "},
        {{{"Workspace", "/w"}}, {}, true, "query member not read by this route: Workspace"},
        {{{"force", "true"}}, {"force"}, true, "query member given twice: force"},
        {{{"force", "true"}, {"workspace", "/w"}},
         {"force", "workspace"},
         false,
         "query member given twice: force, workspace"},
        {{{"workspace", ""}}, {}, true, "invalid workspace path"},
        {{{"workspace", ""}}, {}, false, "invalid workspace path"},
        {{{"workspace", "/w"}, {"force", ""}}, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto refused = check_query_members(c.query, c.repeated, read, c.write);
        // No refusal is compared as an empty text, so a refusal without a message would look like
        // a pass here.
        EXPECT_EQ(refused ? refused->message : "", c.error);
        if (refused) {
            EXPECT_EQ(refused->status, 400);
        }
    }
    // An empty workspace is no fault where the route reads none.
    EXPECT_FALSE(check_query_members({{"workspace", ""}}, {}, {"force"}, false));

    Dispatched d;
    Ctx update = d.run("POST", "/api/v1/update?pin=true");
    EXPECT_EQ(update.status, 400);
    EXPECT_EQ(update.response_body,
              R"({"ok":false,"error":"query member not read by this route: pin"})");
    Ctx foreign = d.run("POST", "/api/v1/update?pin=true", "", {{"Host", "evil.example"}});
    EXPECT_EQ(foreign.response_body, "{\"ok\":false,\"error\":\"invalid host header\"}");
    // A member the route declares reaches the handler.
    Ctx reviewed = d.run("POST", "/api/v1/uninstall/reviewed?review_token=");
    // The empty token gets an error about its value and not about its name, which shows that the
    // request went past the query check.
    EXPECT_EQ(reviewed.response_body, R"({"ok":false,"error":"review_token is required"})");
    Ctx health = d.run("GET", "/api/v1/health?pin=true&pin=false");
    // The repeated "pin" does no harm: the route does not read it, and a GET may carry such
    // members.
    EXPECT_EQ(health.status, 200);
    // Which of the two a route would take is never guessed; nor an empty workspace read as none.
    Ctx twice = d.run("DELETE", "/api/v1/jobs/job_x?force=true&%66orce=false");
    // "%66orce" decodes to "force", so names are compared after decoding, and a second spelling
    // cannot hide a repeat.
    EXPECT_EQ(twice.response_body, R"({"ok":false,"error":"query member given twice: force"})");
    Ctx empty = d.run("GET", "/api/v1/files?workspace=");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.response_body, R"({"ok":false,"error":"invalid workspace path"})");
}

// A body holds only the members its route's schema lists, and all it requires: every other
// member is named, once, in body order, then the first required one missing; keys compared
// as the route's reader compares them. One sent empty or null is there. What no reader could
// take is left to the route's own reader.
TEST(Dispatch, BodiesHoldOnlyTheMembersTheirSchemaListsAndAllItRequires) {
    const std::vector<std::string> members = {"workspace", "path", "content"};
    // The order matters: the first name missing in this list is the one reported, so "{}" gives
    // "path is required" whatever the body's own order would be.
    const std::vector<std::string> required = {"path", "content"};
    struct Case {
        std::string body;
        std::string error;
        BodyKeys keys = BodyKeys::as_written;
    } cases[] = {
        {"", "path is required"},
        {" \n ", "path is required"},
        {"{}", "path is required"},
        {R"({"content":"x"})", "path is required"},
        {R"({"path":"a","content":""})", ""},
        {R"({"path":"a","content":null,"workspace":""})", ""},
        {R"({"workspce":"/w2","path":"a","content":"x"})", "unknown member: workspce"},
        // Unknown members come first: a misspelt member is named, not only the one it missed.
        {R"({"path":"a","contents":"x"})", "unknown member: contents"},
        {R"({"b":1,"path":"a","a":{"content":"x"},"b":[2]})", "unknown member: b, a"},
        {R"({"Path":"a","content":"x"})", "unknown member: Path"},
        // Spelt with an escape, a key names a member only for a reader that decodes keys.
        {R"({"p\u0061th":"a","content":"x"})", "unknown member: p\\u0061th"},
        {R"({"p\u0061th":"a","content":"x"})", "", BodyKeys::decoded},
        {R"({"p\u0061thx":"a"})", "unknown member: pathx", BodyKeys::decoded},
        {R"({"content":1,"path":2})", ""},  // the reader refuses the kinds
        {R"({"zz":1)", ""},
        {"[]", ""},
        {"zz=1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto refused = check_body_members(c.body, members, required, c.keys);
        EXPECT_EQ(refused ? refused->message : "", c.error);
        if (refused) {
            EXPECT_EQ(refused->status, 400);
        }
    }
    // A route that answers an absent member itself requires none here.
    EXPECT_FALSE(check_body_members("", members, {}, BodyKeys::as_written));

    Dispatched d;
    // The file lies in the directory that is also the working directory. It is read again after
    // both refused writes, which shows that neither reached it.
    const std::string agents = d.t.write("AGENTS.md", "kept\n");
    Ctx put = d.run("PUT", "/api/v1/files/content",
                    R"({"workspce":"/elsewhere","path":"AGENTS.md","content":"new"})");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.response_body, R"({"ok":false,"error":"unknown member: workspce"})");
    Ctx missing =
        d.run("PUT", "/api/v1/files/content?workspace=" + d.t.path(), R"({"path":"AGENTS.md"})");
    EXPECT_EQ(missing.response_body, R"({"ok":false,"error":"content is required"})");
    EXPECT_EQ(testing::read_file(agents), "kept\n");
    // An area's body: its members, and the verb the path word overrides.
    Ctx sync = d.run("POST", "/api/v1/skills/sync", R"({"tool":["cursor"],"subcommand":"x"})");
    EXPECT_EQ(sync.response_body, R"({"ok":false,"error":"unknown member: tool"})");
    Ctx foreign =
        d.run("POST", "/api/v1/skills/sync", R"({"tool":["cursor"]})", {{"Host", "evil.example"}});
    EXPECT_EQ(foreign.response_body, "{\"ok\":false,\"error\":\"invalid host header\"}");
    // A route whose own reader answers an absent member keeps its answer.
    Ctx job = d.run("POST", "/api/v1/jobs", R"({"args":["x"]})");
    // check_body_members refuses with 400, so the 422 shows that the answer is the route's own.
    EXPECT_EQ(job.status, 422);
    EXPECT_EQ(job.response_body, R"({"ok":false,"error":"cmd is required"})");
}

TEST(Dispatch, EveryRouteReachesAHandlerAndStandInsNameTheirs) {
    Dispatched d;
    for (const auto& route : d.table.routes) {
        if (route.handler == "events") continue;  // takes the connection over
        std::string target;
        // Each parameter word is replaced by "x1", a value that need not exist: the handler may
        // refuse it, as long as it is reached.
        for (const auto& w : route.words) target += "/" + (w.front() == ':' ? "x1" : w);
        if (target.empty()) target = "/";
        for (Method m : route.methods) {
            Ctx ctx = d.run(std::string(method_name(m)), target);
            SCOPED_TRACE(std::string(method_name(m)) + " " + target);
            // Stops the test here, as the checks that follow read an answer that would not be
            // there.
            ASSERT_TRUE(ctx.sent);
            // A handler may answer 404 for "x1" in words of its own. Only this exact text, which
            // the dispatcher gives when no route fits, counts as a failure.
            EXPECT_NE(ctx.response_body, "404 Not Found");
            if (!route.plain && !route.param) {
                EXPECT_EQ(ctx.status, 501);
                EXPECT_EQ(ctx.content_type, "application/json");
                EXPECT_EQ(ctx.response_body,
                          "{\"ok\":false,\"error\":\"not yet available: " + route.handler + "\"}");
            }
        }
    }
}

TEST(Dispatch, AnswersOfTheDispatcherItself) {
    Dispatched d;
    Ctx missing = d.run("GET", "/api/v1/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, "text/plain");
    EXPECT_EQ(missing.response_body, "404 Not Found");

    Ctx broken = d.run("GET", "/api/v1/people/%zz");
    // A broken escape in the path makes the target unreadable, and that is answered as an unknown
    // path, not as a bad request.
    EXPECT_EQ(broken.status, 404);

    // The content type names no boundary, so the form cannot be split, and the request ends before
    // the install handler.
    Ctx form = d.run("POST", "/api/v1/install", "no boundary here",
                     {{"Content-Type", "multipart/form-data"}});
    EXPECT_EQ(form.status, 400);
    EXPECT_EQ(form.content_type, "text/plain");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own wording free.
    EXPECT_EQ(form.response_body.rfind("Failed to parse form data: ", 0), 0u);

    // The guard comes before the handler.
    Ctx refused = d.run("GET", "/api/v1/files", "", {{"Host", "evil.example"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.response_body, "{\"ok\":false,\"error\":\"invalid host header\"}");
}

TEST(Dispatch, OversizedBodiesAreRefusedAfterTheGuard) {
    Dispatched d;
    Ctx ctx;
    ctx.method = Method::POST;
    ctx.target = "/api/v1/install";
    // The flag alone stands for the large body; body stays empty. run has no way to set it, so
    // this test fills its Ctx by hand.
    ctx.body_too_large = true;
    handle_request_and_route(*d.app, ctx, d.table);
    EXPECT_EQ(ctx.status, 413);
    EXPECT_EQ(ctx.response_body, "{\"ok\":false,\"error\":\"request body too large\"}");

    // The copy still carries the first answer and the flag for the large body. sent is reset so
    // that it can be answered anew, and 400 in place of the old 413 shows that the host is judged
    // before the size.
    Ctx foreign = ctx;
    foreign.sent = false;
    // These views point to string literals, which live as long as the program, so nothing has to
    // be cleared afterwards as in run.
    foreign.headers = {{"Host", "evil.example"}};
    handle_request_and_route(*d.app, foreign, d.table);
    EXPECT_EQ(foreign.status, 400);
}

TEST(RequestParts, TargetsQueriesAndForms) {
    auto t = parse_target("/a%20b/c?x=1&y=a+b%2B&x=2&flag&bad=%zz");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, "/a b/c");
    EXPECT_EQ(t->query.at("x"), "1");  // the first occurrence wins
    EXPECT_EQ(t->query_repeated, std::vector<std::string>{"x"});
    // Repeated names are decoded and come in name order, not as sent: "b" and "%62" are one name,
    // "a" comes twice, and "c", given once, is left out.
    EXPECT_EQ(parse_target("/?b=1&a=2&%62=3&a&c")->query_repeated,
              (std::vector<std::string>{"a", "b"}));
    // The plus becomes a blank before the escape is decoded: "a+b%2B" gives "a b+". The other way
    // round, the decoded plus would turn into a blank too.
    EXPECT_EQ(t->query.at("y"), "a b+");
    EXPECT_EQ(t->query.at("flag"), "");
    // A broken escape in a query value is kept as it was sent, while one in the path, as in
    // "/bad%4" below, makes the whole target fail.
    EXPECT_EQ(t->query.at("bad"), "%zz");
    EXPECT_EQ(parse_target("/p+q")->path, "/p+q");  // "+" stays in a path
    EXPECT_FALSE(parse_target("*"));
    EXPECT_FALSE(parse_target("/bad%4"));

    // Parameters after the media type, here the charset, do not keep the form from being
    // recognised.
    auto urlencoded = parse_form("application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y");
    EXPECT_EQ(urlencoded.fields, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}}));
    EXPECT_TRUE(parse_form("application/json", "{\"a\":1}").fields.empty());

    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n";
    auto multipart = parse_form("multipart/form-data; boundary=XyZ", body);
    EXPECT_EQ(multipart.error, "");
    EXPECT_EQ(multipart.fields.at("note"), "hello");
    // The line break before a delimiter belongs to the delimiter, so the value ends at "line2" and
    // keeps the break inside it.
    EXPECT_EQ(multipart.fields.at("file"), "line1\r\nline2");
    EXPECT_NE(parse_form("multipart/form-data; boundary=XyZ", "--XyZ\r\nno end").error, "");
    // A boundary that never occurs in the body is an error, so it cannot be mistaken for a form
    // without fields.
    EXPECT_NE(parse_form("multipart/form-data; boundary=Q", body).error, "");
}

}  // namespace
}  // namespace quillmesh::server
