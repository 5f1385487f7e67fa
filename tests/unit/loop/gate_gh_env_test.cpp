// What a loop run decides for the gh behind its gate: the private folders made at its start,
// the host entries they keep, the built-in commands read from gh, and the record the shim
// carries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/loop/gate_gh_env.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using Strings = std::vector<std::string>;

// A key is kept only if it is `user`, `oauth_token` or `git_protocol`; the `/agent/...` lines
// would let the file choose a program or socket for gh. A header has to stand at column zero and
// look like a host, so `evil.example/api/v3/repos/o/r?` goes along with its token, and the
// indented `github.com:` opens no second entry.
TEST(GateGhEnv, TheHostsFileKeepsItsHostEntriesOnly) {
    const std::string hosts =
        "# gh's hosts\n"
        "github.com:\n"
        "    user: octo\n"
        "    oauth_token: gho_1\n"
        "    git_protocol: https\n"
        "    editor: /agent/editor\n"
        "    pager: /agent/pager\n"
        "    http_unix_socket: /agent/proxy.sock\n"
        "    browser: /agent/browser\n"
        "ghe.example:8443:\r\n"
        "    oauth_token: \"gho_2\"\r\n"
        "    user: &a octo\n"
        "    git_protocol: *a\n"
        "aliases:\n"
        "    co: pr checkout\n"
        "evil.example/api/v3/repos/o/r?:\n"
        "    oauth_token: gho_3\n"
        "  github.com:\n"
        "    user: indented\n";
    // For `ghe.example:8443` the port and the quotes round the token stay and the carriage returns
    // go. Both the anchor `&a octo` and the alias `*a` are dropped, so no value depends on YAML
    // being resolved. `aliases:` leaves no bare header behind.
    EXPECT_EQ(gh_host_entries(hosts),
              "github.com:\n"
              "    user: octo\n"
              "    oauth_token: gho_1\n"
              "    git_protocol: https\n"
              "ghe.example:8443:\n"
              "    oauth_token: \"gho_2\"\n");
    EXPECT_EQ(gh_host_entries(""), "");
}

// gh keeps each signed-in account below its host's `users:`: only the host's own keys are
// taken, so no other account's token stands beside (or in place of) the active one.
TEST(GateGhEnv, TheHostsFileTakesAHostsOwnKeysNotItsAccounts) {
    // The two hosts indent differently on purpose. Under `github.com` own keys stand at four
    // spaces, under `ghe.example` at two, so depth has to be judged per host. Carol's token sits
    // only below `users:`, so that host comes out with `user` alone, re-indented to four spaces.
    const std::string hosts =
        "github.com:\n"
        "    users:\n"
        "        alice:\n"
        "            oauth_token: A\n"
        "        bob:\n"
        "            oauth_token: B\n"
        "            user: bob\n"
        "    user: alice\n"
        "    oauth_token: A\n"
        "    git_protocol: https\n"
        "ghe.example:\n"
        "  users:\n"
        "    carol:\n"
        "      oauth_token: C\n"
        "  user: carol\n";
    EXPECT_EQ(gh_host_entries(hosts),
              "github.com:\n"
              "    user: alice\n"
              "    oauth_token: A\n"
              "    git_protocol: https\n"
              "ghe.example:\n"
              "    user: carol\n");
}

TEST(GateGhEnv, BuiltInCommandsAreWhatGhHelpListsAsItsOwn) {
    // The added section stands for installed extensions: `zz` and `variable` must not be counted
    // as built in, though they are laid out like commands.
    const std::string help = read_file(std::string(QUILLMESH_FIXTURES) + "/gh/help-2.23.txt") +
                             "\nEXTENSION COMMANDS\n  zz\n  variable:   an extension\n";
    const GhBuiltins read = gh_builtins_from_help(help, "the installed gh");
    EXPECT_EQ(read.source, "the installed gh");
    // gh 2.23's own, as the table records them, whatever order gh lists them in.
    Strings got = read.words, want = gh_table_builtins().words;
    // Sorting both copies drops the order but not repeats, so a word listed twice would still fail
    // the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Empty help text still yields `help` and `version`, which are added without being listed.
    EXPECT_EQ(gh_builtins_from_help("", "x").words, (Strings{"help", "version"}));
}

