/*
 * Checks the text and verdict of two offline reports. mcp_health resolves a provider's package to
 * a program, looks it up on PATH and runs it under a time limit and an output cap; mcp_doctor
 * compares the configuration with environment variables, pinned template digests, registry entries
 * and docker. The tests build a small data root, point PATH at a directory of fake scripts and
 * compare report lines. The environment and working directory belong to the whole process, so they
 * must be set before the call and restored afterwards.
 */
#include "core/mcp/health.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/mcp/config.h"
#include "core/mcp/store.h"
#include "mcp_test_util.h"
#include "test_support.h"

namespace quillmesh::core::mcp {
namespace {

using quillmesh::testing::McpEnv;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;

// A data root of providers whose packages name fake programs, and a PATH holding only them.
struct ProbeRig {
    TempDir root;
    TempDir bin;
    // Declared after both directories, so it is destroyed first: the changes to PATH are undone
    // before the directory that PATH names goes away.
    McpEnv env;

    // Each provider stands for one probe outcome: exit 0, a nonzero exit with a message, a
    // timeout, a program that is absent, and a failing npx. No script is written for fake-gone,
    // which is what makes it absent.
    ProbeRig() {
        provider("okprov", "fake-ok@1.0", "[OK_VAR, MISSING_VAR]");
        // A full URL with a tag. The probe has to reduce it to the last path segment without
        // ":latest", which leaves fake-fail.
        provider("failprov", "https://example.test/tools/fake-fail:latest", "");
        provider("slowprov", "fake-slow", "");
        provider("goneprov", "fake-gone", "");
        provider("npxprov", "@modelcontextprotocol/server-npxprov", "");
        // Succeeds only when the first argument is --help and exits 9 otherwise, so a passing
        // probe also proves which argument it was given.
        write_script(bin("fake-ok"), "[ \"$1\" = --help ] && exit 0\nexit 9\n");
        // The blank lines and the indent around the usage text are there to be stripped: the
        // report must quote it on one line. It goes to stderr, so that stream has to be captured.
        write_script(bin("fake-fail"), "printf '\\n  usage: fake-fail [opts]\\n\\n' >&2\nexit 2\n");
        // exec replaces the shell with sleep, so stopping the probe stops the sleeper itself and
        // leaves no child behind. The absolute path is needed because PATH holds nothing but the
        // fakes.
        write_script(bin("fake-slow"), "exec /bin/sleep 30\n");
        write_script(bin("npx"), "exit 1\n");
        // PATH is replaced, not extended. Otherwise an npx installed on the machine could be run
        // and change the outcome.
        env.set("PATH", bin.path());
        env.set("OK_VAR", "secret-value");
        env.unset("MISSING_VAR");
    }

    void provider(const std::string& id, const std::string& package, const std::string& env_list) {
        std::string yaml =
            "id: " + id + "\ndisplay_name: " + id + " server\npackage: " + package + "\n";
        // An empty list leaves out the env line altogether, which gives a registry entry that
        // declares no variables.
        if (!env_list.empty()) yaml += "env: " + env_list + "\n";
        root.write("mcp/registry/" + id + ".yaml", yaml);
    }

    McpReport health(const std::string& id) {
        // 300 ms gives the quick scripts time to finish yet is far below the 30 seconds that
        // fake-slow sleeps, so that case ends by timeout without holding up the run.
        return mcp_health(root.path(), id, McpProbeSettings{std::chrono::milliseconds(300)});
    }
};

// The verdict does not follow from the marks alone. An unset variable leaves okprov passing, since
// health accepts a provider that is not configured yet. A timeout carries a warning sign but still
// fails. Exit 1 from npx passes, because finding the launcher is enough there, while exit 2 from a
// program named by the package fails.
TEST(McpHealth, ProbeOutcomes) {
    ProbeRig rig;
    const std::string bin = rig.bin.path();
    struct Case {
        std::string id;
        bool ok;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"okprov",
         true,
         {"  ✓  registry: okprov server (okprov)", "  ✓  package: fake-ok@1.0",
          "  ✓  required env: OK_VAR, MISSING_VAR", "  ✓  OK_VAR: set",
          "  -  MISSING_VAR: not set (expected until configured)",
          "  ✓  probe binary: fake-ok at " + bin + "/fake-ok",
          "  ✓  health probe ok: fake-ok responded"}},
        {"failprov",
         false,
         {"  ✓  probe binary: fake-fail at " + bin + "/fake-fail",
          "  ✗  health probe exit 2 for fake-fail: usage: fake-fail [opts]"}},
        {"slowprov", false, {"  ⚠  health probe timed out for fake-slow"}},
        {"goneprov", false, {"  ✗  health probe: binary not on PATH: fake-gone"}},
        {"npxprov", true, {"  -  probe exit 1 for npx (non-fatal; binary present)"}},
        {"nowhere", false, {"  ✗  Not in mcp/registry/ and no template directory"}},
    };
    for (const auto& c : cases) {
        McpReport r = rig.health(c.id);
        EXPECT_EQ(r.ok, c.ok) << r.message;
        EXPECT_EQ(r.count, 1);
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the report.
        EXPECT_EQ(r.message.rfind("\nMCP health (offline)\n\n── " + c.id + " ──\n", 0), 0u)
            << r.message;
        // Each expected line is wrapped in newlines, so it has to match a whole report line and
        // not a part of a longer one.
        for (const auto& line : c.lines)
            EXPECT_NE(r.message.find("\n" + line + "\n"), std::string::npos)
                << line << "\n--- in ---\n"
                << r.message;
        // OK_VAR holds this value during the probe. The report may say that a variable is set but
        // must not print what it contains.
        EXPECT_EQ(r.message.find("secret-value"), std::string::npos);
    }
}

TEST(McpHealth, AProbeThatFloodsItsOutputFails) {
    ProbeRig rig;
    rig.provider("floodprov", "fake-flood", "");
    // yes writes without end and never exits by itself, and exec makes it the probed process
    // rather than a child of the shell.
    write_script(rig.bin("fake-flood"), "exec /usr/bin/yes\n");
    // No time limit: only the output cap can stop it.
    McpReport r = mcp_health(rig.root.path(), "floodprov", McpProbeSettings{{}, 4096});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("\n  ✗  health probe failed for fake-flood: output exceeded 4096 "
                             "bytes\n"),
              std::string::npos)
        << r.message;
}

