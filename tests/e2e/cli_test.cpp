// The built executable judged on whole command lines: standard output, standard error and
// the exit code of each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "cli/commands/commands.h"
#include "cli/dispatch.h"
#include "cli/render.h"
#include "core/base/version.h"
#include "test_support.h"

using quillmesh::testing::hermetic_env;
using quillmesh::testing::RunOutput;
using quillmesh::testing::TempDir;

namespace {

// Runs outside any checkout or workspace, with a private home, so nothing on this machine
// changes the answers.
RunOutput run_quillmesh(const std::vector<std::string>& args) {
    TempDir dir;
    auto env = hermetic_env(dir.path());
    quillmesh::testing::make_dirs(dir("work"));
    return quillmesh::testing::run_quillmesh(args, env, dir("work"));
}

enum class Match { exact, prefix, contains };

struct Expect {
    std::string text;
    Match how = Match::exact;
};

Expect prefix(std::string s) {
    return {std::move(s), Match::prefix};
}
Expect contains(std::string s) {
    return {std::move(s), Match::contains};
}

bool matches(const Expect& e, const std::string& actual) {
    switch (e.how) {
        case Match::exact:
            return actual == e.text;
        case Match::prefix:
            return actual.rfind(e.text, 0) == 0;
        case Match::contains:
            return actual.find(e.text) != std::string::npos;
    }
    return false;
}

struct Case {
    std::vector<std::string> args;
    Expect out;
    Expect err;
    int code;
};

// The version result as the child computes it: no commit override in its environment.
std::string version_json() {
    unsetenv("QUILLMESH_COMMIT");
    return quillmesh::cli::command_result_json(quillmesh::core::base::version_result("1.43.0")) +
           "\n";
}

std::string unknown_flag_json(const std::string& token) {
    return "{\"ok\":\"false\",\"code\":\"flag.unknown\",\"class\":\"usage_flags\",\"message\":"
           "\"unknown flag: " +
           token + "\"}\n";
}

std::string unknown_command(const std::string& word) {
    return "Unknown command: " + word +
           "\nRun 'quillmesh help' for usage.\n"
           "See docs/CLI_SURFACES.md for consumer vs advanced commands.\n";
}

void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = run_quillmesh(c.args);
        std::string line = ::testing::PrintToString(c.args);
        EXPECT_TRUE(matches(c.out, r.out)) << line << "\nstdout: " << r.out;
        EXPECT_TRUE(matches(c.err, r.err)) << line << "\nstderr: " << r.err;
        EXPECT_EQ(r.code, c.code) << line;
    }
}

const std::string kTitle = "quillmesh — Composable AI quillmesh CLI (1.43.0)\n\nUsage: quillmesh";

TEST(CliEntry, PreCheckOfFlags) {
    run_table({
        {{"--bogus"}, {""}, {"unknown flag: --bogus\n"}, 2},
        {{"--json", "--bogus"}, {unknown_flag_json("--bogus")}, {""}, 2},
        {{"--quiet", "--bogus"}, {""}, {""}, 2},
        {{"install", "--bogus", "--json"}, {unknown_flag_json("--bogus")}, {""}, 2},
        {{"--quiet", "install", "--bogus", "--json"}, {""}, {""}, 2},
        {{"install", "--bogus", "--json", "--quiet"}, {unknown_flag_json("--bogus")}, {""}, 2},
        {{"install", "--json=true"}, {""}, {"unknown flag: --json=true\n"}, 2},
        {{"install", "-"}, {""}, {"unknown flag: -\n"}, 2},
        {{"install", "--"}, {""}, {"unknown flag: --\n"}, 2},
        {{"insights", "-5"}, {""}, {"unknown flag: -5\n"}, 2},
        // The manual page a command's help lists is the parser's own answer.
        {{"insights", "--man"}, prefix(".TH QUILLMESH-INSIGHTS 1\n"), {""}, 0},
        {{"-VV"}, {""}, {"unknown flag: -VV\n"}, 2},
        {{"--", "install"}, {""}, {"unknown flag: --\n"}, 2},
        {{"loop", "--bogus", "--help"}, {""}, {"unknown flag: --bogus\n"}, 2},
        {{"--json", "--b\xc3\xb6gus"}, {unknown_flag_json("--b\\u00f6gus")}, {""}, 2},
        // A first token that is a root flag ends the check; the parser then refuses.
        {{"--json=true", "install", "--bogus"}, {""}, contains("--bogus"), 1},
        {{"insights", "--no-llm=maybe"}, {""}, contains("--no-llm"), 1},
        // Root-level dash argument after an end-of-options marker.
        {{"--json=true", "--", "-x"}, {unknown_flag_json("-x")}, {""}, 2},
        // Declared flags pass with a value attached by "=", abbreviations too; a bundle of
        // abbreviations or an abbreviation glued to its value does not.
        {{"dc", "queue", "-t=review", "--request=x", "--quiet"}, {""}, {""}, 1},
        {{"swarm", "ls", "-C=dir", "--quiet"}, {""}, {""}, 0},
        {{"swarm", "ls", "-CC"}, {""}, {"unknown flag: -CC\n"}, 2},
        {{"dc", "queue", "-treview"}, {""}, {"unknown flag: -treview\n"}, 2},
        {{"dc", "queue", "-tr"}, {""}, {"unknown flag: -tr\n"}, 2},
    });
}

