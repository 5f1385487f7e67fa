// The request guard, the refusal answers and the shared bodies.
#include <gtest/gtest.h>

#include <deque>

#include "process_guards.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server_runner.h"

namespace quillmesh::server {
namespace {

// Builds a context by hand, without a server or socket, so that the guard can be called directly.
// Headers keep the given order, and duplicates are kept too.
Ctx request(const std::string& method,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // The context holds views, as it does of the server's read buffer: the texts stay alive
    // for the whole run.
    static std::deque<std::string> texts;
    Ctx ctx;
    ctx.method = method_from_word(method);
    // Growing a deque at its end does not move its elements, so views taken earlier stay valid. A
    // vector could move short strings and leave the views pointing at freed memory.
    for (const auto& [name, value] : headers)
        ctx.headers.emplace_back(texts.emplace_back(name), texts.emplace_back(value));
    return ctx;
}

// A list of pairs rather than a map, since some cases need the same header twice or depend on the
// order.
struct GuardCase {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // "" : passes
};

TEST(Guard, LoopbackBindChecksHostCrossSiteAndOrigin) {
    // The token is empty because a loopback bind asks for none. The port matters: a Host and an
    // Origin that agree on 3848 are still refused, as this server listens on 3847.
    const GuardBind bind{"127.0.0.1", "", 3847};
    const std::vector<GuardCase> cases = {
        {"GET", {{"Host", "127.0.0.1:3847"}}, ""},
        {"GET", {{"Host", "localhost:3847"}}, ""},
        {"GET", {{"Host", "[::1]:3847"}}, ""},
        {"GET", {{"host", "LOCALHOST:3847"}}, ""},
        {"GET", {{"Host", " \tlocalhost:3847 "}}, ""},
        {"GET", {{"Host", "localhost:anything"}}, ""},
        {"GET", {{"Host", "::ffff:127.0.0.1"}}, ""},
        {"GET", {}, ""},
        {"GET", {{"Host", ""}}, ""},
        {"GET", {{"Host", "   "}}, "invalid host header"},
        {"GET", {{"Host", "127.0.0.1.evil.example"}}, "invalid host header"},
        {"GET", {{"Host", "evil.example"}}, "invalid host header"},
        // The first Host header decides.
        {"GET", {{"Host", "localhost"}, {"Host", "evil.example"}}, ""},
        {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}, ""},
        {"POST", {{"Sec-Fetch-Site", "cross-site"}}, "cross-site request forbidden"},
        // Another page on this machine is another site too.
        {"POST", {{"Sec-Fetch-Site", "same-site"}}, "cross-site request forbidden"},
        {"POST", {{"Sec-Fetch-Site", "Cross-Site"}}, "cross-site request forbidden"},
        {"POST", {{"Sec-Fetch-Site", "same-origin"}}, ""},
        {"POST", {{"Sec-Fetch-Site", "none"}}, ""},
        {"DELETE",
         {{"Sec-Fetch-Site", "cross-site"}, {"X-Qmx-Ziriziv", "true"}},
         "cross-site request forbidden"},
        // The desktop client's pages come from a loopback address of their own.
        {"PATCH",
         {{"Sec-Fetch-Site", "cross-site"},
          {"x-qmx-ziriziv", "1"},
          {"Origin", "http://localhost:5173"}},
         ""},
        {"PUT",
         {{"Sec-Fetch-Site", "cross-site"},
          {"X-Qmx-Ziriziv", "1"},
          {"Origin", "https://evil.example"}},
         "origin not allowed"},
        {"POST", {{"X-Qmx-Ziriziv", "1"}, {"Origin", "http://[::1]:8080"}}, ""},
        {"POST", {{"X-Qmx-Ziriziv", "1"}, {"Origin", "null"}}, "origin not allowed"},
        // This server's own pages: the origin is exactly the host and port asked for.
        {"POST", {{"Host", "127.0.0.1:3847"}, {"Origin", "http://127.0.0.1:3847"}}, ""},
        {"POST",
         {{"Host", "localhost:3847"},
          {"Origin", "http://localhost:3847"},
          {"Sec-Fetch-Site", "same-origin"}},
         ""},
        {"POST", {{"Host", "[::1]:3847"}, {"Origin", "http://[::1]:3847"}}, ""},
        {"POST",
         {{"Host", "127.0.0.1:3847"}, {"Origin", "http://127.0.0.1:3848"}},
         "origin not allowed"},
        {"POST",
         {{"Host", "127.0.0.1:3848"}, {"Origin", "http://127.0.0.1:3848"}},
         "origin not allowed"},
        {"POST",
         {{"Host", "127.0.0.1:3847"}, {"Origin", "https://127.0.0.1:3847"}},
         "origin not allowed"},
        {"POST",
         {{"Host", "127.0.0.1:3847"}, {"Origin", "http://localhost:3847"}},
         "origin not allowed"},
        {"POST",
         {{"Host", "127.0.0.1:3847"}, {"Origin", "http://127.0.0.1:3847/x"}},
         "origin not allowed"},
        {"POST", {{"Origin", "http://127.0.0.1:3847"}}, "origin not allowed"},
        {"POST", {{"Origin", "http://127.0.0.1"}}, "origin not allowed"},
        {"POST", {{"Origin", "http://[::1]:8080"}}, "origin not allowed"},
        {"POST", {{"Origin", "file://"}}, "origin not allowed"},
        {"POST", {{"Origin", "null"}}, "origin not allowed"},
        {"POST", {{"Origin", "http://[::1"}}, "origin not allowed"},
        {"POST", {{"Origin", "http://127.0.0.1.evil.example"}}, "origin not allowed"},
        {"POST", {}, ""},
        // An Origin after many other headers is still seen.
        {"POST",
         [] {
             // With 60 fillers the Origin is the 61st header. If the list were cut at a smaller
             // fixed size, the guard would see no Origin and let the request pass.
             std::vector<std::pair<std::string, std::string>> h;
             for (int i = 0; i < 60; ++i) h.emplace_back("X-Filler-" + std::to_string(i), "1");
             h.emplace_back("Origin", "https://evil.example");
             return h;
         }(),
         "origin not allowed"},
    };
    for (const auto& c : cases) {
        auto ctx = request(c.method, c.headers);
        auto refusal = deny_if_remote(bind, ctx);
        std::string shown = c.method;
        for (const auto& [k, v] : c.headers) shown += " [" + k + ": " + v + "]";
        // A passing request gives an empty optional, which is mapped to "" so that one comparison
        // serves both outcomes.
        EXPECT_EQ(refusal.value_or(""), c.refusal) << shown;
    }
}

TEST(Guard, RemoteBindWantsTheExactBearerToken) {
    const GuardBind bind{"0.0.0.0", "s3cret"};
    // Each wrong value differs in one detail: the case of the scheme, a second blank, a trailing
    // blank, the case of the last letter, one letter too few and one too many. Nothing is trimmed
    // or folded before the comparison.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bearer s3cret", ""},
        {"bearer s3cret", "unauthorized"},
        {"Bearer  s3cret", "unauthorized"},
        {"Bearer s3cret ", "unauthorized"},
        {"Bearer s3creT", "unauthorized"},
        {"Bearer s3cre", "unauthorized"},
        {"Bearer s3crets", "unauthorized"},
    };
    for (const auto& [auth, refusal] : cases) {
        // The other three headers would each be refused on a loopback bind. The first case passes
        // in spite of them, so on a remote bind the token alone decides.
        auto ctx = request("POST", {{"Authorization", auth},
                                    {"Host", "evil.example"},
                                    {"Sec-Fetch-Site", "cross-site"},
                                    {"Origin", "https://evil.example"}});
        EXPECT_EQ(deny_if_remote(bind, ctx).value_or(""), refusal) << auth;
    }
    // Reading needs the token too: a GET without an Authorization header is refused.
    EXPECT_EQ(deny_if_remote(bind, request("GET", {})).value_or(""), "unauthorized");
}

