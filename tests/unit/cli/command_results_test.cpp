/*
 * Turns finished command outcomes into what the command line reports, without running a command.
 * Outcomes are built by hand and passed to the mapping functions, then the resulting fields, exit
 * codes and text are compared exactly. No state is shared between the tests.
 */
#include "cli/commands/commands.h"

#include <gtest/gtest.h>

#include "cli/render.h"

using namespace quillmesh::cli;
using namespace quillmesh::cli::commands;
using quillmesh::core::CommandResult;
using quillmesh::core::OrderedData;

namespace {

// Joins the pairs in stored order, so one string comparison covers order, missing keys and empty
// values, which show as "version=;".
std::string data_keys(const CommandResult& r) {
    std::string keys;
    for (const auto& [k, v] : r.data) keys += k + "=" + v + ";";
    return keys;
}

TEST(DoctorResult, CountsOnlyExactWarnAndErr) {
    DoctorSummary d;
    d.engine = "cpp";
    d.ok = true;
    d.root_ok = true;
    d.fix_action = "update_profiles";
    // The third field is the level and its case matters: "WARN" is not counted, leaving 1 warning
    // and 2 errors. The result stays ok despite the errors because ok comes from the summary.
    d.checks = {{"a", "1", "warn", ""},
                {"a", "2", "err", ""},
                {"a", "3", "ok", ""},
                {"a", "4", "WARN", ""},
                {"a", "5", "err", ""}};
    auto r = doctor_command_result(d);
    EXPECT_EQ(data_keys(r),
              "engine=cpp;version=;commit=;platform=;root=;root_ok=true;offline=false;"
              "fix_applied=false;fix_action=update_profiles;warnings=1;errors=2;");
    EXPECT_EQ(r.checks.size(), 5u);
    EXPECT_TRUE(r.ok);
}

TEST(CiWait, ExitCodesFollowTheWait) {
    auto usage = ci_wait_usage_result();
    EXPECT_FALSE(usage.ok);
    EXPECT_EQ(ci_wait_exit_code(usage, 1), 2);
    EXPECT_EQ(ci_wait_exit_code(ci_wait_command_result("o/r", "1", 0, "PASS"), 0), 0);
    EXPECT_EQ(ci_wait_exit_code(ci_wait_command_result("o/r", "1", 1, "FAIL"), 1), 1);
    // A wait status of 2 survives although the second argument is 1, while the unknown status 7
    // below ends as 1.
    EXPECT_EQ(ci_wait_exit_code(ci_wait_command_result("o/r", "1", 2, "TIMEOUT"), 1), 2);
    EXPECT_EQ(ci_wait_exit_code(ci_wait_command_result("o/r", "1", 7, "?"), 1), 1);
    EXPECT_EQ(data_keys(ci_wait_command_result("o/r", "9", 2, "")),
              "subcommand=ci-wait;repo=o/r;pr=9;exit_code=2;");
    // Zero and negative values fall back to 1800 seconds; a positive value is kept.
    EXPECT_EQ(ci_wait_timeout(0), 1800);
    EXPECT_EQ(ci_wait_timeout(-5), 1800);
    EXPECT_EQ(ci_wait_timeout(30), 30);
}

TEST(SwarmOutput, DirectTextRules) {
    OrderedData raw;
    raw.set("__raw_json", "{\"r\":1}");
    OrderedData none;
    // Failure is treated per subcommand: a failed runners call with "[1]" is not direct, but a
    // failed list with "[]" is, with exit code 1. The pointer in data does not own its target, so
    // raw and none must outlive the table.
    struct Case {
        bool mode_json;
        std::string sub;
        // Either JSON mode or the command's own JSON option can make the output direct. For recipe
        // in JSON mode the __raw_json value is printed in place of the message "m".
        bool opt_json;
        bool ok;
        std::string message;
        const OrderedData* data;
        bool direct;
        std::string text;
        int code;
    } cases[] = {
        {true, "runners", false, true, "[1]", &none, true, "[1]", 0},
        {true, "runners", false, false, "[1]", &none, false, "", 0},
        {false, "recipes", true, true, "[{\"id\":\"x\"}]", &none, true, "[{\"id\":\"x\"}]", 0},
        {false, "recipes", true, false, "Unknown recipe: x", &none, false, "", 0},
        {true, "status", false, true, "  {\"a\":1}", &none, true, "  {\"a\":1}", 0},
        {true, "status", false, false, "run not found", &none, false, "", 0},
        {false, "list", true, false, "[]", &none, true, "[]", 1},
        {true, "recipe", false, false, "m", &raw, true, "{\"r\":1}", 0},
        {false, "recipe", false, true, "m", &raw, false, "", 0},
    };
    for (const auto& c : cases) {
        auto o = select_swarm_output(c.mode_json, c.sub, c.opt_json, {c.ok, c.message, c.data});
        EXPECT_EQ(o.direct, c.direct) << c.sub;
        // Text and exit code are compared only for direct output.
        if (!c.direct) continue;
        EXPECT_EQ(o.text, c.text) << c.sub;
        EXPECT_EQ(o.exit_code, c.code) << c.sub;
    }
}

TEST(ReleaseNotice, FiveLines) {
    EXPECT_EQ(release_notice(),
              "release — Generate release artifacts (removed from C++; #527).\n\n"
              "Maintainer artifact generation belongs in GitHub Actions / docs/RELEASING.md, not "
              "the runtime CLI.\n\nSee docs/cpp/advanced-command-disposition.md.\n");
}

}  // namespace
