// `workspace validate` over the six surfaces, and the `workspace budget` estimate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Exercises `validate` on complete and deliberately broken workspaces, then `budget` on trees
// whose file sizes are known exactly. Most tests start from a bare workspace and add only the
// files they need, so a violation or a character count can be traced to one line of the test. The
// validation tests read the violation lines back out of the report, and the budget tests compare
// the data fields and, in one case, the whole text and JSON output. Sizes here are small enough to
// add up by hand, so a changed file content means new totals as well.
TEST(Validate, AFreshWorkspacePassesEverySurface) {
    Workspace w;
    auto r = w.run("validate");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "\nContext Validation\n------------------\n"
              "Validating packs/ ...\n  ✓  packs/ OK\n"
              "Validating loops/ ...\n  ✓  loops/ OK\n"
              "Validating personas/ ...\n  ✓  personas/ OK\n"
              "Validating profiles/ ...\n  ✓  profiles/ OK\n"
              "Validating knowledge/ ...\n  ✓  knowledge/ OK\n"
              "Validating jobs/ ...\n  ✓  jobs/ OK\n"
              "\n  All context files valid.\n");
}

// Violations name the file without its directory, though the order follows the path: b.yaml comes
// before clients/acme.yaml. Missing front matter counts once, whereas present front matter yields
// one violation per missing field. In profiles, indented lines, comments and list items are not
// taken as keys; a repeated unknown key is reported each time, and "name " with its blank is a
// different key from "name". The loops case leaves its list empty because it is compared
// separately below.
TEST(Validate, ViolationsPerSurface) {
    struct Case {
        const char* surface;
        std::vector<std::pair<std::string, std::string>> files;  // "" content: a directory
        std::vector<std::string> violations;
    } cases[] = {
        {"packs",
         {{"packs/clients/acme.yaml", "name: acme\n"}, {"packs/b.yaml", "description: d\n"}},
         {"b.yaml: missing required field 'name'",
          "acme.yaml: missing required field 'description'"}},
        {"loops",
         {{"loops/a/LOOP.md", "---\nname: a\n---\n"},
          {"loops/b/loop.yaml", "x"},
          {"loops/c/LOOP.md", "no front matter"}},
         {}},
        {"personas",
         {{"personas/x.md", "# none\n"}, {"personas/y.txt", "# none\n"}},
         {"x.md: missing or invalid YAML frontmatter"}},
        {"profiles",
         {{"profiles/p.yaml",
           "pack: ghost\npersona: ../AGENTS\n  nested: 1\nextra: 1\n# c: 1\n"
           "- d: 1\nextra: 2\nname : x\n"}},
         {"p.yaml: referenced pack 'ghost' not found",
          "p.yaml: referenced persona '../AGENTS' not found", "p.yaml: unknown profile key 'extra'",
          "p.yaml: unknown profile key 'extra'", "p.yaml: unknown profile key 'name '"}},
        {"jobs",
         {{"templates/jobs/j.yaml", "name: j\n"}, {"templates/jobs/k.yml", ""}},
         {"j.yaml: missing required field 'request'"}},
    };
    for (const auto& c : cases) {
        // The bare workspace keeps scaffold files out of the result, so the violations come from
        // this case's files.
        Workspace w(true);
        for (const auto& [rel, text] : c.files) w.write(rel, text);
        auto r = w.run("validate", c.surface);
        std::vector<std::string> got;
        // The marker is a multi-byte UTF-8 character, so the prefix is cut by its size in bytes,
        // not by the number of visible characters. The lines are views into the message and are
        // copied when stored.
        for (std::string_view line : base::split_lines(r.message))
            if (line.starts_with("  ✗  "))
                got.emplace_back(line.substr(std::string_view("  ✗  ").size()));
        if (std::string(c.surface) == "loops") {
            // Directory order is the system's: compare as sets.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::string>{"a/LOOP.md: missing required field 'cadence'",
                                                     "a/LOOP.md: missing required field 'request'",
                                                     "a/LOOP.md: missing required field 'tier'",
                                                     "c/LOOP.md: missing or invalid frontmatter"}));
            // Leaves the exact-order, status and count checks below to the other surfaces.
            continue;
        }
        EXPECT_EQ(got, c.violations) << c.surface;
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(
            r.message.ends_with("\n\n  " + std::to_string(got.size()) + " violation(s) found."))
            << r.message;
        // The count in the data must agree with the lines actually printed.
        EXPECT_EQ(data_of(r), "subcommand=validate;errors=" + std::to_string(got.size()) + ";");
    }
}

