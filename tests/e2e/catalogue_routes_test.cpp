// The catalogue and status routes against a real server in a temporary home: golden bodies,
// fake agent programs on a test PATH, data roots on disk, and the guard in front of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;

namespace {

// Tests that add fake programs put their own folder in front of this value. PATH is searched from
// left to right, so a fake wins over an installed program of the same name, while the scripts can
// still reach ordinary tools such as sleep.
const std::string kSystemPath = "/usr/bin:/bin";

// Owns one server for the length of a test and sends requests to its base address. Extra
// environment settings have to be given to the constructor, since they are part of the options the
// server process is built from.
struct Api {
    ServerProcess s;
    // Members are initialised in declaration order, and this one reads s.env, so it must stay
    // below s.
    std::string home = s.env["HOME"];

    explicit Api(std::map<std::string, std::string> env = {}) : s(options(std::move(env))) {}

    HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return http_call("GET", s.base() + target, headers);
    }
    HttpReply post(const std::string& target, const std::vector<std::string>& headers = {}) {
        return http_call("POST", s.base() + target, headers);
    }

    // No agent program is on the system PATH of a test machine; a test adds its own folder.
    static ServerProcess::Options options(std::map<std::string, std::string> env) {
        // try_emplace leaves an existing key alone. A test that passes its own PATH keeps it, and
        // one that passes only QUILLMESH_ROOT gets the plain system PATH instead of whatever the
        // developer's shell has.
        env.try_emplace("PATH", kSystemPath);
        ServerProcess::Options options;
        options.env_overrides = std::move(env);
        return options;
    }
};

// One body answer: status 200, JSON, one line.
void expect_body_answer(const HttpReply& r) {
    EXPECT_EQ(r.status, 200);
    // at() throws when the header is missing, which fails the test. The reply is const here, so
    // operator[] could not be used.
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.body.find('\n'), std::string::npos) << r.body;
}

// Builds the expected entry for a tool with neither program nor settings. The text is compared
// byte for byte, so member order matters as much as the values: absent_tool("muse-code", "muse")
// must give the reason "muse not found on this session's PATH".
std::string absent_tool(const std::string& id, const std::string& program) {
    return "{\"id\":\"" + id + "\",\"tool_name\":\"" + program +
           "\",\"detected\":false,\"configured\":false,\"enabled\":\"unknown\","
           "\"verified\":false,\"resolved_path\":\"\",\"config_paths\":[],\"version\":\"\","
           "\"reason\":\"" +
           program + " not found on this session's PATH\",\"install_hint\":\"\"}";
}

// Builds the whole expected tools answer: the caller's entry for claude first, then eight absent
// tools in the order the route must keep. It only fits a machine state in which none of those
// eight is found or configured.
std::string tools_body(const std::string& claude_entry) {
    std::string body = "{\"ok\":true,\"tools\":[" + claude_entry;
    // Pairs of tool id and program name. They differ for muse-code, gemini-cli and copilot-cli, so
    // neither can be derived from the other.
    const std::vector<std::pair<std::string, std::string>> rest = {
        {"cursor", "cursor"},       {"opencode", "opencode"},
        {"windsurf", "windsurf"},   {"pi", "pi"},
        {"muse-code", "muse"},      {"gemini-cli", "gemini"},
        {"copilot-cli", "copilot"}, {"codex", "codex"}};
    for (const auto& [id, program] : rest) body += "," + absent_tool(id, program);
    return body + "]}";
}

// The JSON object of one entry, found by its first member.
std::string entry(const std::string& body, const std::string& first_member) {
    // The opening brace is part of the search, so the text passed in must be the entry's first
    // member. The result ends at the first closing brace, which is right only while entries hold
    // no nested object and no brace inside a string. The "<absent>" result matches no expected
    // text, so a missing entry fails the caller's check and shows up in the message.
    auto at = body.find("{" + first_member);
    if (at == std::string::npos) return "<absent>";
    return body.substr(at, body.find('}', at) + 1 - at);
}

