// `workspace context`: the session snapshot as text and JSON, and the composition block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/memory/memory.h"
#include "core/workspace/context.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

WorkspaceReport context(const Workspace& w, bool json = false, bool explain = false) {
    auto o = w.options("context");
    o.json = json;
    o.explain = explain;
    return run_workspace(o);
}

// A scaffolded workspace with something in every section.
struct Busy : Workspace {
    // The base is complete before this body runs, so paths through `(*this)` already resolve below
    // a scaffolded root. The entries here show up in the literal text of `TextForm`, as a printed
    // line or by their absence, so the two must change together.
    Busy() {
        testing::make_dirs(t("repos-api"));
        ::symlink(t("repos-api").c_str(), (*this)("projects/api").c_str());
        ::symlink("/nonexistent/gone", (*this)("projects/gone").c_str());
        // A real directory under projects/ is left out of the Projects section, which lists links
        // only.
        testing::make_dirs((*this)("projects/plain"));
        // Neither the ticked item nor the indented one counts: of the 12 open items below, 10 are
        // printed and the rest become `... and 2 more`; counting the indented one would give 3.
        std::string todos = "# Pending\n- [x] done\n  - [ ] indented\n";
        for (int i = 1; i <= 12; ++i) todos += "- [ ] item " + std::to_string(i) + "\n";
        write("knowledge/todos/pending.md", todos);
        // The header and separator rows are dropped, and of the five dated rows the first three in
        // file order are shown.
        std::string learnings = "| Date | Learning |\n|------|------|\n";
        for (int i = 1; i <= 5; ++i) learnings += "| 2025-01-0" + std::to_string(i) + " | l |\n";
        write("knowledge/learnings/general.md", learnings);
        write("knowledge/processes/deploy.md", "x");
        write("loops/weekly/STATE.md", "no date here\n");
        // The first date in the file wins and its time is cut off, so this loop shows 2025-03-01
        // and not 2025-03-02.
        write("loops/nightly/STATE.md", "# State\nupdated 2025-03-01T10:00\nlater 2025-03-02\n");
        write("loops/plain-file", "");
        write("packs/web.yaml", "name: web\nnotes: Key contacts: Ana\n");
        write(".active-pack", "packs/web.yaml\n");
        write(".active-persona", "reviewer\n");
        write(".active-skills", "s1\n\n  s2  \n");
    }
};

TEST(Context, TextForm) {
    Busy w;
    auto r = context(w);
    ASSERT_TRUE(r.ok);
    // Hashing the file at run time keeps the expected text valid when the scaffolded AGENTS.md
    // changes.
    const std::string digest = base::file_digest(w("AGENTS.md"));
    EXPECT_EQ(
        r.message,
        "\n=== AI Workspace — Session Context ===\n\n"
        "Date      : 2025-03-04 09:15 UTC\n"
        "Workspace : " +
            w.root +
            "\n\n"
            "── Projects ──────────────────────────────────────────────\n"
            "  [ok]  api -> " +
            w.t("repos-api") +
            "\n"
            "  [broken]  gone -> /nonexistent/gone\n\n"
            "── Pending Todos ──────────────────────────────────────────\n"
            "  - [ ] item 1\n  - [ ] item 2\n  - [ ] item 3\n  - [ ] item 4\n  - [ ] item 5\n"
            "  - [ ] item 6\n  - [ ] item 7\n  - [ ] item 8\n  - [ ] item 9\n  - [ ] item 10\n"
            "  ... and 2 more\n\n"
            "── Recent Learnings ───────────────────────────────────────\n"
            "  | 2025-01-01 | l |\n  | 2025-01-02 | l |\n  | 2025-01-03 | l |\n\n"
            "── Loop Status ────────────────────────────────────────────\n"
            "  nightly last: 2025-03-01\n"
            "  weekly last: (no STATE.md)\n\n"
            "── Active Pack ────────────────────────────────────────────\n"
            "  packs/web.yaml\n\n  Key contacts: Ana\n\n"
            "── Active Persona ─────────────────────────────────────────\n"
            "  Persona: reviewer\n\n"
            "  <persona-constraints>\n"
            "    persona: reviewer\n"
            "    allow: [read_files, run_tests, post_comments, approve_prs]\n"
            "    deny: [write_files, create_commits]\n"
            "    output_format: critique_and_feedback\n"
            "    handoffs:\n        to: implementer\n        to: architect\n"
            "  </persona-constraints>\n\n"
            "── Active Skills ─────────────────────────────────────────\n"
            "  - s1\n  - s2\n\n"
            "Spec      : AGENTS.md@" +
            digest +
            "\n\n"
            "──────────────────────────────────────────────────────────\n");
    EXPECT_EQ(data_of(r), "subcommand=context;workspace=" + w.root + ";timestamp=" + kStamp +
                              ";learnings=1;todos=1;processes=2;pack=packs/web.yaml;"
                              "persona=reviewer;spec=AGENTS.md@" +
                              digest + ";");
}

