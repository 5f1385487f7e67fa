// The portable server entries and the mcp.json built from the checkout's templates.
#include <gtest/gtest.h>

#include <cJSON.h>

#include "core/emit/agent_plugins_mcp.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using core::mcp::McpTemplateJson;
using Notes = std::vector<std::string>;

// Sets only the command, which is enough for a stdio entry; transport and url keep their defaults.
McpTemplateJson local(std::string command) {
    McpTemplateJson t;
    t.command = std::move(command);
    return t;
}

// Leaves the command unset. An empty argument plays the part of a field that was not given, so
// remote("", "") is the template with neither command nor transport or url.
McpTemplateJson remote(std::string transport, std::string url) {
    McpTemplateJson t;
    t.transport = std::move(transport);
    t.url = std::move(url);
    return t;
}

// Takes the template by value and returns it, so the helpers nest inside the table below, as in
// with_env(local("npx"), ...). Pairs are set in the order given, which lets a row pass ZED before
// ALPHA and expect them sorted.
McpTemplateJson with_env(McpTemplateJson t, std::vector<std::pair<std::string, std::string>> env) {
    for (auto& [k, v] : env) t.env.set(k, v);
    return t;
}

// The row on duplicate names needs both spellings, authorization and Authorization, to get through
// set as separate headers, or the builder would have nothing to refuse.
McpTemplateJson with_headers(McpTemplateJson t,
                             std::vector<std::pair<std::string, std::string>> headers) {
    for (auto& [k, v] : headers) t.headers.set(k, v);
    return t;
}

struct EntryCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    McpTemplateJson tmpl;
    std::string expected;  // the entry, or the error message
    bool ok;
};

class ServerEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ServerEntry, RendersOrRefuses) {
    const auto& c = GetParam();
    auto entry = core::emit::build_mcp_server_json(c.tmpl);
    // Stops the test when the outcome is of the wrong kind, because the next line reads either the
    // entry or the message according to the expected outcome. The comparison there is on exact
    // text, so spacing and key order count too.
    ASSERT_EQ(entry.ok(), c.ok) << (entry.ok() ? *entry : entry.message());
    EXPECT_EQ(c.ok ? *entry : entry.message(), c.expected);
}

McpTemplateJson chrome() {
    McpTemplateJson t = local("npx");
    t.args = {"-y", "chrome-devtools-mcp@latest"};
    return t;
}

// A command wins over the other fields: url and transport are both set here, yet the expected
// entry is a stdio one that mentions neither. The quote inside the ALPHA value must come out
// escaped.
McpTemplateJson local_with_url() {
    McpTemplateJson t = with_env(local("./bin/server"), {{"ZED", "z"}, {"ALPHA", "a\"b"}});
    t.url = "https://ignored.example";
    t.transport = "sse";
    return t;
}

