// The shared request checks: the refusal answer, the field validators, the workspace of a
// request and the body reader.
#include "server/routes/sub_route.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "process_guards.h"
#include "server/routes/memory/memory_requests.h"
#include "test_support.h"

using namespace quillmesh::server;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
namespace req = quillmesh::server::routes::memory;

namespace {

// The HTTP status comes from the SubRouteError itself. A plain Error has none to give, so it is
// answered 400, and its code 7 does not show in the body. The é goes into the JSON as raw UTF-8,
// not as an escape.
TEST(SubRouteError, AnswersItsOwnStatusAndOtherErrors400) {
    Ctx a;
    respond_sub_error(a, SubRouteError{404, "workspace not found: é"});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.response_body, "{\"ok\":false,\"error\":\"workspace not found: é\"}");
    Ctx b;
    respond_sub_error(b, quillmesh::Error{"outside not found", 7});
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.response_body, "{\"ok\":false,\"error\":\"outside not found\"}");
    // The status stays apart from the error code: a 403 still reports code 0.
    EXPECT_EQ(SubRouteError({403, "x"}).code(), 0);
}

// Line breaks are what separate the two checks: "\n" and "\r" pass as text but not as a single
// line. A tab passes both, a NUL byte neither.
TEST(SubRouteChecks, SingleLineAndText) {
    EXPECT_EQ(bad_field("title").status, 400);
    EXPECT_EQ(bad_field("title").message, "invalid title");
    struct Case {
        std::string value;
        // An inclusive limit: 512 bytes pass a max of 512 and 513 do not, and an empty value
        // passes even a max of 0.
        size_t max;
        bool text_ok, line_ok;
    } cases[] = {
        {"", 0, true, true},
        {std::string(512, 'a'), 512, true, true},
        {std::string(513, 'a'), 512, false, false},
        {"a\tb", 8, true, true},
        {"a\nb", 8, true, false},
        {"a\rb", 8, true, false},
        {std::string("a\0b", 3), 8, false, false},
        {"é", 1, false, false},  // bytes, not characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto text = check_text("content", c.value, c.max);
        auto line = check_single_line("title", c.value, c.max);
        // The checks return the refusal and nothing on success, hence the negation.
        EXPECT_EQ(!text, c.text_ok);
        EXPECT_EQ(!line, c.line_ok);
        if (line) {
            EXPECT_EQ(line->message, "invalid title");
        }
        if (text) {
            EXPECT_EQ(text->status, 400);
        }
    }
}

