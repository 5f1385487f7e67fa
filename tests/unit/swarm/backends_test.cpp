/*
 * Checks how multiplexer backends are found on PATH, how the default one is chosen, and how a
 * workspace argument becomes a directory. Each test builds its own TempDir tree and points PATH,
 * the home or the current directory into it, so results come from what the test wrote and not from
 * the machine. The backend tests start with an empty PATH, add small shell scripts that play tmux
 * and herdr, and compare the same calls before and after. The workspace tests go from an explicit
 * path through repository aliases to the enclosing checkout.
 */
#include "core/swarm/catalogue/backends.h"

#include <gtest/gtest.h>

#include "core/base/constants.h"
#include "core/swarm/store/swarm_workspace.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::make_dirs;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

// Joins the four fields with bars, so one string comparison covers them and a failure prints the
// whole status. An empty kind shows as two bars in a row, as in "tmux|no||...".
std::string row(const SwarmBackendStatus& s) {
    return s.name + "|" + (s.available ? "yes" : "no") + "|" + s.kind + "|" + s.detail;
}

TEST(SwarmBackends, ProbesDecideAvailability) {
    TempDir t;
    EnvGuard env;
    // No bin directory exists yet, so nothing can be found on PATH until the first write_script
    // below.
    env.set("PATH", t("bin"));
    EXPECT_EQ(row(doctor_backend("auto")),
              "headless|yes|filesystem|always available (ADR-008 filesystem SoT)");
    EXPECT_EQ(row(doctor_backend("headless")),
              "headless|yes|filesystem|always available (ADR-008 filesystem SoT)");
    EXPECT_EQ(row(doctor_backend("tmux")), "tmux|no||tmux not found on PATH");
    EXPECT_EQ(row(doctor_backend("")), "|no||unknown backend");
    EXPECT_EQ(row(doctor_backend("Tmux")), "Tmux|no||unknown backend");
    // Only "" and "auto" lead to a choice. A named backend comes back as given, even tmux, which
    // is not installed here, and "screen", which is not a known backend.
    EXPECT_EQ(resolve_swarm_backend(""), "headless");
    EXPECT_EQ(resolve_swarm_backend("auto"), "headless");
    EXPECT_EQ(resolve_swarm_backend("tmux"), "tmux");
    EXPECT_EQ(resolve_swarm_backend("screen"), "screen");

    // This script answers only to -V and exits with 2 otherwise, so the "yes" below also proves
    // which flag the tmux probe passes.
    write_script(t("bin/tmux"), "[ \"$1\" = -V ] && echo 'tmux 3.3a' && exit 0; exit 2");
    // A program that exists but fails its version call counts as unavailable. The detail gives the
    // command and exit code, not the text from stderr.
    write_script(t("bin/herdr"), "echo 'herdr: broken' >&2; exit 1");
    EXPECT_EQ(row(doctor_backend("tmux")), "tmux|yes||tmux 3.3a");
    EXPECT_EQ(row(doctor_backend("herdr")), "herdr|no||herdr --version exited with 1");
    // The broken herdr is passed over, so the choice falls to tmux.
    EXPECT_EQ(resolve_swarm_backend("auto"), "tmux");

    // A successful probe whose first line is blank still means available, and the detail falls
    // back to "herdr available". With another first argument the test in brackets fails and the
    // script exits with 1.
    write_script(t("bin/herdr"), "[ \"$1\" = --version ] && printf '\\n'");
    EXPECT_EQ(row(doctor_backend("herdr")), "herdr|yes||herdr available");
    // Both programs work now, and herdr wins over tmux. The full preference is herdr, tmux,
    // headless.
    EXPECT_EQ(resolve_swarm_backend(""), "herdr");
}

