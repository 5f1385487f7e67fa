/*
 * Covers the agent listing from text to JSON. read_agent_front_matter is tested on strings,
 * list_agents_at on a directory tree and on the embedded store, and agents_json on hand-built
 * entries. The listing tests show how the parts join: the directory gives the id, and the front
 * matter gives the name, with the id as fallback.
 */
#include "core/catalog/agent_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

using namespace quillmesh::core::catalog;
using quillmesh::testing::TempDir;

namespace {

TEST(AgentFrontMatter, ReadsNameKindAndDescriptionLineByLine) {
    struct Case {
        std::string text, name, kind, description;
    };
    // The block counts only if a later line starts with three dashes, so "---- more" closes it
    // while an unclosed block gives nothing. Text right after the opening dashes is read as a
    // field, hence "inline". For a repeated key the first non-empty value wins: an empty name,
    // then second, then third gives "second". Indentation before a key is ignored, which is why a
    // nested name is picked up.
    const std::vector<Case> cases = {
        {"---\nname: planner\nkind: specialist\ndescription: Plans work.\n---\nBody\n", "planner",
         "specialist", "Plans work."},
        {"# Planner\n\nJust prose.\n", "", "", ""},
        // Nothing may stand before the opening dashes.
        {"\n---\nname: x\n---\n", "", "", ""},
        {" ---\nname: x\n---\n", "", "", ""},
        {"\xEF\xBB\xBF---\nname: x\n---\n", "", "", ""},
        {"---\nname: x\n", "", "", ""},
        {"---\n---\nname: x\n---\n", "", "", ""},
        {"---name: inline\n---\n", "inline", "", ""},
        {"---\nname: x\n---- more\nname: y\n", "x", "", ""},
        // Apostrophes go first, then double quotes; nothing is trimmed after them.
        {"---\nname: 'Planner'\n---\n", "Planner", "", ""},
        {"---\nname: \"Planner\"\n---\n", "Planner", "", ""},
        {"---\nname: \"'x'\"\n---\n", "'x'", "", ""},
        {"---\nname: '\"x\"'\n---\n", "x", "", ""},
        {"---\nname: \"  spaced  \"\n---\n", "  spaced  ", "", ""},
        {"---\ndescription: Use when: PR review\n---\n", "", "", "Use when: PR review"},
        {"---\ndescription: first line\n  and more\n---\n", "", "", "first line"},
        {"---\ndescription: >\n  folded\n---\n", "", "", ">"},
        {"---\nname: x # note\n---\n", "x # note", "", ""},
        {"---\nName: X\nname : Y\n---\n", "", "", ""},
        {"---\nname:Planner\n---\n", "Planner", "", ""},
        {"---\nname:\nname: second\nname: third\n---\n", "second", "", ""},
        {"---\ndescription:\nkind: k\n---\n", "", "k", ""},
        {"---\nmeta:\n  name: nested\n---\n", "nested", "", ""},
        {"---\r\nname: crlf\r\nkind: holistic\r\ndescription: d\r\n---\r\n", "crlf", "holistic",
         "d"},
        {"---\rname: cr\r---\r", "", "", ""},
        {"---\ndescription: em \xE2\x80\x94 dash\n---\n", "", "", "em \xE2\x80\x94 dash"},
    };
    for (const auto& c : cases) {
        // Attaches the input text to a failure, since the three comparisons alone would not show
        // which case broke.
        SCOPED_TRACE(c.text);
        auto fm = read_agent_front_matter(c.text);
        EXPECT_EQ(fm.name, c.name);
        EXPECT_EQ(fm.kind, c.kind);
        EXPECT_EQ(fm.description, c.description);
    }
}

std::vector<std::string> ids(const std::vector<AgentInfo>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.id);
    return out;
}

TEST(AgentList, ListsAgentsWithAnAgentFileInByteOrder) {
    TempDir t;
    // The ids are written out of order. In bytes, capitals sort before small letters, '-' before
    // '_', and "plan" before its longer forms. The dotted directory must not be listed.
    for (std::string id : {"zeta", "Beta", "alpha", "plan_b", "plan-b", "plan", ".old"})
        t.write("agents/" + id + "/AGENT.md", "---\nname: N-" + id + "\n---\n");
    t.write("agents/notes.md", "---\nname: file\n---\n");
    t.write("agents/empty/README.md", "no agent here");
    t.write("agents/prose/AGENT.md", "# Prose only\n");
    // A FIFO must fail like an unreadable file, not hang the listing.
    quillmesh::testing::make_dirs(t("agents/pipe"));
    ASSERT_EQ(mkfifo(t("agents/pipe/AGENT.md").c_str(), 0600), 0);

    // Also left out are the plain file notes.md, the directory without an AGENT.md, and the pipe.
    auto agents = list_agents_at(t.path());
    EXPECT_EQ(ids(agents), (std::vector<std::string>{"Beta", "alpha", "plan", "plan-b", "plan_b",
                                                     "prose", "zeta"}));
    EXPECT_EQ(agents[0].name, "N-Beta");
    // The path is relative to the root, unlike the absolute one the test wrote to.
    EXPECT_EQ(agents[0].source_file, "agents/Beta/AGENT.md");
    // Without front matter the name falls back to the directory name, while kind stays empty.
    EXPECT_EQ(agents[5].name, "prose");
    EXPECT_EQ(agents[5].kind, "");

    // A missing agents directory and a regular file of that name both give an empty list.
    TempDir none;
    EXPECT_TRUE(list_agents_at(none.path()).empty());
    none.write("agents", "a file, not a directory");
    EXPECT_TRUE(list_agents_at(none.path()).empty());
}

TEST(AgentList, EmbeddedStoreGivesTheSameShapeAsTheDisk) {
    // The literal "embedded" takes the place of a root path here.
    auto agents = list_agents_at("embedded");
    ASSERT_FALSE(agents.empty());
    for (size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i].source_file, "agents/" + agents[i].id + "/AGENT.md");
        EXPECT_FALSE(agents[i].kind.empty()) << agents[i].id;
        if (i > 0) {
            // Strictly less rules out duplicate ids as well as wrong order.
            EXPECT_LT(agents[i - 1].id, agents[i].id);
        }
    }
}

TEST(AgentList, BodyIsCompactWithUtf8Kept) {
    EXPECT_EQ(agents_json({true, {}}), "{\"ok\":true,\"agents\":[]}");
    // Quotes are escaped, the dash stays as raw UTF-8 bytes, and an empty kind is written out
    // rather than dropped.
    EXPECT_EQ(agents_json({true, {{"a", "A \"q\"", "", "em \xE2\x80\x94", "agents/a/AGENT.md"}}}),
              "{\"ok\":true,\"agents\":[{\"id\":\"a\",\"name\":\"A \\\"q\\\"\",\"kind\":\"\","
              "\"description\":\"em \xE2\x80\x94\",\"source_file\":\"agents/a/AGENT.md\"}]}");
}

}  // namespace
