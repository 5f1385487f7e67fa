/*
 * Runs the mcp subcommands inside temporary directories and checks their reports and the
 * configuration they save. CommandRig points the home, config and PATH variables into one
 * temporary directory, and each call reads its provider data from a root: the fixture, the
 * built-in data named embedded, or a directory the test fills. Setup and uninstall change a single
 * configuration file that list and load_mcp_config read back, so the order of calls within a test
 * matters. Most calls go through run_mcp; a few reach the core entries directly, to check their
 * own refusals or to run them from several threads.
 */
#include "core/mcp/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/mcp/config.h"
#include "core/mcp/health.h"
#include "core/mcp/store.h"
#include "mcp_test_util.h"
#include "platform/clock/clock.h"
#include "test_support.h"

namespace quillmesh::core::mcp {
namespace {

using quillmesh::testing::mcp_fixture_root;
using quillmesh::testing::McpEnv;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

struct CommandRig {
    TempDir home;
    McpEnv env;
    // home has to be declared before this member, because the initializer uses it. The file lies
    // under the XDG_CONFIG_HOME set in the constructor.
    std::string config = home("config/quillmesh/mcp-config.json");

    CommandRig() {
        // The configuration lock lives in the config directory: keep it in the sandbox.
        env.set("HOME", home.path());
        env.set("USERPROFILE", home.path());
        env.set("XDG_CONFIG_HOME", home("config"));
        // A setting left in the developer's shell would otherwise switch setups to offline mode.
        env.unset("QUILLMESH_OFFLINE");
        // Programs installed on the machine are not found through this PATH, so results don't
        // depend on them.
        env.set("PATH", home.path());
    }

    McpReport run(const std::string& sub, const std::string& provider = "",
                  const std::string& root = mcp_fixture_root(), bool offline = false) {
        return run_mcp(McpOptions{sub, provider, offline, root, config});
    }
};

TEST(McpCommand, UnknownSubcommands) {
    CommandRig rig;
    McpReport unknown = rig.run("lst");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(
        unknown.message,
        "Unknown subcommand: lst\n  Valid subcommands: list, setup, health, doctor, uninstall");

    CommandResult r = mcp_result(true, "m", 12);
    EXPECT_EQ(r.command, "mcp");
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(*r.data.find("count"), "12");
    EXPECT_TRUE(r.checks.empty());
}

TEST(McpCommand, ListShowsTemplateProvidersWithStatusAndVariables) {
    CommandRig rig;
    McpConfig c;
    // The saved entry names one variable but the table shows ALPHA_TOKEN and ALPHA_TEAM: the
    // listed names are not taken from the configuration.
    c.providers.set("alpha", {true, {"ALPHA_TOKEN"}, "t"});
    ASSERT_TRUE(save_mcp_config(rig.config, c));
    McpReport r = rig.run("list");
    EXPECT_TRUE(r.ok);
    // gamma has a registry entry but no template, so it is not listed.
    EXPECT_EQ(r.count, 2);
    // Names are padded to 16 characters and followed by two spaces. The 21-character name is not
    // cut; it only moves the rest of its row to the right.
    EXPECT_EQ(r.message,
              "\nAvailable MCP providers\n\n"
              "  Provider          Status        Required env vars\n"
              "  ------------------------------------------------\n"
              "  alpha             ✓ configured  ALPHA_TOKEN, ALPHA_TEAM\n"
              "  beta-server-long-name    not setup   (none)\n"
              "\nRun: quillmesh mcp setup <provider>\n");

    c.providers.set("alpha", {false, {}, ""});
    ASSERT_TRUE(save_mcp_config(rig.config, c));
    EXPECT_NE(rig.run("list").message.find("\n  alpha             - disabled    ALPHA_TOKEN"),
              std::string::npos);
}

TEST(McpCommand, ListOverTheBuiltInData) {
    CommandRig rig;
    McpReport r = rig.run("list", "", "embedded");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.count, 7);
    size_t last = 0;
    for (std::string id :
         {"chrome-devtools", "clickup", "figma", "github", "linear", "notion", "slack"}) {
        // The line break and trailing space tie the match to a row's own name, and the growing
        // position checks the order.
        size_t at = r.message.find("\n  " + id + " ");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_NE(r.message.find("  github              not setup   GITHUB_PERSONAL_ACCESS_TOKEN\n"),
              std::string::npos)
        << r.message;
}

TEST(McpCommand, ListFailures) {
    CommandRig rig;
    TempDir bare;
    EXPECT_EQ(rig.run("list", "", bare.path()).message,
              "MCP templates directory not found: " + bare.path() + "/mcp/templates");
    // The directory now exists but README.md is no template, so the listing succeeds with a
    // warning in place of a table.
    bare.write("mcp/templates/README.md", "");
    McpReport none = rig.run("list", "", bare.path());
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, "  ⚠  No MCP provider templates found");
}

TEST(McpCommand, SetupWritesTheEntryAndPrintsNextSteps) {
    CommandRig rig;
    // The saved validated_at is this instant in UTC: 1700000000123 milliseconds give
    // 2023-11-14T22:13:20.123Z.
    platform::clock::ScopedFixedTime fixed(
        platform::clock::TimePoint(std::chrono::milliseconds(1700000000123)));
    McpReport r = rig.run("setup", "alpha");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 1);
    std::string sha8 = mcp_template_sha(mcp_fixture_root(), "alpha").substr(0, 8);
    EXPECT_EQ(
        r.message,
        "\nMCP setup: alpha\n\n"
        "  Required env vars: ALPHA_TOKEN\n"
        "  (values read from environment if set; never stored or printed)\n\n"
        "  ✓  Env var names validated (no tokens logged; connectivity optional)\n"
        "  -  template SHA: " +
            sha8 +
            " (no pin for alpha)\n"
            "  ✓  Saved to " +
            rig.config +
            "\n"
            "  ✓  hooks: checked 1 canonical hook(s) for alpha (cursor/hooks.json, claude-code "
            "hooks if supported)\n"
            "\n── Next steps ──\n\n"
            "  Export env vars in your shell profile (never commit tokens):\n"
            "    export ALPHA_TOKEN=\"<your-value>\"\n");
    McpConfig c = load_mcp_config(rig.config);
    ASSERT_EQ(c.providers.size(), 1u);
    const McpProviderCfg& e = *c.providers.find("alpha");
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.required_env, std::vector<std::string>{"ALPHA_TOKEN"});
    EXPECT_EQ(e.validated_at, "2023-11-14T22:13:20.123Z");

    McpReport beta = rig.run("setup", "beta-server-long-name");
    ASSERT_TRUE(beta.ok);
    EXPECT_NE(beta.message.find("  ⚠  No environment variables required for this provider.\n"),
              std::string::npos);
    // With nothing to export, the block of export lines is left out.
    EXPECT_EQ(beta.message.find("export"), std::string::npos);
    EXPECT_NE(
        read_file(rig.config).find(R"("beta-server-long-name":{"enabled":true,"required_env":[])"),
        std::string::npos);

    // A repeated setup replaces its entry, so the two providers still make 2.
    ASSERT_TRUE(rig.run("setup", "alpha").ok);
    EXPECT_EQ(load_mcp_config(rig.config).providers.size(), 2u);
}

