// `quillmesh serve` as a user starts it: the bind policy, the server's own endpoints, the
// stand-in answers, the self-check, the browser opener and the status page in a browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "cli_machine.h"
#include "core/base/store.h"
#include "server_runner.h"

namespace quillmesh::testing {
namespace {

using namespace std::chrono_literals;

// Starts the server as a command and looks at it from outside: exit codes and output for starts
// that must fail, answers over HTTP for those that run. CliMachine runs a command to its end,
// which suits refusals; ServerProcess keeps a server up while a test talks to it at base().
// Ordinary requests go through http_call or http_get_reply, while raw_exchange or a plain socket
// serves where exact bytes or their timing count. Towards the end a headless Chromium loads pages,
// one of them from PageServer, whose other port makes it a foreign origin to the server under
// test.
TEST(Serve, RemoteBindNeedsBothSwitchesAndCreatesNothing) {
    CliMachine m;
    m.cwd = m.t("work");
    make_dirs(m.cwd);
    auto refused = m.run({"serve", "--host", "0.0.0.0", "--no-browser"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("remote bind requires --allow-remote AND --auth-token (ADR-028)"),
              std::string::npos)
        << refused.out << refused.err;
    EXPECT_FALSE(path_exists(m.cwd + "/.quillmesh"));

    // LOCALHOST in capitals is not taken for a loopback name: with a token but without
    // --allow-remote the start is refused, and the JSON answer repeats the host as it was typed.
    auto json =
        m.run({"serve", "--host", "LOCALHOST", "--auth-token", "t", "--no-browser", "--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find("\"data\":{\"host\":\"LOCALHOST\"}"), std::string::npos) << json.out;

    // A token variable that is set but empty counts as no token, so --allow-remote is still not
    // enough.
    m.env["QUILLMESH_TOKEN"] = "";
    auto empty_env = m.run({"serve", "--host", "0.0.0.0", "--allow-remote", "--no-browser"});
    EXPECT_EQ(empty_env.code, 1);

    auto no_value = m.run({"serve", "--port"});
    // Exit code 2 stands for arguments that cannot be read, 1 for a start that the bind policy
    // refuses.
    EXPECT_EQ(no_value.code, 2);
    EXPECT_EQ(no_value.err, "--port requires an argument\n");
    EXPECT_FALSE(path_exists(m.cwd + "/.quillmesh"));
}

TEST(Serve, ABusyPortOrOneOutOfRangeEndsWithTheReasonOnly) {
    // Holds its port for the whole test, so the second start meets one that is taken.
    ServerProcess first;
    CliMachine m;
    auto busy = m.run({"serve", "--no-browser", "--port", std::to_string(first.port)});
    EXPECT_EQ(busy.code, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;

    // Refused before anything starts, the default port and an empty value included.
    for (const char* port : {"70000", "abc", "0", "", " 80"}) {
        // Zero does not ask the system for a free port here, and the blank before 80 is not
        // trimmed: both are refused like a word.
        auto range = m.run({"serve", "--no-browser", "--port", port});
        EXPECT_EQ(range.code, 2) << port;
        EXPECT_EQ(range.out, "");
        EXPECT_EQ(range.err,
                  std::string("--port must be a whole number from 1 to 65535: ") + port + "\n");
    }
    // The joined form hands over an empty value and gets the range message, unlike a bare --port
    // at the end, which is told that an argument is missing.
    auto joined = m.run({"serve", "--no-browser", "--port="});
    EXPECT_EQ(joined.code, 2);
    EXPECT_EQ(joined.err, "--port must be a whole number from 1 to 65535: \n");
    EXPECT_FALSE(path_exists(m.cwd + "/.quillmesh"));
}

TEST(Serve, HelpShowsThePortAsANumber) {
    CliMachine m;
    auto help = m.run({"help", "serve"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--port <int>"), std::string::npos) << help.out;
}

TEST(Serve, SaysWhereItListensWhileItRuns) {
    ServerProcess s;
    const std::string line = "[serve] listening on " + s.base() + "\n";
    // The line may trail the first answer by a moment.
    for (int i = 0; i < 200 && s.err().find(line) == std::string::npos; ++i)
        std::this_thread::sleep_for(25ms);
    // All of standard error is compared, so the line must be the only one. The wait above gives up
    // after about 5 seconds, 200 turns of 25 ms.
    EXPECT_EQ(s.err(), line);
    EXPECT_EQ(s.out(), "");
}

TEST(Serve, OwnEndpointsAnswer) {
    ServerProcess s;
    auto version = http_get_reply(s.base() + "/api/v1/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.headers["content-type"], "application/json");
    EXPECT_EQ(version.body, "{\"ok\":true,\"version\":\"1.43.0\",\"commit\":\"\",\"uptime_s\":0}");

    auto health = http_get_reply(s.base() + "/api/v1/health");
    // Matched by a pattern because the uptime moves on and the commit may be empty or hexadecimal.
    EXPECT_TRUE(std::regex_match(
        health.body,
        std::regex(R"(\{"ok":true,"version":"1\.43\.0","commit":"[0-9a-f]*","uptime_s":\d+\})")))
        << health.body;
    EXPECT_TRUE(check_against_schema(health.body, "VersionResponse").empty());

    auto missing = parse_reply(raw_exchange(
        s.port, "GET /api/v1/nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // The head is compared byte for byte, header order included. 13 is the length of "404 Not
    // Found".
    EXPECT_EQ(missing.head,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: close");
    EXPECT_EQ(missing.body, "404 Not Found");

    auto evil = http_get_reply(s.base() + "/api/v1/health", {"Host: evil.example"});
    EXPECT_EQ(evil.status, 400);
    EXPECT_EQ(evil.body, "{\"ok\":false,\"error\":\"invalid host header\"}");
    // The foreign Host that the API path has just refused is accepted for the page at the root.
    auto page = http_get_reply(s.base() + "/", {"Host: evil.example"});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");

    auto openapi = http_get_reply(s.base() + "/api/v1/openapi.json");
    EXPECT_EQ(openapi.headers["content-type"], "text/plain");
    // The file in the source tree is the reference. The server carries an embedded copy, so after
    // an edit the program has to be built again before the two agree.
    EXPECT_EQ(openapi.body,
              read_file(std::string(QUILLMESH_SOURCE_DIR) + "/docs/surface/openapi.json"));
    auto help = http_get_reply(s.base() + "/api/v1/help");
    EXPECT_EQ(help.body,
              read_file(std::string(QUILLMESH_SOURCE_DIR) + "/docs/surface/cli-help.md"));

    auto cross = http_call("POST", s.base() + "/api/v1/install", {"Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(cross.status, 403);
    EXPECT_EQ(cross.body, "{\"ok\":false,\"error\":\"cross-site request forbidden\"}");

    EventStream events(s.port, "/api/v1/events");
    // Waits for the blank line that ends a server-sent event, so the event is read whole. Until
    // the name arrives the inner find() gives npos, and a search from there finds nothing.
    ASSERT_TRUE(events.read_until(
        [](const std::string& t) {
            return t.find("\n\n", t.find("backend.ready")) != std::string::npos;
        },
        5s));
    // The number behind the hyphen in the id is the sequence number: the first event has 1 there
    // and 1 again as seq in its data.
    EXPECT_TRUE(
        std::regex_search(events.messages().at(0),
                          std::regex("^id: \\d+-1\nevent: backend.ready\ndata: \\{\"seq\":1,")));
}

TEST(Serve, EveryRouteAnswersWithoutTheNotFoundPage) {
    ServerProcess s;
    // A handler may answer 404 itself, with a JSON body. The loop below therefore tells a missing
    // route by the plain text of the body and not by the status.
    auto hits = http_call("POST", s.base() + "/api/v1/memory/hits");
    EXPECT_EQ(hits.status, 404);
    EXPECT_EQ(hits.body, "{\"ok\":false,\"error\":\"unknown memory subcommand: hits\"}");

    for (const auto& route : server::generate_routes().routes) {
        // A parameter in the path, such as :id, becomes x1, which need not name anything: an error
        // from the handler itself still passes.
        std::string target = std::regex_replace(route.path, std::regex(":[a-z]+"), "x1");
        // These two handlers stream events, and a call that waits for the end of the answer could
        // hang on them.
        if (route.handler == "events" || route.handler == "jobs_events") continue;
        for (auto method : route.methods) {
            auto r = http_call(std::string(server::method_name(method)), s.base() + target);
            // Every HTTP status has three digits, so 0 can only mean that no answer was read.
            EXPECT_NE(r.status, 0) << route.handler;
            EXPECT_NE(r.body, "404 Not Found") << route.handler;
        }
    }
}

TEST(Serve, RequestLimits) {
    ServerProcess s;
    // One header value of 9000 bytes has to be over the limit, so raising the limit past that
    // breaks this check.
    std::string big_header =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') +
        "\r\n\r\n";
    EXPECT_EQ(parse_reply(raw_exchange(s.port, big_header)).status, 431);

    // Announces 9 MiB but sends none of it, so the server has to refuse on the Content-Length
    // alone, without waiting for the body.
    std::string big_body = "POST /api/v1/install HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(9 * 1024 * 1024) + "\r\n\r\n";
    auto too_large = parse_reply(raw_exchange(s.port, big_body));
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body, "{\"ok\":false,\"error\":\"request body too large\"}");

    // GET bodies are read, and a request gets one answer on a kept-alive connection.
    auto two = raw_exchange(
        s.port,
        "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n{ }"
        "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // If the three bytes "{ }" were left unread, they would be taken for the start of the second
    // request, and its answer would not be a 200. Counting goes on one character past each match,
    // so a status line counts once.
    size_t answers = 0;
    for (auto p = two.find("HTTP/1.1 200 OK"); p != std::string::npos;
         p = two.find("HTTP/1.1 200 OK", p + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << two;

    // Framing that cannot be read is refused, then the connection ends.
    for (const std::string framing :
         {"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
          "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabc", "Content-Length: 3x\r\n\r\nabc"}) {
        // The framings are a chunk size that is not hexadecimal, two lengths that disagree, and a
        // length with a letter behind it. Guessing at any of them could leave both sides at odds
        // about where the next request begins.
        auto bad = parse_reply(
            raw_exchange(s.port, "POST /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing));
        EXPECT_EQ(bad.status, 400) << framing;
        EXPECT_EQ(bad.body, "{\"ok\":false,\"error\":\"bad request\"}") << framing;
    }

    // A job id longer than a file name can be is no job.
    const std::string long_id = "job_" + std::string(300, 'a');
    // The id has 304 characters, and common Linux file systems stop at 255 bytes for a name.
    // Opening such a path fails with an error other than "no such file", which must still come out
    // as 404.
    for (const std::string tail : {"", "/log"}) {
        auto r = http_get_reply(s.base() + "/api/v1/jobs/" + long_id + tail);
        EXPECT_EQ(r.status, 404) << tail << r.body;
    }
}

// A client that asks to be told before it sends its body hears "100 Continue" at once.
TEST(Serve, ExpectContinueIsAnsweredBeforeTheBody) {
    ServerProcess s;
    // A plain socket, because the body has to be held back until the interim answer has arrived.
    const int fd = connect_loopback(s.port);
    ASSERT_GE(fd, 0);
    const std::string body = "{\"cmd\":\"--version\"}";
    const std::string head =
        "POST /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
        "100-continue\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    std::string got;
    // Reads until `want` is in `got`, the stream ends, or 200 turns of at most 50 ms are used up,
    // about 10 seconds. Both calls add to the same `got`, so after the second it holds the interim
    // and the final answer.
    auto read_until = [&](const std::string& want) {
        for (int i = 0; i < 200 && got.find(want) == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got.find(want) != std::string::npos;
    };
    EXPECT_TRUE(read_until("HTTP/1.1 100 Continue\r\n\r\n")) << got;
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(body.size()));
    // The answer repeats the command, which shows that the body was read. Its status line comes
    // earlier in the stream, so it must be in `got` for the next check.
    EXPECT_TRUE(read_until("\"cmd\":\"--version\"")) << got;
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    ::close(fd);
}

TEST(Serve, SelfCheckReportsItsFourChecks) {
    ServerProcess s;
    auto ok = http_get_reply(s.base() + "/api/v1/selfcheck");
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(check_against_schema(ok.body, "SelfcheckResponse").empty()) << ok.body;
    const std::string jobs_dir = s.cwd + "/.quillmesh/server";
    // Spelled out to the closing bracket, so the order of the checks counts and a fifth one would
    // fail. The 74 must follow the route table, and the version must follow the release.
    std::string want =
        "\"checks\":[{\"name\":\"openapi_fresh\",\"status\":\"ok\",\"detail\":\"embedded "
        "openapi.json matches runtime version 1.43.0\"},{\"name\":\"jobs_dir_writable\",\"status\":"
        "\"ok\",\"detail\":\"" +
        jobs_dir +
        "\"},{\"name\":\"bind_policy\",\"status\":\"ok\","
        "\"detail\":\"127.0.0.1 "
        "allow_remote=false\"},{\"name\":\"route_manifest_match\",\"status\":"
        "\"ok\",\"detail\":\"74 routes match embedded OpenAPI\"}]}";
    // rfind() from position 0 can match at the very start only, so a result of 0 means that the
    // text is a prefix.
    EXPECT_EQ(ok.body.rfind("{\"ok\":true,\"version\":\"1.43.0\",\"commit\":\"", 0), 0u) << ok.body;
    EXPECT_NE(ok.body.find(want), std::string::npos) << ok.body;

    // Taken away under the running server, which shows that the check looks at the directory anew
    // for each request.
    std::filesystem::remove_all(jobs_dir);
    auto warn = http_get_reply(s.base() + "/api/v1/selfcheck");
    EXPECT_NE(warn.body.find("{\"name\":\"jobs_dir_writable\",\"status\":\"warn\""),
              std::string::npos);
    // A warning leaves the overall ok true; the next test shows that an error makes it false.
    EXPECT_EQ(warn.body.rfind("{\"ok\":true,", 0), 0u);
}

TEST(Serve, SelfCheckSeesANewerRuntimeVersion) {
    TempDir root;
    root.write("VERSION", "1.44.0\n");
    ServerProcess::Options options;
    // The root directory supplies the runtime version from its VERSION file, so it can differ from
    // the one embedded in the program without another build.
    options.env_overrides = {{"QUILLMESH_ROOT", root.path()}};
    ServerProcess s(options);
    auto r = http_get_reply(s.base() + "/api/v1/selfcheck");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"ok\":false,\"version\":\"1.44.0\"", 0), 0u) << r.body;
    // The three escaped bytes are a long dash in UTF-8.
    EXPECT_NE(
        r.body.find("\"status\":\"err\",\"detail\":\"embedded openapi.json declares 1.43.0, "
                    "runtime is 1.44.0 \xE2\x80\x94 regenerate with scripts/generate_surface\""),
        std::string::npos)
        << r.body;
}

TEST(Serve, RemoteBindWithTheEnvironmentsToken) {
    // Any address but the usual loopback names counts as remote; this one stays on the machine.
    ServerProcess::Options o;
    o.host = "127.0.0.2";
    // An empty --auth-token= does not blank out the token: the one from the environment holds, as
    // the 401 and the 200 below show.
    o.extra_args = {"--allow-remote", "--auth-token="};
    o.env_overrides = {{"QUILLMESH_TOKEN", "x"}};
    ServerProcess s(o);
    auto without = http_get_reply(s.base() + "/api/v1/health");
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(without.body, "{\"ok\":false,\"error\":\"unauthorized\"}");
    auto with = http_get_reply(s.base() + "/api/v1/health", {"Authorization: Bearer x"});
    EXPECT_EQ(with.status, 200);
    // The field is compared as sent: a trailing blank is another token.
    for (const auto& [field, status] :
         std::vector<std::pair<std::string, int>>{{"Authorization: Bearer x", 200},
                                                  {"Authorization:Bearer x", 200},
                                                  {"Authorization: Bearer x ", 401},
                                                  {"Authorization: Bearer x\t", 401}}) {
        // Sent raw because the last two fields differ from the first by a space or a tab at the
        // end, which an HTTP client might drop. The host is passed on since this server does not
        // listen on 127.0.0.1. A missing blank after the colon, as in the second field, does no
        // harm.
        auto r = parse_reply(
            raw_exchange(s.port,
                         "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             field + "\r\n\r\n",
                         10s, s.host));
        EXPECT_EQ(r.status, status) << field;
    }
    auto check = http_get_reply(s.base() + "/api/v1/selfcheck", {"Authorization: Bearer x"});
    EXPECT_NE(check.body.find("\"detail\":\"127.0.0.2 allow_remote=true\""), std::string::npos)
        << check.body;
    EXPECT_EQ(check.body.find("\"x\""), std::string::npos);  // the token is never shown
}

TEST(Serve, OpensTheBrowserOnTheAddress) {
    TempDir bin;
    // Written aside and renamed, so the file is never seen half written.
    write_script(bin("xdg-open"), "#!/bin/sh\necho \"$@\" > \"" + bin("opened.part") +
                                      "\" && mv \"" + bin("opened.part") + "\" \"" + bin("opened") +
                                      "\"\n");
    ServerProcess::Options o;
    o.no_browser = false;
    o.env_overrides["PATH"] = bin.path() + ":/usr/local/bin:/usr/bin:/bin";
    ServerProcess s(o);
    // The server can be answering before the opener has run, so the file gets up to 4 seconds, 200
    // turns of 20 ms.
    for (int i = 0; i < 200 && !path_exists(bin("opened")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(path_exists(bin("opened")));
    EXPECT_EQ(read_file(bin("opened")), s.base() + "\n");
}

// A page server on another loopback port: every request gets the one page, then the
// connection ends.
class PageServer {
  public:
    // Gives up without a thread if any socket call fails; port() then stays 0, which the caller
    // has to check.
    explicit PageServer(std::string page) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one on bind(), and
        // getsockname() then tells which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
        // `answer` is captured by copy, since the constructor's local is gone while the thread
        // still serves.
        thread_ = std::thread([this, answer] {
            while (!stop_) {
                // The wait ends after 100 ms at the latest so that stop_ is looked at again. A
                // bare accept() would block with no client and the destructor's join would not
                // return.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::string got;
                char buf[4096];
                // Reads to the blank line that ends the headers, because closing with unread bytes
                // can reset the connection and lose the answer. After 40 turns of 50 ms, about 2
                // seconds, it stops waiting, so a connection opened in advance and left silent
                // does not hold up the next for long.
                for (int i = 0; i < 40 && got.find("\r\n\r\n") == std::string::npos; ++i) {
                    pollfd r{c, POLLIN, 0};
                    if (::poll(&r, 1, 50) <= 0) continue;
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                // A browser that has hung up is no failure here, so the result is dropped.
                [[maybe_unused]] auto sent = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The thread must have ended before the descriptor is closed, or it could poll a number that
    // has since been given to another file. joinable() is false when the constructor gave up
    // early.
    ~PageServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // The thread holds `this` and the destructor closes fd_, so a second object with the same
    // members would break both. Deleting the copy also leaves the class without a move.
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    // Set by the thread that destroys the object and read by the serving one, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A page from another port on this machine sends the request a browser lets any page send
// without asking: no preflight, a text body that reads as JSON. No job may come of it.
TEST(Serve, APageOnAnotherLoopbackPortCannotStartJobs) {
    // Without Chromium this test is skipped, while the status page test below fails.
    if (!path_exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
    ServerProcess s;
    // catch() stands before the last then(), so data-sent is set whether the fetch succeeds or
    // not. It shows that the page got as far as sending, and says nothing about the server's
    // answer.
    const std::string script =
        "fetch('" + s.base() +
        "/api/v1/jobs',{method:'POST',mode:'no-cors',headers:{'Content-Type':'text/plain'},"
        "body:'{\"cmd\":\"--version\"}'}).catch(function(){}).then(function(){"
        "document.body.setAttribute('data-sent','yes');});";
    PageServer page("<!doctype html><html><body><script>" + script + "</script></body></html>");
    ASSERT_NE(page.port(), 0);
    TempDir profile;
    RunSpec spec;
    // The virtual time budget gives the script's fetch time to finish before --dump-dom prints the
    // document, so the attribute can be in the output.
    spec.args = {"--headless",
                 "--no-sandbox",
                 "--disable-gpu",
                 "--no-first-run",
                 "--user-data-dir=" + profile.path(),
                 "--virtual-time-budget=10000",
                 "--dump-dom",
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/"};
    spec.env = s.env;
    auto dom = run_program("/usr/bin/chromium", spec);
    if (dom.code != 0 || dom.out.find("<body") == std::string::npos)
        GTEST_SKIP() << "chromium did not start: " << dom.err.substr(0, 400);
    // Without this the empty job list below would prove nothing, as the script might not have run.
    ASSERT_NE(dom.out.find("data-sent=\"yes\""), std::string::npos) << dom.out;
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs").body, "{}");
}

// The same requests as curl sends them: headers a browser would add decide, and a client that
// adds none is let through.
TEST(Serve, OnlyThisServersOwnPagesOrNoBrowserStartJobs) {
    ServerProcess s;
    const std::string own = "Origin: " + s.base();
    // Port 1, or 2 should the server itself be on 1, so this origin can never equal the server's
    // own.
    const std::string other = "Origin: http://127.0.0.1:" + std::to_string(s.port == 1 ? 2 : 1);
    const std::string body = "{\"cmd\":\"--version\"}";
    // Either header is enough for a refusal by itself. An origin is scheme, host and port
    // together, so https on the right port is foreign, and so is null.
    const std::vector<std::vector<std::string>> refused = {
        {other, "Sec-Fetch-Site: same-site", "Content-Type: text/plain"},
        {other},
        {"Sec-Fetch-Site: same-site"},
        {"Origin: null"},
        {"Origin: https://127.0.0.1:" + std::to_string(s.port)},
    };
    for (const auto& headers : refused) {
        auto r = http_call("POST", s.base() + "/api/v1/jobs", headers, body);
        EXPECT_EQ(r.status, 403) << headers[0];
    }
    // Looked at before the accepted calls, which do add jobs.
    EXPECT_EQ(http_get_reply(s.base() + "/api/v1/jobs").body, "{}");
    EXPECT_EQ(
        http_call("POST", s.base() + "/api/v1/jobs", {own, "Sec-Fetch-Site: same-origin"}, body)
            .status,
        200);
    EXPECT_EQ(http_call("POST", s.base() + "/api/v1/jobs", {}, body).status, 200);
}

// The status page as a browser shows it.
TEST(Serve, StatusPageInAHeadlessBrowser) {
    ServerProcess s;
    TempDir profile;
    // The runs share one profile, and each waits for the browser to end, so two browsers never
    // hold it at once.
    auto browse = [&](const std::vector<std::string>& extra, const std::string& url) {
        RunSpec spec;
        spec.args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + profile.path()};
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        spec.args.push_back(url);
        spec.env = s.env;
        return run_program("/usr/bin/chromium", spec);
    };
    ASSERT_TRUE(path_exists("/usr/bin/chromium"))
        << "chromium is missing (scripts/setup installs it)";
    auto dom = browse({"--dump-dom"}, s.base() + "/");
    ASSERT_EQ(dom.code, 0) << dom.err;
    EXPECT_NE(dom.out.find("<title>Quillmesh API</title>"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("<h1>Quillmesh backend</h1>"), std::string::npos);
    EXPECT_NE(
        dom.out.find("<p>The API is running. Open Quillmesh Ziriziv to use the workspace.</p>"),
        std::string::npos);
    std::smatch m;
    std::string rest = dom.out;
    std::vector<std::pair<std::string, std::string>> links;
    std::regex link("<a href=\"([^\"]+)\">([^<]+)</a>");
    while (std::regex_search(rest, m, link)) {
        // `m` refers into `rest`, so both captures are copied out before `rest` is overwritten
        // with what follows the match.
        links.emplace_back(m[1], m[2]);
        rest = m.suffix();
    }
    // An ASSERT, because links[0] and links[1] are used below and a shorter list would be read
    // past its end.
    ASSERT_EQ(links,
              (std::vector<std::pair<std::string, std::string>>{
                  {"/api/v1/openapi.json", "OpenAPI schema"}, {"/api/v1/health", "Health"}}));
    // The address is the one found in the page, so the link itself is tried and not just its text.
    auto openapi = browse({"--dump-dom"}, s.base() + links[0].first);
    EXPECT_NE(openapi.out.find("quillmesh serve API"), std::string::npos);
    auto health = browse({"--dump-dom"}, s.base() + links[1].first);
    EXPECT_NE(health.out.find("{\"ok\":true,\"version\":\"1.43.0\""), std::string::npos)
        << health.out;

    const std::string shot =
        std::filesystem::path(QUILLMESH_BIN).parent_path().string() + "/serve-status-page.png";
    // The picture lies beside the built program and outlasts the test. The old one is removed
    // first, so a file from an earlier run cannot satisfy the check.
    std::filesystem::remove(shot);
    auto screenshot = browse({"--screenshot=" + shot, "--window-size=800,600"}, s.base() + "/");
    EXPECT_TRUE(path_exists(shot)) << screenshot.err;
}

}  // namespace
}  // namespace quillmesh::testing