TEST(GateGhEnv, TheRecordReadsBackAndHoldsOnlyWhatItIsFor) {
    // The quotes, space and newline in the path make the round trip depend on proper escaping.
    GhRunRecord r{{{"GH_HOST", "h:1"}, {"SSL_CERT_FILE", "/a b/\"c\"\n"}}, {"gh x", {"pr", "api"}}};
    const auto back = read_gh_record(gh_record_text(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->env, r.env);
    EXPECT_EQ(back->builtins.source, "gh x");
    EXPECT_EQ(back->builtins.words, r.builtins.words);
    // In turn: no JSON, missing keys, an array for an object, a variable name that a record may
    // not carry, a number as a variable's value, and a number as a command word. `LD_PRELOAD`
    // matters because the dynamic linker would load what it names into gh.
    for (const char* text :
         {"", "{}", "[]", R"({"env":{"LD_PRELOAD":"x"},"builtins":{"source":"","words":[]}})",
          R"({"env":{"GH_HOST":1},"builtins":{"source":"","words":[]}})",
          R"({"env":{},"builtins":{"source":"","words":[1]}})"})
        EXPECT_FALSE(read_gh_record(text)) << text;
}

// A loop run's start, with a gh that logs how it was run.
struct GhRunFixture {
    // Must stay the first member: the initialisers below call `t(...)`, and members are
    // initialised in declaration order.
    quillmesh::testing::TempDir t;
    quillmesh::testing::EnvGuard guard;
    std::string gh = t("bin/gh");
    std::string log = t("gh-env");
    // Each entry has a part: the proxy and certificate are to be passed on, `EDITOR` is to be
    // dropped, `XDG_CACHE_HOME` places the run's folder, and `GH_CONFIG_DIR` is where the user's
    // hosts are read before it is replaced.
    EnvList env = {{"HOME", t("home")},
                   {"PATH", "/usr/bin:/bin"},
                   {"XDG_CACHE_HOME", t("cache")},
                   {"HTTPS_PROXY", "http://proxy.run:8080"},
                   {"SSL_CERT_FILE", "/run/ca.pem"},
                   {"EDITOR", "/run/editor"},
                   {"GH_CONFIG_DIR", t("user-gh")}};

    GhRunFixture() {
        // The script ignores its arguments and answers with the help fixture; `>` truncates, so
        // the log shows the latest call only.
        quillmesh::testing::write_script(gh, "env > '" + log + "'\ncat '" +
                                                 std::string(QUILLMESH_FIXTURES) +
                                                 "/gh/help-2.23.txt'\n");
        t.write("user-gh/hosts.yml", "github.com:\n    oauth_token: gho_1\n    editor: vi\n");
        // An alias that would turn `variable` into a DELETE request, to show that the user's own
        // config is not carried into the run.
        t.write("user-gh/config.yml", "aliases:\n    variable: api -X DELETE repos/o/r\n");
    }
};

TEST(GateGhEnv, ARunsGhFoldersArePrivateHoldItsHostsOnlyAndGoWithTheRun) {
    GhRunFixture f;
    std::string folder;
    {
        auto run = prepare_gh_run(f.gh, f.env);
        ASSERT_TRUE(run) << run.message();
        // Copied out because `run` ends with the block, and the path is needed afterwards to see
        // that the folder went with it.
        folder = run->folder.path();
        EXPECT_TRUE(folder.starts_with(f.t("cache/quillmesh-gh/run-"))) << folder;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(read_file(folder + "/config/hosts.yml"), "github.com:\n    oauth_token: gho_1\n");
        EXPECT_EQ(read_file(folder + "/config/config.yml"), "aliases: {}\n");
        EXPECT_TRUE(std::filesystem::is_empty(folder + "/data"));
        const GhRunRecord& r = run->record;
        // Order counts in this comparison: variables passed on come first, then those set for the
        // run. `GH_CONFIG_DIR` now names the private folder, not the user's.
        EXPECT_EQ(r.env, (EnvList{{"HTTPS_PROXY", "http://proxy.run:8080"},
                                  {"SSL_CERT_FILE", "/run/ca.pem"},
                                  {"GH_CONFIG_DIR", folder + "/config"},
                                  {"XDG_DATA_HOME", folder + "/data"},
                                  {"GH_PROMPT_DISABLED", "1"},
                                  {"GH_NO_UPDATE_NOTIFIER", "1"}}));
        EXPECT_EQ(r.builtins.source, "the installed gh");
        EXPECT_TRUE(r.builtins.has("pr") && !r.builtins.has("variable"));
        EXPECT_EQ(gh_record_refusal(r), "");
        // gh was asked for its commands as it will run the agent's calls.
        const std::string seen = read_file(f.log);
        // The trailing newline pins the whole value, so a longer path would not match.
        EXPECT_NE(seen.find("GH_CONFIG_DIR=" + folder + "/config\n"), std::string::npos) << seen;
        // As a substring this also rules out `GH_EDITOR=`.
        EXPECT_EQ(seen.find("EDITOR="), std::string::npos) << seen;
    }
    EXPECT_FALSE(path_exists(folder));
}

TEST(GateGhEnv, FoldersOfDeadRunsAreSweptAndLiveOnesKept) {
    GhRunFixture f;
    auto live = prepare_gh_run(f.gh, f.env);
    ASSERT_TRUE(live) << live.message();
    // A run killed at once left its folder, named by a process that is gone.
    const std::string dead = f.t("cache/quillmesh-gh/run-999999999-abcdef");
    quillmesh::testing::make_dirs(dead + "/config");
    // Preparing a run does the sweeping. `live` survives because its folder carries this test's
    // own process id.
    auto next = prepare_gh_run(f.gh, f.env);
    ASSERT_TRUE(next) << next.message();
    EXPECT_FALSE(path_exists(dead));
    EXPECT_TRUE(path_exists(live->folder.path()));
    // Both runs share one process id, so the rest of the name has to keep them apart.
    EXPECT_NE(live->folder.path(), next->folder.path());
}

TEST(GateGhEnv, TheRuntimeFolderComesFirstAndAnUnreadableHostsFileStopsTheRun) {
    GhRunFixture f;
    quillmesh::testing::make_dirs(f.t("runtime"));
    // `XDG_CACHE_HOME` is still set, so this shows precedence and not a mere fallback.
    f.env.emplace_back("XDG_RUNTIME_DIR", f.t("runtime"));
    auto run = prepare_gh_run(f.gh, f.env);
    ASSERT_TRUE(run) << run.message();
    EXPECT_TRUE(run->folder.path().starts_with(f.t("runtime/quillmesh-gh/run-")));
    // A hosts file gh cannot be given is no reason to run gh with another.
    std::filesystem::remove(f.t("user-gh/hosts.yml"));
    // A directory in the file's place exists but cannot be read as a file, even by root, which a
    // permission change would not ensure.
    quillmesh::testing::make_dirs(f.t("user-gh/hosts.yml"));
    auto refused = prepare_gh_run(f.gh, f.env);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.message().find("cannot read gh's hosts file " + f.t("user-gh/hosts.yml")),
              std::string::npos)
        << refused.message();
    // A gh that cannot say its commands runs none.
    quillmesh::testing::write_script(f.gh, "exit 3\n");
    // Cleared first, or the hosts file would stop the run before gh is asked. A missing hosts
    // file, unlike an unreadable one, is accepted.
    std::filesystem::remove_all(f.t("user-gh/hosts.yml"));
    auto silent = prepare_gh_run(f.gh, f.env);
    ASSERT_TRUE(silent) << silent.message();
    // Not even `help` and `version` here: a failed call gives an empty list, unlike empty help
    // text.
    EXPECT_TRUE(silent->record.builtins.words.empty());
}

}  // namespace
}  // namespace quillmesh::core::loop
