// `quillmesh mcp` end to end: the built executable over the built-in data, with a private
// home so mcp-config.json lands in a temporary config directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "test_support.h"

namespace quillmesh::testing {
namespace {

// Runs the executable once per step and checks its exit code, its printed text and the
// configuration file it leaves behind. The steps of the round trip share state only through that
// file: setup creates the provider's entry, the JSON list reads it, doctor checks it and uninstall
// removes it, so their order matters. The other tests start from fresh temporary directories and
// cover refused input and the health probe.
TEST(McpCli, ListSetupDoctorUninstallRoundTrip) {
    TempDir t;
    auto env = hermetic_env(t.path());
    const std::string config = env["XDG_CONFIG_HOME"] + "/quillmesh/mcp-config.json";

    RunOutput list = run_quillmesh({"mcp", "list"}, env);
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("  slack               not setup   SLACK_BOT_TOKEN, SLACK_TEAM_ID\n"),
              std::string::npos)
        << list.out;

    // A copy, so that offline mode applies to setup alone and the later commands run without it.
    auto offline = env;
    offline["QUILLMESH_OFFLINE"] = "yes";
    RunOutput setup = run_quillmesh({"mcp", "setup", "github"}, offline);
    EXPECT_EQ(setup.code, 0) << setup.out;
    EXPECT_NE(setup.out.find("  ✓  Offline mode — skipping connectivity check\n"),
              std::string::npos);
    EXPECT_NE(setup.out.find("  ✓  template SHA verified: "), std::string::npos) << setup.out;
    std::string saved = read_file(config);
    // The time of validation differs on each run, so the text is compared only up to where it
    // begins; the pattern below checks its form, with milliseconds and a closing Z.
    EXPECT_EQ(
        saved.rfind(
            R"({"providers":{"github":{"enabled":true,"required_env":["GITHUB_PERSONAL_ACCESS_TOKEN"],"validated_at":")",
            0),
        0u)
        << saved;
    EXPECT_TRUE(std::regex_search(
        saved, std::regex(R"("validated_at":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")")))
        << saved;
    // The lock is the configuration directory's own: nothing beside the file, no locks/.
    const std::string config_dir = env["XDG_CONFIG_HOME"] + "/quillmesh";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(config_dir))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mcp-config.json"});

    RunOutput json = run_quillmesh({"--json", "mcp", "list"}, env);
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out.rfind(R"({"command":"mcp","ok":true,"message":")", 0), 0u) << json.out;
    // The count is a JSON string, not a number.
    EXPECT_NE(json.out.find(R"("data":{"count":"7"},"checks":[]})"), std::string::npos);
    EXPECT_NE(json.out.find(R"(github            \u2713 configured)"), std::string::npos);

    // The token is missing and docker is not on this PATH: doctor fails and says why.
    env["PATH"] = t.path();
    RunOutput doctor = run_quillmesh({"mcp", "doctor"}, env);
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("  ✗  GITHUB_PERSONAL_ACCESS_TOKEN: not set in environment\n"),
              std::string::npos)
        << doctor.out;

    RunOutput removed = run_quillmesh({"mcp", "uninstall", "github"}, env);
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "Removed 'github' from " + config + "\n");
    // Removing the last provider keeps the file, with an empty providers object and a final
    // newline.
    EXPECT_EQ(read_file(config), "{\"providers\":{}}\n");
}

TEST(McpCli, RefusalsExitOne) {
    TempDir t;
    auto env = hermetic_env(t.path());
    // The mcp parent only holds verbs; an unknown word is refused by the parser.
    RunOutput unknown = run_quillmesh({"mcp", "lst"}, env);
    EXPECT_EQ(unknown.code, 1);
    // The parser's refusal leaves standard output empty, unlike the invalid provider id below,
    // whose message is printed there.
    EXPECT_EQ(unknown.out, "");
    RunOutput bad = run_quillmesh({"mcp", "setup", "../../etc"}, env);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out.rfind("Invalid provider id: '../../etc'", 0), 0u) << bad.out;
    // The id is well formed but names no known provider. With --json the failure is still a full
    // JSON result, with a count of "0".
    RunOutput missing = run_quillmesh({"--json", "mcp", "setup", "nope"}, env);
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find(R"("ok":false)"), std::string::npos);
    EXPECT_NE(missing.out.find(R"("data":{"count":"0"})"), std::string::npos);
}

TEST(McpCli, HealthProbesTheProgramOnPath) {
    TempDir t;
    auto env = hermetic_env(t.path());
    // The script prints nothing and exits with 0, which is enough for the probe to report that npx
    // responded.
    write_script(t("bin/npx"), "exit 0\n");
    // PATH holds only this directory, so an npx installed on the machine cannot be found instead.
    env["PATH"] = t("bin");
    RunOutput r = run_quillmesh({"mcp", "health", "slack"}, env);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("  ✓  probe binary: npx at " + t("bin") + "/npx\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  ✓  health probe ok: npx responded\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmesh::testing