TEST(Guard, ProgramStartingGetsAreCheckedLikeWrites) {
    const GuardBind bind{"127.0.0.1", "", 3847};
    // The same GET passes the plain guard and fails the stricter one, so a GET route that starts
    // something has to call deny_if_remote_or_cross_site; the method alone does not protect it.
    auto cross = request("GET", {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_FALSE(deny_if_remote(bind, cross));
    EXPECT_EQ(deny_if_remote_or_cross_site(bind, cross).value_or(""),
              "cross-site request forbidden");
    auto foreign = request("GET", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(deny_if_remote_or_cross_site(bind, foreign).value_or(""), "origin not allowed");
    // A GET without Sec-Fetch-Site and Origin, as a command line tool sends it, passes the
    // stricter check too.
    EXPECT_FALSE(deny_if_remote_or_cross_site(bind, request("GET", {{"Host", "localhost"}})));
}

TEST(Guard, LoopbackHostsAreFourExactStrings) {
    for (const char* yes : {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback(yes)) << yes;
    for (const char* no : {"", "LOCALHOST", "[::1]", "0.0.0.0", "127.0.0.2", "localhost:3847"})
        EXPECT_FALSE(is_loopback(no)) << no;
}

// The guard and the token are checked on the header block: a refused request is answered at
// once and its connection closed, though its body has not come (and never will).
TEST(Guard, ARefusalComesBeforeTheBody) {
    using namespace std::chrono_literals;
    testing::TempDir t;
    testing::CwdGuard in{t.path()};  // the jobs directory goes there
    // Announces five million bytes of which only seven are sent. A server that waited for the body
    // would not answer before the read below times out.
    const std::string promised = "Content-Length: 5000000\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string head;
        std::string refusal;
    };
    // The host is a parameter because the client must connect to the address the server is bound
    // to, which differs for the second server.
    auto refused_at_once = [&](int port, const Case& c, const std::string& host = "127.0.0.1") {
        SCOPED_TRACE(c.head);
        testing::OpenExchange got(port, c.head + promised + "\r\n{\"cmd\":", host);
        ASSERT_TRUE(got.read_answer(10s)) << got.text();
        EXPECT_EQ(testing::parse_reply(got.text()).body, testing::api_error(c.refusal));
        // The condition is never true, so this reads until the server closes the connection or
        // five seconds have passed. Only then does open() tell whether it was really closed.
        got.read_until([](const std::string&) { return false; }, 5s);
        EXPECT_FALSE(got.open());
    };
    {
        // The inner block stops this server before the one with a token is started.
        testing::InProcessServer local;
        for (const Case& c : std::vector<Case>{
                 {"POST /api/v1/jobs HTTP/1.1\r\nHost: evil.example\r\n", "invalid host header"},
                 {"PUT /api/v1/files/content HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: "
                  "cross-site\r\n",
                  "cross-site request forbidden"}})
            refused_at_once(local.port, c);
    }
    testing::InProcessServer remote([](App& app) {
        // This address is not one of the four loopback strings, so the guard treats the bind as
        // remote and asks for the token, although the traffic stays on this machine.
        app.host = "127.0.0.2";
        app.auth_token = "t";
    });
    refused_at_once(remote.port,
                    {"POST /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.2\r\nAuthorization: "
                     "Bearer u\r\n",
                     "unauthorized"},
                    "127.0.0.2");
}

TEST(DenyAnswers, StatusFollowsTheWordsOfTheMessage) {
    // The status is read from the words, in any case, and the more specific ones win: "invalid
    // host header" is 400 but "invalid" alone 422, and "run not found (invalid id)" is 404.
    // Without a known word, or with an empty message, it is 403. Rewording a message can therefore
    // change its status.
    const std::vector<std::pair<std::string, int>> cases = {
        {"invalid host header", 400},
        {"Bad Request: x", 400},
        {"Unauthorized", 401},
        {"cross-site request forbidden", 403},
        {"origin not allowed", 403},
        {"the original was lost", 403},
        {"run not found (invalid id)", 404},
        {"forbidden and invalid", 403},
        {"conflicting edit", 409},
        {"max concurrent jobs (2) reached", 429},
        {"too many event subscribers", 429},
        {"invalid", 422},
        {"unprocessable thing", 422},
        {"", 403},
        {"something else", 403},
    };
    for (const auto& [message, status] : cases) {
        // A new context for each case, since a context keeps its first answer and would ignore the
        // later ones.
        Ctx ctx;
        respond_deny(ctx, message);
        EXPECT_EQ(ctx.status, status) << message;
        EXPECT_EQ(ctx.content_type, "application/json");
        EXPECT_EQ(ctx.response_body, to_json(DenyErr{false, message}));
    }
    Ctx unauthorized;
    respond_deny(unauthorized, "unauthorized");
    EXPECT_EQ(unauthorized.response_body, "{\"ok\":false,\"error\":\"unauthorized\"}");
    // 12 bytes up to the first comma, 8 for the error key with its colon, 14 for the quoted word
    // and 1 for the brace make 35, so there is no newline at the end.
    EXPECT_EQ(unauthorized.response_body.size(), 35u);
}

TEST(Bodies, CompactJsonWithEscapesAndUtf8) {
    EXPECT_EQ(to_json(DenyErr{false, "a\"b\\c\nd\te\x01 caf\xC3\xA9"}),
              "{\"ok\":false,\"error\":\"a\\\"b\\\\c\\nd\\te\\u0001 caf\xC3\xA9\"}");
    EXPECT_EQ(to_json(MsgResp{true, ""}), "{\"ok\":true,\"message\":\"\"}");
    core::CommandResult r;
    r.command = "install";
    r.ok = false;
    r.message = "m";
    // Neither the command nor this check appears in the answer: cmd_resp_from carries over only
    // ok, message and data. Empty data is written as {} and not left out.
    r.checks.push_back({"c", "n", "ok", "d"});
    EXPECT_EQ(to_json(cmd_resp_from(r)), "{\"ok\":false,\"message\":\"m\",\"data\":{}}");
    // Set in the order z, a to show that members keep the order of insertion and are not sorted.
    r.data.set("z", "1");
    r.data.set("a", "2");
    EXPECT_EQ(to_json(cmd_resp_from(r)),
              "{\"ok\":false,\"message\":\"m\",\"data\":{\"z\":\"1\",\"a\":\"2\"}}");
}

TEST(Bodies, OneAnswerPerRequest) {
    Ctx ctx;
    ctx.set_status(201);
    ctx.send_response_to_client("text/plain", "first");
    ctx.set_status(500);
    // The first answer stands, so a handler that goes on after sending a refusal cannot replace
    // it.
    ctx.send_response_to_client("text/plain", "second");
    EXPECT_EQ(ctx.response_body, "first");
    // A taken-over request without a connection writes nothing.
    Ctx taken;
    // A context built by hand has no connection to hand over: the flag is set while the pointer
    // stays null, so a caller has to test the pointer before writing to it.
    taken.take_over_connection();
    EXPECT_TRUE(taken.taken_over);
    EXPECT_FALSE(taken.connection);
    taken.send_response_to_client("text/plain", "");
    EXPECT_EQ(taken.response_body, "");
}

}  // namespace
}  // namespace quillmesh::server