// An empty id selects all providers. One failing provider makes the whole report fail, while count
// still covers all five. Sections are sorted by id: failprov, goneprov, npxprov, okprov, slowprov.
TEST(McpHealth, AllProvidersInOrderAndEmptyCases) {
    ProbeRig rig;
    McpReport all =
        mcp_health(rig.root.path(), "", McpProbeSettings{std::chrono::milliseconds(300)});
    EXPECT_FALSE(all.ok);
    EXPECT_EQ(all.count, 5);
    EXPECT_LT(all.message.find("── failprov ──"), all.message.find("── goneprov ──"));
    EXPECT_LT(all.message.find("── okprov ──"), all.message.find("── slowprov ──"));
    EXPECT_EQ(all.message.back(), '\n');

    TempDir empty;
    McpReport none = mcp_health(empty.path(), "");
    // Finding no providers is a warning and not a failure. A data root that cannot be located, as
    // below, does fail.
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, "  ⚠  No MCP providers found in registry or templates");
    McpReport no_root = mcp_health("", "x");
    EXPECT_FALSE(no_root.ok);
    EXPECT_EQ(no_root.message, "Cannot locate quillmesh directory");
}

// Both routes to a program name are tried. The provider evil has a template but no registry entry,
// so its id becomes the program name; dots names ./evil as its package, which is reduced to evil.
// In both cases the lookup must stay within PATH, where bin is empty, although a script called
// evil lies in the working directory.
TEST(McpHealth, ProbeNeverRunsAProgramNamedByARelativePath) {
    TempDir t;
    TempDir bin;
    McpEnv env;
    env.set("PATH", bin.path());
    t.write("mcp/templates/evil/config.template.json", "{}");
    t.write("mcp/registry/dots.yaml", "package: ./evil\n");
    write_script(t("evil"), "touch ran\nexit 0\n");
    std::string old = get_current_dir_name();
    // The working directory is shared by the whole process. No assertion stands between this
    // change and the one back, so a failed check cannot leave later tests running in a temporary
    // directory that is gone.
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    McpReport evil = mcp_health(t.path(), "evil");
    McpReport dots = mcp_health(t.path(), "dots");
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_NE(evil.message.find("  ✗  health probe: binary not on PATH: evil"), std::string::npos)
        << evil.message;
    EXPECT_NE(dots.message.find("  ✗  health probe: binary not on PATH: evil"), std::string::npos)
        << dots.message;
    EXPECT_FALSE(quillmesh::testing::path_exists(t("ran")));
}

TEST(McpHealth, ProbeProgramFromPackage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "prov"},
        {"chrome-devtools-mcp@latest", "chrome-devtools-mcp"},
        {"@modelcontextprotocol/server-slack", "npx"},
        {"ghcr.io/github/github-mcp-server", "docker"},
        {"mcp-clickup-server", "mcp-clickup-server"},
        {"https://mcp.example.test/mcp", "mcp"},
        {"image:1.0", "image"},
        {"scope/", "prov"},
        {"@scope/pkg@2", "pkg"},
    };
    for (const auto& [package, want] : cases)
        EXPECT_EQ(probe_program(package, "prov"), want) << package;
}