TEST(SubRouteChecks, BodyWorkspace) {
    TempDir t;
    t.write("file", "x");
    std::filesystem::create_directories(t("ws/sub"));
    const std::string ws = t("ws/");
    // An empty value selects the default, which comes back without a look at the disk: this one
    // does not exist.
    EXPECT_EQ(*resolve_body_workspace("workspace", "", "/no/such/default"), "/no/such/default");
    EXPECT_EQ(*resolve_body_workspace("workspace", ws, "d"), ws);  // unchanged, slash and all
    // Spelling is judged before the file system: "ws/../ws" leads to a real directory and is still
    // answered 400, as are "%" and a NUL. A path that is missing or is a plain file gives 404, and
    // an existing directory outside the roots 403. A single space is not empty, so it is looked up
    // as a name and gives 404.
    struct Case {
        std::string value;
        int status;
        std::string message;
    } cases[] = {
        {t("ws/../ws"), 400, "invalid workspace path"},
        {"a..b", 400, "invalid workspace path"},
        {t("ws%2f"), 400, "invalid workspace path"},
        {std::string("w\0s", 3), 400, "invalid workspace path"},
        {t("missing"), 404, "workspace not found: " + t("missing")},
        {t("file"), 404, "workspace not found: " + t("file")},
        {" ", 404, "workspace not found:  "},
        {"/usr/bin", 403, "workspace outside allowed roots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = resolve_body_workspace("workspace", c.value, "d");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The first argument is the field's name and opens the message, so "dir" replaces "workspace"
    // there.
    auto dir = resolve_body_workspace("dir", t("nope"), "");
    EXPECT_EQ(dir.error().message, "dir not found: " + t("nope"));
}

TEST(SubRouteChecks, RequestWorkspace) {
    TempDir t;
    std::filesystem::create_directories(t("a"));
    std::filesystem::create_directories(t("b/knowledge"));
    EnvGuard env;
    // With these set, the environment could supply the root instead of the working directory, as
    // QUILLMESH_WORKSPACE does further down.
    env.unset("QUILLMESH_WORKSPACE");
    env.unset("HARNESS_DIR");
    // Discovery starts in b/knowledge but is expected to give its parent, b.
    CwdGuard cwd(t("b/knowledge"));
    Ctx ctx;
    ctx.query["workspace"] = t("missing");
    // The body's value wins and the query is not looked at.
    EXPECT_EQ(*serve_memory_workspace(ctx, t("a")), t("a"));
    // An empty body value falls through to the query, whose directory does not exist.
    EXPECT_EQ(serve_memory_workspace(ctx, "").error().status, 404);
    // An empty query value counts as none. The expected path is canonical because the working
    // directory is reported with its links resolved.
    ctx.query["workspace"] = "";
    // No candidate: the discovered root, unchecked.
    EXPECT_EQ(*serve_memory_workspace(ctx, ""), std::filesystem::canonical(t("b")).string());
    ctx.query.clear();
    // The same kind of path fares differently by source: /usr/bin from the environment is returned
    // unchecked, while /usr/lib from the body is refused.
    env.set("QUILLMESH_WORKSPACE", "/usr/bin");
    EXPECT_EQ(*serve_memory_workspace(ctx, ""), "/usr/bin");
    EXPECT_EQ(serve_memory_workspace(ctx, "/usr/lib").error().message,
              "workspace outside allowed roots");
}

TEST(SubRouteBody, ReadsTextMembersByTheBodyRules) {
    // After leading blanks, a first byte other than "{" gives the "must be a JSON object" error, a
    // byte order mark included; faults after it give "invalid JSON body". Keys match only as
    // spelled, so "Path" and an escaped "path" are ignored. Of duplicates the last wins, and null
    // resets the member to "", but a wrong type fails the read even if a good value follows. An
    // object value is kept as its source text, and keys nested in it do not reach the outer
    // members.
    struct Row {
        std::string body;
        std::string error;  // "" when the read succeeds
        // Compared only when the read succeeds. The expected content with escapes is 7 bytes long:
        // a, NUL, b and four for the surrogate pair.
        std::string workspace, path, content;
    } rows[] = {
        {"", "", "", "", ""},
        {" \t\r\n\v\f", "", "", "", ""},
        {"{}", "", "", "", ""},
        {"\n {\"path\":\"p\"} \n", "", "", "p", ""},
        {"[]", "request body must be a JSON object", "", "", ""},
        {"\"x\"", "request body must be a JSON object", "", "", ""},
        {"1", "request body must be a JSON object", "", "", ""},
        {"\xEF\xBB\xBF{}", "request body must be a JSON object", "", "", ""},
        {"{", "invalid JSON body", "", "", ""},
        {"{\"path\" \"a\"}", "invalid JSON body", "", "", ""},
        {"{\"path\":\"a\",}", "invalid JSON body", "", "", ""},
        {"{\"path\":\"\\q\"}", "invalid JSON body", "", "", ""},
        {"{\"path\":\"\\u12\"}", "invalid JSON body", "", "", ""},
        {"{\"path\":\"a\"} x", "invalid JSON body", "", "", ""},
        {"{\"path\":\"a\"},", "invalid JSON body", "", "", ""},
        {"{\"path\":\"a\"}}", "invalid JSON body", "", "", ""},
        {"{\"path\":tru}", "invalid JSON body", "", "", ""},
        {"{\"Path\":\"a\",\"workspace\":null}", "", "", "", ""},
        {"{\"p\\u0061th\":\"a\"}", "", "", "", ""},  // a key written with an escape
        {"{\"path\":\"a\",\"path\":\"b\"}", "", "", "b", ""},
        {"{\"path\":\"a\",\"path\":null}", "", "", "", ""},
        {"{\"content\":{ \"workspace\" : [1, 2] },\"workspace\":\"w\"}", "", "w", "",
         "{ \"workspace\" : [1, 2] }"},
        {"{\"x\":{\"path\":\"no\",\"a\":[{\"b\":[]}]},\"path\":\"p\"}", "", "", "p", ""},
        {"{\"content\":\"a\\u0000b\\ud83d\\ude00\"}", "", "", "",
         std::string("a\0b\xF0\x9F\x98\x80", 7)},
        {"{\"content\":\"raw\ttab\x01\"}", "", "", "", "raw\ttab\x01"},
        {"{\"path\":\"a\",\"path\":1}", "invalid JSON body", "", "", ""},
        {"{\"path\":true,\"path\":\"a\"}", "invalid JSON body", "", "", ""},
        {"{\"other\":7,\"path\":\"a\"}", "", "", "a", ""},
        {"{\"content\":\"\\ude00\"}", "invalid JSON body", "", "", ""},
        {"{\"content\":\"\\ud83d x\"}", "invalid JSON body", "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto r = decode_sub_body<req::MemoryFileMutReq>(row.body);
        if (row.error.empty()) {
            // Stops here on failure, since the members below exist only in a successful result.
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(r->workspace, row.workspace);
            EXPECT_EQ(r->path, row.path);
            EXPECT_EQ(r->content, row.content);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.message(), row.error);
        }
    }
    // The same reader fills another request type, with members of its own.
    auto add = decode_sub_body<req::MemoryFileAddReq>(
        "{\"workspace\":\"w\",\"entry_type\":\"todo\",\"title\":\"t\",\"content\":\"c\"}");
    ASSERT_TRUE(add.ok());
    EXPECT_EQ(add->workspace + add->entry_type + add->title + add->content, "wtodotc");
    // A number is refused for a text member here too.
    EXPECT_FALSE(decode_sub_body<req::MemoryFileAddReq>("{\"title\":2}").ok());
}

}  // namespace