TEST(McpCommand, SetupOverTheBuiltInDataVerifiesThePin) {
    CommandRig rig;
    McpReport r = rig.run("setup", "github", "embedded", true);
    ASSERT_TRUE(r.ok) << r.message;
    // The built-in data has a pin for github, unlike the fixture's alpha. Offline mode skips the
    // connectivity check but still compares the template with the pin.
    EXPECT_NE(r.message.find("\n  ✓  Offline mode — skipping connectivity check\n"
                             "  ✓  template SHA verified: 0751cb0e\n"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.find("hooks:"), std::string::npos);

    // The variable is trimmed and compared without regard to case, and it turns on offline mode
    // although the call passes false.
    rig.env.set("QUILLMESH_OFFLINE", "  YeS ");
    EXPECT_NE(rig.run("setup", "slack", "embedded").message.find("Offline mode"),
              std::string::npos);

    McpReport list = rig.run("list", "", "embedded");
    EXPECT_NE(list.message.find("  github            ✓ configured  "), std::string::npos);
    EXPECT_NE(list.message.find("  figma               not setup  "), std::string::npos);
}

TEST(McpCommand, SetupRefusals) {
    CommandRig rig;
    EXPECT_EQ(rig.run("setup").message, "Usage: quillmesh mcp setup <provider>");
    EXPECT_EQ(mcp_setup("", rig.config, "alpha", false).message,
              "Cannot locate quillmesh directory");
    McpReport unknown = rig.run("setup", "zeta");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message,
              "Provider 'zeta' not found.\n  Available: alpha, beta-server-long-name, gamma");
    // Offline, the same unknown id gets another message, without the list of available providers.
    EXPECT_EQ(rig.run("setup", "zeta", mcp_fixture_root(), true).message,
              "offline and not cached: zeta");
    // A registry entry alone is present enough to set up offline.
    EXPECT_TRUE(rig.run("setup", "gamma", mcp_fixture_root(), true).ok);
}

TEST(McpCommand, UninstallRemovesOnlyItsEntry) {
    CommandRig rig;
    EXPECT_EQ(rig.run("uninstall").message, "Usage: quillmesh mcp uninstall <provider>");
    // Removing what is not there is a success with count 0, and it must not create the
    // configuration file.
    McpReport absent = rig.run("uninstall", "github");
    EXPECT_TRUE(absent.ok);
    EXPECT_EQ(absent.count, 0);
    EXPECT_EQ(absent.message, "Provider 'github' is not configured");
    EXPECT_FALSE(path_exists(rig.config));

    ASSERT_TRUE(rig.run("setup", "alpha").ok);
    ASSERT_TRUE(rig.run("setup", "gamma").ok);
    McpReport removed = rig.run("uninstall", "alpha");
    EXPECT_TRUE(removed.ok);
    EXPECT_EQ(removed.count, 1);
    EXPECT_EQ(removed.message, "Removed 'alpha' from " + rig.config);
    McpConfig c = load_mcp_config(rig.config);
    EXPECT_EQ(c.providers.size(), 1u);
    EXPECT_NE(c.providers.find("gamma"), nullptr);
}