// The answer when no agent program is on PATH. The skeleton provider has no program and is
// available regardless. For cursor the program looked for is cursor-agent, unlike in the tools
// list, where it is cursor.
const std::string kProviders =
    "{\"ok\":true,\"providers\":["
    "{\"id\":\"skeleton\",\"bin\":\"\",\"available\":true,\"capability\":\"official\","
    "\"version\":\"filesystem\"},"
    "{\"id\":\"opencode\",\"bin\":\"opencode\",\"available\":false,\"capability\":\"official\","
    "\"version\":\"\"},"
    "{\"id\":\"claude\",\"bin\":\"claude\",\"available\":false,\"capability\":\"official\","
    "\"version\":\"\"},"
    "{\"id\":\"codex\",\"bin\":\"codex\",\"available\":false,\"capability\":\"custom\","
    "\"version\":\"\"},"
    "{\"id\":\"cursor\",\"bin\":\"cursor-agent\",\"available\":false,\"capability\":\"custom\","
    "\"version\":\"\"},"
    "{\"id\":\"copilot\",\"bin\":\"copilot\",\"available\":false,\"capability\":\"official\","
    "\"version\":\"\"},"
    "{\"id\":\"muse\",\"bin\":\"muse\",\"available\":false,\"capability\":\"official\","
    "\"version\":\"\"}]}";

// Expands a table of four profiles by six runners into 24 rows, grouped by profile. Column i of a
// profile belongs to runners[i], so the second row is balanced, codex, o3.
std::string models_body() {
    // Runner order: claude, codex, copilot, cursor, muse, opencode.
    const std::vector<std::pair<std::string, std::vector<std::string>>> profiles = {
        {"balanced", {"sonnet", "o3", "gpt-4o", "composer-2", "auto", "sonnet"}},
        {"economy", {"haiku", "o3-mini", "gpt-4o-mini", "composer-1", "auto", "haiku"}},
        {"private", {"local", "local", "local", "local", "auto", "local"}},
        {"quality", {"opus", "o4-mini", "gpt-4o", "composer-2", "auto", "opus"}},
    };
    // Must stay in the same order and number as the model columns above: the loop indexes both
    // with one counter and has no bounds check.
    const std::vector<std::string> runners = {"claude", "codex", "copilot",
                                              "cursor", "muse",  "opencode"};
    std::string body = "{\"ok\":true,\"models\":[";
    bool first = true;
    for (const auto& [profile, models] : profiles)
        for (size_t i = 0; i < runners.size(); ++i) {
            body += std::string(first ? "" : ",") + "{\"profile\":\"" + profile +
                    "\",\"runner\":\"" + runners[i] + "\",\"model\":\"" + models[i] + "\"}";
            // Cleared after the first row of the first profile and not reset per profile, so a
            // comma separates rows across profile boundaries too.
            first = false;
        }
    return body + "]}";
}

}  // namespace

