// doctor, insights, matrix and ci-wait end to end, in a private HOME and XDG tree with fake
// programs on a test PATH.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The machine field of uname is the name doctor prints after "linux/", so the expected text
// follows whatever processor the test runs on. A failed call is recorded but does not stop the
// test, since an ASSERT cannot be used in a function that returns a value.
std::string machine_name() {
    struct utsname u {};
    EXPECT_EQ(::uname(&u), 0);
    return u.machine;
}

// Fake programs first, then the system's.
std::string fake_bin(CliMachine& m) {
    std::string bin = m.t("bin");
    make_dirs(bin);
    // The directory comes first so that a script written into it later hides a system program of
    // the same name. The value sits in the machine's environment and holds for the runs that
    // follow, until a test sets PATH again.
    m.env["PATH"] = bin + ":/usr/bin:/bin";
    return bin;
}

}  // namespace

TEST(DoctorCli, EmptyHomeOnTheBuiltInData) {
    CliMachine m;
    m.cwd = m.t("work");
    make_dirs(m.cwd);
    // No docker on this PATH, whatever the machine has.
    const std::string bin = fake_bin(m);
    // This replaces the PATH that fake_bin has just set. Without it /usr/bin would stay reachable,
    // and a docker installed there would turn the warning expected below into a pass.
    m.env["PATH"] = bin;
    auto r = m.run({"doctor"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // rfind with position 0 can match only at the very start, so the report must begin with this
    // heading; a plain find would also accept it further down.
    EXPECT_EQ(r.out.rfind("\nquillmesh doctor\n\n── Engine ──\n"
                          "  ✓  engine                         cpp\n",
                          0),
              0u)
        << r.out;
    EXPECT_TRUE(has(r.out, "  ✓  platform                       linux/" + machine_name() + "\n"));
    EXPECT_TRUE(
        has(r.out, "\n── Quillmesh root ──\n  ✓  root                           embedded\n\n"));
    EXPECT_FALSE(has(r.out, "── Profiles ──"));
    EXPECT_FALSE(has(r.out, "offline"));
    EXPECT_TRUE(has(r.out, "\n── MCP ──\n  ✓  ")) << r.out;
    EXPECT_FALSE(has(r.out, "template missing"));
    // A missing docker is a warning, so the exit code stays 0 and the summary still reports a
    // pass. The match stops after "install ", leaving the advice that follows unchecked.
    EXPECT_TRUE(has(r.out,
                    "  ⚠  docker                         docker not found (required for "
                    "mcp:github) — install "))
        << r.out;
    EXPECT_TRUE(has(r.out, "  ✓  loops                          embedded loops present\n"));
    EXPECT_TRUE(has(r.out, "\n── Summary ──\n  ✓  read-only checks passed\n"));

    // A fake docker is only looked up.
    write_script(bin + "/docker", "touch '" + m.t("docker-ran") + "'\n");
    auto json = m.run({"doctor", "--json"});
    EXPECT_EQ(json.code, 0);
    // Creating this file is all the fake docker does, so its absence shows that doctor found the
    // program without starting it.
    EXPECT_FALSE(path_exists(m.t("docker-ran")));
    EXPECT_TRUE(has(json.out, "\"detail\":\"docker at " + bin + "/docker (for mcp:github)\""));
    const auto data = json.out.find("\"data\":{\"engine\":\"cpp\",\"version\":\"");
    ASSERT_NE(data, std::string::npos) << json.out;
    const std::string keys[] = {"\"engine\":",
                                "\"version\":",
                                "\"commit\":",
                                "\"platform\":\"linux/" + machine_name() + "\"",
                                "\"root\":\"embedded\"",
                                "\"root_ok\":\"true\"",
                                "\"offline\":\"false\"",
                                "\"fix_applied\":\"false\"",
                                "\"fix_action\":\"\"",
                                "\"warnings\":\"",
                                "\"errors\":\"0\"},\"checks\":[{\"category\":\"engine\",\"name\":"
                                "\"engine\",\"status\":\"ok\",\"detail\":\"cpp\"}"};
    // Each search begins where the previous key was found, which makes the order of the keys part
    // of the test. After a miss the position stays put, so one absent key does not make the later
    // ones fail with it.
    size_t at = data;
    for (const auto& k : keys) {
        const auto next = json.out.find(k, at);
        EXPECT_NE(next, std::string::npos) << k << "\n" << json.out;
        at = next == std::string::npos ? at : next;
    }
}

TEST(DoctorCli, OfflineFlagAndToolWarnings) {
    CliMachine m;
    // The spaces and the capital are deliberate: the value must count as set after trimming and
    // without regard to case.
    m.env["QUILLMESH_OFFLINE"] = " Yes ";
    // A tool directory with no rules/ in it is what makes a profile count as not installed. That
    // too is only a warning, and the exit code remains 0.
    make_dirs(m.home + "/.cursor");
    auto r = m.run({"doctor"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "  ⚠  offline                        QUILLMESH_OFFLINE set\n"));
    EXPECT_TRUE(has(r.out, "\n── Profiles ──\n  ⚠  cursor rules/                  Not installed: " +
                               m.home + "/.cursor/rules\n\n── Swarm ──\n"))
        << r.out;
}

TEST(DoctorCli, FixRunsTheUpdateOnlyWhenAProfileIsMissing) {
    CliMachine m;
    // With no tool directory in HOME there is nothing to repair. The summary also reads "checks
    // passed" here, without the "read-only" that a run lacking the flag prints.
    auto clean = m.run({"doctor", "--fix"});
    EXPECT_EQ(clean.code, 0) << clean.out;
    EXPECT_TRUE(has(clean.out,
                    "\n── Auto-fix ──\n  -  No profile issues to repair\n\n── Summary ──\n"
                    "  ✓  checks passed\n"));

    make_dirs(m.home + "/.cursor");
    auto fixed = m.run({"doctor", "--fix", "--json"});
    EXPECT_TRUE(has(fixed.out, "\"fix_applied\":\"true\",\"fix_action\":\"update_profiles\""))
        << fixed.out;
    // JSON output escapes the heading's line characters and its newline, so the literal holds a
    // backslash and "u2500" as text. The update's own output follows directly after the heading.
    EXPECT_TRUE(
        has(fixed.out, "refreshing profiles (allowlisted) \\u2500\\u2500\\nquillmesh update"))
        << fixed.out;
    EXPECT_TRUE(path_exists(m.home + "/.cursor/rules")) << fixed.out;
    // A separate run without the flag reads the disk afresh, so the tick cannot come from anything
    // the repairing run remembered.
    auto after = m.run({"doctor"});
    EXPECT_TRUE(
        has(after.out, "  ✓  cursor rules/                  " + m.home + "/.cursor/rules\n"))
        << after.out;
}

TEST(DoctorCli, ProvenanceOfACheckout) {
    CliMachine m;
    const std::string root = m.t("checkout");
    // Working on a copy lets the test add a lock file and change its age without touching the
    // shared fixture.
    std::filesystem::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", root,
                          std::filesystem::copy_options::recursive);
    m.env["QUILLMESH_ROOT"] = root;
    const std::string lock = root + "/capabilities/upstream.lock";
    make_dirs(root + "/capabilities");
    { std::ofstream(lock) << "pinned\n"; }
    auto r = m.run({"doctor", "--provenance"});
    EXPECT_TRUE(has(r.out, "\n── Provenance ──\n  ✓  upstream.lock                  " + lock +
                               "\n  ✓  sha                            sha256:"))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "  ✓  expiry                         0d since update\n"
                    "  ⚠  cli-contract                   not found: " +
                        root + "/docs/compatibility/cli-contract.yaml\n"))
        << r.out;

    // The age is 91 × 86400 + 60 = 7,862,460 seconds, which is 91 whole days and a minute. The
    // spare minute keeps the count from dropping to 90, which would not be over the limit.
    const time_t old = std::time(nullptr) - 91 * 86400 - 60;
    struct utimbuf times {
        old, old
    };
    ASSERT_EQ(::utime(lock.c_str(), &times), 0);
    auto stale = m.run({"doctor", "--provenance"});
    EXPECT_TRUE(has(stale.out,
                    "  ⚠  expiry                         stale: 91d since last update "
                    "(>90d)\n"))
        << stale.out;
}