TEST(SwarmBackends, BackendsVerb) {
    TempDir t;
    EnvGuard env;
    env.set("PATH", t("bin"));
    auto none = swarm_backends();
    EXPECT_TRUE(none.ok);
    // The lines follow the order of preference, and the verb succeeds without any multiplexer
    // because headless needs no program.
    EXPECT_EQ(none.message,
              "herdr\tunavailable\therdr not found on PATH\n"
              "tmux\tunavailable\ttmux not found on PATH\n"
              "headless\tavailable\tfilesystem");
    EXPECT_EQ(none.data.entries, (Data{{"subcommand", "backends"},
                                       {"available", "headless"},
                                       {"herdr", "false"},
                                       {"tmux", "false"},
                                       {"headless", "true"}}));
    write_script(t("bin/herdr"), "echo 'herdr 0.4.1'");
    write_script(t("bin/tmux"), "echo 'tmux 3.3a'");
    auto both = swarm_backends();
    EXPECT_EQ(both.message,
              "herdr\tavailable\therdr 0.4.1\ntmux\tavailable\ttmux 3.3a\n"
              "headless\tavailable\tfilesystem");
    // The available entry joins the usable names in the same order as the lines, so a caller can
    // take the first as the preferred one.
    EXPECT_EQ(*both.data.find("available"), "herdr,tmux,headless");
}

TEST(SwarmBackends, DoctorReportsTheCheckoutAndKeepsThePathAsGiven) {
    TempDir t;
    EnvGuard env;
    env.set("PATH", t("bin"));
    // An empty .git directory is enough for the doctor's git check; no real repository is needed.
    make_dirs(t("repo/.git"));
    make_dirs(t("repo/sub/deeper"));
    const std::string api(quillmesh::core::base::swarm_api_version);

    auto in = swarm_doctor(t("repo/sub/deeper"));
    EXPECT_TRUE(in.ok);
    // The repo line repeats the argument, not the root where .git was found, which is one level
    // above sub. Missing multiplexers are only warnings and leave the report ok.
    EXPECT_EQ(in.message, "Swarm doctor\n  repo: " + t("repo/sub/deeper") +
                              "\n  git: ok\n  herdr: warning - herdr not found on PATH\n"
                              "  tmux: warning - tmux not found on PATH\n"
                              "  recipes: full,pair,team\n  apiVersion: " +
                              api);
    EXPECT_EQ(in.data.entries, (Data{{"subcommand", "doctor"},
                                     {"git", "true"},
                                     {"repo", t("repo/sub/deeper")},
                                     {"herdr", "false"},
                                     {"tmux", "false"},
                                     {"recipes", "full,pair,team"},
                                     {"apiVersion", api}}));
    {
        // A relative workspace is looked up from the current directory.
        CwdGuard cwd(t("repo/sub"));
        // The report keeps "." as typed, although the check has to climb from repo/sub to repo to
        // find .git.
        auto dot = swarm_doctor(".");
        EXPECT_TRUE(dot.ok);
        EXPECT_NE(dot.message.find("  repo: .\n  git: ok\n"), std::string::npos);
        EXPECT_TRUE(swarm_doctor("deeper/../deeper").ok);
    }

    write_script(t("bin/tmux"), "echo 'tmux 3.3a'");
    make_dirs(t("plain"));
    auto out = swarm_doctor(t("plain"));
    // The missing checkout alone makes the report fail; a working tmux does not make up for it.
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.message.find("\n  git: missing\n  herdr: warning - herdr not found on PATH\n"
                               "  tmux: pass - tmux 3.3a\n"),
              std::string::npos);
    EXPECT_EQ(*out.data.find("git"), "false");
    EXPECT_EQ(*out.data.find("tmux"), "true");
}

TEST(SwarmWorkspace, GitRoot) {
    TempDir t;
    make_dirs(t("a/b/c"));
    // In linked worktrees .git is a file and not a directory. It marks the root just the same, and
    // the search stops here without following the gitdir path, which leads nowhere.
    t.write("a/.git", "gitdir: /elsewhere\n");
    EXPECT_EQ(find_git_root(t("a/b/c")), t("a"));
    EXPECT_EQ(find_git_root(t("a")), t("a"));
    // There is no .git at or above this start, so the climb ends without a result. This relies on
    // the temporary directory not lying inside a checkout.
    EXPECT_EQ(find_git_root(t("")), std::nullopt);
    CwdGuard cwd(t("a/b"));
    // An empty start means the current directory, a/b. Relative starts are taken from there too,
    // and the answer is still the full path of the root.
    EXPECT_EQ(find_git_root(""), t("a"));
    EXPECT_EQ(find_git_root("c"), t("a"));
    EXPECT_EQ(find_git_root("./c/.."), t("a"));
}

