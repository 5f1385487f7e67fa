// The dispatcher's own answers, init and templates, and the views of a workspace's loops.
#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "loop_fixture.h"

namespace quillmesh::core::loop {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;

const Strings kBuiltIn = {
    "changelog-drafter",  "ci-sweeper",     "daily-triage", "dep-sweeper",        "issue-triage",
    "oss-daily-briefing", "oss-pr-monitor", "oss-triage",   "post-merge-cleanup", "pr-babysitter"};

// n counts characters, not bytes: each one takes three bytes in UTF-8. The headings below use
// widths of 2 and 42 or 2 and 43, which makes both 57 characters long: 2 + 13 + 42 and 2 + 12 +
// 43.
std::string rule(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xE2\x94\x80";
    return s;
}

class LoopViews : public ::testing::Test, public LoopFixture {};

TEST_F(LoopViews, UnknownVerbs) {
    const VerbReport unknown = verb("Frob");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "Unknown command: Frob\nRun 'quillmesh loop help' for usage.");
    EXPECT_EQ(unknown.data.entries, (Entries{{"subcommand", "Frob"}, {"workspace", ws.path()}}));

    const CommandResult c = loop_result(VerbReport{true, "m", {}});
    EXPECT_EQ(c.command, "loop");
    // Empty report data still gets a subcommand entry, so the key is present in the result.
    EXPECT_EQ(c.data.entries, (Entries{{"subcommand", ""}}));
}

TEST_F(LoopViews, WorkspaceFallsBackWhenTheOptionNamesNoDirectory) {
    env.set("QUILLMESH_WORKSPACE", ws.path());
    LoopOptions o;
    o.subcommand = "list";
    // This directory is never created, so the workspace comes from the environment variable
    // instead.
    o.workspace = ws("missing");
    EXPECT_EQ(*run_loop(o).data.find("workspace"), ws.path());
}

TEST_F(LoopViews, ListAndStatus) {
    // ls is an alias: the report names the verb as list.
    const VerbReport none = verb("ls");
    EXPECT_EQ(none.message, "No loops found. Run: quillmesh loop init <pattern>");
    EXPECT_EQ(none.data.entries,
              (Entries{{"subcommand", "list"}, {"workspace", ws.path()}, {"count", "0"}}));

    // Without workspace loops, status shows the data root's templates.
    const VerbReport builtin = verb("status");
    EXPECT_EQ(*builtin.data.find("count"), "10");
    EXPECT_NE(
        builtin.message.find("\n  pr-babysitter  tier=L3  cadence=2h  runs=0  last=not_run\n"),
        std::string::npos);

    make_loop("b-loop", "tier: L2\ncadence: 1h\n");
    // An empty definition falls back to tier L1 and shows ? for the cadence.
    make_loop("a-loop", "");
    // A directory with just LOOP.md is a loop too. notes holds no definition and plain is no
    // directory, so both are left out and the count is 3. Uppercase sorts first, which puts A-loop
    // before a-loop.
    ws.write("loops/A-loop/LOOP.md", "cadence: 5m\n");
    ws.write("loops/notes/README.md", "x");
    ws.write("loops/plain", "x");
    ASSERT_TRUE(write_state_md(open_dir(loop_dir("b-loop")), "2026-05-02T01:00:00.000Z",
                               "completed", "x", 1, {}));
    ws.write("loops/b-loop/runs/x/trace.jsonl", "");

    const VerbReport list = verb("list");
    EXPECT_EQ(
        list.message,
        "A-loop\ttier=L1\tcadence=5m\na-loop\ttier=L1\tcadence=?\nb-loop\ttier=L2\tcadence=1h");
    EXPECT_EQ(*list.data.find("count"), "3");
    EXPECT_EQ(verb("ls").message, list.message);

    const VerbReport status = verb("status");
    EXPECT_EQ(status.message, "\n" + rule(2) + " Loop Status " + rule(42) +
                                  "\n  A-loop  tier=L1  cadence=5m  runs=0  last=not_run"
                                  "\n  a-loop  tier=L1  cadence=?  runs=0  last=not_run"
                                  "\n  b-loop  tier=L2  cadence=1h  runs=1  last=completed\n");
    const VerbReport one = verb("status", "b-loop");
    EXPECT_EQ(*one.data.find("count"), "1");
    const VerbReport missing = verb("status", "zzz");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "Loop 'zzz' not found.");
    // A failed lookup carries no count entry.
    EXPECT_EQ(missing.data.entries, (Entries{{"subcommand", "status"}, {"workspace", ws.path()}}));
}

