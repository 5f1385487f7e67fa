// The Agent Plugins manifest and the Claude Code namespace beside the portable bundle.
#include <gtest/gtest.h>

#include <cJSON.h>

#include "core/emit/addresses.h"
#include "core/emit/agent_plugins.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using core::bundle::CompilationResult;
using Notes = std::vector<std::string>;

// Every occurrence of "quillmesh-" goes, not just a leading one: "my-quillmesh-x-quillmesh-y" ends
// as "my-x-y". The hyphen is part of the match, so a bare "quillmesh" stays whole, and an id made
// up of prefixes alone ends empty.
TEST(Keywords, ShortIdDropsEveryPrefixOccurrence) {
    const std::pair<std::string, std::string> cases[] = {
        {"quillmesh-core", "core"},   {"forge", "forge"},
        {"quillmesh-", ""},           {"", ""},
        {"quill", "quill"},           {"my-quillmesh-x-quillmesh-y", "my-x-y"},
        {"quillmesh-quillmesh-", ""}, {"quillmesh-quillmesh-x", "x"},
        {"quillmesh", "quillmesh"},   {"a-quillmesh-b", "a-b"},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(core::emit::short_product_id(id), expected) << id;
}

// The core and complete ids carry extra words such as "skills", while the other ids here get
// "quillmesh" plus their short id. An id of "quillmesh-" still yields two keywords, the second one
// empty.
TEST(Keywords, AgentPluginsListsAreFixedForTheTwoFlagshipProducts) {
    using core::emit::agent_plugins_keywords;
    // The parentheses around Notes keep the commas inside its braces from splitting the macro's
    // arguments; a list with one element can do without them.
    EXPECT_EQ(agent_plugins_keywords("quillmesh-core"),
              (Notes{"quillmesh", "core", "skills", "agents"}));
    EXPECT_EQ(agent_plugins_keywords("quillmesh-complete"),
              (Notes{"quillmesh", "complete", "skills", "agents", "mcp"}));
    EXPECT_EQ(agent_plugins_keywords("quillmesh-forge"), (Notes{"quillmesh", "forge"}));
    EXPECT_EQ(agent_plugins_keywords("solo"), (Notes{"quillmesh", "solo"}));
    EXPECT_EQ(agent_plugins_keywords("quillmesh-"), (Notes{"quillmesh", ""}));
}

// Splits text at newlines and drops them but keeps blank lines, so "a\n\nb\n" gives "a", "" and
// "b". The manifest tests use the result to address a line by its zero-based index.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(AgentPluginsManifest, ExtensionEntriesFollowAgentsAndHooks) {
    core::catalog::LoadedProduct p;
    p.id = "quillmesh-core";
    p.stability = "stable";
    p.agents = {"planner"};
    p.hooks = {"h"};
    auto all = lines(core::emit::compose_agent_plugins_manifest(p, "1.2.3"));
    ASSERT_EQ(all.size(), 23u);
    EXPECT_EQ(
        all[19],
        "    \"com.anthropic.claude-code\": { \"agents\": \"com.anthropic.claude-code/agents/\", "
        "\"hooks\": \"com.anthropic.claude-code/hooks/\" },");
    EXPECT_EQ(all[20],
              "    \"com.quillmesh.cli\": { \"product\": \"quillmesh-core\", \"stability\": "
              "\"stable\" }");

    // With the agents gone, the Claude Code entry stays at index 19 but holds only the hooks key.
    p.agents.clear();
    auto hooks_only = lines(core::emit::compose_agent_plugins_manifest(p, "1.2.3"));
    EXPECT_EQ(
        hooks_only[19],
        "    \"com.anthropic.claude-code\": { \"hooks\": \"com.anthropic.claude-code/hooks/\" },");

    // With both lists empty the Claude Code line goes altogether: the count falls from 23 to 22
    // and the CLI entry moves up from index 20 to 19. A blank stability is still written, as an
    // empty string.
    p.hooks.clear();
    p.stability.clear();
    auto neither = lines(core::emit::compose_agent_plugins_manifest(p, "1.2.3"));
    ASSERT_EQ(neither.size(), 22u);
    EXPECT_EQ(
        neither[19],
        "    \"com.quillmesh.cli\": { \"product\": \"quillmesh-core\", \"stability\": \"\" }");
}

TEST(AgentPluginsManifest, ProductTextIsEscapedIntoValidJson) {
    core::catalog::LoadedProduct p;
    p.id = "odd\"id";
    // The space after \x01 ends the hex escape; without it the c, a and f of the next word would
    // be read as more hex digits. The text mixes characters that JSON has to escape with UTF-8
    // bytes that may stand as they are.
    p.description = "tab\there \\ \"quoted\"\nnext\x01 caf\xc3\xa9";
    p.stability = "beta\x7f";
    std::string text = core::emit::compose_agent_plugins_manifest(p, "v\x1b");
    cJSON* doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "description")->valuestring,
                 p.description.c_str());
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "name")->valuestring, "odd\"id");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "version")->valuestring, "v\x1b");
    const cJSON* cli = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(doc, "extensions"), "com.quillmesh.cli");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cli, "product")->valuestring, "odd\"id");
    // The strings compared above belong to doc, so it is freed only after the last of them.
    cJSON_Delete(doc);
    EXPECT_EQ(lines(text)[4].find('\n'), std::string::npos);
}

