// The install routes against a real server in a temporary home: real installs from the
// built-in data, the event stream, and the answers checked against the API document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/install/receipt.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;
namespace qi = quillmesh::core::install;

namespace {

// Drives the install, uninstall, receipt and Copilot project routes over HTTP and compares the
// replies with the files on disk and the events published. Each test starts its own server with
// its own home, so both the receipts and the event history begin empty. Removals and Copilot
// changes go in two steps: a preview hands out a review token, and the reviewed call acts only
// while that token fits the current plan. Events are read back after the requests, so a test's
// expected list must account for every earlier call that published some. The last test instead
// runs two writers at once and checks that they take turns.
const std::string kNoReceipts = "No install receipts found. Nothing to uninstall.";

// The server process must stay the first member: members are initialised in the order declared,
// and both paths are read from its environment.
struct Api {
    ServerProcess s;
    std::string receipts = s.env["XDG_CONFIG_HOME"] + "/quillmesh/receipts";
    std::string home = s.env["HOME"];

    HttpReply get(const std::string& target) { return http_call("GET", s.base() + target); }
    HttpReply post(const std::string& target, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) {
        return http_call("POST", s.base() + target, headers, body);
    }
    // The first `count` events after "backend.ready", read from the start of the ring; fewer
    // when no more come within the deadline.
    std::vector<std::string> events(size_t count) {
        EventStream stream(s.port, "/api/v1/events");
        // Waits for one message more than asked, because the first is "backend.ready": events(2)
        // waits for three and drops the first. Nothing cuts the result to count, so a surplus
        // event that has arrived also shows up in an exact comparison.
        stream.read_until([&](const std::string&) { return stream.messages().size() > count; },
                          10s);
        auto all = stream.messages();
        // The empty case is split off because stepping past the first message of an empty list
        // would run beyond its end.
        return std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end());
    }
    std::string cursor_receipt() const { return receipts + "/cursor-quillmesh-profiles.json"; }
    qi::InstallReceipt receipt_of(const std::string& path) const {
        auto r = qi::parse_install_receipt(read_file(path));
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A
        // receipt that does not parse is recorded as a failure and the test goes on with a default
        // one.
        EXPECT_TRUE(r) << path;
        return r ? *r : qi::InstallReceipt{};
    }
};

// "event|subject|status" of each message.
std::vector<std::string> summary(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        // Skips the 7 characters of "event: " and takes the rest of that line, so "event:
        // install.started" followed by a newline gives "install.started".
        auto at = m.find("event: ") + 7;
        out.push_back(m.substr(at, m.find('\n', at) - at) + "|" + json_field(m, "subject") + "|" +
                      json_field(m, "status"));
    }
    return out;
}

// Directories do not count, so a server that merely creates some still passes as having written
// nothing. A missing directory sets the error code and yields the end iterator at once, which
// gives false.
bool has_files_below(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) return true;
    return false;
}

}  // namespace