TEST(McpDoctor, ConfiguredGithubWithEverythingInPlaceIsClean) {
    TempDir t;
    TempDir bin;
    McpEnv env;
    write_script(bin("docker"), "exit 0\n");
    env.set("PATH", bin.path());
    env.set("GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_secret");
    std::string cfg = t("mcp-config.json");
    McpConfig c;
    c.providers.set("github", {true, {"GITHUB_PERSONAL_ACCESS_TOKEN"}, "2025-01-31T12:34:56.789Z"});
    ASSERT_TRUE(save_mcp_config(cfg, c));

    // The empty last argument asks for all configured providers. The root "embedded" selects the
    // built-in data, whose github template matches its pin; the report shows the first eight
    // digits of that digest.
    McpReport r = mcp_doctor("embedded", cfg, "");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.message,
              "\nMCP doctor\n\n── github ──\n"
              "  ✓  github: enabled=true, validated_at=2025-01-31T12:34:56.789Z\n"
              "  ✓  GITHUB_PERSONAL_ACCESS_TOKEN: set\n"
              "  ✓  SHA verified: 0751cb0e\n"
              "  ✓  registry package: ghcr.io/github/github-mcp-server\n"
              "  ✓  docker: found at " +
                  bin.path() +
                  "/docker (for mcp:github)\n"
                  "\n── Summary: 4 ok, 0 warnings, 0 errors ──\n");
}

// Covers the ways a configured provider can be out of order. SHARED appears in both the template
// and the registry but is reported once; ONLY_REG comes from the registry alone and follows the
// package line. A disabled provider and a changed template are warnings, whereas an unset variable
// and a missing docker are errors, and errors make the report fail.
TEST(McpDoctor, FindingsOfUnconfiguredDriftedAndMissingProviders) {
    TempDir root;
    TempDir t;
    McpEnv env;
    // This directory holds just the configuration file, so docker cannot be found even on a
    // machine that has it.
    env.set("PATH", t.path());
    env.unset("GITHUB_PERSONAL_ACCESS_TOKEN");
    env.set("SHARED", "1");
    env.unset("ONLY_REG");
    root.write("mcp/templates/github/config.template.json", R"({"env":{"SHARED":"${SHARED}"}})");
    root.write("mcp/registry/github.yaml", "package: ghcr.io/github/x\nenv: [SHARED, ONLY_REG]\n");
    std::string cfg = t("mcp-config.json");
    McpConfig c;
    c.providers.set("github", {false, {}, "2025-01-01T00:00:00.000Z"});
    ASSERT_TRUE(save_mcp_config(cfg, c));

    McpReport gh = mcp_doctor(root.path(), cfg, "");
    EXPECT_FALSE(gh.ok);
    EXPECT_EQ(gh.message,
              "\nMCP doctor\n\n── github ──\n"
              "  ⚠  github: enabled=false, validated_at=2025-01-01T00:00:00.000Z\n"
              "  ✓  SHARED: set\n"
              "  ⚠  SHA drift: template github got " +
                  mcp_template_sha(root.path(), "github").substr(0, 8) +
                  " want 0751cb0e (upstream.lock mismatch)\n"
                  "  ✓  registry package: ghcr.io/github/x\n"
                  "  ✗  ONLY_REG: not set\n"
                  "  ✗  docker not found (required for mcp:github) — install "
                  "https://docs.docker.com/get-docker/\n"
                  "\n── Summary: 1 ok, 2 warnings, 2 errors ──\n");

    // Asking for an unknown provider by name gives three warnings and no error, so ok stays true.
    // Github's docker check does not apply to it.
    McpReport absent = mcp_doctor(root.path(), cfg, "ghost");
    EXPECT_TRUE(absent.ok);
    EXPECT_EQ(absent.message,
              "\nMCP doctor\n\n── ghost ──\n"
              "  ⚠  ghost: not configured (run: quillmesh mcp setup ghost)\n"
              "  ⚠  template missing for ghost (SHA drift: not cached)\n"
              "  ⚠  registry entry missing for ghost\n"
              "\n── Summary: 0 ok, 3 warnings, 0 errors ──\n");
}

TEST(McpDoctor, NothingConfigured) {
    TempDir t;
    McpEnv env;
    env.set("PATH", t.path());
    // "enabled" is a string here, so the file does not decode and the doctor sees an empty
    // configuration instead of stopping with a parse error.
    std::string cfg = t.write("mcp-config.json", R"({"providers":{"a":{"enabled":"yes"}}})");
    McpReport r = mcp_doctor("embedded", cfg, "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.message,
              "  ⚠  No MCP providers configured. Run: quillmesh mcp list\n"
              "  ⚠  docker not found (required for mcp:github) — install "
              "https://docs.docker.com/get-docker/");
    TempDir root;
    // With an empty data root the docker line disappears as well, so that warning depends on what
    // the root offers and not on PATH alone.
    EXPECT_EQ(mcp_doctor(root.path(), cfg, "").message,
              "  ⚠  No MCP providers configured. Run: quillmesh mcp list");

    // Keys of the file are no provider ids until checked: one that climbs is never looked up.
    std::string climbing =
        t.write("climbing.json", R"({"providers":{"../../../outside":{"enabled":true}}})");
    // Joined to mcp/registry, the three steps up in this key would end beside the data root: two
    // of them reach the root and the third leaves it. The key is dropped, so the report is the
    // same as for no providers.
    EXPECT_EQ(mcp_doctor(root.path(), climbing, "").message,
              "  ⚠  No MCP providers configured. Run: quillmesh mcp list");
}

}  // namespace
}  // namespace quillmesh::core::mcp
