/*
 * Checks the session counts run_insights reports for each tool, the messages and JSON it produces,
 * and the directory walk count_matching_entries by itself. lay_out_tools fills a home with data
 * whose expected counts are worked out in advance, and totals strips the report to the lines that
 * carry them. The home must be set before the run, as the tools' data is looked for under it.
 * Output files go beside the home rather than in it, where they could be counted as data.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/diag/insights.h"
#include "sandbox.h"

using namespace quillmesh::testing;
namespace qd = quillmesh::core::diag;

namespace {

// The real sqlite3 is called by its full path, so a fake one that a test puts in the sandbox isn't
// used for laying out data. A failure ends only this helper, not the test that called it.
void sqlite(const std::string& db, const std::string& sql) {
    RunSpec spec;
    spec.args = {db, sql};
    auto r = run_program("/usr/bin/sqlite3", spec);
    ASSERT_EQ(r.code, 0) << r.err;
}

// Usage data of every tool under `home`.
void lay_out_tools(const std::string& home) {
    auto w = [&](const std::string& rel) {
        make_dirs(std::filesystem::path(home + "/" + rel).parent_path().string());
        std::ofstream(home + "/" + rel) << "{}";
    };
    // claude: a.jsonl and b.jsonl in one project, only .json in another, a deeper file not
    // counted, and an upper-case suffix that does not match.
    w(".claude/projects/p1/a.jsonl");
    w(".claude/projects/p1/b.jsonl");
    w(".claude/projects/p1/deep/c.jsonl");
    w(".claude/projects/p2/x.json");
    w(".claude/projects/p3/x.JSONL");
    w(".claude/projects/loose.jsonl");
    // cursor: one project with a transcript, one with an empty transcript directory.
    w(".cursor/projects/one/agent-transcripts/t.jsonl");
    make_dirs(home + "/.cursor/projects/two/agent-transcripts");
    // windsurf: the first candidate only, capped at 100.
    for (int i = 0; i < 150; ++i) w(".codeium/windsurf/s/" + std::to_string(i) + ".json");
    w(".windsurf/ignored.json");
    // codex: files and a matching directory name, at any depth.
    w(".codex/sessions/2026/r.jsonl");
    w(".codex/config.json");
    make_dirs(home + "/.codex/cache.json");
    // pi: 12 skills.
    for (int i = 0; i < 12; ++i) w(".pi/agent/skills/s" + std::to_string(i) + "/skill.md");
    // muse: nothing matching.
    w(".config/muse/notes.txt");

    make_dirs(home + "/.local/share/opencode");
    const std::string oc = home + "/.local/share/opencode/opencode.db";
    // Times are in milliseconds, hence the factor 1000. The archived row is left out of both
    // counts; the 30-day-old one counts without a day filter but not with 7 days, giving 2
    // sessions at 1.5 + 2 = 3.5, or 1 session at 1.5.
    sqlite(oc,
           "CREATE TABLE session(id TEXT, time_created INTEGER, time_archived INTEGER, cost REAL);"
           "INSERT INTO session VALUES('new', strftime('%s','now')*1000, NULL, 1.5);"
           "INSERT INTO session VALUES('old', (strftime('%s','now')-30*86400)*1000, NULL, 2);"
           "INSERT INTO session VALUES('gone', strftime('%s','now')*1000, 5, 7);");
    make_dirs(home + "/.copilot");
    sqlite(home + "/.copilot/session-store.db",
           "CREATE TABLE sessions(id TEXT); INSERT INTO sessions VALUES('a'),('b');");
}

std::string totals(const qd::InsightsReport& r) {
    std::string s;
    std::istringstream in(r.message);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("- ", 0) == 0 || line.rfind("Total", 0) == 0) s += line + "\n";
    return s;
}

}  // namespace

TEST(Insights, EmptyHomeReportsEveryToolWithoutData) {
    DiagSandbox s;
    qd::InsightsOptions o;
    const auto r = qd::run_insights(o);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "Insights — all (pure C++, --no-llm fallback active: true)\n"
              "- opencode: 0 sessions (no_data)\n- cursor: 0 sessions (no_data)\n"
              "- claude: 0 sessions (no_data)\n- windsurf: 0 sessions (no_data)\n"
              "- copilot: 0 sessions (no_data)\n- codex: 0 sessions (no_data)\n"
              "- pi: 0 sessions (no_data)\n- muse: 0 sessions (no_data)\n"
              "Total: 0 sessions across 8 tools");
}

TEST(Insights, CountsEachToolsData) {
    // The second home has an apostrophe in its path, which must not break the opening or querying
    // of the databases.
    for (const std::string name : {"home", "o'home"}) {
        DiagSandbox s;
        const std::string home = s.t(name);
        s.env.sandbox_home(home);
        lay_out_tools(home);
        qd::InsightsOptions o;
        // The total is 2 + 0 + 2 + 100 + 2 + 3 + 12 + 0 = 121. Cursor adds nothing although it has
        // data: its transcripts are reported under a name of their own, and its status is still
        // ok.
        EXPECT_EQ(totals(qd::run_insights(o)),
                  "- opencode: 2 sessions (ok)\n"
                  "- cursor: 0 sessions (ok)\n"
                  "- claude: 2 sessions (ok)\n"
                  "- windsurf: 100 sessions (ok)\n"
                  "- copilot: 2 sessions (ok)\n"
                  "- codex: 3 sessions (ok)\n"
                  "- pi: 12 sessions (ok)\n"
                  "- muse: 0 sessions (no_data)\n"
                  "Total: 121 sessions across 8 tools\n")
            << name;

        // Zero days means no filter, shown as all in the JSON. With one tool and an output path
        // the figures go to that file, as strings even where they are numbers.
        auto figures = [&](const std::string& tool, int days = 0) {
            qd::InsightsOptions one;
            one.tool = tool;
            one.days = days;
            one.output = s.t(tool + ".json");
            EXPECT_TRUE(qd::run_insights(one).ok);
            return read_file(one.output);
        };
        EXPECT_EQ(figures("opencode"),
                  "{\"tool\":\"opencode\",\"status\":\"ok\",\"total_sessions\":\"2\","
                  "\"total_cost\":\"3.5\",\"db_path\":\"" +
                      home + "/.local/share/opencode/opencode.db\",\"days_filter\":\"all\"}");
        EXPECT_EQ(figures("opencode", 7),
                  "{\"tool\":\"opencode\",\"status\":\"ok\",\"total_sessions\":\"1\","
                  "\"total_cost\":\"1.5\",\"db_path\":\"" +
                      home + "/.local/share/opencode/opencode.db\",\"days_filter\":\"7\"}");
        EXPECT_EQ(figures("claude"),
                  "{\"tool\":\"claude\",\"status\":\"ok\",\"total_sessions\":\"2\","
                  "\"total_projects\":\"1\",\"data_dir\":\"" +
                      home + "/.claude/projects\",\"days_filter\":\"all\"}");
        EXPECT_EQ(figures("cursor"),
                  "{\"tool\":\"cursor\",\"status\":\"ok\",\"total_transcripts\":\"1\","
                  "\"total_projects\":\"2\",\"data_dir\":\"" +
                      home + "/.cursor/projects\"}");
        EXPECT_EQ(figures("pi"),
                  "{\"tool\":\"pi\",\"status\":\"ok\",\"total_sessions\":\"12\","
                  "\"installed_skills\":\"12\",\"data_dir\":\"" +
                      home + "/.pi/agent/skills\"}");
    }
}

TEST(Insights, DatabasesWithoutSqliteOrWithoutTheirTable) {
    DiagSandbox s;
    make_dirs(s.home + "/.local/share/opencode");
    make_dirs(s.home + "/.copilot");
    // The databases open but lack the expected table, which gives zeros instead of a failed run.
    sqlite(s.home + "/.local/share/opencode/opencode.db", "CREATE TABLE other(x);");
    sqlite(s.home + "/.copilot/session-store.db", "CREATE TABLE other(x);");
    qd::InsightsOptions o;
    o.tool = "opencode";
    o.output = s.t("o.json");
    ASSERT_TRUE(qd::run_insights(o).ok);
    EXPECT_NE(read_file(o.output).find("\"total_sessions\":\"0\",\"total_cost\":\"0\""),
              std::string::npos);

    // A sqlite3 that hangs (a locked database) is stopped at the children's time limit.
    const std::string bin = s.bin();
    // exec puts sleep in the shell's place, so stopping the child stops the sleep as well and
    // leaves no process behind.
    write_script(bin + "/sqlite3", "exec sleep 60\n");
    qd::InsightsSeams quick;
    quick.child_timeout = std::chrono::milliseconds(200);
    const auto hung = qd::extract_copilot_stats(quick);
    EXPECT_EQ(*hung.find("total_sessions"), "0");
    EXPECT_EQ(*hung.find("status"), "no_data");
}

TEST(Insights, CountingWalkDoesNotFollowLinks) {
    TempDir t;
    t.write("d/a.json", "");
    t.write("outside/b.json", "");
    t.write("outside/c.json", "");
    std::filesystem::create_directory_symlink(t("outside"), t("d/link"));
    std::filesystem::create_symlink(t("outside/b.json"), t("d/l.json"));
    make_dirs(t("d/dir.json"));
    // a.json, the link named l.json and the directory dir.json; nothing behind d/link.
    EXPECT_EQ(qd::count_matching_entries(t("d"), {"*.json"}), 3);
    // The third argument caps the count: with three matches the walk reports 2.
    EXPECT_EQ(qd::count_matching_entries(t("d"), {"*.json"}, 2), 2);
    EXPECT_EQ(qd::count_matching_entries(t("missing"), {"*.json"}), 0);
}

TEST(Insights, CountingWalkReachesEveryLevelWithFewDescriptors) {
    // 1,500 nested levels, one match on each, counted in a child whose descriptor limit is
    // far below the depth.
    TempDir t;
    // The depth stays within path limits: each level adds two characters, so 1,500 levels make
    // about 3,000, below the 4,096 bytes Linux allows for a path.
    std::string dir = t("d");
    constexpr int levels = 1500;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << i;
        std::ofstream(dir + "/x.json").put('\n');
        dir += "/d";
    }
    // The count comes back through a pipe because an exit status keeps only 8 bits; 1,500 would
    // arrive as 220.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must end with _exit: returning would carry on with the rest of the test run in a
    // second process.
    if (pid == 0) {
        // Set in the child so the test process keeps its own limit. A walk that kept one
        // descriptor open for each level would run out before level 64.
        const rlimit low{64, 64};
        const int64_t n = ::setrlimit(RLIMIT_NOFILE, &low) == 0
                              ? qd::count_matching_entries(t("d"), {"*.json"})
                              : -1;
        (void)!::write(fds[1], &n, sizeof n);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Three outcomes stay apart: -2 means nothing was read, -1 that the limit could not be set,
    // and otherwise the count. The parent has closed its write end, so a child that dies early
    // ends the read instead of blocking it.
    int64_t counted = -2;
    EXPECT_EQ(::read(fds[0], &counted, sizeof counted), static_cast<ssize_t>(sizeof counted));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(counted, levels);
}

TEST(Insights, ToolValidationNoteAndOutputs) {
    DiagSandbox s;
    qd::InsightsOptions o;
    o.tool = "gemini";
    auto bad = qd::run_insights(o);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message,
              "Unknown insights tool `gemini`. Valid: opencode, cursor, claude, windsurf, all, "
              "copilot, codex, pi, muse");

    o.tool = "CLAUDE";
    o.days = 7;
    auto upper = qd::run_insights(o);
    EXPECT_TRUE(upper.ok);
    EXPECT_EQ(upper.message,
              "Insights — claude (pure C++, --no-llm fallback active: true)\nFilter: last 7 days\n"
              "- claude: 0 sessions (no_data)\nTotal: 0 sessions across 1 tools");

    // With a key and without --no-llm the Note closes the report, after the aggregate line.
    s.env.set("ANTHROPIC_API_KEY", "sk-test");
    qd::InsightsOptions all;
    all.output = s.t("all.json");
    auto noted = qd::run_insights(all);
    ASSERT_TRUE(noted.ok) << noted.message;
    EXPECT_NE(noted.message.find("(pure C++, --no-llm fallback active: false)"), std::string::npos);
    EXPECT_NE(noted.message.find("across 8 tools\nAggregate JSON written to " + all.output +
                                 "\nNote: LLM analysis requires ANTHROPIC_API_KEY and is not yet "
                                 "ported to pure C++ — showing raw stats. Use --no-llm for this "
                                 "view."),
              std::string::npos)
        << noted.message;
    // The key only decides whether the note appears; its value must not reach the report.
    EXPECT_EQ(noted.message.find("sk-test"), std::string::npos);
    const std::string aggregate = read_file(all.output);
    EXPECT_EQ(aggregate.rfind("{\"opencode\":{\"tool\":\"opencode\",\"status\":\"no_data\"", 0),
              0u);
    EXPECT_NE(aggregate.find(",\"muse\":{\"tool\":\"muse\""), std::string::npos);
    all.no_llm = true;
    EXPECT_EQ(qd::run_insights(all).message.find("Note:"), std::string::npos);

    // One tool without data: nothing between the brackets.
    qd::InsightsOptions one;
    one.tool = "codex";
    one.output = s.t("codex.json");
    EXPECT_EQ(qd::run_insights(one).message,
              "Raw stats for codex written to " + one.output + " ( sessions)");
    // A tool without data has an error text in place of the counts, which is why the message has
    // no number before "sessions".
    EXPECT_EQ(read_file(one.output),
              "{\"tool\":\"codex\",\"status\":\"no_data\",\"error\":\"No codex dir at ~/.codex\"}");

    // Both the single-tool and the aggregate output must report a failed write. The reason after
    // the colon is left open, as its wording can vary between systems.
    for (const std::string tool : {"codex", "all"}) {
        qd::InsightsOptions fails;
        fails.tool = tool;
        fails.output = s.t("no/such/dir/out.json");
        auto r = qd::run_insights(fails);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.rfind("Failed to write output to " + fails.output + ": ", 0), 0u)
            << r.message;
        EXPECT_FALSE(path_exists(fails.output));
    }
}

TEST(Insights, JsonDocument) {
    DiagSandbox s;
    qd::InsightsOptions o;
    o.tool = "muse";
    // A negative day count gives no Filter line in the report, but the days field still repeats it
    // as given.
    o.days = -3;
    o.json = true;
    auto r = qd::run_insights(o);
    const std::string doc =
        "{\"tool\":\"muse\",\"days\":\"-3\",\"output\":\"\",\"report\":\"Insights \\u2014 muse "
        "(pure C++, --no-llm fallback active: true)\\n- muse: 0 sessions (no_data)\\nTotal: 0 "
        "sessions across 1 tools\"}";
    EXPECT_EQ(r.message, doc);
    const auto result = qd::insights_result(r);
    EXPECT_EQ(result.command, "insights");
    ASSERT_EQ(result.data.size(), 4u);
    EXPECT_EQ(*result.data.find("__raw_json"), doc);
    EXPECT_EQ(result.data.entries[0].first, "subcommand");
}