TEST(CliEntry, ValueRulesOfFlags) {
    TempDir t;
    t.write("ws/knowledge/learnings/general.md", "- a note long enough to be one entry\n");
    const std::string ws = t("ws");
    const std::string flag_invalid_json =
        "{\"ok\":\"false\",\"code\":\"flag.invalid\",\"class\":\"usage_flags\",\"message\":"
        "\"--stale-after requires an argument\"}\n";
    run_table({
        // Whole numbers reach the commands' own lenient reading, never refused before it.
        {{"insights", "--days", "abc", "--no-llm", "--json"},
         contains("\\\"days\\\":\\\"0\\\""),
         {""},
         0},
        {{"insights", "--days=30d", "--no-llm", "--json"},
         contains("\\\"days\\\":\\\"30\\\""),
         {""},
         0},
        {{"memory", "review", "--stale-after=abc", "--workspace", ws},
         contains("(stale-after=90d)"),
         {""},
         0},
        {{"memory", "review", "--stale-after=7d", "--workspace", ws},
         contains("(stale-after=7d)"),
         {""},
         0},
        {{"ci-wait", "--timeout", "abc"},
         {"Usage: quillmesh ci-wait <repo> <pr> [--timeout SECS]\n"},
         {""},
         2},
        // The word after a value flag is its value, whatever it begins with.
        {{"insights", "--days", "-3", "--no-llm", "--json"},
         contains("\\\"days\\\":\\\"-3\\\""),
         {""},
         0},
        {{"memory", "review", "--stale-after", "-5", "--workspace", ws},
         contains("(stale-after=90d)"),
         {""},
         0},
        {{"swarm", "prune", "--older-than", "-5d", "--dry-run"},
         contains("invalid duration: -5d"),
         {""},
         1},
        {{"insights", "--days", "--help", "--no-llm", "--json"},
         contains("\\\"days\\\":\\\"0\\\""),
         {""},
         0},
        // A value flag with nothing after it: the options parsers' usage error.
        {{"insights", "--days"}, {""}, {"--days requires an argument\n"}, 2},
        {{"memory", "review", "--stale-after"}, {""}, {"--stale-after requires an argument\n"}, 2},
        {{"--json", "memory", "review", "--stale-after"}, {flag_invalid_json}, {""}, 2},
        {{"memory", "add", "x", "--title"}, {""}, {"--title requires an argument\n"}, 2},
        {{"dc", "queue", "p", "-t"}, {""}, {"-t requires an argument\n"}, 2},
        // "-t" is "--template" by its abbreviation: the dash word after it is its value.
        {{"dc", "queue", "p", "-t", "--bogus"}, contains("invalid template: --bogus"), {""}, 1},
        {{"swarm", "status", "-C"}, {""}, {"-C requires an argument\n"}, 2},
        {{"gui", "--prefix"}, {""}, {"--prefix requires an argument\n"}, 2},
        // Kept: a dash word that is no flag's value is judged as a flag, and a switch's value is
        // still checked by the parser.
        {{"insights", "-3"}, {""}, {"unknown flag: -3\n"}, 2},
        {{"insights", "--no-llm", "-3"}, {""}, {"unknown flag: -3\n"}, 2},
        {{"insights", "--days=5", "-3"}, {""}, {"unknown flag: -3\n"}, 2},
        {{"memory", "review", "--bogus", "-5"}, {""}, {"unknown flag: --bogus\n"}, 2},
        {{"insights", "--no-llm=maybe"}, {""}, contains("--no-llm"), 1},
    });
}