TEST(CatalogueRoutes, ModelsProvidersAndToolsWithNoAgentProgramOnPath) {
    Api api;
    // The query names a profile that does not exist, and the full list is still expected: the
    // route does not filter by it.
    auto models = api.get("/api/v1/models?profile=x");
    expect_body_answer(models);
    EXPECT_EQ(models.body, models_body());
    // A literal length, independent of models_body(). It catches a change made to the helper and
    // the server alike, which the comparison above would let through.
    EXPECT_EQ(models.body.size(), 1392u);
    // The check returns its complaints as a list. Comparing with an empty vector, rather than
    // testing for emptiness, makes a failure print them.
    EXPECT_EQ(check_against_schema(models.body, "ModelsResponse"), std::vector<std::string>{});

    auto providers = api.get("/api/v1/providers");
    expect_body_answer(providers);
    EXPECT_EQ(providers.body, kProviders);
    EXPECT_EQ(providers.body.size(), 634u);
    EXPECT_EQ(check_against_schema(providers.body, "ProvidersResponse"),
              std::vector<std::string>{});

    auto tools = api.get("/api/v1/tools");
    expect_body_answer(tools);
    EXPECT_EQ(tools.body, tools_body(absent_tool("claude-code", "claude")));
    EXPECT_EQ(check_against_schema(tools.body, "ToolsResponse"), std::vector<std::string>{});

    // Settings without the program: configured, and the reason says so. Only existence counts,
    // so a plain file is settings too; "pi" has no candidate at all.
    make_dirs(api.home + "/.claude");
    write_script(api.home + "/.gemini", "");
    make_dirs(api.home + "/.windsurf");
    // Creating the nested folder also creates .codeium above it, which is a candidate of its own.
    // That is why three paths are expected below from two calls, in the route's order and not the
    // order of creation.
    make_dirs(api.home + "/.codeium/windsurf");
    make_dirs(api.home + "/.pi");
    // The same server is asked again, so this also shows that settings are looked up anew and not
    // kept from the first answer.
    tools = api.get("/api/v1/tools");
    EXPECT_EQ(entry(tools.body, "\"id\":\"claude-code\""),
              "{\"id\":\"claude-code\",\"tool_name\":\"claude\",\"detected\":false,"
              "\"configured\":true,\"enabled\":\"unknown\",\"verified\":false,"
              "\"resolved_path\":\"\",\"config_paths\":[\"" +
                  api.home +
                  "/.claude\"],\"version\":\"\",\"reason\":\"configured (settings found) but "
                  "claude was not found on this session's PATH\",\"install_hint\":\"\"}");
    EXPECT_NE(entry(tools.body, "\"id\":\"windsurf\"")
                  .find("\"config_paths\":[\"" + api.home + "/.codeium/windsurf\",\"" + api.home +
                        "/.windsurf\",\"" + api.home + "/.codeium\"]"),
              std::string::npos)
        << tools.body;
    EXPECT_EQ(entry(tools.body, "\"id\":\"pi\""), absent_tool("pi", "pi"));
    EXPECT_NE(entry(tools.body, "\"id\":\"gemini-cli\"")
                  .find("\"configured\":true,\"enabled\":\"unknown\",\"verified\":false,"
                        "\"resolved_path\":\"\",\"config_paths\":[\"" +
                        api.home + "/.gemini\"]"),
              std::string::npos)
        << tools.body;
}

// Each fake covers one way a version probe can end: a plain line, a line needing trimming, one too
// long, a failing exit, a hang, and a program that must not be started. A provider stays available
// in each of these cases; only its version goes empty.
TEST(CatalogueRoutes, FakeAgentProgramsGiveTheirVersionLines) {
    TempDir bin;
    // Lies beside the bin folder that goes on PATH, not inside it.
    const std::string marker = bin("ran");
    // Each fake appends its own name to the marker before doing anything else, so even one that
    // fails or hangs leaves proof that it was started.
    auto fake = [&](const std::string& name, const std::string& body) {
        write_script(bin("bin/" + name), "echo " + name + " >> '" + marker + "'\n" + body);
    };
    fake("claude", "echo 'claude 1.2.3 (Claude Code)'\n");
    // Only the first line counts, with blanks and the carriage return trimmed from both ends: the
    // expected version is "0.9.1".
    fake("opencode", "printf '  0.9.1  \\r\\nsecond\\nthird\\n'\n");
    // A line of 81 characters gives an empty version, not a shortened one.
    fake("codex", "echo " + std::string(81, 'v') + "\n");
    // Prints a usable version but exits with 1, so the output must be discarded.
    fake("copilot", "echo 1.0; exit 1\n");
    fake("cursor-agent", "echo never\n");
    fake("cursor", "echo never\n");
    fake("muse", "sleep 30\n");  // past the probe's limit: the one slow case
    Api api({{"PATH", bin("bin") + ":" + kSystemPath}});

    auto providers = api.get("/api/v1/providers");
    expect_body_answer(providers);
    // Joins availability and version as "true|0.9.1", so one comparison checks both. The pattern
    // spells out the entire entry, so a change in its members or their order gives "<absent>".
    auto version_of = [&](const std::string& id) {
        std::smatch m;
        std::regex re("\\{\"id\":\"" + id +
                      "\",\"bin\":\"[^\"]*\",\"available\":(true|false),"
                      "\"capability\":\"[a-z]+\",\"version\":\"([^\"]*)\"\\}");
        return std::regex_search(providers.body, m, re) ? m[1].str() + "|" + m[2].str()
                                                        : "<absent>";
    };
    EXPECT_EQ(version_of("claude"), "true|claude 1.2.3 (Claude Code)");
    EXPECT_EQ(version_of("opencode"), "true|0.9.1");
    EXPECT_EQ(version_of("codex"), "true|");
    EXPECT_EQ(version_of("copilot"), "true|");
    EXPECT_EQ(version_of("cursor"), "true|");
    EXPECT_EQ(version_of("muse"), "true|");
    EXPECT_EQ(version_of("skeleton"), "true|filesystem");
    // cursor-agent is never probed.
    EXPECT_EQ(read_file(marker).find("cursor"), std::string::npos) << read_file(marker);

    // The tools list looks for muse as well; without this the next request would start the
    // sleeping script again.
    std::filesystem::remove(bin("bin/muse"));
    // Starts a new record, so the last check of this test sees only what the tools request ran.
    std::filesystem::remove(marker);
    auto tools = api.get("/api/v1/tools");
    expect_body_answer(tools);
    EXPECT_EQ(entry(tools.body, "\"id\":\"claude-code\""),
              "{\"id\":\"claude-code\",\"tool_name\":\"claude\",\"detected\":true,"
              "\"configured\":false,\"enabled\":\"unknown\",\"verified\":true,"
              "\"resolved_path\":\"" +
                  bin("bin/claude") +
                  "\",\"config_paths\":[],\"version\":\"claude 1.2.3 (Claude Code)\","
                  "\"reason\":\"\",\"install_hint\":\"\"}");
    // Found on PATH but with a failed version run: detected is true while verified stays false.
    EXPECT_NE(entry(tools.body, "\"id\":\"copilot-cli\"")
                  .find("\"detected\":true,\"configured\":false,\"enabled\":\"unknown\","
                        "\"verified\":false"),
              std::string::npos)
        << tools.body;
    // A found cursor is reported but never run.
    EXPECT_NE(
        entry(tools.body, "\"id\":\"cursor\"")
            .find("\"detected\":true,\"configured\":false,\"enabled\":\"unknown\","
                  "\"verified\":false,\"resolved_path\":\"" +
                  bin("bin/cursor") + "\",\"config_paths\":[],\"version\":\"\",\"reason\":\"\""),
        std::string::npos)
        << tools.body;
    // Searching for "cursor" covers both fakes, since cursor-agent contains it.
    EXPECT_EQ(read_file(marker).find("cursor"), std::string::npos) << read_file(marker);
}

