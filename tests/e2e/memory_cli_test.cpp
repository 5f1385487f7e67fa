// `quillmesh memory` end to end: the built executable in a private HOME and XDG tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/render.h"
#include "cli_machine.h"
#include "core/memory/memory.h"
#include "platform/clock/clock.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// Runs the memory commands in a temporary workspace and checks the notes they write, the text they
// print and their exit codes. Commands in one test build on each other through the files under
// knowledge, so a note added early is what a later search or review finds. The review is also
// called directly in the test process, and its result must equal the executable's output. Outside
// a workspace, the verbs tried all give the message below.
constexpr const char* kMissing =
    "Error: workspace not found.\nSet QUILLMESH_WORKSPACE or run from inside a workspace "
    "directory.";

// Adds a workspace with a knowledge directory and makes it the working directory. The test of a
// missing workspace uses the plain base instead.
struct Machine : CliMachine {
    Machine() {
        fs::create_directories(t("ws/knowledge"));
        cwd = t("ws");
    }
};

TEST(MemoryCli, AddSearchTodoInjectAndReview) {
    Machine m;
    const std::string date = quillmesh::platform::clock::today();
    auto added = m.run({"memory", "add", "--type", "learning", "Always use pnpm"});
    EXPECT_EQ(added.code, 0);
    EXPECT_EQ(added.out, "Added learning to knowledge/learnings/general.md\n");
    // Covers the --type=value form, and separate words that must be joined with a space into one
    // item.
    EXPECT_EQ(m.run({"memory", "add", "--type=todo", "ship", "it"}).code, 0);
    EXPECT_EQ(m.run({"memory", "add", "--type", "process", "--title", "Deploy", "x"}).code, 0);
    EXPECT_EQ(read_file(m.t("ws/knowledge/todos/pending.md")),
              "# Pending Todos\n\n<!-- Add pending items with date added -->\n- [ ] " + date +
                  " - ship it\n\n");

    auto json = m.run({"--json", "memory", "todo"});
    EXPECT_EQ(json.out.rfind("{\"command\":\"memory\",\"ok\":true,", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"data\":{\"subcommand\":\"todo\",\"pending\":\"1\"}"),
              std::string::npos);

    // The note says pnpm in lower case, so a hit shows that the search ignores case.
    auto search = m.run({"memory", "search", "PNPM"});
    EXPECT_EQ(search.code, 0);
    EXPECT_NE(search.out.find("  knowledge/learnings/general.md:\n"), std::string::npos);

    auto inject = m.run({"memory", "inject"});
    EXPECT_NE(inject.out.find("- `knowledge/processes/deploy.md`"), std::string::npos);

    // Contradicts the first note about the same subject, which gives the review something to
    // report and makes it exit with 1.
    m.run({"memory", "add", "--type", "learning", "Never use pnpm"});
    auto review = m.run({"memory", "review", "--fix"});
    EXPECT_EQ(review.code, 1);
    EXPECT_NE(review.out.find("  \xE2\x80\xA2 subject `pnpm`"), std::string::npos) << review.out;
}

// Returns the last n bytes, or the whole text if it is shorter, so a short report shows up as a
// plain mismatch.
std::string file_tail(const std::string& path, size_t n) {
    const std::string text = read_file(path);
    return text.substr(text.size() > n ? text.size() - n : 0);
}

TEST(MemoryCli, ReviewWritesEveryContradictionWithoutHoldingThem) {
    // 500 notes recommend X and 500 forbid it: 250,000 blocks, about 29 MB of report. Written
    // as they are made, they fit an address space several times smaller than collecting
    // them would need.
    Machine m;
    std::string notes;
    for (int i = 0; i < 500; ++i) notes += "- always use X\n";
    for (int i = 0; i < 500; ++i) notes += "- never use X\n";
    m.t.write("ws/knowledge/learnings/general.md", notes);
    const std::string out = m.t("review.out");
    for (const std::string mode : {"", "--json"}) {
        RunSpec spec;
        spec.env = m.env;
        spec.cwd = m.cwd;
        // The limit is in units of 1024 bytes, and exec replaces the shell so that it binds the
        // program itself. $0 is the executable, $1 the mode and $2 the output file. $1 is left
        // unquoted on purpose: an empty mode then vanishes instead of becoming an empty argument.
        spec.args = {"-c", "ulimit -v 150000 && exec \"$0\" memory review $1 >\"$2\"",
                     QUILLMESH_BIN, mode, out};
        auto r = run_program("/bin/sh", spec);
        // Exit code 1 is normal when issues are found, so the empty error output and the end of
        // the report have to show that the run finished.
        EXPECT_EQ(r.code, 1) << mode;
        EXPECT_EQ(r.err, "") << mode;
        const std::string want = mode.empty() ? "\n\nFound 250020 issue(s).\nRe-run with --fix for "
                                                "merge/update suggestions.\n"
                                              : "\"data\":{\"subcommand\":\"review\",\"issues\":"
                                                "\"250020\"},\"checks\":[]}\n";
        // The closing text carries the total, so comparing the tail shows that writing reached the
        // end without printing a huge mismatch.
        EXPECT_EQ(file_tail(out, want.size()), want) << mode;
    }

    // The written report is the one the review returns, byte for byte, in both forms.
    m.t.write("ws/knowledge/learnings/general.md",
              "- Always use pnpm\n- Never use pnpm\n- never use pnpm \xC3\xA9 with a long tail "
              "of text cut at a hundred bytes, inside a character: "
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n"
              "| 2020-01-01 | see `gone/x.md` | c |\n- always use pnpm\n");
    // Reads the same files as the two commands below, so the notes must not change in between.
    const auto review =
        quillmesh::core::memory::memory_review(m.t("ws"), m.t("ws/knowledge"), 0, true);
    const auto result = quillmesh::core::memory::memory_result(review);
    EXPECT_EQ(m.run({"memory", "review", "--fix"}).out, review.message + "\n");
    // Here --json follows the verb, while other tests put it before; both places are accepted.
    EXPECT_EQ(m.run({"memory", "review", "--fix", "--json"}).out,
              quillmesh::cli::command_result_json(result) + "\n");
}

TEST(MemoryCli, OutsideAWorkspace) {
    CliMachine m;
    fs::create_directories(m.t("empty"));
    m.cwd = m.t("empty");
    for (const char* verb : {"add", "search", "inject", "review", "todo"}) {
        // The same arguments go to each verb, even those that need none of them: the missing
        // workspace must be reported regardless, and on standard output.
        auto r = m.run({"memory", verb, "x", "--type", "todo"});
        EXPECT_EQ(r.code, 1) << verb;
        EXPECT_EQ(r.out, std::string(kMissing) + "\n") << verb;
    }
}

}  // namespace