TEST(InstallRoutes, ReviewedInstallRefusesEachBadListThenInstallsExactlyIt) {
    Api api;
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // A body that does not parse, or has the wrong shape, is a 400; a well-formed list that cannot
    // be installed is a 422, and a missing or null list counts as empty. The mixed cases fix the
    // order of the checks: seven names with a repeat and unknown ones report only the count, and
    // "muse" twice is unsupported before it is a duplicate. Names are matched with their case.
    const Case cases[] = {
        {"", 400, "tools array is required"},
        {"[\"cursor\"]", 400, "tools array is required"},
        {"{\"tools\":\"cursor\"}", 400, "tools array is required"},
        {"{\"tools\":[\"cursor\",3]}", 400, "tools array is required"},
        {"{\"tools\":[\"cursor\"]", 400, "tools array is required"},
        {"{}", 422, "select at least one installation target"},
        {"{\"tools\":null}", 422, "select at least one installation target"},
        {"{\"tools\":[]}", 422, "select at least one installation target"},
        {"{\"tools\":[\"pi\",\"pi\",\"a\",\"b\",\"c\",\"d\",\"copilot\"]}", 422,
         "too many installation targets"},
        {"{\"tools\":[\"cursor\",\"copilot\"]}", 422, "unsupported installation target: copilot"},
        {"{\"tools\":[\"muse\",\"muse\"]}", 422, "unsupported installation target: muse"},
        {"{\"tools\":[\"pi\",\"pi\"]}", 422, "duplicate installation target: pi"},
        {"{\"tools\":[\"Cursor\"]}", 422, "unsupported installation target: Cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = api.post("/api/v1/install/reviewed", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.body, api_error(c.error));
    }
    // A cross-site write is the guard's to refuse.
    auto guarded = api.post("/api/v1/install/reviewed", "{\"tools\":[\"cursor\"]}",
                            {"Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(guarded.status, 403);
    // Checked once after the loop, so it covers every refusal so far, the guard's included.
    EXPECT_FALSE(has_files_below(api.home));

    // The tools list is good here, so the extra member alone causes the refusal.
    auto noted =
        api.post("/api/v1/install/reviewed", "{\"tools\":[\"cursor\"],\"note\":{\"x\":1}}");
    EXPECT_EQ(answer(noted), refusal(400, "unknown member: note"));
    EXPECT_FALSE(has_files_below(api.home));
    auto r = api.post("/api/v1/install/reviewed", "{\"tools\":[\"cursor\"]}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"ok\":true,\"message\":", 0), 0u) << r.body;
    EXPECT_EQ(check_against_schema(r.body, "InstallPreviewResponse"), std::vector<std::string>{});
    EXPECT_EQ(json_field(r.body, "dry_run"), "false");
    EXPECT_EQ(json_field(r.body, "targets"), "cursor");
    ASSERT_TRUE(path_exists(api.cursor_receipt()));
    auto receipt = api.receipt_of(api.cursor_receipt());
    // Without this, an empty receipt would let the loop below pass without checking a single file.
    ASSERT_FALSE(receipt.artifacts.empty());
    for (const auto& a : receipt.artifacts) EXPECT_TRUE(path_exists(a.path)) << a.path;

    // The history is read from its start, so an event published by one of the refused requests
    // would come before this pair and break the comparison.
    auto events = api.events(2);
    EXPECT_EQ(summary(events), (std::vector<std::string>{"install.started|install|running",
                                                         "install.finished|install|completed"}));
    EXPECT_EQ(json_field(events.at(1), "message"), json_field(r.body, "message"));
}

TEST(InstallRoutes, PreviewKeepsEveryPieceAndWritesNothing) {
    Api api;
    // Splitting at the commas gives "cursor", an empty name and "pi". The empty one is not
    // dropped: it is reported as an unknown tool and makes up the single skip.
    auto r = api.get("/api/v1/install/preview?tools=cursor,,pi");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_field(r.body, "dry_run"), "true");
    EXPECT_EQ(json_field(r.body, "skipped"), "1");
    // The body is raw JSON, so the line break is looked for as a backslash and an n. The two
    // blanks after the colon surround the empty name.
    EXPECT_NE(r.body.find("\\n  ⚠  Unknown tool:  (valid: claude-code, cursor,"), std::string::npos)
        << r.body;
    EXPECT_EQ(check_against_schema(r.body, "InstallPreviewResponse"), std::vector<std::string>{});

    // A blank after a comma stays part of the name; muse is previewed as muse-code.
    auto blank = api.get("/api/v1/install/preview?tools=muse,%20pi");
    EXPECT_NE(blank.body.find("Unknown tool:  pi (valid:"), std::string::npos) << blank.body;
    // Only one target is left, since " pi" with its blank is unknown. The preview accepts "muse"
    // here, although the reviewed install refuses it as unsupported.
    EXPECT_EQ(json_field(blank.body, "targets"), "muse-code");

    // No tools: the detected ones, and on a bare home that is a failed dry run, still 200.
    auto bare = api.get("/api/v1/install/preview?tools=");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.body.rfind("{\"ok\":false,", 0), 0u) << bare.body;
    EXPECT_FALSE(has_files_below(api.home));
    // Previews publish nothing, not even the one that failed; the wait is only for the ready
    // message.
    EXPECT_TRUE(api.events(0).empty());
}

