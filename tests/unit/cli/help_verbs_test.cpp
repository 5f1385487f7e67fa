// The help verbs that the commands answer before reaching their families: which words ask
// for a page, the result each family command gives, and the swarm's nested help paths.
#include "cli/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/dispatch.h"
#include "core/devcompanion/config.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::cli;
using namespace quillmesh::cli::commands;
using quillmesh::core::CommandResult;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

// Joins the entries in their stored order as "key=value;", so one string comparison covers keys,
// values, order and the absence of extra entries. Two entries, drift 0 and mode sync, give
// "drift=0;mode=sync;".
std::string data_of(const CommandResult& r) {
    std::string s;
    for (const auto& [k, v] : r.data) s += k + "=" + v + ";";
    return s;
}

// Counts newline characters, so a last line without one would not be counted.
int lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// An empty word asks for the page just as the three spelled forms do. The match is exact: no case
// folding, no trimming and no shortened forms, so "Help" and " help" are left to be treated as
// ordinary words.
TEST(HelpVerbs, WordsThatAskForThePage) {
    for (const char* word : {"", "help", "-h", "--help"}) EXPECT_TRUE(is_help_verb(word)) << word;
    for (const char* word : {"HELP", " help", "Help", "--h", "h", "list"})
        EXPECT_FALSE(is_help_verb(word)) << word;
}

// Asking a family for help is a success whose message is the page itself. The data differs by
// family: four reply with subcommand=help, while mcp, skills and plugin give counters at zero,
// with plugin adding its mode. A change to these keys changes the JSON that callers read.
TEST(HelpVerbs, FamilyCommandsAnswerWithTheirPage) {
    struct Case {
        CommandResult result;
        std::string command, page, data;
    };
    const Case cases[] = {
        {workspace_help_result(), "workspace", workspace_help_page(), "subcommand=help;"},
        {project_help_result(), "project", project_help_page(), "subcommand=help;"},
        {memory_help_result(), "memory", memory_help_page(), "subcommand=help;"},
        {loop_help_result(), "loop", loop_help_page(), "subcommand=help;"},
        {mcp_help_result(), "mcp", mcp_help_page(), "count=0;"},
        {skills_help_result(), "skills", skills_help_page(), "count=0;errors=0;warnings=0;"},
        {plugin_help_result(), "plugin", plugin_help_page(), "drift=0;mode=sync;"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.result.ok) << c.command;
        EXPECT_EQ(c.result.command, c.command);
        EXPECT_EQ(c.result.message, c.page) << c.command;
        EXPECT_EQ(data_of(c.result), c.data) << c.command;
    }
}

// The plugin page is compared in full; the others are held by line count, opening line or a
// fragment that matters, so the rest of their wording can change without touching this test.
TEST(HelpVerbs, PageShapes) {
    EXPECT_EQ(
        plugin_help_page(),
        "plugin \u2014 Plugin bundle management for quillmesh.\n\nUsage: quillmesh plugin "
        "<subcommand> [--json]\n\nSubcommands:\n    sync     Sync canonical agents/skills "
        "into plugin bundles\n    check    Verify plugin bundles are in sync (exit 1 if "
        "drift)\n\nOptions:\n    --json   Structured CommandResult JSON\n\nThis is plugin "
        "surface copy/compare (core/agents/forge). Compiler emit drift is `build --check`.\n");
    EXPECT_NE(project_help_page().find("<workspace>/repos/github.com/<owner>/<repo>/"),
              std::string::npos);
    // The counts for loop, mcp and skills match those that the help page tests expect from
    // subcommand_help for the same keys.
    EXPECT_EQ(lines(loop_help_page()), 27);
    EXPECT_EQ(
        memory_help_page().rfind("memory \xE2\x80\x94 Persistent knowledge base management.\n", 0),
        0u);

    const std::string mcp = mcp_help_page();
    EXPECT_EQ(lines(mcp), 16);
    EXPECT_EQ(mcp.rfind("mcp — MCP (Model Context Protocol) provider management.\n\n", 0), 0u);

    const std::string skills = skills_help_page();
    EXPECT_EQ(lines(skills), 14);
    EXPECT_EQ(skills.back(), '\n');
    EXPECT_NE(skills.find("\n    list [--domain DOMAIN]     List skills grouped by domain\n"),
              std::string::npos);
    EXPECT_NE(skills.find("\n                      Valid: claude-code, cursor, opencode\n"),
              std::string::npos);
}