// With QMX_GUI_FREEZE set, the two routes differ. The tools list reports claude as absent although
// both its program and its settings folder exist; the providers list still finds the program on
// PATH but leaves the version empty because it does not run it.
TEST(CatalogueRoutes, FrozenDiscoveryFindsNothingAndRunsNothing) {
    TempDir bin;
    const std::string marker = bin("ran");
    write_script(bin("bin/claude"), "echo claude >> '" + marker + "'\necho 'claude 1.0'\n");
    Api api({{"PATH", bin("bin") + ":" + kSystemPath}, {"QMX_GUI_FREEZE", "1"}});
    make_dirs(api.home + "/.claude");

    auto tools = api.get("/api/v1/tools");
    expect_body_answer(tools);
    EXPECT_EQ(tools.body, tools_body(absent_tool("claude-code", "claude")));

    auto providers = api.get("/api/v1/providers");
    EXPECT_NE(providers.body.find("{\"id\":\"claude\",\"bin\":\"claude\",\"available\":true,"
                                  "\"capability\":\"official\",\"version\":\"\"}"),
              std::string::npos)
        << providers.body;
    // Has to come after both requests, since either of them could have started the script.
    EXPECT_FALSE(path_exists(marker));
}

// The files change while one server keeps running, so each second request to a route also proves
// that the data root is read again. The steps build on each other and cannot be reordered.
TEST(CatalogueRoutes, DataRootOnDiskServesInventoryAgentsMcpAndMatrix) {
    TempDir root;
    // The folder between skills/ and the skill is its domain, which gives the one domain,
    // "coding", in the inventory.
    root.write("skills/coding/review/SKILL.md", "---\nname: review\n---\n");
    make_dirs(root("agents/planner"));
    Api api({{"QUILLMESH_ROOT", root.path()}});

    auto inventory = api.get("/api/v1/inventory");
    expect_body_answer(inventory);
    // The doubled backslashes are JSON escapes within the one-line body, while the symbols are
    // expected as raw UTF-8 bytes. A C++ hex escape swallows any hex digits that follow it, so
    // keep a space or a string break after each group.
    EXPECT_EQ(inventory.body,
              "{\"ok\":true,\"root\":\"" + root.path() +
                  "\",\"skill_count\":1,\"agent_count\":1,\"product_count\":0,\"domain_count\":1,"
                  "\"message\":\"\\n\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 quillmesh Inventory "
                  "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\\n\\nSkills: 1 across 1 domains\\n\\n  "
                  "coding/ (1)\\n    \xE2\x9C\x93  review\\n\\nAgents: 1\\n  \xE2\x9C\x93  "
                  "planner\\n\\nProducts: 0\\n\"}");

    // A directory without AGENT.md counts in the inventory but is no agent.
    auto agents = api.get("/api/v1/agents");
    expect_body_answer(agents);
    EXPECT_EQ(agents.body, "{\"ok\":true,\"agents\":[]}");

    // Covers the front matter rules: quotes around the name are dropped, a second colon stays in
    // the description, and the indented continuation line is left out.
    root.write("agents/planner/AGENT.md",
               "---\nname: 'Planner'\nkind: specialist\ndescription: Plans \xE2\x80\x94 "
               "carefully: first\n  then more\n---\n# Planner\n");
    make_dirs(root("agents/stuck"));
    // Opening a pipe for reading blocks until a writer appears, and none ever does. The route must
    // answer anyway and leave "stuck" out of the list.
    ASSERT_EQ(mkfifo(root("agents/stuck/AGENT.md").c_str(), 0600), 0);
    agents = api.get("/api/v1/agents");
    expect_body_answer(agents);
    EXPECT_EQ(agents.body,
              "{\"ok\":true,\"agents\":[{\"id\":\"planner\",\"name\":\"Planner\",\"kind\":"
              "\"specialist\",\"description\":\"Plans \xE2\x80\x94 carefully: first\","
              "\"source_file\":\"agents/planner/AGENT.md\"}]}");
    EXPECT_EQ(check_against_schema(agents.body, "AgentsResponse"), std::vector<std::string>{});

    // Taken from the server's environment, not from that of the test process, because the answer
    // reports the path as the server sees it.
    const std::string config_path = api.s.env["XDG_CONFIG_HOME"] + "/quillmesh/mcp-config.json";
    auto mcp = api.get("/api/v1/mcp/providers");
    expect_body_answer(mcp);
    // The failure is told by "ok" in the body; the HTTP status is still 200, as the check above
    // requires.
    EXPECT_EQ(mcp.body,
              "{\"ok\":false,\"message\":\"MCP templates directory not found: " + root.path() +
                  "/mcp/templates\",\"config_path\":\"" + config_path + "\",\"providers\":[]}");
    EXPECT_EQ(check_against_schema(mcp.body, "McpProvidersResponse"), std::vector<std::string>{});

    // A registry without templates is served.
    root.write("mcp/registry/acme.yaml", "id: acme\ndisplay_name: Acme\nenv: [ACME_TOKEN]\n");
    mcp = api.get("/api/v1/mcp/providers");
    // ACME_TOKEN is listed as both required and missing because the server's environment does not
    // have it. The registry file names no package, which gives an empty string.
    EXPECT_EQ(mcp.body, "{\"ok\":true,\"message\":\"\",\"config_path\":\"" + config_path +
                            "\",\"providers\":[{\"id\":\"acme\",\"display_name\":\"Acme\","
                            "\"package\":\"\",\"required_env\":[\"ACME_TOKEN\"],\"missing_env\":"
                            "[\"ACME_TOKEN\"],\"configured\":false,\"enabled\":false,"
                            "\"template_available\":false,\"template_sha\":\"\","
                            "\"template_is_pinned\":false,\"template_matches_pin\":false}]}");

    const std::string matrix_path = root("docs/research/platform-capability-matrix.md");
    auto matrix = api.get("/api/v1/matrix");
    expect_body_answer(matrix);
    // A missing matrix is not an error: "ok" is true and "found" carries the result, as a string
    // and not a JSON boolean.
    EXPECT_EQ(matrix.body,
              "{\"ok\":true,\"message\":\"Matrix not found. Run the research pipeline "
              "first.\\nExpected at: " +
                  matrix_path + "\",\"data\":{\"found\":\"false\",\"path\":\"" + matrix_path +
                  "\"}}");
    root.write("docs/research/platform-capability-matrix.md", "# Matrix\n| a | b |\n");
    matrix = api.get("/api/v1/matrix");
    EXPECT_EQ(matrix.body,
              "{\"ok\":true,\"message\":\"# Matrix\\n| a | b |\\n\",\"data\":"
              "{\"found\":\"true\",\"path\":\"" +
                  matrix_path + "\"}}");
}