TEST(InstallRoutes, DirectActionsTakeNoBodyAndAnswer200) {
    Api api;
    // Nothing to detect on a bare home: a failed install, a removal without receipts.
    auto installed = api.post("/api/v1/install", " {} ");
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(installed.body.rfind("{\"ok\":false,", 0), 0u) << installed.body;
    auto removed = api.post("/api/v1/uninstall");
    // The whole reply is compared: counts are strings even when zero, and a direct removal carries
    // an empty review token.
    EXPECT_EQ(removed.body, "{\"ok\":false,\"message\":\"" + kNoReceipts +
                                "\",\"data\":{\"tools_processed\":\"0\",\"files_removed\":\"0\","
                                "\"skipped\":\"0\",\"failures\":\"\",\"dry_run\":\"false\","
                                "\"review_token\":\"\"}}");
    // The direct route exists for POST only.
    EXPECT_EQ(api.get("/api/v1/install").status, 404);

    // A failed action still publishes both a start and a finish, and the GET above adds nothing,
    // so two actions make four events.
    auto events = api.events(4);
    EXPECT_EQ(summary(events),
              (std::vector<std::string>{
                  "install.started|install|running", "install.finished|install|failed",
                  "install.started|uninstall|running", "install.finished|uninstall|failed"}));
    EXPECT_EQ(json_field(events.at(3), "message"), kNoReceipts);
    EXPECT_FALSE(has_files_below(api.home));
}

TEST(InstallRoutes, ReceiptsListingFollowsTheOwnedFiles) {
    Api api;
    auto empty = api.get("/api/v1/install/receipts");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"ok\":true,\"receipts\":[]}");

    ASSERT_EQ(api.post("/api/v1/install/reviewed", "{\"tools\":[\"cursor\"]}").status, 200);
    auto listed = api.get("/api/v1/install/receipts");
    EXPECT_EQ(check_against_schema(listed.body, "InstallReceiptsResponse"),
              std::vector<std::string>{});
    auto receipt = api.receipt_of(api.cursor_receipt());
    // The first four files are each spoiled in a different way below, so there must be at least
    // four to index.
    ASSERT_GE(receipt.artifacts.size(), 4u);
    EXPECT_EQ(json_field(listed.body, "receipt_path"), api.cursor_receipt());
    std::regex status_re("\"status\":\"([a-z]+)\"");
    // Collects the status values in the order of the listing, which lets them be compared with the
    // receipt's artifacts by position.
    auto statuses = [&](const std::string& body) {
        std::vector<std::string> out;
        for (std::sregex_iterator it(body.begin(), body.end(), status_re), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    };
    EXPECT_EQ(statuses(listed.body),
              std::vector<std::string>(receipt.artifacts.size(), "unchanged"));

    // One change for each status: an appended line gives "modified", a deletion "missing", a
    // symbolic link "replaced" and a fifo "unavailable".
    const auto& a = receipt.artifacts;
    { std::ofstream(a[0].path, std::ios::app) << "edited\n"; }
    std::filesystem::remove(a[1].path);
    // The link will lead to a copy with the same bytes, so a check that followed it would find the
    // content unchanged. "replaced" shows that the link itself is noticed.
    std::filesystem::copy_file(a[2].path, api.home + "/copy");
    std::filesystem::remove(a[2].path);
    std::filesystem::create_symlink(api.home + "/copy", a[2].path);
    std::filesystem::remove(a[3].path);
    // Opening a fifo for reading normally blocks until a writer appears, so a listing that simply
    // opened the file would hang here.
    ASSERT_EQ(::mkfifo(a[3].path.c_str(), 0600), 0);
    auto after = api.get("/api/v1/install/receipts");
    auto now = statuses(after.body);
    // Spoiled files must stay in the listing, one status for each artifact. The check also has to
    // stop the test, because the next line reads four entries.
    ASSERT_EQ(now.size(), a.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 4),
              (std::vector<std::string>{"modified", "missing", "replaced", "unavailable"}));
    EXPECT_EQ(check_against_schema(after.body, "InstallReceiptsResponse"),
              std::vector<std::string>{});
}