// The rows also fix what is compared exactly and what is not. Transport ignores case and takes an
// underscore for a hyphen, so SSE gives sse and streamable_http gives streamable-http; with a url
// alone it defaults to streamable-http. The scheme is case-sensitive, so HTTPS is refused, while
// the host LocalHost passes as loopback. The whole host counts, not its beginning:
// localhost.example.com needs https. An @ is refused before the host but allowed in the path.
// Environment names are case-sensitive, so plugin_root is allowed.
const EntryCase kEntryCases[] = {
    {"stdio_with_args", chrome(),
     "{ \"type\": \"stdio\", \"command\": \"npx\", \"args\": [\"-y\", "
     "\"chrome-devtools-mcp@latest\"], \"cwd\": \"${PLUGIN_ROOT}\" }",
     true},
    {"stdio_env_sorted_url_ignored", local_with_url(),
     "{ \"type\": \"stdio\", \"command\": \"./bin/server\", \"env\": {\"ALPHA\": \"a\\\"b\", "
     "\"ZED\": \"z\"}, \"cwd\": \"${PLUGIN_ROOT}\" }",
     true},
    {"command_with_space", local("docker run"), "command must be single token", false},
    {"command_with_tab", local("docker\trun"), "command must be single token", false},
    {"command_with_dotdot", local("../bin/x"), "command must not contain ..", false},
    {"command_with_slash", local("bin/x"), "command with slash must start with ./", false},
    {"env_plugin_root", with_env(local("npx"), {{"PLUGIN_ROOT", "x"}}),
     "env must not contain PLUGIN_ROOT/PLUGIN_DATA", false},
    {"env_plugin_data", with_env(local("npx"), {{"PLUGIN_DATA", "x"}}),
     "env must not contain PLUGIN_ROOT/PLUGIN_DATA", false},
    {"env_lowercase_allowed", with_env(local("npx"), {{"plugin_root", "x"}}),
     "{ \"type\": \"stdio\", \"command\": \"npx\", \"env\": {\"plugin_root\": \"x\"}, \"cwd\": "
     "\"${PLUGIN_ROOT}\" }",
     true},
    {"url_only", remote("", "https://api.example/mcp"),
     "{ \"type\": \"streamable-http\", \"url\": \"https://api.example/mcp\" }", true},
    {"sse_in_capitals", remote("SSE", "https://api.example/sse"),
     "{ \"type\": \"sse\", \"url\": \"https://api.example/sse\" }", true},
    {"streamable_underscore", remote("streamable_http", "https://a.example"),
     "{ \"type\": \"streamable-http\", \"url\": \"https://a.example\" }", true},
    {"unknown_transport", remote("WebSocket", "https://a.example"), "unknown transport WebSocket",
     false},
    {"stdio_without_command", remote("stdio", ""), "stdio server missing command", false},
    {"transport_without_url", remote("sse", ""), "http server missing url", false},
    {"nothing", remote("", ""), "template has neither command nor transport/url", false},
    {"scheme_in_capitals", remote("", "HTTPS://a.example"), "url must be http(s)", false},
    {"other_scheme", remote("", "ftp://a.example"), "url must be http(s)", false},
    {"user_info", remote("", "https://user:pw@a.example/x"), "url must not contain user info",
     false},
    {"at_in_path_allowed", remote("", "https://a.example/@team"),
     "{ \"type\": \"streamable-http\", \"url\": \"https://a.example/@team\" }", true},
    {"fragment", remote("", "https://a.example/x#frag"), "url must not contain fragment", false},
    {"http_localhost_port", remote("", "http://LocalHost:8080/mcp"),
     "{ \"type\": \"streamable-http\", \"url\": \"http://LocalHost:8080/mcp\" }", true},
    {"http_ipv4_loopback", remote("", "http://127.0.0.1"),
     "{ \"type\": \"streamable-http\", \"url\": \"http://127.0.0.1\" }", true},
    {"http_ipv6_loopback", remote("", "http://[::1]:3000/"),
     "{ \"type\": \"streamable-http\", \"url\": \"http://[::1]:3000/\" }", true},
    {"http_elsewhere", remote("", "http://example.com/mcp"), "non-loopback url must use https",
     false},
    {"http_lookalike_host", remote("", "http://localhost.example.com"),
     "non-loopback url must use https", false},
    {"headers_sorted",
     with_headers(remote("", "https://a.example"),
                  {{"X-B", "2"}, {"Authorization", "Bearer ${T}"}}),
     "{ \"type\": \"streamable-http\", \"url\": \"https://a.example\", \"headers\": "
     "{\"Authorization\": \"Bearer ${T}\", \"X-B\": \"2\"} }",
     true},
    {"headers_duplicate_by_case",
     with_headers(remote("", "https://a.example"),
                  {{"authorization", "a"}, {"Authorization", "b"}}),
     "duplicate header name case-insensitive: authorization", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerEntry, ControlCharactersAreEscaped) {
    McpTemplateJson t = local("npx");
    // The \x02 stands last in the literal because a hex escape takes in every hex digit that
    // follows it.
    t.args = {"line\nbreak\x02"};
    auto entry = core::emit::build_mcp_server_json(t);
    ASSERT_TRUE(entry.ok());
    // Parsing the entry back checks the value and not its spelling, so any valid JSON escape for
    // the newline and the control character passes.
    cJSON* doc = cJSON_Parse(entry->c_str());
    ASSERT_NE(doc, nullptr) << *entry;
    // The string belongs to the parsed document, so it has to be compared before cJSON_Delete.
    EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc, "args"), 0)->valuestring,
                 "line\nbreak\x02");
    cJSON_Delete(doc);
}

// Gives the tests a product with the id p and a checkout below repo/, where templates are written
// before emit runs. The id is also the first part of the staged path, p/mcp.json.
struct McpFixture : EmitFixture {
    McpFixture() : EmitFixture("p") {}
    void stdio_template(const std::string& id, const std::string& command,
                        const std::string& file = "config.template.json") {
        // The command goes into the JSON as it is, without escaping, so callers must pass text
        // without quotes or backslashes.
        tmp.write("repo/mcp/templates/" + id + "/" + file, "{\"command\": \"" + command + "\"}");
    }
    bool emit() { return core::emit::emit_portable_mcp(request()); }
    std::string mcp_json() { return read_file(out("mcp.json")); }
};

TEST(PortableMcp, ServersSortedAndDuplicatesOverwrite) {
    McpFixture f;
    f.stdio_template("slack", "slack-mcp");
    f.stdio_template("github", "gh-mcp");
    // The second slack replaces the first and gives one warning, so two servers remain from three
    // names. They come out sorted, github first, whatever the order of the list.
    f.product.mcp = {"slack", "github", "slack"};
    ASSERT_TRUE(f.emit());
    EXPECT_EQ(f.mcp_json(),
              "{\n  \"$schema\": \"https://agent-plugins.org/schemas/1.0.0/mcp.schema.json\",\n"
              "  \"mcpServers\": {\n"
              "    \"github\": { \"type\": \"stdio\", \"command\": \"gh-mcp\", \"cwd\": "
              "\"${PLUGIN_ROOT}\" },\n"
              "    \"slack\": { \"type\": \"stdio\", \"command\": \"slack-mcp\", \"cwd\": "
              "\"${PLUGIN_ROOT}\" }\n"
              "  }\n}\n");
    EXPECT_EQ(f.result.warnings, Notes{"MCP 'slack' duplicate \u2014 overwriting"});
    EXPECT_EQ(f.result.emitted, Notes{"mcp.json"});
    // One staged entry covers the whole file however many servers it holds, and its source reads
    // "generated" instead of naming a template.
    ASSERT_EQ(f.staged.size(), 1u);
    EXPECT_EQ(f.staged[0].path, "p/mcp.json");
    EXPECT_EQ(f.staged[0].source_file, "generated");
}