TEST(McpCommand, ConcurrentSetupsAndUninstallsLoseNoEntry) {
    CommandRig rig;
    TempDir root;
    const int n = 12;
    // An empty registry file is enough for a provider to be set up, so no templates are needed.
    for (int i = 0; i < n; ++i) root.write("mcp/registry/p" + std::to_string(i) + ".yaml", "");
    root.write("mcp/registry/gone.yaml", "");
    ASSERT_TRUE(rig.run("setup", "gone", root.path()).ok);

    // The setups and the uninstall all rewrite one file. Unless each reads, changes and writes it
    // under one lock, a writer holding an older copy would drop another's entry or bring gone
    // back.
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int i = 0; i < n; ++i) {
        // i is captured by value because the loop changes it while the thread runs; what is
        // captured by reference outlives the threads, which are joined below.
        workers.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                if (!mcp_setup(root.path(), rig.config, "p" + std::to_string(i), false).ok)
                    ++failures;
        });
    }
    workers.emplace_back([&] {
        if (!mcp_uninstall(rig.config, "gone").ok) ++failures;
    });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    McpConfig c = load_mcp_config(rig.config);
    EXPECT_EQ(c.providers.size(), static_cast<size_t>(n)) << read_file(rig.config);
    EXPECT_EQ(c.providers.find("gone"), nullptr);
}

TEST(McpCommand, CorruptConfigurationIsNeverOverwritten) {
    CommandRig rig;
    // This is valid JSON with one wrong type, and that is enough to make the load fail. Saving
    // over it from an empty configuration would lose keep.
    const std::string corrupt = R"({"providers":{"keep":{"enabled":true},"x":{"enabled":"yes"}}})";
    quillmesh::testing::make_dirs(rig.home("config/quillmesh"));
    rig.home.write("config/quillmesh/mcp-config.json", corrupt);

    // Listing treats the configuration it cannot load as empty and still succeeds.
    McpReport list = rig.run("list");
    EXPECT_TRUE(list.ok);
    EXPECT_NE(list.message.find("  alpha               not setup"), std::string::npos);
    for (std::string sub : {"setup", "uninstall"}) {
        McpReport r = rig.run(sub, "alpha");
        EXPECT_FALSE(r.ok) << sub;
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.message.rfind("Failed to save config: " + rig.config, 0), 0u) << r.message;
        EXPECT_NE(r.message.find("Expected boolean, but got string"), std::string::npos);
        EXPECT_EQ(read_file(rig.config), corrupt);
    }
}

TEST(McpCommand, ProviderIdsAreCheckedBeforeAnyUse) {
    CommandRig rig;
    // The ids cover parent paths, both separators, a leading dash or dot, spaces, quotes and shell
    // characters. Each subcommand that takes an id must refuse them with the same message prefix.
    for (std::string id :
         {"../x", "-rf", ".hidden", "a/b", "a b", "a..b", "$(id)", "x\"y", "a\\b"}) {
        for (std::string sub : {"setup", "health", "doctor", "uninstall"}) {
            McpReport r = rig.run(sub, id);
            EXPECT_FALSE(r.ok) << sub << " " << id;
            EXPECT_EQ(r.message.rfind("Invalid provider id: '", 0), 0u) << r.message;
        }
    }
    // The core entries refuse them too, for callers that bypass run_mcp.
    EXPECT_FALSE(mcp_setup(mcp_fixture_root(), rig.config, "../alpha", false).ok);
    EXPECT_FALSE(mcp_uninstall(rig.config, "a/../b").ok);
    EXPECT_FALSE(mcp_health(mcp_fixture_root(), "../../bin/sh").ok);
    EXPECT_FALSE(mcp_doctor(mcp_fixture_root(), rig.config, "-x").ok);
    EXPECT_FALSE(path_exists(rig.config));
    // Inner dots, underscores, hyphens and digits are allowed; compare a.b with the refused a..b.
    for (std::string id : {"github", "chrome-devtools", "a.b_c-1", "Z9"})
        EXPECT_TRUE(is_valid_provider_id(id)) << id;
}

TEST(McpCommand, DoctorOfflineIsHealth) {
    CommandRig rig;
    McpReport doctor = rig.run("doctor", "alpha", mcp_fixture_root(), true);
    // Health runs without the offline flag and still gives the same text, so an offline doctor
    // reports the health part alone, with no summary.
    McpReport health = rig.run("health", "alpha");
    EXPECT_EQ(doctor.message, health.message);
    EXPECT_EQ(doctor.ok, health.ok);
    EXPECT_EQ(doctor.message.find("Summary"), std::string::npos);
}

}  // namespace
}  // namespace quillmesh::core::mcp
