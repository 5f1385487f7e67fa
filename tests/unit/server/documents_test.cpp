// The embedded API documents and the self-check's reading of them.
#include <gtest/gtest.h>

#include <regex>

#include "core/base/constants.h"
#include "core/base/store.h"
#include "process_guards.h"
#include "server/events.h"
#include "server/route_table.h"
#include "server/routes/selfcheck/selfcheck.h"
#include "server/serve.h"
#include "server_runner.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

// The embedded text must equal the checked-in file byte for byte, so changing the one without the
// other fails here before any finer check is read.
TEST(ApiDocuments, TheOpenApiDocumentIsTruthful) {
    const std::string doc(core::base::openapi_json());
    EXPECT_EQ(doc,
              testing::read_file(std::string(QUILLMESH_SOURCE_DIR) + "/docs/surface/openapi.json"));
    EXPECT_EQ(declared_openapi_version(doc), "1.43.0");
    // The only "version" with a string value is the one of "info".
    auto count = [&](const std::string& needle) {
        // The search moves on by one character after a hit, not by the needle's length, so
        // overlapping hits would count too.
        int n = 0;
        for (auto p = doc.find(needle); p != std::string::npos; p = doc.find(needle, p + 1)) ++n;
        return n;
    };
    // The needle ends in the opening quote of a value, so a schema property called "version",
    // whose value is an object, is not counted.
    EXPECT_EQ(count("\"version\": \""), 1);
    EXPECT_EQ(count("\"428\""), 0);
    EXPECT_EQ(count("scope denied"), 0);
    EXPECT_EQ(count("confirm required"), 0);
    EXPECT_EQ(declared_openapi_paths(doc).size(), registered_api_routes().size());
}

TEST(ApiDocuments, AnswersMatchTheirSchemas) {
    ApiEvent e;
    e.seq = 3;
    e.boot = "1";
    e.kind = "install.finished";
    EXPECT_EQ(testing::check_against_schema(encode_api_event(e), "ApiEvent"),
              std::vector<std::string>{});
    // Only the kind differs from the valid event above, so the single complaint comes from the
    // "type" member, whose values the schema limits.
    e.kind = "install.done";
    EXPECT_EQ(testing::check_against_schema(encode_api_event(e), "ApiEvent").size(), 1u);
    // The checker collects its complaints instead of stopping at the first: this one short body
    // yields three.
    EXPECT_EQ(testing::check_against_schema("{\"ok\":true}", "VersionResponse").size(), 3u);
    EXPECT_EQ(testing::check_against_schema("{\"ok\":false,\"error\":7}", "ApiError"),
              std::vector<std::string>{"ApiError.error: not string"});
}

// Members are built from top to bottom and destroyed in reverse, so the app is made inside the
// temporary directory and is gone before the guard and the directory are.
struct SelfcheckApp : ::testing::Test {
    testing::TempDir t;
    testing::CwdGuard in{t.path()};
    std::unique_ptr<App> app = [] {
        ServeOptions o;
        o.open_browser = false;
        return make_app("127.0.0.1", 3847, o);
    }();
    const std::string doc{core::base::openapi_json()};
};

TEST_F(SelfcheckApp, ReadsTheDocumentByItsText) {
    auto fine = run_selfcheck(*app, doc);
    EXPECT_TRUE(fine.ok);
    const std::string json = to_json(fine);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // With a start position of 0, rfind tests for a prefix only. The prefix stops before the
    // commit value, which differs between builds.
    EXPECT_EQ(json.rfind("{\"ok\":true,\"version\":\"1.43.0\",\"commit\":\"", 0), 0u);
    EXPECT_NE(json.find("\"checks\":[{\"name\":\"openapi_fresh\",\"status\":\"ok\",\"detail\":"),
              std::string::npos);

    // With the version string gone, the declared version reads as empty, which leaves the gap
    // between "declares" and the comma in the message below.
    std::string no_version =
        std::regex_replace(doc, std::regex("\"version\": \"1\\.43\\.0\""), "\"v\": 1");
    auto stale = run_selfcheck(*app, no_version);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.checks[0].detail,
              "embedded openapi.json declares , runtime is 1.43.0 \xE2\x80\x94 regenerate with "
              "scripts/generate_surface");

    // One renamed path shows up on both sides: the old name is missing from the document, the new
    // one is unknown to the server.
    std::string moved =
        std::regex_replace(doc, std::regex("\"/api/v1/help\""), "\"/api/v1/extra\"");
    // This text after the closing brace breaks the JSON, yet the check still works, as it scans
    // for quoted paths. A "#" or ":" inside the quotes keeps both strings out of the reported
    // list.
    moved += "\"/api/v1/skipped#x\" \"/api/v1/also:\"";
    auto mismatch = run_selfcheck(*app, moved);
    EXPECT_EQ(mismatch.checks[3].status, "err");
    EXPECT_EQ(mismatch.checks[3].detail,
              "mismatch \xE2\x80\x94 missing_in_openapi: /api/v1/help undeclared_in_server: "
              "/api/v1/extra");

    // These changes build on each other in the same app: an open host alone is an error, and
    // allow_remote with a token turns it into "ok".
    app->host = "0.0.0.0";
    EXPECT_EQ(run_selfcheck(*app, doc).checks[2].status, "err");
    app->allow_remote = true;
    app->auth_token = "t";
    auto remote = run_selfcheck(*app, doc);
    EXPECT_EQ(remote.checks[2].status, "ok");
    EXPECT_EQ(remote.checks[2].detail, "0.0.0.0 allow_remote=true");
}

TEST(Serve, RefusesARemoteBindWithAnEmptyToken) {
    ServeOptions o;
    o.host = "0.0.0.0";
    o.allow_remote = true;
    // An empty token counts as no token, so allow_remote alone does not open the bind.
    o.auth_token = "";
    auto r = run_serve(o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "remote bind requires --allow-remote AND --auth-token (ADR-028)");
    EXPECT_EQ(to_json(*r),
              "{\"ok\":false,\"message\":\"remote bind requires --allow-remote AND "
              "--auth-token (ADR-028)\",\"data\":{\"host\":\"0.0.0.0\"}}");
    // An IPv6 host needs brackets, or its colons would run into the one before the port.
    EXPECT_EQ(server_url("::1", 3847), "http://[::1]:3847");
    EXPECT_EQ(server_url("127.0.0.1", 3847), "http://127.0.0.1:3847");
}

}  // namespace
}  // namespace quillmesh::server
