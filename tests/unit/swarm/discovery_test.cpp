/*
 * Checks how command-line tools are located and how their versions are read. Small scripts written
 * into a TempDir play the tools, and PATH, the home and QMX_GUI_FREEZE are set so that only they
 * are found. Single probes and path lookups are tested first, then list_providers, which combines
 * both into one row per provider.
 */
#include "core/swarm/catalogue/discovery.h"

#include <gtest/gtest.h>

#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;

namespace {

TEST(SwarmDiscovery, VersionProbes) {
    TempDir t;
    const std::string marker = t("started");
    struct Case {
        std::string name, body, version;
    };
    // The limit for a version is 80 characters: exactly 80 is accepted, and 81 gives no version at
    // all instead of a shortened one.
    const std::string eighty(80, 'v');
    // Only the first line of stdout counts, with surrounding blanks trimmed. A blank first line,
    // an inner tab, a non-ASCII byte, a failing exit or text on stderr gives no version. The
    // sleeping script and the endless one make sure the probe stops by itself and then drops what
    // it has read.
    const std::vector<Case> cases = {
        {"claude", "echo 'claude 1.2.3'; echo second", "claude 1.2.3"},
        {"codex", "printf '  2.0.1  \\r\\nmore\\n'", "2.0.1"},
        {"gemini", "printf 'no newline at all'", "no newline at all"},
        {"pi", "echo; echo 1.0", ""},
        {"muse", "echo " + eighty, eighty},
        {"opencode", "echo " + eighty + "x", ""},
        {"copilot", "printf 'v1\\t2\\n'", ""},
        {"claude", "printf 'caf\\303\\251 1.0\\n'", ""},
        {"claude", "echo 1.0; exit 1", ""},
        {"claude", "echo 1.0 >&2", ""},
        {"claude", "echo 1.0; exec sleep 30", ""},
        {"claude", "exec yes 1.0", ""},
        // Not a probed tool: the program must not even start.
        {"cursor-agent", "touch '" + marker + "'; echo 1.0", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.body);
        // Each case gets its own directory, p0, p1 and so on, because several cases use the same
        // tool name.
        const std::string path = t("p" + std::to_string(n++) + "/" + c.name);
        write_script(path, c.body);
        auto [version, found] = probe_cli_version(c.name, path);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(found, !c.version.empty());
    }
    EXPECT_FALSE(quillmesh::testing::path_exists(marker));
    EXPECT_EQ(probe_cli_version("claude", ""), (std::pair<std::string, bool>{"", false}));
}

TEST(SwarmDiscovery, ResolveBinAndExistingPaths) {
    TempDir t;
    write_script(t("path/claude"), "exit 0");
    write_script(t("home/.local/bin/opencode"), "exit 0");
    write_script(t("home/.opencode/bin/codex"), "exit 0");
    // A file without the execute bit and a directory with a tool's name must both be passed over.
    t.write("home/.local/bin/muse", "not executable");
    quillmesh::testing::make_dirs(t("home/.local/bin/copilot"));
    EnvGuard env;
    env.set("PATH", t("path"));
    env.unset("QMX_GUI_FREEZE");
    const std::string home = t("home");
    // PATH is tried, then .local/bin and .opencode/bin under the home; each of these three tools
    // exists in just one of the places.
    EXPECT_EQ(resolve_bin("claude", home), t("path/claude"));
    EXPECT_EQ(resolve_bin("opencode", home), t("home/.local/bin/opencode"));
    EXPECT_EQ(resolve_bin("codex", home), t("home/.opencode/bin/codex"));
    EXPECT_EQ(resolve_bin("muse", home), "");
    EXPECT_EQ(resolve_bin("copilot", home), "");
    {
        // Without a home nothing is looked for relative to the current directory.
        quillmesh::testing::CwdGuard cwd(home);
        EXPECT_EQ(resolve_bin("opencode", ""), "");
    }

    const std::vector<std::string> asked = {t("home"), t("gone"), t("path/claude"), t("nope/x")};
    // Files and directories both count as existing, and the order asked for is kept.
    EXPECT_EQ(existing_paths(asked), (std::vector<std::string>{t("home"), t("path/claude")}));

    env.set("QMX_GUI_FREEZE", "1");
    // The freeze variable turns both lookups off, even for the tool on PATH that was found a
    // moment ago.
    EXPECT_EQ(resolve_bin("claude", home), "");
    EXPECT_TRUE(existing_paths(asked).empty());
}

TEST(SwarmDiscovery, Providers) {
    TempDir t;
    write_script(t("path/claude"), "echo 'claude 9.9'");
    // This script leaves a file behind if it is ever started, which shows that cursor is listed as
    // available without being run.
    write_script(t("path/cursor-agent"), "touch '" + t("cursor-started") + "'; echo 1.0");
    // Found only outside PATH: not available, so not probed.
    write_script(t("home/.local/bin/codex"), "echo 'codex 1'");
    EnvGuard env;
    env.set("PATH", t("path"));
    env.sandbox_home(t("home"));
    env.unset("QMX_GUI_FREEZE");

    auto row = [](const ProviderInfo& p) {
        return p.id + "|" + p.bin + "|" + (p.available ? "yes" : "no") + "|" + p.capability + "|" +
               p.version;
    };
    auto providers = list_providers();
    std::vector<std::string> rows;
    for (const auto& p : providers) rows.push_back(row(p));
    // The rows have a fixed order whatever is installed. The skeleton provider has no program and
    // is available anyway.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "skeleton||yes|official|filesystem", "opencode|opencode|no|official|",
                        "claude|claude|yes|official|claude 9.9", "codex|codex|no|custom|",
                        "cursor|cursor-agent|yes|custom|", "copilot|copilot|no|official|",
                        "muse|muse|no|official|"}));
    EXPECT_FALSE(quillmesh::testing::path_exists(t("cursor-started")));

    // The value "yes" works like "1" above. Here freezing only drops the version: claude is still
    // found on PATH and stays available.
    env.set("QMX_GUI_FREEZE", "yes");
    providers = list_providers();
    EXPECT_EQ(row(providers[0]), "skeleton||yes|official|filesystem");
    EXPECT_EQ(row(providers[2]), "claude|claude|yes|official|");
}

}  // namespace