TEST(CatalogueRoutes, BuiltInDataServesAgentsMcpProvidersAndTheMatrixNotFound) {
    Api api;
    auto mcp = api.get("/api/v1/mcp/providers");
    expect_body_answer(mcp);
    EXPECT_EQ(check_against_schema(mcp.body, "McpProvidersResponse"), std::vector<std::string>{});
    // Matches only entries whose template is present, pinned and equal to its pin. An entry
    // failing one of these drops out of the list of ids, so the comparison below checks all of it
    // at once. Excluding braces in the middle keeps a match from running into the next entry.
    std::regex provider(
        "\\{\"id\":\"([a-z-]+)\",[^{}]*\"template_available\":true,\"template_sha\":\"[0-9a-f]{8}"
        "\",\"template_is_pinned\":true,\"template_matches_pin\":true\\}");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(mcp.body.begin(), mcp.body.end(), provider), end; it != end; ++it)
        ids.push_back((*it)[1].str());
    EXPECT_EQ(ids, (std::vector<std::string>{"chrome-devtools", "clickup", "figma", "github",
                                             "linear", "notion", "slack"}))
        << mcp.body;
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(mcp.body.rfind("{\"ok\":true,\"message\":\"\",\"config_path\":", 0), 0u);

    auto agents = api.get("/api/v1/agents");
    expect_body_answer(agents);
    EXPECT_NE(agents.body.find("\"source_file\":\"agents/architect/AGENT.md\""), std::string::npos);
    EXPECT_EQ(check_against_schema(agents.body, "AgentsResponse"), std::vector<std::string>{});

    auto inventory = api.get("/api/v1/inventory");
    // The prefix stops before the count, so adding a skill to the built-in data does not break
    // this test.
    EXPECT_EQ(inventory.body.rfind("{\"ok\":true,\"root\":\"embedded\",\"skill_count\":", 0), 0u);

    auto matrix = api.get("/api/v1/matrix");
    // With no data root on disk the path is relative, unlike the absolute one in the test above.
    EXPECT_EQ(matrix.body,
              "{\"ok\":true,\"message\":\"Matrix not found. Run the research pipeline "
              "first.\\nExpected at: docs/research/platform-capability-matrix.md\",\"data\":"
              "{\"found\":\"false\",\"path\":\"docs/research/platform-capability-matrix.md\"}}");
}