TEST(Validate, Knowledge) {
    Workspace w(true);
    auto r = w.run("validate", "knowledge");
    EXPECT_NE(r.message.find("  ✗  knowledge/: directory not found\n"), std::string::npos);
    testing::make_dirs(w("knowledge/todos"));
    r = w.run("validate", "knowledge");
    EXPECT_NE(r.message.find("  ✗  knowledge/learnings/: required directory missing\n"
                             "  ✗  knowledge/processes/: required directory missing\n"),
              std::string::npos)
        << r.message;
}

// With neither a pack nor a profile given, the target is the workspace as a whole, and the active
// pack and persona files decide what is counted.
WorkspaceReport budget(const Workspace& w, bool json = false, const std::string& pack = "",
                       const std::string& profile = "") {
    auto o = w.options("budget");
    o.json = json;
    o.pack = pack;
    o.profile = profile;
    return run_workspace(o);
}

TEST(Budget, RiskThresholds) {
    // Tokens are characters divided by 4, rounded down, and the risk follows from the tokens. So
    // 80003 gives 20000 and is still LOW, while 80004 gives 20001 and is MEDIUM; in the same way
    // 160003 gives 40000 and 160004 gives 40001, which is HIGH.
    struct Case {
        size_t chars;
        const char* risk;
    } cases[] = {
        {0, "LOW"}, {80003, "LOW"}, {80004, "MEDIUM"}, {160003, "MEDIUM"}, {160004, "HIGH"}};
    for (const auto& c : cases) {
        Workspace w(true);
        w.write("AGENTS.md", std::string(c.chars, 'x'));
        auto r = budget(w);
        EXPECT_EQ(*r.data.find("risk"), c.risk) << c.chars;
        EXPECT_EQ(*r.data.find("estimated_tokens"), std::to_string(c.chars / 4));
    }
}