TEST(PortableMcp, LocalTemplateIsTheFallback) {
    McpFixture f;
    f.stdio_template("both", "main-cmd");
    f.stdio_template("both", "local-cmd", "config.local.template.json");
    f.stdio_template("only-local", "local-only", "config.local.template.json");
    // With both templates present only config.template.json is used, so local-cmd must not appear
    // at all; the local file counts only where the other is absent, as for only-local.
    f.product.mcp = {"both", "only-local"};
    ASSERT_TRUE(f.emit());
    std::string text = f.mcp_json();
    EXPECT_NE(text.find("\"main-cmd\""), std::string::npos);
    EXPECT_EQ(text.find("\"local-cmd\""), std::string::npos);
    EXPECT_NE(text.find("\"local-only\""), std::string::npos);
}

TEST(PortableMcp, EveryUnrenderableServerIsReportedAndNothingWritten) {
    McpFixture f;
    f.tmp.write("repo/mcp/registry/remote.yaml", "id: remote\ntransport: streamable_http\n");
    f.tmp.write("repo/mcp/registry/plain.yaml", "id: plain\ntransport: streamable-http\n");
    f.tmp.write("repo/mcp/templates/broken/config.template.json", "{\"command\": ");
    f.stdio_template("bad", "bin/x");
    // Each of the seven names fails in its own way and gives one warning, in list order; the
    // eighth warning closes the run because no server was left. A failing name does not stop the
    // ones after it.
    f.product.mcp = {"remote", "plain", "absent", "broken", "bad", "../escape", ""};
    EXPECT_FALSE(f.emit());
    const std::string missing = f.tmp("repo/mcp/templates/");
    ASSERT_EQ(f.result.warnings.size(), 8u);
    // The two registry files differ only in the spelling of the transport: with the underscore the
    // warning says the registry indicates http, with the hyphen it is the usual one about a
    // template not found.
    EXPECT_EQ(f.result.warnings[0],
              "MCP 'remote' has no template; registry indicates http \u2014 skipping (needs "
              "template)");
    EXPECT_EQ(f.result.warnings[1],
              "MCP 'plain' template not found: " + missing + "plain/config.template.json");
    EXPECT_EQ(f.result.warnings[2],
              "MCP 'absent' template not found: " + missing + "absent/config.template.json");
    // Only the beginning is compared, since the rest is detail on the JSON error.
    EXPECT_EQ(f.result.warnings[3].rfind("MCP template 'broken' invalid JSON: ", 0), 0u);
    EXPECT_EQ(f.result.warnings[4], "MCP 'bad' skipped: command with slash must start with ./");
    EXPECT_EQ(f.result.warnings[5].rfind("MCP '../escape' skipped: ", 0), 0u);
    EXPECT_EQ(f.result.warnings[6].rfind("MCP '' skipped: ", 0), 0u);
    EXPECT_EQ(f.result.warnings[7], "MCP requested but no servers emitted for p");
    // Having no template is not enough to be listed here: remote and plain have registry files and
    // are left out, and so are broken and bad, whose templates exist but cannot be used.
    EXPECT_EQ(f.result.omitted, (Notes{"mcp:absent", "mcp:../escape", "mcp:"}));
    EXPECT_TRUE(f.result.emitted.empty());
    EXPECT_FALSE(path_exists(f.out("mcp.json")));
}

TEST(PortableMcp, NoServersListedIsSilent) {
    McpFixture f;
    // The result is false as in the test above, but without the closing warning, which is only for
    // a product that asked for servers.
    EXPECT_FALSE(f.emit());
    EXPECT_TRUE(f.result.warnings.empty());
    EXPECT_FALSE(path_exists(f.out("mcp.json")));
}

TEST(PortableMcp, FailedWriteIsAnErrorAndStillCountsAsRendered) {
    McpFixture f;
    f.stdio_template("github", "gh");
    f.product.mcp = {"github"};
    // A directory at the file's path makes the write fail. The result is still true because a
    // server was rendered, so a caller learns of the failed write from errors and not from the
    // return value.
    make_dirs(f.out("mcp.json"));
    EXPECT_TRUE(f.emit());
    ASSERT_EQ(f.result.errors.size(), 1u);
    EXPECT_EQ(f.result.emitted, Notes{"mcp.json"});
}

}  // namespace
}  // namespace quillmesh::testing::emit