TEST(CatalogueRoutes, CommandBackedReportsAreOneLineBodies) {
    Api api;
    // Asks for a fix through the query of a GET, which must not start one; the body is checked for
    // that below, next to the real fix.
    auto doctor = api.get("/api/v1/doctor?fix=true");
    expect_body_answer(doctor);
    EXPECT_EQ(check_against_schema(doctor.body, "MessageResponse"), std::vector<std::string>{});
    // Either value of "ok" is accepted, since the findings depend on the machine. The four
    // backslashes before n match one literal backslash in the body.
    EXPECT_TRUE(
        std::regex_search(doctor.body, std::regex("^\\{\"ok\":(true|false),\"message\":\"[^\"]*"
                                                  "quillmesh doctor\\\\n.*\"\\}$")))
        << doctor.body;

    // Only the fix runs the auto-fix section.
    auto fix = api.post("/api/v1/doctor/fix", {"Content-Type: application/json"});
    expect_body_answer(fix);
    EXPECT_EQ(check_against_schema(fix.body, "MessageResponse"), std::vector<std::string>{});
    EXPECT_NE(fix.body.find("Auto-fix"), std::string::npos) << fix.body;
    EXPECT_EQ(doctor.body.find("Auto-fix"), std::string::npos) << doctor.body;

    auto insights = api.get("/api/v1/insights?days=3");
    expect_body_answer(insights);
    EXPECT_TRUE(std::regex_search(
        insights.body, std::regex("^\\{\"ok\":true,\"message\":\"(.*)\",\"data\":\\{\"subcommand\":"
                                  "\"insights\",\"tool\":\"all\",\"json\":\"(.*)\",\"__raw_json\":"
                                  "\"(.*)\"\\}\\}$")))
        << insights.body;
    // The report is JSON carried inside a JSON string, so its quotes arrive with backslashes and
    // the search text needs them as well.
    EXPECT_NE(insights.body.find("\\\"days\\\":\\\"0\\\""), std::string::npos) << insights.body;

    auto diff = api.get("/api/v1/diff");
    expect_body_answer(diff);
    // "ok" appears twice: as a boolean at the top and as a quoted string in "data", where the
    // counts are strings too.
    EXPECT_TRUE(std::regex_search(
        diff.body, std::regex("^\\{\"ok\":(true|false),\"message\":\"[^\n]*\",\"data\":\\{"
                              "\"entries\":\"[0-9]+\",\"changed\":\"[0-9]+\",\"ok\":\"(true|"
                              "false)\"\\}\\}$")))
        << diff.body;
}