TEST(Context, EmptySectionsAndJson) {
    Workspace w(true);
    std::filesystem::remove(w("AGENTS.md"));
    testing::make_dirs(w("knowledge"));
    testing::make_dirs(w("projects/plain"));
    auto r = context(w, false, true);
    EXPECT_EQ(r.message,
              "\n=== AI Workspace — Session Context ===\n\n"
              "Date      : 2025-03-04 09:15 UTC\n"
              "Workspace : " +
                  w.root +
                  "\n\n"
                  "── Projects ──────────────────────────────────────────────\n"
                  "  (no projects indexed — run: quillmesh project clone owner/repo)\n\n"
                  "── Pending Todos ──────────────────────────────────────────\n"
                  "  (no todos file)\n\n"
                  "── Recent Learnings ───────────────────────────────────────\n"
                  "  (no learnings file)\n\n"
                  "\n── Composition Sources ────────────────────────────────────\n"
                  "  pack      : (none active)\n"
                  "  persona   : (none active)\n"
                  "  knowledge : present (0 B) (learnings=0, todos=0, processes=0)\n"
                  "  AGENTS.md : (none)\n\n"
                  "  Budget analysis: see #335\n\n"
                  "──────────────────────────────────────────────────────────\n");
    EXPECT_EQ(*r.data.find("spec"), "");

    // A persona name that would leave personas/ reads no file there.
    w.write("AGENTS.md", "secret: 1\n");
    // With `.md` added this name would reach the AGENTS.md just written, which is 10 bytes long,
    // so the size of 0 below shows it was not opened.
    w.write(".active-persona", "../AGENTS\n");
    // The quotes in the name check the JSON escaping, and the absent file checks that its size is
    // reported as 0 instead of failing the command.
    w.write(".active-pack", "packs/\"missing\".yaml\n");
    r = context(w, true, true);  // explain has no effect on JSON
    EXPECT_EQ(r.message, "{\n  \"workspace\": \"" + w.root + "\",\n  \"timestamp\": \"" + kStamp +
                             "\",\n  \"sources\": {\n"
                             "    \"pack\": {\"path\": \"packs/\\\"missing\\\".yaml\", "
                             "\"size_bytes\": 0},\n"
                             "    \"persona\": {\"name\": \"../AGENTS\", \"size_bytes\": 0},\n"
                             "    \"knowledge\": {\"learnings\": 0, \"todos\": 0, "
                             "\"processes\": 0}\n  }\n  ,\"spec\": \"AGENTS.md@" +
                             base::file_digest(w("AGENTS.md")) + "\"\n}");
    r = context(w);
    EXPECT_EQ(r.message.find("<persona-constraints>"), std::string::npos);
    EXPECT_NE(r.message.find("  packs/\"missing\".yaml\n\n── Active Persona"), std::string::npos);
}

TEST(Context, ExplainBlock) {
    Workspace w(true);
    w.write("AGENTS.md", std::string(900, 'a'));
    w.write("packs/web.yaml", std::string(512, 'p'));
    w.write("knowledge/learnings/a.md", std::string(2000, 'k'));
    w.write("knowledge/todos/t.md", std::string(48, 'k'));
    // The knowledge size is the sum over the tree, 2000 + 48 = 2048, while the counts are printed
    // as passed in: learnings=3 although one file was written.
    EXPECT_EQ(
        context_explain(w.root, "packs/web.yaml", "", w("knowledge"), w("AGENTS.md"), 3, 1, 0),
        "\n── Composition Sources ────────────────────────────────────\n"
        "  pack      : [found] packs/web.yaml (512 B)\n"
        "  persona   : (none active)\n"
        "  knowledge : present (2048 B) (learnings=3, todos=1, processes=0)\n"
        "  AGENTS.md : found (900 B)\n\n"
        "  Budget analysis: see #335\n");
    testing::make_dirs(w("personas/dir.md"));
    w.write("personas/dir.md/x", "12");
    // The pack is a directory here, and the knowledge and AGENTS.md paths are swapped. Presence
    // and size are judged apart: a file in place of the knowledge directory is `missing` yet 900
    // B, and the persona directory is `[missing]` with the 2 bytes of its one file.
    std::string block =
        context_explain(w.root, w("packs"), "dir", w("AGENTS.md"), w("knowledge"), 0, 0, 0);
    EXPECT_NE(block.find("  pack      : [found] " + w("packs") + " (512 B)\n"), std::string::npos);
    EXPECT_NE(block.find("  persona   : [missing] dir (2 B)\n"), std::string::npos);
    EXPECT_NE(block.find("  knowledge : missing (900 B)"), std::string::npos);
    EXPECT_NE(block.find("  AGENTS.md : (none)\n"), std::string::npos);
}

TEST(Context, KnowledgeTreeWithALinkToItsParent) {
    Workspace w;
    ASSERT_EQ(::symlink("..", w("knowledge/todos/up").c_str()), 0);
    auto r = context(w, true);
    EXPECT_TRUE(r.ok);
    // The link is walked once (the knowledge tree's three files); the way back into todos/
    // stops there.
    EXPECT_EQ(*r.data.find("todos"), "4");
}

// The context view and the memory store read the pending list under one cap: a list that
// one shows the other shows, and one past the cap neither reads.
TEST(Context, PendingListReadUnderTheStoresCap) {
    const struct {
        const char* label;
        std::uint64_t size;
        bool shown;
    } cases[] = {
        {"at the cap", base::knowledge_file_cap, true},
        {"past the cap", base::knowledge_file_cap + 1, false},
    };
    for (const auto& k : cases) {
        Workspace w;
        const std::string first = "- [ ] first\n";
        // The first line takes 12 bytes and the final newline one, so size - 13 bytes of filler
        // make the file exactly `size` long.
        w.write("knowledge/todos/pending.md",
                first + std::string(k.size - first.size() - 1, 'x') + "\n");
        const std::string shown = context(w).message;
        memory::MemoryOptions o;
        o.subcommand = "todo";
        o.workspace = w.root;
        const std::string listed = memory::run_memory(o).message;
        // Both outputs must agree with `shown`, so raising the cap in one reader alone fails the
        // second case.
        EXPECT_EQ(shown.find("  - [ ] first\n") != std::string::npos, k.shown) << k.label;
        EXPECT_EQ(listed.find("- [ ] first") != std::string::npos, k.shown) << k.label;
    }
}

}  // namespace
}  // namespace quillmesh::core::workspace