TEST_F(LoopViews, InfoAndStrictLookup) {
    make_loop("n", "tier: L2\ngoal: g\n");
    LoopInfo info = loop_info_from_dir(loop_dir("n"));
    EXPECT_EQ(info.runs, 0);
    EXPECT_EQ(info.last, "never");
    EXPECT_EQ(info.status, "not_run");
    EXPECT_EQ(info.goal, "g");
    ASSERT_TRUE(write_state_md(open_dir(loop_dir("n")), "2026-05-02T01:00:00.000Z", "completed",
                               "x", 1, {}));
    info = loop_info_from_dir(loop_dir("n"));
    EXPECT_EQ(info.last, "2026-05-02T01:00:00.000Z");
    EXPECT_EQ(info.status, "completed");

    EXPECT_EQ(*require_loop_dir(ws.path(), "n"), loop_dir("n"));
    // This overlong name exists on disk, so its refusal can only come from the name check and not
    // from a missing directory.
    ws.write("loops/" + std::string(65, 'x') + "/loop.yaml", "");
    // Names with a separator, the parent directory, an empty name and one of 65 characters share
    // one message; a well-formed name that is absent gets a different one.
    for (const std::string& bad : {std::string(65, 'x'), std::string("a/b"), std::string(".."),
                                   std::string("a\\b"), std::string("")})
        EXPECT_EQ(require_loop_dir(ws.path(), bad).message(), "invalid loop name") << bad;
    EXPECT_EQ(require_loop_dir(ws.path(), "zz").message(), "loop not found");
    // An empty workspace argument is resolved through the environment variable.
    env.set("QUILLMESH_WORKSPACE", ws.path());
    EXPECT_EQ(*require_loop_dir("", "n"), loop_dir("n"));
}

TEST_F(LoopViews, CostAndAudit) {
    make_loop("c", "tier: L2\ncadence: 1h\n");
    const VerbReport cost = verb("cost", "c");
    // A loop without a budget shows 0 tokens and an unknown cost tier, and a dash takes the place
    // of the estimate.
    EXPECT_EQ(cost.message,
              "\n  Loop: c\n  Tier: L2\n  Cadence: 1h\n  Budget max_tokens: 0\n  Cost tier: "
              "unknown\n  Estimated per run: \xE2\x80\x94\n");
    EXPECT_EQ(
        cost.data.entries,
        (Entries{{"subcommand", "cost"}, {"workspace", ws.path()}, {"name", "c"}, {"tier", "L2"}}));
    EXPECT_EQ(verb("cost").message, "Usage: quillmesh loop cost <loop-name>");
    EXPECT_EQ(verb("cost", "zz").message, "Loop 'zz' not found. Run: quillmesh loop init zz");
    // Unlike status, cost returns no data entries when the loop is not found.
    EXPECT_TRUE(verb("cost", "zz").data.empty());

    const std::string head = "\n" + rule(2) + " Loop Audit " + rule(43);
    // With no finished runs there is nothing to divide by, so the rate is a dash.
    EXPECT_EQ(verb("audit").message,
              head +
                  "\n\n  c\n    runs=0  success=0  failed=0  rate=\xE2\x80\x94  tokens\xE2\x89\x88"
                  "0\n");
    // Run 1 holds two run_end lines and run 2 holds one, so the audit shows runs=3 for two
    // directories: the figure is successes plus failures. The rate is 2 of 3, cut down to 66% and
    // not rounded to 67%.
    ws.write("loops/c/runs/1/trace.jsonl",
             "{\"kind\":\"run_end\",\"status\":\"completed\"}\n"
             "{\"kind\":\"run_end\",\"status\":\"completed\"}\n"
             "{\"kind\":\"token_usage\",\"total_tokens\":12}\n");
    ws.write("loops/c/runs/2/trace.jsonl",
             "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"}\n");
    const VerbReport audit = verb("audit", "c");
    EXPECT_EQ(audit.message,
              head +
                  "\n\n  c\n    runs=3  success=2  failed=1  rate=66%  tokens\xE2\x89\x88"
                  "12\n");
    EXPECT_EQ(*audit.data.find("count"), "1");
    // An unknown name is not an error for audit: the report succeeds with the heading alone and a
    // count of 0.
    const VerbReport unknown = verb("audit", "zz");
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.message, head + "\n");
    EXPECT_EQ(unknown.data.entries,
              (Entries{{"subcommand", "audit"}, {"workspace", ws.path()}, {"count", "0"}}));
}