TEST(Budget, TextAndJson) {
    Workspace w(true);
    w.write("AGENTS.md", "abc");
    w.write("knowledge/a.md", "12345");
    // The quote in the file name shows that JSON output escapes labels and paths while text output
    // prints them as they are.
    w.write("packs/d\"q.yaml", "1234567");
    // The line feed at the end must be stripped, or the name would match no file.
    w.write(".active-pack", "packs/d\"q.yaml\n");
    w.write("personas/rev.md", "123456789");
    w.write(".active-persona", "rev\n");
    // The total is 3 + 5 + 7 + 9 = 24 characters, or 6 tokens. The sections round down one by one
    // to 0, 1, 1 and 2, which makes 4, so the total has to be worked out from the characters and
    // not by adding up the sections.
    auto r = budget(w);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "\nContext Budget Analysis\n-----------------------\n\n"
              "  Workspace : " +
                  w.root +
                  "\n"
                  "  Target    : workspace\n"
                  "  Footprint : 24 chars (~6 tokens)\n"
                  "  Risk      : LOW\n\n"
                  "  Breakdown:\n\n"
                  "    AGENTS.md  3 chars  ~0 tokens\n"
                  "    knowledge/  5 chars  ~1 tokens\n"
                  "    pack packs/d\"q.yaml  7 chars  ~1 tokens\n"
                  "    persona rev  9 chars  ~2 tokens\n");
    EXPECT_EQ(data_of(r), "subcommand=budget;workspace=" + w.root +
                              ";target=workspace;total_chars=24;estimated_tokens=6;risk=LOW;");
    r = budget(w, true);
    // Only the file name is written in escaped form here; the root is inserted as it is, which
    // holds as long as the temporary path has no character that JSON escapes.
    EXPECT_EQ(r.message,
              "{\n  \"workspace\": \"" + w.root +
                  "\",\n  \"target\": \"workspace\",\n"
                  "  \"total_chars\": 24,\n  \"estimated_tokens\": 6,\n  \"risk\": \"LOW\",\n"
                  "  \"sections\": [\n"
                  "    {\"kind\": \"agents\", \"label\": \"AGENTS.md\", \"chars\": 3, "
                  "\"estimated_tokens\": 0, \"path\": \"" +
                  w("AGENTS.md") +
                  "\"},\n"
                  "    {\"kind\": \"knowledge\", \"label\": \"knowledge/\", \"chars\": 5, "
                  "\"estimated_tokens\": 1, \"path\": \"" +
                  w("knowledge") +
                  "\"},\n"
                  "    {\"kind\": \"pack\", \"label\": \"pack packs/d\\\"q.yaml\", \"chars\": 7, "
                  "\"estimated_tokens\": 1, \"path\": \"" +
                  w("packs/d\\\"q.yaml") +
                  "\"},\n"
                  "    {\"kind\": \"persona\", \"label\": \"persona rev\", \"chars\": 9, "
                  "\"estimated_tokens\": 2, \"path\": \"" +
                  w("personas/rev.md") +
                  "\"}\n"
                  "  ],\n  \"warnings\": [],\n  \"suggestions\": []\n}");
}

TEST(Budget, TargetsPacksAndProfiles) {
    Workspace w(true);
    // Removed so that its size cannot enter the totals below.
    std::filesystem::remove(w("AGENTS.md"));
    w.write("personas/rev.md", "12");
    w.write(".active-persona", "rev\n");
    w.write("profiles/none.yaml", "description: no persona\n");
    w.write("packs/dir/a.yaml", "123");
    w.write("packs/dir/b/c.yaml", "4");
    // With both given, the target is named after the profile, but the pack is still counted: 3 + 1
    // from the two nested files. The profile names no persona, and the active one is not used in
    // its place, or the total would be 6.
    auto r = budget(w, false, "packs/dir", "none");
    EXPECT_EQ(*r.data.find("target"), "profile:none");
    EXPECT_EQ(*r.data.find("total_chars"), "4");  // the pack directory; no persona
    // An unknown pack adds nothing and still names the target.
    r = budget(w, false, "ghost");
    EXPECT_EQ(*r.data.find("target"), "pack:ghost");
    EXPECT_EQ(*r.data.find("total_chars"), "2");  // the active persona only
    // ../p.yaml names a persona, but a profile name stays inside profiles/.
    w.write("p.yaml", "persona: rev\n");
    // The total of 0 shows two things: the file outside profiles/ was not read, and the active
    // persona did not step in for the rejected profile.
    r = budget(w, true, "", "../p");
    EXPECT_EQ(*r.data.find("total_chars"), "0");
    // Without sections the brackets still stand on separate lines.
    EXPECT_NE(r.message.find("  \"sections\": [\n  ],\n"), std::string::npos) << r.message;
}

TEST(Budget, KnowledgeTreeWithALinkToItsParent) {
    Workspace w;
    // Both links resolve to the workspace root, which contains knowledge/ again, so a walk that
    // follows them has to notice the directory it came from or it would not end.
    ASSERT_EQ(::symlink("..", w("knowledge/up").c_str()), 0);
    ASSERT_EQ(::symlink("../..", w("knowledge/todos/root").c_str()), 0);
    auto r = budget(w);
    EXPECT_TRUE(r.ok);
    // Checks for a non-zero total instead of an exact one, which holds whatever the scaffold's
    // texts measure.
    EXPECT_NE(*r.data.find("total_chars"), "0");
}

}  // namespace
}  // namespace quillmesh::core::workspace