TEST(InstallRoutes, ReviewedUninstallRemovesOnlyThePlanThatWasReviewed) {
    Api api;
    auto none = api.get("/api/v1/uninstall/preview");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body.rfind("{\"ok\":false,\"message\":\"" + kNoReceipts + "\"", 0), 0u);
    EXPECT_EQ(json_field(none.body, "review_token"), "");
    // With no receipts there is no plan to compare a token with, so any token gets the same answer
    // as the direct route. Both calls publish events, which the list at the end counts.
    auto any = api.post("/api/v1/uninstall/reviewed?review_token=whatever");
    EXPECT_EQ(any.status, 200);
    EXPECT_EQ(any.body, api.post("/api/v1/uninstall").body);

    ASSERT_EQ(api.post("/api/v1/install/reviewed", "{\"tools\":[\"cursor\"]}").status, 200);
    auto receipt = api.receipt_of(api.cursor_receipt());
    auto preview = api.get("/api/v1/uninstall/preview");
    const std::string token = json_field(preview.body, "review_token");
    ASSERT_EQ(token.size(), 64u) << preview.body;
    EXPECT_EQ(json_field(preview.body, "dry_run"), "true");
    // Asking twice gives the same body, token included, so the token follows from the state of the
    // plan and not from the moment of asking.
    EXPECT_EQ(api.get("/api/v1/uninstall/preview").body, preview.body);

    // A missing and an empty parameter are treated alike. These refusals come before the action
    // starts and publish no events, as the expected list at the end shows.
    for (const std::string& target : {std::string("/api/v1/uninstall/reviewed"),
                                      std::string("/api/v1/uninstall/reviewed?review_token=")}) {
        // The token is a query parameter: one in the body is refused, never taken.
        auto r = api.post(target, "{\"review_token\":\"" + token + "\"}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body,
                  "{\"ok\":false,\"error\":\"request body takes no members: review_token\"}");
        // Without the body the refusal changes, so the complaint about the body comes before the
        // one about the missing token.
        EXPECT_EQ(api.post(target).body, "{\"ok\":false,\"error\":\"review_token is required\"}");
    }
    std::string upper = token;
    // toupper needs a value in the range of unsigned char, and a plain char may be negative, hence
    // the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The token must match exactly, so a change of case is answered like a plan that has changed.
    EXPECT_EQ(api.post("/api/v1/uninstall/reviewed?review_token=" + upper).status, 409);

    // An owned file edited after the review: the old token no longer fits.
    { std::ofstream(receipt.artifacts[0].path, std::ios::app) << "mine\n"; }
    auto stale = api.post("/api/v1/uninstall/reviewed?review_token=" + token);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body.rfind("{\"ok\":false,\"message\":\"Removal plan changed since review.", 0),
              0u);
    // The refusal already carries the token of the changed plan, so the removal can go on without
    // another preview.
    const std::string fresh = json_field(stale.body, "review_token");
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_NE(fresh, token);
    // A refused plan removes nothing, not even the files that were never edited.
    for (const auto& a : receipt.artifacts) EXPECT_TRUE(path_exists(a.path)) << a.path;

    auto removed = api.post("/api/v1/uninstall/reviewed?review_token=" + fresh);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body.rfind("{\"ok\":true,", 0), 0u) << removed.body;
    // The reply repeats the token it acted on.
    EXPECT_EQ(json_field(removed.body, "review_token"), fresh);
    EXPECT_TRUE(path_exists(receipt.artifacts[0].path));  // the edited file stays
    // Starts at 1 because artifact 0 is the edited file, which has just been shown to stay.
    for (size_t i = 1; i < receipt.artifacts.size(); ++i)
        EXPECT_FALSE(path_exists(receipt.artifacts[i].path)) << receipt.artifacts[i].path;
    // The receipt goes although one of its files was kept, so that file is no longer listed as
    // owned.
    EXPECT_EQ(api.get("/api/v1/install/receipts").body, "{\"ok\":true,\"receipts\":[]}");

    std::vector<std::string> uninstall_events;
    // Twelve events are the pair from the one accepted install and five pairs from removals. The
    // bars around the subject make the filter drop the install pair.
    for (const auto& e : summary(api.events(12)))
        if (e.find("|uninstall|") != std::string::npos) uninstall_events.push_back(e);
    // No receipts, the two from the direct route, the upper-case and the stale token, the removal.
    std::vector<std::string> expected;
    // One entry for each removal attempt, in the order made; each also has a start event before
    // it.
    for (const char* end : {"failed", "failed", "failed", "failed", "completed"}) {
        expected.push_back("install.started|uninstall|running");
        expected.push_back(std::string("install.finished|uninstall|") + end);
    }
    EXPECT_EQ(uninstall_events, expected);
}

