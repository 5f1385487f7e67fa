// Front matter and agent tool contracts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/catalog/agents.h"
#include "core/catalog/frontmatter.h"
#include "test_support.h"

using namespace quillmesh::core::catalog;
using quillmesh::testing::TempDir;
using Strings = std::vector<std::string>;

namespace {

TEST(Frontmatter, Reading) {
    // No result, as opposed to an empty map, is returned when the text is too short, does not open
    // with dashes, or never closes the block.
    EXPECT_FALSE(parse_skill_frontmatter("--"));
    EXPECT_FALSE(parse_skill_frontmatter("# title\n---\n"));
    EXPECT_FALSE(parse_skill_frontmatter("---\nname: x\n"));

    // Lines without a colon, comments and empty keys are skipped, and an indented key is stored
    // trimmed. A ">-" value joins its indented lines with single spaces. Both layers of quotes are
    // removed from the name. The split is at the first colon, so the URL keeps its own. For a
    // repeated key the last value wins: "after" ends as 2.
    auto fm = parse_skill_frontmatter(
        "---\r\nname: \"'quoted'\"\r\n# comment\nno colon here\n  nested:  deep  \n"
        "description: >-\n  first line\n\tsecond line\n\nafter: 1\nafter: 2\n: empty key\n"
        "url: http://x:80\n---\nbody: ignored\n");
    ASSERT_TRUE(fm);
    EXPECT_EQ(*fm, (std::map<std::string, std::string>{{"name", "quoted"},
                                                       {"nested", "deep"},
                                                       {"description", "first line second line"},
                                                       {"after", "2"},
                                                       {"url", "http://x:80"}}));
}

TEST(ToolLists, SplitAndParse) {
    // Commas and newlines both separate items; blanks around an item are trimmed and empty items
    // are dropped.
    EXPECT_EQ(split_tool_list(" a, b\n c,,\n"), (Strings{"a", "b", "c"}));
    // Brackets have no meaning here and stay attached to the names, which is why a bracketed list
    // is later rejected as unknown tools.
    EXPECT_EQ(split_tool_list("[Read, Grep]"), (Strings{"[Read", "Grep]"}));
    EXPECT_TRUE(split_tool_list("").empty());
    // Recognised tools lose their repeats, unrecognised ones keep theirs so the message can show
    // the input as written. Matching is case-sensitive.
    auto split = parse_abstract_tool_list({"fs.read", "bogus", "fs.read", "bogus", "FS.READ"});
    EXPECT_EQ(split.recognised, (Strings{"fs.read"}));
    EXPECT_EQ(split.unrecognised, (Strings{"bogus", "bogus", "FS.READ"}));
}

// One set of front-matter lines with either the error it must give or the contract it must load
// with.
struct AgentCase {
    const char* front;  // front-matter lines
    std::string error;  // expected message, empty when the agent loads
    Strings allowed;
    bool read_only = false;
};

TEST(Agents, Contracts) {
    // Without a read_only line the flag follows from the tools: Read, Grep and Glob reduce to
    // fs.read and fs.search and give true, and adding Bash brings shell.execute and gives false.
    // No tools at all gives false too. An explicit line overrides this, and "yes" counts as false
    // because just "true" in any case is accepted. When both lists are present, allowed_tools
    // beats tools. The overlap case shares two tools, yet the message names one.
    const AgentCase cases[] = {
        {"tools: Read, Grep, Glob", "", {"fs.read", "fs.search"}, true},
        {"tools: Read, Grep, Glob, Bash", "", {"fs.read", "fs.search", "shell.execute"}, false},
        {"allowed_tools: fs.read\ntools: Bash", "", {"fs.read"}, true},
        {"tools: read", "agent 'x': unknown Claude tool(s): read", {}, false},
        {"tools: [Read, Grep]", "agent 'x': unknown Claude tool(s): [Read, Grep]", {}, false},
        {"allowed_tools: fs.read, fs.read", "", {"fs.read"}, true},
        {"allowed_tools: fs.read, bogus, bogus",
         "agent 'x': unknown tool(s) in allowed_tools: bogus, bogus",
         {},
         false},
        {"allowed_tools: fs.read\ndenied_tools: nope",
         "agent 'x': unknown tool(s) in denied_tools: nope",
         {},
         false},
        {"allowed_tools: fs.read, web.fetch\ndenied_tools: web.fetch, fs.read",
         "agent 'x' lists the same tool in allowed_tools and denied_tools: fs.read",
         {},
         false},
        {"read_only: TRUE", "", {}, true},
        {"read_only: yes\nallowed_tools: fs.read", "", {"fs.read"}, false},
        {"read_only: false\nallowed_tools: fs.read", "", {"fs.read"}, false},
        {"description: d", "", {}, false},
        {"delegates_to: x", "agent 'x' delegates to itself", {}, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        // The directory name x becomes the agent id, which is why the messages say 'x' and why
        // delegating to x is delegating to itself.
        t.write("x/AGENT.md", std::string("---\n") + c.front + "\n---\n");
        auto loaded = load_agent_ids(t.path());
        if (!c.error.empty()) {
            EXPECT_EQ(loaded.errors, Strings{c.error}) << c.front;
            // An agent with an error is left out of the result entirely, not loaded with partial
            // data.
            EXPECT_TRUE(loaded.agents.empty()) << c.front;
            continue;
        }
        EXPECT_TRUE(loaded.errors.empty()) << c.front;
        const CanonicalAgent* a = loaded.agents.find("x");
        // Must be an ASSERT, because the pointer is dereferenced next.
        ASSERT_TRUE(a) << c.front;
        EXPECT_EQ(a->allowed_tools, c.allowed) << c.front;
        EXPECT_EQ(a->read_only, c.read_only) << c.front;
    }
}

TEST(Agents, DefaultsWithoutFrontMatter) {
    TempDir t;
    t.write("plain/AGENT.md", "Just text\n");
    // Two dashes are too short to open a block, so this file loads with defaults instead of
    // failing.
    t.write("short/AGENT.md", "--");
    t.write("full/AGENT.md",
            "---\nname: Other\ndescription: Reviews\nmodel_class: fast\nbackground_eligible: "
            "True\n---\n");
    auto loaded = load_agent_ids(t.path());
    EXPECT_TRUE(loaded.errors.empty());
    ASSERT_EQ(loaded.agents.size(), 3u);
    const CanonicalAgent* plain = loaded.agents.find("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->source_file, t.path() + "/plain/AGENT.md");
    EXPECT_TRUE(plain->description.empty() && plain->allowed_tools.empty());
    EXPECT_FALSE(plain->read_only || plain->background_eligible);
    const CanonicalAgent* full = loaded.agents.find("full");
    ASSERT_TRUE(full);
    // The id comes from the directory, and so does the name: "Other" in the front matter is
    // ignored.
    EXPECT_EQ(full->name, "full");
    EXPECT_EQ(full->description, "Reviews");
    EXPECT_EQ(full->model_class, "fast");
    // The value was written "True", so the comparison ignores case.
    EXPECT_TRUE(full->background_eligible);
}

TEST(Agents, DelegationChecksSeeTheMapBeforeRemovals) {
    TempDir t;
    t.write("a/AGENT.md", "---\ndelegates_to: b\n---\n");
    // b names one known agent and one missing agent. A single unknown target is enough to remove
    // b.
    t.write("b/AGENT.md", "---\ndelegates_to: a, missing\n---\n");
    t.write("c/AGENT.md", "---\ndelegates_to: a\n---\n");
    auto loaded = load_agent_ids(t.path());
    EXPECT_EQ(loaded.errors, Strings{"agent 'b': unknown delegates_to agent: missing"});
    ASSERT_TRUE(loaded.agents.find("a"));
    // a keeps its reference to the removed b: targets are checked against the agents that were
    // read, not against those that survive. The cycle between a and b is not reported either.
    EXPECT_EQ(loaded.agents.find("a")->delegates_to, Strings{"b"});
    EXPECT_FALSE(loaded.agents.find("b"));
    EXPECT_TRUE(loaded.agents.find("c"));
}

TEST(Agents, SameIdLaterInWalkWins) {
    TempDir t;
    t.write("x/AGENT.md", "---\ndescription: top\n---\n");
    // The id is the name of the directory holding AGENT.md, at any depth, so both files claim x.
    // The duplicate gives one entry and replaces the earlier one.
    t.write("group/x/AGENT.md", "---\ndescription: nested\n---\n");
    auto loaded = load_agent_ids(t.path());
    ASSERT_EQ(loaded.agents.size(), 1u);
    // Byte order walks group/ before x/, so the top-level file comes later.
    EXPECT_EQ(loaded.agents.find("x")->description, "top");
}

}  // namespace