TEST(CliEntry, WordsThatAreNoCommand) {
    run_table({
        {{"frobnicate"}, {""}, {unknown_command("frobnicate")}, 1},
        {{"frobnicate", "--json"}, {""}, {unknown_command("frobnicate")}, 1},
        {{""}, {""}, {unknown_command("")}, 1},
        // A typo before a real command never runs that command.
        {{"oops", "uninstall"}, {""}, {unknown_command("oops")}, 1},
        // The parser's refusal of the flag after it is JSON with --json.
        {{"oops", "--json", "uninstall", "--dry-run"},
         {"{\"ok\":\"false\",\"code\":\"flag.unknown\",\"class\":\"usage_flags\",\"message\":"
          "\"unknown flag `--dry-run` for command `quillmesh`\"}\n"},
         {""},
         1},
        {{"Install"}, {""}, {unknown_command("Install")}, 1},
    });
}

TEST(CliEntry, VersionForms) {
    const std::string kVersionJson = version_json();
    run_table({
        {{"--version"}, {"quillmesh 1.43.0\n"}, {""}, 0},
        {{"-V"}, {"quillmesh 1.43.0\n"}, {""}, 0},
        {{"-V=true"}, {"quillmesh 1.43.0\n"}, {""}, 0},
        {{"--json", "--version"}, {kVersionJson}, {""}, 0},
        {{"--version", "--json"}, {kVersionJson}, {""}, 0},
        {{"--quiet", "-V"}, {""}, {""}, 0},
        {{"version"}, {"quillmesh 1.43.0\n"}, {""}, 0},
        {{"version", "--json"}, {kVersionJson}, {""}, 0},
        {{"--quiet", "version"}, {""}, {""}, 0},
    });
}

TEST(CliEntry, GroupedAndGeneratedHelp) {
    auto bare = run_quillmesh({});
    EXPECT_EQ(bare.code, 0);
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(bare.out.rfind(kTitle, 0), 0u) << bare.out;
    size_t meta = bare.out.find("\nMeta:\n");
    size_t consumer = bare.out.find("\nConsumer commands:\n");
    size_t advanced = bare.out.find("\nAdvanced commands:\n");
    ASSERT_NE(meta, std::string::npos);
    EXPECT_LT(meta, consumer);
    EXPECT_LT(consumer, advanced);
    for (const char* name :
         {"version",   "install", "update",  "uninstall",    "doctor",   "diff",
          "skills",    "mcp",     "plugin",  "completion",   "loop",     "ci-wait",
          "workspace", "memory",  "project", "devcompanion", "insights", "build",
          "inventory", "matrix",  "release", "swarm",        "serve",    "gui"})
        EXPECT_NE(bare.out.find(std::string("\n  ") + name), std::string::npos) << name;
    EXPECT_LT(bare.out.find("\n  gui, desktop"), advanced);  // gui is a consumer command
    EXPECT_NE(bare.out.find("(alias: rollback)"), std::string::npos);
    EXPECT_NE(bare.out.find("$ quillmesh workspace context --json"), std::string::npos);
    EXPECT_NE(bare.out.find("Consumer vs advanced: docs/CLI_SURFACES.md\n"), std::string::npos);

    run_table({
        {{"--json", "--quiet"}, {bare.out}, {""}, 0},
        {{"--quiet"}, {bare.out}, {""}, 0},
        {{"--help"}, prefix("Usage: quillmesh [flags] [commands]\n"), {""}, 0},
        {{"-h"}, prefix("Usage: quillmesh [flags] [commands]\n"), {""}, 0},
        {{"help"}, prefix("Usage: quillmesh [flags] [commands]\n"), {""}, 0},
        {{"help", "install"}, prefix("Usage: quillmesh install"), {""}, 0},
        {{"help", "nope"}, {""}, contains("nope"), 1},
        {{"help", "--json", "install"}, prefix("Usage: quillmesh install"), {""}, 0},
        {{"--json=true", "install", "--man"}, prefix(".TH QUILLMESH-INSTALL 1\n"), {""}, 0},
        {{"--json=true", "install", "--help"}, prefix("Usage: quillmesh install"), {""}, 0},
    });
}