TEST(InstallRoutes, CopilotProjectInputErrors) {
    Api api;
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string error;
    };
    const std::string preview = "/api/v1/install/copilot-project/preview";
    const std::string apply = "/api/v1/install/copilot-project/reviewed";
    const std::string need_three = "workspace, project and review_token are required";
    const std::string need_four = "workspace, project, action and review_token are required";
    // Missing names are reported before a bad action: "bogus" without a project gets the message
    // about the names. An action that is given but empty is an error, not a default. For the POST,
    // a body that does not parse or has a wrong type is a 400, while a readable one with a member
    // missing or empty is a 422 with the longer message.
    const Case cases[] = {
        {"GET", preview, "", 400, "workspace and project are required"},
        {"GET", preview + "?workspace=w&action=bogus", "", 400,
         "workspace and project are required"},
        {"GET", preview + "?workspace=w&project=", "", 400, "workspace and project are required"},
        {"GET", preview + "?workspace=w&project=p&action=", "", 422,
         "action must be install or remove"},
        {"GET", preview + "?workspace=w&project=p&action=Install", "", 422,
         "action must be install or remove"},
        {"POST", apply, "", 400, need_three},
        {"POST", apply, "{\"workspace\":", 400, need_three},
        {"POST", apply, "[]", 400, need_three},
        {"POST", apply, "{\"review_token\":1}", 400, need_three},
        {"POST", apply, "{}", 422, need_four},
        {"POST", apply,
         "{\"workspace\":\"w\",\"project\":\"p\",\"action\":\"\",\"review_token\":\"t\"}", 422,
         need_four},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        auto r = http_call(c.method, api.s.base() + c.target, {}, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, api_error(c.error));
    }
    // Bad input is turned away before the action begins, so not even a failed pair is published.
    EXPECT_TRUE(api.events(0).empty());
}

TEST(InstallRoutes, CopilotProjectReviewInstallAndRemove) {
    Api api;
    const std::string ws = api.s.t("ws");
    const std::string checkout = api.s.t("checkout");
    make_dirs(ws + "/projects");
    make_dirs(checkout);
    // The project is a link out of the workspace into the checkout. The file checks below look in
    // the checkout itself, so they prove that writes and removals go through the link.
    std::filesystem::create_symlink(checkout, ws + "/projects/web");
    const std::string query = "?workspace=" + ws + "&project=web";
    const std::string apply = "/api/v1/install/copilot-project/reviewed";
    // The values are pasted into the JSON without escaping, so the workspace path and the token
    // must hold no quotes or backslashes.
    auto body = [&](const std::string& action, const std::string& token) {
        return "{\"workspace\":\"" + ws + "\",\"project\":\"web\",\"action\":\"" + action +
               "\",\"review_token\":\"" + token + "\"}";
    };

    // No action is given, and the token from this preview later authorises an install, so install
    // is the default.
    auto ready = api.get("/api/v1/install/copilot-project/preview" + query);
    ASSERT_EQ(ready.status, 200);
    EXPECT_EQ(json_field(ready.body, "status"), "ready");
    EXPECT_EQ(check_against_schema(ready.body, "CopilotProjectInstallResponse"),
              std::vector<std::string>{});
    const std::string token = json_field(ready.body, "review_token");

    // The token has the length of a real one but was never handed out. The call is refused as
    // stale, yet it counts as an attempt and publishes a failed pair.
    auto wrong = api.post(apply, body("install", std::string(64, '0')));
    EXPECT_EQ(wrong.status, 409);
    EXPECT_EQ(json_field(wrong.body, "status"), "stale-review");
    EXPECT_FALSE(path_exists(checkout + "/.github/copilot-instructions.md"));

    auto installed = api.post(apply, body("install", token));
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(json_field(installed.body, "status"), "installed");
    // The counts on this route are JSON numbers, unlike the strings in the other install replies.
    EXPECT_NE(installed.body.find("\"files_written\":1,"), std::string::npos);
    EXPECT_TRUE(path_exists(checkout + "/.github/copilot-instructions.md"));
    // With the file in place, the same review now reports that nothing is left to do.
    auto current = api.get("/api/v1/install/copilot-project/preview" + query + "&action=install");
    EXPECT_EQ(json_field(current.body, "status"), "current");

    // A removal has a review of its own: its token comes from a preview asked with action=remove.
    auto review = api.get("/api/v1/install/copilot-project/preview" + query + "&action=remove");
    EXPECT_EQ(json_field(review.body, "status"), "ready-remove");
    auto removed = api.post(apply, body("remove", json_field(review.body, "review_token")));
    EXPECT_EQ(removed.status, 200);
    // The whole reply is fixed, including the empty token: after a removal there is no plan left
    // to confirm.
    EXPECT_EQ(
        removed.body,
        "{\"ok\":true,\"message\":\"Removed the unchanged Quillmesh Copilot instructions from "
        "web. Other files in .github were left alone.\",\"project\":\"web\",\"path\":\".github/"
        "copilot-instructions.md\",\"content\":\"\",\"status\":\"removed\",\"review_token\":"
        "\"\",\"files_written\":0,\"files_removed\":1}");
    EXPECT_FALSE(path_exists(checkout + "/.github/copilot-instructions.md"));

    // Three POSTs make three pairs, the refused token's first. The previews in between leave no
    // trace.
    EXPECT_EQ(summary(api.events(6)),
              (std::vector<std::string>{"install.started|copilot-project-install|running",
                                        "install.finished|copilot-project-install|failed",
                                        "install.started|copilot-project-install|running",
                                        "install.finished|copilot-project-install|completed",
                                        "install.started|copilot-project-remove|running",
                                        "install.finished|copilot-project-remove|completed"}));
}

