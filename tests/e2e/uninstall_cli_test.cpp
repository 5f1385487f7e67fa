// `quillmesh uninstall` end to end: install from a small data root, review the removal plan,
// then remove, in a private HOME and XDG tree.
#include <gtest/gtest.h>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

struct Machine : CliMachine {
    std::string receipts = env["XDG_CONFIG_HOME"] + "/quillmesh/receipts";

    Machine() { use_install_data(); }
};

}  // namespace

TEST(UninstallCli, NothingInstalledIsAFailure) {
    Machine m;
    auto out = m.run({"uninstall", "--json"});
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("No install receipts found. Nothing to uninstall."), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("\"review_token\":\"\""), std::string::npos);
}

TEST(UninstallCli, ReviewThenRemove) {
    Machine m;
    ASSERT_EQ(m.run({"install", "--tools", "cursor"}).code, 0);
    const std::string rule = m.home + "/.cursor/rules/general.mdc";
    ASSERT_TRUE(path_exists(rule));

    auto review = m.run({"uninstall", "--dry-run"});
    EXPECT_EQ(review.code, 0) << review.out << review.err;
    EXPECT_NE(review.out.find("  [dry]   Would remove: " + rule), std::string::npos) << review.out;
    EXPECT_TRUE(path_exists(rule));

    auto removed = m.run({"uninstall", "--tools", "cursor"});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("  ✓  Removed: " + rule), std::string::npos) << removed.out;
    EXPECT_FALSE(path_exists(rule));
    EXPECT_FALSE(path_exists(m.receipts + "/cursor-quillmesh-profiles.json"));
}

TEST(UninstallCli, VersionFlagAmongRootFlagsRunsNothingElse) {
    Machine m;
    ASSERT_EQ(m.run({"install", "--tools", "cursor"}).code, 0);
    const std::string rule = m.home + "/.cursor/rules/general.mdc";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V", "rollback"}, {"--version", "uninstall"}, {"--json", "-V", "uninstall"}}) {
        auto out = m.run(args);
        EXPECT_EQ(out.code, 0) << args[0];
        EXPECT_NE(out.out.find("quillmesh "), std::string::npos) << out.out;
        EXPECT_EQ(out.out.find("Removed"), std::string::npos) << out.out;
        EXPECT_TRUE(path_exists(rule)) << args[0] << " " << args[1];
    }
}

TEST(UninstallCli, GivenButEmptyToolListIsRefused) {
    Machine m;
    ASSERT_EQ(m.run({"install", "--tools", "cursor"}).code, 0);
    const std::string rule = m.home + "/.cursor/rules/general.mdc";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"uninstall", "--tools", ""},
                                               {"uninstall", "--tools=,"},
                                               {"rollback", "--tools", " , "},
                                               {"install", "--tools", ""},
                                               {"update", "--tools="},
                                               {"skills", "sync", "--tools", ""}}) {
        auto out = m.run(args);
        EXPECT_EQ(out.code, 1) << args[0] << " " << args[1];
        EXPECT_NE((out.out + out.err).find("--tools needs at least one tool"), std::string::npos)
            << out.out << out.err;
        EXPECT_TRUE(path_exists(rule));
        EXPECT_FALSE(path_exists(m.home + "/.config/opencode/skills"));
    }
}