TEST(InsightsCli, ReportsAndFiles) {
    CliMachine m;
    auto empty = m.run({"insights"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_TRUE(has(empty.out,
                    "- opencode: 0 sessions (no_data)\n- cursor: 0 sessions (no_data)\n"
                    "- claude: 0 sessions (no_data)\n- windsurf: 0 sessions (no_data)\n"
                    "- copilot: 0 sessions (no_data)\n- codex: 0 sessions (no_data)\n"
                    "- pi: 0 sessions (no_data)\n- muse: 0 sessions (no_data)\n"
                    "Total: 0 sessions across 8 tools\n"))
        << empty.out;

    // A HOME holding a single quote, with claude transcripts and an opencode database.
    const std::string home = m.t("o'brien");
    m.env["HOME"] = home;
    for (const char* f : {"a.jsonl", "b.jsonl"}) {
        make_dirs(home + "/.claude/projects/p");
        std::ofstream(home + "/.claude/projects/p/" + f) << "{}\n";
    }
    make_dirs(home + "/.local/share/opencode");
    RunSpec sql;
    // strftime gives the current time in seconds and the factor 1000 turns it into milliseconds,
    // which places the session inside the 7-day filter used below. The program gets the path as an
    // argument of its own, so the quote in it needs no escaping.
    sql.args = {home + "/.local/share/opencode/opencode.db",
                "CREATE TABLE session(time_created INTEGER, time_archived INTEGER, cost REAL);"
                "INSERT INTO session VALUES(strftime('%s','now')*1000, NULL, 0.25);"};
    ASSERT_EQ(run_program("/usr/bin/sqlite3", sql).code, 0);
    auto counted = m.run({"insights", "--days", "7"});
    EXPECT_TRUE(has(counted.out,
                    "Insights — all (pure C++, --no-llm fallback active: true)\n"
                    "Filter: last 7 days\n- opencode: 1 sessions (ok)\n"))
        << counted.out;
    EXPECT_TRUE(has(counted.out, "- claude: 2 sessions (ok)\n"));
    // One opencode session and two claude transcripts make 3. Tools without data still count
    // towards the 8.
    EXPECT_TRUE(has(counted.out, "Total: 3 sessions across 8 tools\n"));

    const std::string one = m.t("claude.json");
    auto single = m.run({"insights", "claude", "--output", one});
    EXPECT_EQ(single.out, "Raw stats for claude written to " + one + " (2 sessions)\n");
    EXPECT_TRUE(
        has(read_file(one), "{\"tool\":\"claude\",\"status\":\"ok\",\"total_sessions\":\"2\""));

    m.env["ANTHROPIC_API_KEY"] = "secret-value";
    const std::string all = m.t("all.json");
    auto noted = m.run({"insights", "--output", all});
    EXPECT_TRUE(has(noted.out, "Aggregate JSON written to " + all + "\nNote: LLM analysis"));
    // The key's value must not reach the output, even though the run adds a note about LLM
    // analysis.
    EXPECT_FALSE(has(noted.out, "secret-value"));
    EXPECT_TRUE(has(read_file(all), "\"opencode\":{"));

    // An unknown tool is refused with code 1. Both streams are joined for the check, so the test
    // does not settle which one carries the message.
    auto bad = m.run({"insights", "gemini"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(has(bad.out + bad.err,
                    "Unknown insights tool `gemini`. Valid: opencode, cursor, "
                    "claude, windsurf, all, copilot, codex, pi, muse"));

    auto json = m.run({"--json", "insights", "pi"});
    EXPECT_EQ(json.code, 0);
    // The report is itself JSON carried in a string member, hence the doubled escaping. Without
    // --days the filter is reported as "0".
    EXPECT_TRUE(has(json.out, "\"message\":\"{\\\"tool\\\":\\\"pi\\\",\\\"days\\\":\\\"0\\\""))
        << json.out;
}

TEST(MatrixCli, DocumentOrWhereItIsExpected) {
    CliMachine m;
    m.cwd = m.t("work");
    make_dirs(m.cwd);
    auto none = m.run({"matrix"});
    // A missing document is reported with the path where it is looked for, relative to the working
    // directory, and is not a failure.
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out,
              "Matrix not found. Run the research pipeline first.\nExpected at: "
              "docs/research/platform-capability-matrix.md\n");

    m.t.write("work/docs/research/platform-capability-matrix.md", "# Capabilities\n| pi | yes |");
    auto found = m.run({"matrix"});
    EXPECT_EQ(found.code, 0);
    EXPECT_TRUE(has(found.out, "# Capabilities\n| pi | yes |")) << found.out;
}

TEST(CiWaitCli, OutcomesAndExitCodes) {
    CliMachine m;
    const std::string bin = fake_bin(m);
    // The script first records its arguments, joined by spaces, and then prints one tab-separated
    // row. That record is what shows the exact gh command further down.
    write_script(bin + "/gh", "echo \"$*\" > '" + m.t("args") + "'\necho 'build\tpass\t1m'\n");
    auto pass = m.run({"ci-wait", "o/r", "7"});
    EXPECT_EQ(pass.code, 0) << pass.out << pass.err;
    EXPECT_EQ(pass.out, "[ci-wait] Watching o/r#7 (timeout=1800s)\nPASS\n");
    EXPECT_EQ(read_file(m.t("args")), "pr checks 7 --repo o/r\n");

    // One failing row among passing ones decides the verdict: code 1, with the rows printed under
    // FAIL.
    write_script(bin + "/gh", "printf 'build\\tpass\\nlint\\tfail\\n'\n");
    auto fail = m.run({"ci-wait", "o/r", "7", "--timeout", "60"});
    EXPECT_EQ(fail.code, 1);
    EXPECT_TRUE(
        has(fail.out, "[ci-wait] Watching o/r#7 (timeout=60s)\nFAIL\nbuild\tpass\nlint\tfail\n"))
        << fail.out;

    // A gh that never answers: killed at the deadline, then one pause, then the verdict.
    write_script(bin + "/gh", "sleep 60\necho 'build pass'\n");
    auto timeout = m.run({"ci-wait", "o/r", "7", "--timeout", "1", "--json"});
    // Pass, failure and timeout give 0, 1 and 2. Wrong usage, checked last, also gives 2, so a
    // caller can tell it from a timeout only by the text.
    EXPECT_EQ(timeout.code, 2);
    EXPECT_TRUE(has(timeout.out,
                    "No checks yet, waiting...\\nTIMEOUT\",\"data\":{\"subcommand\":"
                    "\"ci-wait\",\"repo\":\"o/r\",\"pr\":\"7\",\"exit_code\":\"2\"}"))
        << timeout.out;

    auto usage = m.run({"ci-wait", "o/r"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.out, "Usage: quillmesh ci-wait <repo> <pr> [--timeout SECS]\n");
}