TEST_F(LoopViews, Templates) {
    // Only the last extension is removed, so this template is named a.b. A directory counts if it
    // holds loop.yaml, which leaves out empty-dir. The workspace's pr-babysitter shares its name
    // with a built-in one and is listed once, so the total is 10 + 2 = 12.
    ws.write("templates/loops/a.b.yaml", "");
    ws.write("templates/loops/mine/loop.yaml", "");
    ws.write("templates/loops/pr-babysitter.yaml", "");
    ws.write("templates/loops/empty-dir/README.md", "");
    Strings want = kBuiltIn;
    want.insert(want.end(), {"a.b", "mine"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_loop_templates(ws.path()), want);
    const VerbReport r = verb("templates");
    // Seven characters cover the first row and the indent of the next, which shows that a.b sorts
    // first.
    EXPECT_EQ(r.message.substr(0, 7), "  a.b\n ");
    EXPECT_EQ(*r.data.find("count"), "12");

    env.unset("QUILLMESH_ROOT");
    EXPECT_EQ(bundled_loop_dirs().size(), 10u);  // the built-in store
    EXPECT_EQ(bundled_loop_dirs().front(), "embedded/loops/changelog-drafter");
}

class LoopInit : public ::testing::Test, public LoopFixture {
  protected:
    // With an empty custom name the loop takes the pattern's name, and with an empty pack no pack
    // is applied.
    VerbReport init(const std::string& pattern, const std::string& custom = "",
                    const std::string& pack = "") {
        LoopOptions o;
        o.subcommand = "init";
        o.name = pattern;
        o.custom_name = custom;
        o.pack = pack;
        return verb(o);
    }
};

TEST_F(LoopInit, FromWorkspaceAndBuiltInTemplates) {
    // This text mixes CRLF line ends, an indented name, a second name and a missing final line
    // break. The result has plain line ends, both name lines rewritten as name: mine without
    // indent, and a line break at the end.
    ws.write("templates/loops/mine.yaml", "tier: L2\r\n  name: inner\r\nname: old\r\ncadence: 1h");
    // The single file takes precedence over a directory of the same name, so L9 must not turn up
    // in the result.
    ws.write("templates/loops/mine/loop.yaml", "tier: L9\n");
    const VerbReport r = init("mine");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message,
              "[loop] Initialized loop 'mine' at loops/mine\n\n  Edit loops/mine/loop.yaml to "
              "customize.\n  Then run: quillmesh loop run mine");
    EXPECT_EQ(r.data.entries,
              (Entries{{"subcommand", "init"}, {"workspace", ws.path()}, {"name", "mine"}}));
    EXPECT_EQ(read_file(loop_dir("mine") + "/loop.yaml"),
              "tier: L2\nname: mine\nname: mine\ncadence: 1h\n");
    EXPECT_TRUE(base::is_directory(loop_dir("mine") + "/runs"));
    const LoopState s = read_state_md(loop_dir("mine"));
    EXPECT_EQ(s.last_run, "never");
    EXPECT_EQ(s.last_run_status, "not_run");
    EXPECT_EQ(s.runs_today, 0);

    // With no name line to rewrite, one is put at the top.
    ws.write("templates/loops/noname/loop.yaml", "tier: L2\n");
    ASSERT_TRUE(init("noname", "custom_1").ok);
    EXPECT_EQ(read_file(loop_dir("custom_1") + "/loop.yaml"), "name: custom_1\ntier: L2\n");

    ASSERT_TRUE(init("pr-babysitter", "pr").ok);
    const std::string yaml = read_file(loop_dir("pr") + "/loop.yaml");
    EXPECT_EQ(yaml.rfind("name: pr\ndescription:", 0), 0u) << yaml;
    EXPECT_EQ(parse_loop_meta(loop_dir("pr")).budget.max_tokens, 120000);
}