// Sends each of 14 routes three hostile headers, then looks for traces: no fake may have run and
// no file may have been written. The allowed requests at the end are needed to show that the fakes
// would have left a trace.
TEST(CatalogueRoutes, TheGuardRefusesBeforeAnythingRuns) {
    TempDir bin;
    const std::string marker = bin("ran");
    for (std::string name : {"claude", "tmux", "herdr"})
        write_script(bin("bin/" + name), "echo " + name + " >> '" + marker + "'\necho 1.0\n");
    Api api({{"PATH", bin("bin") + ":" + kSystemPath}});

    // starts_programs decides whether a route gets the cross-site checks even for a GET. A new row
    // needs it set to match what the route does, as the expected status follows from it.
    struct Route {
        std::string method, path;
        bool starts_programs;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/v1/projects", false},
        {"GET", "/api/v1/inventory", false},
        {"GET", "/api/v1/agents", false},
        {"GET", "/api/v1/tools", true},
        {"GET", "/api/v1/providers", true},
        {"GET", "/api/v1/mcp/providers", false},
        {"GET", "/api/v1/models", false},
        {"GET", "/api/v1/doctor", true},
        {"POST", "/api/v1/doctor/fix", true},
        {"GET", "/api/v1/matrix", false},
        {"GET", "/api/v1/insights", true},
        {"GET", "/api/v1/diff", false},
        // tmux and herdr for their versions; git for an entry's author.
        {"GET", "/api/v1/swarms/recipes", true},
        {"GET", "/api/v1/memory/file?path=knowledge/learnings/a.md", true},
    };
    struct Refusal {
        std::string header;
        int status;
        std::string error;
    };
    // The host check applies to each route; the other two apply only where programs are started.
    const std::vector<Refusal> refusals = {
        {"Host: evil.example", 400, "invalid host header"},
        {"Origin: http://evil.example", 403, "origin not allowed"},
        {"Sec-Fetch-Site: cross-site", 403, "cross-site request forbidden"},
    };
    for (const auto& route : routes)
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(route.path + " " + refusal.header);
            auto r = http_call(route.method, api.s.base() + route.path, {refusal.header});
            // For example, a foreign Origin on /api/v1/tools must give 403, while on
            // /api/v1/projects it must merely not give 403. A bad Host gives 400 on both.
            const bool refused = refusal.status == 400 || route.starts_programs;
            if (refused) {
                EXPECT_EQ(r.status, refusal.status);
                EXPECT_EQ(r.body, api_error(refusal.error));
            } else {
                // The plain guard leaves the cross-site checks to writes.
                EXPECT_NE(r.status, 403);
            }
        }
    // This also covers the requests that were let through: a route marked as starting no programs
    // fails here if it runs one of the three fakes.
    EXPECT_FALSE(path_exists(marker)) << read_file(marker);
    // With an error code, a home folder that does not exist yields an empty range instead of an
    // exception. Directories are tolerated; any other kind of entry fails.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(api.home, ec))
        EXPECT_TRUE(e.is_directory()) << "written by a refused request: " << e.path();

    // The desktop application's header lets a cross-site request through; the fake program
    // shows that the probes do run once the guard allows them.
    auto desktop = api.get("/api/v1/tools", {"Sec-Fetch-Site: cross-site", "X-Qmx-Ziriziv: 1"});
    EXPECT_EQ(desktop.status, 200);
    EXPECT_NE(read_file(marker).find("claude"), std::string::npos);
    EXPECT_EQ(api.get("/api/v1/doctor").status, 200);
    EXPECT_NE(read_file(marker).find("tmux"), std::string::npos);
}