TEST(SwarmWorkspace, Resolution) {
    TempDir t;
    EnvGuard env;
    env.sandbox_home(t("home"));
    // Values inherited from the developer's shell would change the lookups below, so both
    // variables are cleared first.
    env.unset("QUILLMESH_WORKSPACE");
    env.unset("HARNESS_DIR");
    const std::string host(quillmesh::core::base::code_host);
    // Clones may sit under repos/host/owner/name or directly under repos/owner/name. One
    // repository of each layout is made here.
    make_dirs(t("home/.ai-workspace/repos/" + host + "/acme/widgets/.git"));
    make_dirs(t("home/.ai-workspace/repos/acme/gadgets/.git"));
    make_dirs(t("x/.ai-workspace/repos/acme/tools/.git"));
    // The next two directories sit on either side of the climbing limit: x is ten parents above
    // nine and eleven above ten.
    make_dirs(t("x/.ai-workspace/one/two/three/four/five/six/seven/eight/nine"));
    make_dirs(t("x/.ai-workspace/one/two/three/four/five/six/seven/eight/nine/ten"));
    make_dirs(t("cwd/repo/.git"));
    make_dirs(t("cwd/repo/inside"));
    t.write("cwd/local/.git", "gitdir: x");

    CwdGuard cwd(t("cwd/repo/inside"));
    // A directory that exists is used exactly as written, trailing slash included, even though the
    // current directory lies in another checkout.
    EXPECT_EQ(find_swarm_workspace(t("cwd")), t("cwd"));
    EXPECT_EQ(find_swarm_workspace(t("cwd") + "/"), t("cwd") + "/");
    EXPECT_EQ(find_swarm_workspace("acme/widgets"),
              t("home/.ai-workspace/repos/" + host + "/acme/widgets"));
    // Only owner and name count in an alias, so the third segment is dropped.
    EXPECT_EQ(find_swarm_workspace("acme/widgets/extra"),
              t("home/.ai-workspace/repos/" + host + "/acme/widgets"));
    EXPECT_EQ(find_swarm_workspace("acme/gadgets"), t("home/.ai-workspace/repos/acme/gadgets"));
    // A well-formed alias that matches no clone comes back unchanged and does not fall back to the
    // surrounding checkout, unlike the texts in the loop below.
    EXPECT_EQ(find_swarm_workspace("acme/nothing"), "acme/nothing");
    EXPECT_EQ(find_swarm_workspace("C:/work/app"), "C:/work/app");
    // Not aliases: these resolve like a missing directory, to the checkout around us.
    for (const char* text :
         {"./widgets", "/does/not/exist", "acme/", "acme//x", "acme/..", "a/./b", "x/../../etc"})
        EXPECT_EQ(find_swarm_workspace(text), t("cwd/repo")) << text;
    EXPECT_EQ(find_swarm_workspace(""), t("cwd/repo"));
    {
        CwdGuard in_cwd(t("cwd"));
        // The owner is not part of this match: "someone/local" finds the checkout named local
        // directly under the current directory.
        EXPECT_EQ(find_swarm_workspace("someone/local"), t("cwd/local"));
    }
    {
        CwdGuard nine(t("x/.ai-workspace/one/two/three/four/five/six/seven/eight/nine"));
        // From nine, x/.ai-workspace is still within reach. One directory deeper the same alias is
        // no longer found and is returned as typed.
        EXPECT_EQ(find_swarm_workspace("acme/tools"), t("x/.ai-workspace/repos/acme/tools"));
        CwdGuard ten(t("x/.ai-workspace/one/two/three/four/five/six/seven/eight/nine/ten"));
        EXPECT_EQ(find_swarm_workspace("acme/tools"), "acme/tools");
    }
    make_dirs(t("ws"));
    env.set("QUILLMESH_WORKSPACE", t("ws"));
    // With the variable set, an empty argument gives its directory; the same call gave cwd/repo
    // before.
    EXPECT_EQ(find_swarm_workspace(""), t("ws"));
    // An explicit value that names nothing skips the workspace search.
    EXPECT_EQ(find_swarm_workspace("./missing"), t("cwd/repo"));
}

}  // namespace