TEST_F(LoopInit, PackPatchesOnlyWhatItNames) {
    ws.write("templates/loops/t.yaml",
             "tier: L2\ncadence: 1h\nbudget:\n  max_tokens: 150000\n  max_runs_per_day: 1\n"
             "  max_wall_seconds: 1200\nallowlist:\n  - comment\nverifier: me\n");
    // The pack path is relative to the workspace's packs directory. Only cadence changes, from 1h
    // to 15m; enabled is not copied into loop.yaml, and the budget, allowlist and verifier stay as
    // they were.
    ws.write("packs/team/config.yaml", "loops:\n  t:\n    enabled: true\n    cadence: 15m\n");
    ASSERT_TRUE(init("t", "", "team/config.yaml").ok);
    EXPECT_EQ(read_file(loop_dir("t") + "/loop.yaml"),
              "name: t\ntier: L2\ncadence: 15m\nbudget:\n  max_tokens: 150000\n  "
              "max_runs_per_day: 1\n  max_wall_seconds: 1200\nallowlist:\n  - comment\n"
              "verifier: me\n");
}

TEST_F(LoopInit, Refusals) {
    const VerbReport usage = init("");
    EXPECT_FALSE(usage.ok);
    EXPECT_EQ(usage.message.rfind("Usage: quillmesh loop init <pattern> [--name <custom-name>]\n\n"
                                  "Available patterns:\n  changelog-drafter\n",
                                  0),
              0u);
    EXPECT_EQ(usage.data.entries, (Entries{{"subcommand", "init"}, {"workspace", ws.path()}}));

    const std::string rule_text =
        "Loop names may contain only letters, numbers, hyphens, and underscores.";
    for (const std::string& bad :
         {std::string("a b"), std::string("a.b"), std::string(65, 'x'), std::string("../x")})
        EXPECT_EQ(init(bad).message, rule_text) << bad;
    EXPECT_EQ(init("daily-triage", "bad/name").message, rule_text);
    // 64 characters pass the name check, so this call fails with a different message, there being
    // no template called zz. Together with the 65 above, this fixes the limit.
    EXPECT_NE(init("zz", std::string(64, 'x')).message, rule_text);

    env.unset("QUILLMESH_ROOT");
    const VerbReport missing = init("nope");
    EXPECT_EQ(missing.message.rfind("Template 'nope' not found.\n\nAvailable patterns:", 0), 0u);
    // A refused init must leave no directory, since one would block a later try under the same
    // name.
    EXPECT_FALSE(path_exists(loop_dir("nope")));

    // Whatever sits at the target path blocks init, even a plain file, and must not be
    // overwritten.
    ws.write("loops/taken", "a plain file");
    EXPECT_EQ(init("daily-triage", "taken").message,
              "Loop 'taken' already exists at " + loop_dir("taken"));
    EXPECT_EQ(read_file(loop_dir("taken")), "a plain file");
    ASSERT_TRUE(init("daily-triage").ok);
    EXPECT_EQ(init("daily-triage").message,
              "Loop 'daily-triage' already exists at " + loop_dir("daily-triage"));
}

TEST_F(LoopInit, AFailedWriteLeavesNoLoopBehind) {
    ws.write("templates/loops/t.yaml", "tier: L2\n");
    // A directory where loop.yaml goes cannot exist before the loop does, so make loops/ a file:
    // creating the loop directory then fails and nothing is left.
    ws.write("loops", "not a directory");
    const VerbReport r = init("t");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("mkdir failed: ", 0), 0u) << r.message;
    // A failure at this stage returns no entries, unlike the usage refusal, which keeps subcommand
    // and workspace.
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(read_file(ws("loops")), "not a directory");
}

}  // namespace
}  // namespace quillmesh::core::loop