TEST(CliEntry, HandWrittenHelpRunsNothing) {
    using quillmesh::cli::subcommand_help;
    run_table({
        {{"install", "--help"}, {subcommand_help("install")}, {""}, 0},
        {{"install", "--bogus-later", "-h"}, {""}, {"unknown flag: --bogus-later\n"}, 2},
        {{"release", "-h", "--bogus"}, {subcommand_help("release")}, {""}, 0},
        {{"--json", "rollback", "-h"}, {subcommand_help("uninstall")}, {""}, 0},
        // The page names the queue of the child's directory (tests/e2e/help_pages_test.cpp).
        {{"dc", "--help"},
         prefix("quillmesh devcompanion — background job queue for AI Workspace\n"),
         {""},
         0},
        {{"swarm", "start", "--help"}, {subcommand_help("swarm")}, {""}, 0},
        {{"completion", "bash", "--help"}, {subcommand_help("completion")}, {""}, 0},
        {{"skills", "list", "-h"}, {subcommand_help("skills")}, {""}, 0},
        {{"desktop", "--help"}, {subcommand_help("gui")}, {""}, 0},
        // "version" as the first word goes straight to the parser, which has its own help.
        {{"version", "--help"}, prefix("Usage: quillmesh version [flags]\n"), {""}, 0},
        {{"loop", "run", "x", "--help"}, {subcommand_help("loop")}, {""}, 0},
        // A help word that reaches the leaf as a positional argument.
        {{"--json=true", "install", "--", "--help"}, {subcommand_help("install")}, {""}, 0},
        // These two swarm verbs keep their help for the parser and the verb itself.
        {{"swarm", "prune", "--help"}, prefix("Usage: quillmesh swarm"), {""}, 0},
        {{"swarm", "cleanup", "-h"}, prefix("Usage: quillmesh swarm"), {""}, 0},
        // Only the word right after the command names the verb; later flags are still judged.
        {{"swarm", "--json", "prune", "-h"}, {subcommand_help("swarm")}, {""}, 0},
        {{"swarm", "prune", "--help", "--bogus"}, {""}, {"unknown flag: --bogus\n"}, 2},
    });
}

TEST(CliDispatch, CiWaitWithoutRepositoryOrPullRequestIsAUsageError) {
    const std::string usage = "Usage: quillmesh ci-wait <repo> <pr> [--timeout SECS]";
    const std::string usage_json = "{\"command\":\"ci-wait\",\"ok\":false,\"message\":\"" + usage +
                                   "\",\"data\":{\"subcommand\":\"ci-wait\",\"exit_code\":\"2\"},"
                                   "\"checks\":[]}\n";
    run_table({
        {{"ci-wait"}, {usage + "\n"}, {""}, 2},
        {{"ci-wait", "owner/repo"}, {usage + "\n"}, {""}, 2},
        {{"ci-wait", "owner/repo", "--json"}, {usage_json}, {""}, 2},
        {{"ci-wait", "--pr", "7", "--timeout", "5"}, {usage + "\n"}, {""}, 2},
        {{"--quiet", "ci-wait"}, {""}, {""}, 2},
    });
}

TEST(CliDispatch, ReleasePrintsItsNoticeInEveryMode) {
    std::string notice = quillmesh::cli::commands::release_notice();
    run_table({
        {{"release"}, {notice}, {""}, 1},
        {{"release", "--json"}, {notice}, {""}, 1},
        {{"--quiet", "release"}, {notice}, {""}, 1},
        {{"release", "anything"}, {notice}, {""}, 1},
    });
}

// Runs the executable with standard output and standard error going into pipes whose readers
// are already gone, and returns its exit code (-1 when a signal ended it).
int exit_code_with_readers_gone(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return -2;
    ::close(out[0]);
    ::close(err[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(QUILLMESH_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QUILLMESH_BIN, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CliOutput, AReaderThatLeftChangesNoExitCode) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--version"}, 0},
        {{"version", "--json"}, 0},
        {{}, 0},
        {{"install", "--help"}, 0},
        {{"release"}, 1},
        {{"matrix", "--json"}, 0},
        {{"--bogus"}, 2},
        {{"--json", "--bogus"}, 2},
        {{"frobnicate"}, 1},
        {{"--json=true", "install", "--bogus"}, 1},
    };
    for (const auto& [args, code] : cases)
        EXPECT_EQ(exit_code_with_readers_gone(args), code) << ::testing::PrintToString(args);
}

}  // namespace