// The writers of tool files and receipts take turns: a reviewed install that comes while an
// update waits on a release host that never answers does not run beside it.
TEST(InstallRoutes, AReviewedInstallNeverRunsBesideAnotherWriter) {
    SilentListener host;
    ServerProcess::Options o;
    // Points the update at the listener, which takes the connection and never replies, so the
    // update stays in the middle of its work.
    o.env_overrides = {
        {"QUILLMESH_RELEASE_BASE_URL", "http://127.0.0.1:" + std::to_string(host.port()) + "/q"}};
    ServerProcess s(o);
    const std::string receipt =
        s.env["XDG_CONFIG_HOME"] + "/quillmesh/receipts/cursor-quillmesh-profiles.json";
    // Opened before either writer starts, so that both pairs of events reach this one stream.
    EventStream stream(s.port, "/api/v1/events?types=install.");
    HttpReply update, install;
    // The call does not return while the host stays silent, so it needs its own thread. Its reply
    // may be read only after the join.
    std::thread updater([&] { update = http_call("POST", s.base() + "/api/v1/update"); });
    bool held = false;
    // Waits up to 10 seconds (400 times 25 ms) for the connection. Only then is the update known
    // to be under way, and starting the install earlier could let it go first.
    for (int i = 0; i < 400 && !held; ++i) {
        held = host.accepted() > 0;
        if (!held) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(held) << "the update never reached the release host";
    std::atomic<bool> answered{false};
    std::thread installer([&] {
        install = http_call("POST", s.base() + "/api/v1/install/reviewed",
                            {"Content-Type: application/json"}, "{\"tools\":[\"cursor\"]}");
        // Set after the reply has been stored, so whoever sees true may read the reply without
        // waiting for the join.
        answered = true;
    });
    // While the update holds its turn, the install either waits or is refused; given a few
    // seconds unguarded, it would have written its receipt and answered.
    for (int i = 0; i < 100 && !answered && !path_exists(receipt); ++i)
        std::this_thread::sleep_for(50ms);
    // The order matters: the reply is looked at only when the flag is set, as the other thread may
    // still be writing it otherwise.
    const bool refused = answered && install.status == 409;
    EXPECT_TRUE(refused || !path_exists(receipt)) << "the install ran beside the update";
    // Ends the update's wait. It has to come before the joins, which would otherwise wait on a
    // host that never answers.
    host.close();
    updater.join();
    installer.join();
    EXPECT_EQ(update.status, 200);
    // An install that was refused has no turn of its own, so there is no order left to check.
    if (refused) return;
    EXPECT_EQ(install.status, 200) << install.body;
    ASSERT_TRUE(stream.read_until(
        [](const std::string& t) {
            // Counts finish events in all the text so far. Each search starts one character after
            // the last hit, so no hit is counted twice, and two mean that both writers are done.
            size_t n = 0;
            for (size_t at = t.find("event: install.finished"); at != std::string::npos;
                 at = t.find("event: install.finished", at + 1))
                ++n;
            return n >= 2;
        },
        20s));
    // The install's turn came after the update's.
    std::vector<std::string> finished;
    // Cuts off the status after the last bar, so "install.finished|update|failed" becomes
    // "install.finished|update". Only the order is at stake, not how the update ended.
    for (const auto& line : summary(stream.messages()))
        if (line.rfind("install.finished|", 0) == 0)
            finished.push_back(line.substr(0, line.rfind('|')));
    EXPECT_EQ(finished,
              (std::vector<std::string>{"install.finished|update", "install.finished|install"}))
        << stream.text();
}