// The help text contains paths, so it depends on the workspace passed in and not only on fixed
// wording.
TEST(HelpVerbs, DevcompanionNamesTheQueueOfTheGivenWorkspace) {
    quillmesh::testing::TempDir t;
    quillmesh::testing::EnvGuard env;
    // The variables are cleared before the configuration is read, so that values from the caller's
    // shell can't shift the expected paths.
    env.unset("HARNESS_RUNNER_DIR");
    env.unset("HARNESS_DC_HOME");
    env.unset("HARNESS_DIR");
    const std::string ws = t.path();
    // Base and queue are taken from the same configuration call instead of being spelled out,
    // while the runs directory is pinned literally below the workspace.
    const auto c = quillmesh::core::devcompanion::get_dc_config(ws);
    const CommandResult r = devcompanion_help_result(ws);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.command, "devcompanion");
    EXPECT_EQ(r.message,
              devcompanion_help_text(false, c.base, c.queue, ws + "/.devcompanion/runs"));
    EXPECT_EQ(data_of(r), "subcommand=help;workspace=" + ws + ";");
}

// swarm_help_reply gives a reply only when the words ask for a page; an empty reply tells the
// caller to carry on with the family. Each row fills the four option fields that take part in that
// decision.
TEST(HelpVerbs, SwarmPaths) {
    struct Case {
        std::string verb, sub, run_id, older_than;
        std::string page;        // empty: the line goes to the family
        std::string subcommand;  // the reply's "subcommand"
    };
    // The pages are fetched once, so that rows can name them and the text checks at the end can
    // use the same strings.
    const std::string swarm = swarm_help_page(), handoff = swarm_handoff_help_page(),
                      task = swarm_task_help_page(), prune = swarm_prune_help_page();
    // handoff and task give their page when the nested word is empty or a help word; any other
    // word, even "done", goes on to the family. For prune, the help word may stand as the nested
    // word or as the run id, but a bare prune is a real command and gets no page. cleanup shares
    // prune's page yet answers under its own name, and it takes help only as the nested word, so
    // the id "help" is passed on.
    const Case cases[] = {
        {"", "", "", "", swarm, "help"},
        {"help", "", "", "", swarm, "help"},
        {"-h", "", "", "", swarm, "help"},
        {"--help", "", "", "", swarm, "help"},
        {"HELP", "", "", "", "", ""},
        {" help", "", "", "", "", ""},
        {"handoff", "", "", "", handoff, "handoff"},
        {"handoff", "--help", "", "", handoff, "handoff"},
        {"handoff", "Create", "", "", "", ""},
        {"task", "", "", "", task, "task"},
        {"task", "-h", "", "", task, "task"},
        {"task", "done", "", "", "", ""},
        {"prune", "", "help", "", prune, "prune"},
        {"prune", "", "-h", "", prune, "prune"},
        {"prune", "", "--help", "", prune, "prune"},
        {"prune", "help", "", "bogus", prune, "prune"},
        // With --older-than the id plays no part.
        {"prune", "", "help", "1d", "", ""},
        {"prune", "", "", "", "", ""},
        {"cleanup", "help", "", "", prune, "cleanup"},
        {"cleanup", "", "help", "", "", ""},
    };
    for (const auto& c : cases) {
        quillmesh::core::swarm::SwarmOptions o;
        // The first word travels in `subcommand` and the nested one in `handoff_sub`, which serves
        // task, prune and cleanup too.
        o.subcommand = c.verb;
        o.handoff_sub = c.sub;
        o.run_id = c.run_id;
        o.older_than = c.older_than;
        const auto r = quillmesh::core::swarm::swarm_help_reply(o);
        // The four inputs joined by bars identify the row in a failure message, because many rows
        // share the same verb.
        const std::string line = c.verb + "|" + c.sub + "|" + c.run_id + "|" + c.older_than;
        if (c.page.empty()) {
            EXPECT_FALSE(r) << line;
            continue;
        }
        // An absent reply must stop the test here, since the lines below dereference it.
        ASSERT_TRUE(r) << line;
        EXPECT_TRUE(r->ok) << line;
        EXPECT_EQ(r->message, c.page) << line;
        // Comparing the whole list also shows that no other entry is present. The extra
        // parentheses keep the macro from splitting the braces at their comma.
        EXPECT_EQ(r->data.entries, (Data{{"subcommand", c.subcommand}})) << line;
    }
    EXPECT_EQ(handoff.rfind(
                  "swarm handoff create \u2014 durable filesystem handoff queue (ADR-008).\n", 0),
              0u);
    EXPECT_EQ(task,
              "swarm task \u2014 durably claim and complete handoff work.\n\nUsage:\n"
              "    quillmesh swarm task next --role ROLE [--run-id ID] [--json]\n"
              "    quillmesh swarm task complete --handoff HID [--run-id ID]\n\n"
              "next       moves the highest-priority queued handoff for ROLE to active "
              "(priority sort).\ncomplete   moves an active handoff to completed.\n");
    EXPECT_NE(prune.find("quillmesh swarm cleanup <run-id>"), std::string::npos);
}

}  // namespace