struct AgentPluginsFixture : EmitFixture {
    AgentPluginsFixture() : EmitFixture("quillmesh-forge") {}
    // Registers the agent in the graph only. The source path is stored unchecked and
    // product.agents is left alone, so a test decides separately whether the file exists and
    // whether the product names the agent.
    void agent(const std::string& id, const std::string& source) {
        core::catalog::CanonicalAgent a;
        a.id = a.name = id;
        a.source_file = source;
        graph.agents.set(id, a);
    }
    void emit() { core::emit::emit_agent_plugins(request()); }
};

const std::string kUnsupported =
    "agents/hooks are not portable in Agent Plugins 1.0 \u2014 emitted via "
    "com.anthropic.claude-code/ extension (ignored by portable clients)";

TEST(AgentPlugins, UnusableAgentsArePassedOverWithoutFailingTheCompile) {
    AgentPluginsFixture f;
    f.agent("good", f.tmp.write("repo/agents/good/AGENT.md", "---\nname: good\n---\nbody\n"));
    // A directory where the agent file belongs. Like the absent file of "gone" it is passed over
    // without a note, whereas "ghost", which is not in the graph at all, gives the single warning.
    make_dirs(f.tmp("repo/agents/dir/AGENT.md"));
    f.agent("dir", f.tmp("repo/agents/dir/AGENT.md"));
    f.agent("gone", f.tmp("repo/agents/gone/AGENT.md"));
    f.product.agents = {"ghost", "dir", "gone", "good"};
    f.emit();
    EXPECT_EQ(f.result.errors, Notes{});
    EXPECT_EQ(f.result.warnings, Notes{"Agent 'ghost' not found \u2014 skipping extension emit"});
    EXPECT_EQ(f.result.omitted, Notes{});
    EXPECT_EQ(f.result.emitted, (Notes{"plugin-manifest", "extension-agent:good"}));
    EXPECT_EQ(f.result.unsupported, Notes{kUnsupported});
    EXPECT_EQ(read_file(f.out("com.anthropic.claude-code/agents/good/AGENT.md")),
              "---\nname: good\n---\nbody\n");
    EXPECT_FALSE(path_exists(f.out("com.anthropic.claude-code/agents/dir")));
    ASSERT_EQ(f.staged.size(), 2u);
    EXPECT_EQ(f.staged[1].path, "quillmesh-forge/com.anthropic.claude-code/agents/good/AGENT.md");
    EXPECT_EQ(f.staged[1].source_digest, f.staged[1].generated_digest);
}

TEST(AgentPlugins, HooksOnlyGetTheReadmeAndNoAgentsDirectory) {
    AgentPluginsFixture f;
    // This id is not in the graph; a non-empty product.hooks is enough to bring out the namespace
    // and its README.
    f.product.hooks = {"not-looked-up"};
    f.emit();
    EXPECT_EQ(f.result.emitted, (Notes{"plugin-manifest", "extension-hooks"}));
    EXPECT_EQ(f.result.unsupported, Notes{kUnsupported});
    EXPECT_TRUE(path_exists(f.out("com.anthropic.claude-code/hooks/README.md")));
    EXPECT_FALSE(path_exists(f.out("com.anthropic.claude-code/agents")));
    EXPECT_FALSE(path_exists(f.out("skills")));
}

TEST(AgentPlugins, BareProductHasNoNamespaceAndNoNotes) {
    AgentPluginsFixture f;
    f.emit();
    EXPECT_EQ(f.result.emitted, Notes{"plugin-manifest"});
    EXPECT_TRUE(f.result.unsupported.empty());
    EXPECT_TRUE(f.result.warnings.empty());
    EXPECT_FALSE(path_exists(f.out("com.anthropic.claude-code")));
    EXPECT_FALSE(path_exists(f.out("mcp.json")));
}

TEST(AgentPlugins, NoRenderableServerGivesBothWarnings) {
    AgentPluginsFixture f;
    // Neither server is set up in the graph or the checkout. Of the four warnings the first two
    // are only counted; the last two name the product and then the requested ids.
    f.product.mcp = {"a", "b"};
    f.emit();
    ASSERT_EQ(f.result.warnings.size(), 4u);
    EXPECT_EQ(f.result.warnings[2], "MCP requested but no servers emitted for quillmesh-forge");
    EXPECT_EQ(f.result.warnings[3],
              "MCP requested (a, b) but no servers emitted \u2014 check mcp/templates");
    EXPECT_FALSE(path_exists(f.out("mcp.json")));
}

TEST(AgentPlugins, RunningTwiceWritesTheSameFilesAndNotes) {
    AgentPluginsFixture f;
    f.agent("good", f.tmp.write("repo/agents/good/AGENT.md", "agent\n"));
    f.product.agents = {"good"};
    f.product.hooks = {"h"};
    f.emit();
    std::string first = read_file(f.out("plugin.json"));
    CompilationResult before = f.result;
    // Cleared so that the second run's notes stand alone against the saved copy. The output files
    // stay in place, so this run meets the ones already written.
    f.result = {};
    f.emit();
    EXPECT_EQ(read_file(f.out("plugin.json")), first);
    EXPECT_EQ(f.result.emitted, before.emitted);
    EXPECT_EQ(f.result.unsupported, before.unsupported);
}

}  // namespace
}  // namespace quillmesh::testing::emit