TEST(CatalogueRoutes, ProjectsListsTheWorkspaceLinksAndRefusesBadWorkspaces) {
    Api api;
    // The server's working directory, which it falls back to when the request names no workspace.
    const std::string work = api.s.cwd;
    // No workspace anywhere above: the server's directory, which has no projects yet.
    auto none = api.get("/api/v1/projects");
    expect_body_answer(none);
    EXPECT_EQ(none.body, "{\"ok\":true,\"projects\":[]}");

    make_dirs(work + "/repo");
    // A real directory, not a link, so it must not appear in the list.
    make_dirs(work + "/projects/d-plain");
    TempDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (work + "/projects/b-ok").c_str()), 0);
    // Created after b-ok but expected before it: the list is sorted by name.
    ASSERT_EQ(symlink("/nonexistent/x", (work + "/projects/a-broken").c_str()), 0);
    // A relative target is resolved from projects/, where the link lies, so this reaches the repo
    // folder made above.
    ASSERT_EQ(symlink("../repo", (work + "/projects/c-rel").c_str()), 0);
    // Points to itself. Following it can never succeed, and it must be reported as broken without
    // failing the whole list.
    ASSERT_EQ(symlink("e-loop", (work + "/projects/e-loop").c_str()), 0);
    // Resolves to projects/repo, which does not exist, although a repo folder lies one level
    // higher. Resolving from the workspace would wrongly call it ok.
    ASSERT_EQ(symlink("repo", (work + "/projects/f-rel-broken").c_str()), 0);
    auto listed = api.get("/api/v1/projects");
    expect_body_answer(listed);
    // Targets are shown as stored in the link, not resolved: c-rel keeps "../repo".
    EXPECT_EQ(listed.body,
              "{\"ok\":true,\"projects\":["
              "{\"name\":\"a-broken\",\"target\":\"/nonexistent/x\","
              "\"status\":\"broken\"},"
              "{\"name\":\"b-ok\",\"target\":\"" +
                  elsewhere.path() +
                  "\",\"status\":\"ok\"},"
                  "{\"name\":\"c-rel\",\"target\":\"../repo\",\"status\":\"ok\"},"
                  "{\"name\":\"e-loop\",\"target\":\"e-loop\",\"status\":\"broken\"},"
                  "{\"name\":\"f-rel-broken\",\"target\":\"repo\","
                  "\"status\":\"broken\"}]}");
    EXPECT_EQ(check_against_schema(listed.body, "ProjectListResponse"), std::vector<std::string>{});

    // A named workspace in the temporary directory; one without projects/ lists nothing.
    auto other = api.get("/api/v1/projects?workspace=" + elsewhere.path());
    EXPECT_EQ(other.body, "{\"ok\":true,\"projects\":[]}");

    struct Case {
        std::string value;
        int status;
        std::string error;
    };
    // An empty value is an error, unlike leaving the parameter out. The escapes %25 and %00 reach
    // the check as a percent sign and a null byte. A path with ".." is refused as invalid instead
    // of being normalised. The last two tell a missing folder under an allowed root (404) from a
    // path outside the roots (403).
    const std::vector<Case> cases = {
        {"", 400, "invalid workspace path"},
        {work + "/../work", 400, "invalid workspace path"},
        {work + "%25", 400, "invalid workspace path"},
        {work + "%00", 400, "invalid workspace path"},
        {work + "/missing", 404, "workspace not found: " + work + "/missing"},
        {"/usr/share", 403, "workspace outside allowed roots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = api.get("/api/v1/projects?workspace=" + c.value);
        EXPECT_EQ(r.status, c.status);
        // This reply is not const, so operator[] gives an empty string for a missing header and
        // the loop goes on to the remaining cases.
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.body, api_error(c.error));
        EXPECT_EQ(check_against_schema(r.body, "ApiError"), std::vector<std::string>{});
    }
}
