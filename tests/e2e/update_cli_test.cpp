// `quillmesh update` end to end against a small data root, offline or with a download that
// cannot succeed, in a private HOME and XDG tree.
#include <gtest/gtest.h>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

struct Machine : CliMachine {
    Machine() {
        use_install_data();
        env["QUILLMESH_OFFLINE"] = "1";
    }
};

}  // namespace

TEST(UpdateCli, CheckThenApply) {
    Machine m;
    auto check = m.run({"update", "--check", "--tools", "cursor"});
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("  ⚠  Data refresh skipped: network offline: capability data cache "
                             "missing (set QUILLMESH_ROOT)"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("  ~ would update: ~/.cursor/rules/general.mdc"), std::string::npos);
    EXPECT_NE(check.out.find("  2 file(s) would be updated"), std::string::npos);
    EXPECT_FALSE(path_exists(m.home + "/.cursor"));

    auto apply = m.run({"update", "--tools", "cursor"});
    EXPECT_EQ(apply.code, 0) << apply.out << apply.err;
    EXPECT_NE(apply.out.find("  Updated 2 file(s)"), std::string::npos) << apply.out;
    EXPECT_TRUE(path_exists(m.home + "/.cursor/rules/style/python.mdc"));

    auto again = m.run({"update", "--check", "--tools", "cursor", "--json"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("\"files_updated\":\"0\""), std::string::npos) << again.out;
}

TEST(UpdateCli, FailedDownloadFallsBackToDiscovery) {
    Machine m;
    m.env.erase("QUILLMESH_OFFLINE");
    // A loopback port nobody listens on: the refresh fails at once and offline of the world.
    m.env["QUILLMESH_RELEASE_BASE_URL"] = "http://127.0.0.1:9";
    auto out = m.run({"update", "--check", "--tools", "copilot"});
    EXPECT_EQ(out.code, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("  ⚠  Data refresh skipped: download failed (cache not activated): "
                           "http get failed: "),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("  Data: " + m.data), std::string::npos);
}
