// `quillmesh install` end to end: the built executable in a private HOME and XDG tree,
// against the built-in data and against a small data root on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

// Runs the install, update, uninstall, rollback and skills commands as a user would, and judges
// them by the printed text, the exit code and the files left in the temporary tree. Each test
// builds its own machine, so no state passes from one test to the next; most switch to the small
// data root before their first run, because the assertions name its files. The receipts path is
// worked out once, when the machine is built, so a later change to XDG_CONFIG_HOME in its
// environment would not move it.
struct Machine : CliMachine {
    std::string receipts = env["XDG_CONFIG_HOME"] + "/quillmesh/receipts";
};

}  // namespace

TEST(InstallCli, DryRunOnAFreshMachineWritesNothing) {
    Machine m;
    auto out = m.run({"install", "--dry-run", "--tools", "claude-code,cursor"});
    // A backward search from position 0 can match only at the very start, so 0 means the output
    // begins with this banner. Text printed before it would give npos.
    EXPECT_EQ(out.out.rfind("\nquillmesh installer\nQuillmesh: embedded\n\n  ⚠  DRY RUN — no files "
                            "will be written\n",
                            0),
              0u)
        << out.out;
    EXPECT_NE(out.out.find("  [info]  Tools to install: claude-code, cursor"), std::string::npos);
    EXPECT_NE(out.out.find("Review the listed changes"), std::string::npos);
    EXPECT_FALSE(path_exists(m.home + "/.claude"));
    EXPECT_FALSE(path_exists(m.home + "/.cursor"));
    EXPECT_FALSE(path_exists(m.receipts));
}

TEST(InstallCli, InstallsThenASecondRunHasNothingToDo) {
    Machine m;
    m.use_install_data();
    auto first = m.run({"install", "--tools", "claude-code,cursor"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("  ✓  Saved install receipt for cursor"), std::string::npos);
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/general.mdc"),
              read_file(m.data + "/profiles/cursor/rules/general.mdc"));
    // Kept as text, so that the second run can be compared with it byte for byte.
    std::string receipt = read_file(m.receipts + "/claude-code-quillmesh-profiles.json");
    EXPECT_EQ(
        receipt.rfind(
            "{\"schemaVersion\":1,\"product\":\"quillmesh-profiles\",\"target\":\"claude-code\"",
            0),
        0u);

    auto second = m.run({"install", "--tools", "claude-code,cursor", "--json"});
    ASSERT_EQ(second.code, 0) << second.out;
    // The counts are JSON strings, hence the quoted zero. An unchanged receipt also matters:
    // rewriting it would count as work done.
    EXPECT_NE(second.out.find("\"files_written\":\"0\""), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Already up to date"), std::string::npos);
    EXPECT_EQ(second.out.find("Saved install receipt"), std::string::npos);
    EXPECT_EQ(read_file(m.receipts + "/claude-code-quillmesh-profiles.json"), receipt);
}

TEST(InstallCli, KeepsUserFilesAndMergesJson) {
    Machine m;
    m.use_install_data();
    m.t.write("home/.cursor/rules/general.mdc", "mine\n");
    // The odd spelling 1.0e3 is deliberate input: a merge that turned numbers into doubles and
    // printed them again could lose it.
    m.t.write("home/.config/opencode/opencode.json",
              "{\"theme\":\"mine\",\"limits\":{\"tokens\":1.0e3}}");
    auto out = m.run({"install", "--tools", "cursor,opencode"});
    ASSERT_EQ(out.code, 0) << out.out;
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/general.mdc"), "mine\n");
    // The nested limits object is merged, not replaced: the user's tokens stay beside the new
    // ratio. Keys come out sorted, and the file ends with a newline.
    EXPECT_EQ(read_file(m.home + "/.config/opencode/opencode.json"),
              "{\"$schema\":\"https://opencode.example/config.json\",\"limits\":{\"tokens\":1.0e3,"
              "\"ratio\":0.250},\"theme\":\"mine\"}\n");
}

TEST(InstallCli, FailedWriteRollsTheToolBack) {
    Machine m;
    m.use_install_data();
    // A plain file where a directory belongs makes every path below it impossible to create, even
    // for root, which permission bits would not ensure.
    m.t.write("home/.claude/skills", "in the way");
    auto out = m.run({"install", "--tools", "claude-code"});
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("  ✗  Install commit failed: "), std::string::npos) << out.out;
    // Neither may remain, whichever of them had been written before the failure.
    EXPECT_FALSE(path_exists(m.home + "/.claude/CLAUDE.md"));
    EXPECT_FALSE(path_exists(m.home + "/.claude/agents"));
    // The receipt directory, made to be locked, holds no receipt.
    EXPECT_TRUE(!path_exists(m.receipts) || std::filesystem::is_empty(m.receipts));
}

TEST(InstallCli, DetectsToolsFromProgramsOnThePath) {
    Machine m;
    m.use_install_data();
    write_script(m.t("bin/cursor"), "#!/bin/sh\nexit 0\n");
    // The stub goes first so that it is found before a real cursor program of the host, while the
    // rest of PATH stays usable.
    m.env["PATH"] = m.t("bin") + ":" + m.env["PATH"];
    auto out = m.run({"install", "--dry-run"});
    EXPECT_EQ(out.code, 0) << out.out;
    EXPECT_NE(out.out.find("  [info]    Detected: cursor\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("  [dry]   Would install: " + m.home + "/.cursor/rules/general.mdc"),
              std::string::npos);
    EXPECT_FALSE(path_exists(m.home + "/.cursor"));
}

// A bare tool name, as older READMEs wrote it, must not make the command act on every tool.
TEST(InstallCli, AStrayWordIsRefusedBeforeAnythingIsDone) {
    Machine m;
    m.use_install_data();
    // With one tool installed and a user's file in place for another, a command that ignored the
    // stray word would have something to change. The snapshot is taken after both.
    ASSERT_EQ(m.run({"install", "--tools", "cursor"}).code, 0);
    m.t.write("home/.claude/CLAUDE.md", "mine\n");
    const auto before = tree_contents(m.t.path());
    for (std::vector<std::string> args : {std::vector<std::string>{"install", "cursor"},
                                          {"install", "--dry-run", "cursor"},
                                          {"update", "cursor"},
                                          {"uninstall", "cursor"},
                                          {"rollback", "cursor"},
                                          {"skills", "sync", "cursor"},
                                          {"skills", "--tools", "claude-code", "sync", "cursor"}}) {
        // The last line of the list also carries a valid --tools, and the stray word is still
        // refused.
        auto r = m.run(args);
        const std::string line = ::testing::PrintToString(args);
        EXPECT_EQ(r.code, 2) << line << r.out;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, "unexpected argument 'cursor' (did you mean --tools cursor?)\n") << line;
    }
    auto json = m.run({"update", "--json", "opencode"});
    EXPECT_EQ(json.code, 2);
    // With --json the refusal goes to standard output, where the plain form leaves it empty.
    EXPECT_NE(json.out.find("\"code\":\"flag.invalid\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("did you mean --tools opencode?"), std::string::npos) << json.out;
    // One comparison at the end covers every refused run above, the JSON one included.
    EXPECT_EQ(tree_contents(m.t.path()), before);
}
