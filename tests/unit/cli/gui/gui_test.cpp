/*
 * Checks how the gui command reads its options, picks a desktop program and replaces the process
 * with it. The in-process cases give gui_result a GuiHost whose environment, directories and exec
 * step come from FakeHost, so the choice shows in the message, the data and the recorded launches
 * while no program starts. The last two cases fork and use the real system, because a successful
 * launch never returns to its caller and would end the test run.
 */
#include "cli/gui/gui.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "test_support.h"

using namespace quillmesh::cli::gui;
using quillmesh::testing::TempDir;

namespace {

const std::string kReleases = "https://example.test/releases/tag/v9.9.9";

// Starts from the system host and replaces only what a case must control; the file check stays
// real, so candidates have to exist on disk. The lambdas hold `this`, so a FakeHost must outlive
// each GuiHost made from it, and later changes to its fields are seen by that host.
struct FakeHost {
    std::map<std::string, std::string> env;
    std::string home;
    std::string cwd = "/work/dir";
    std::vector<std::string> executed;
    // Exec returns only when it fails, so the fake hands back an errno value and a recorded launch
    // always ends as a failed result.
    int exec_error = ENOENT;

    GuiHost host() {
        GuiHost h = system_gui_host();
        h.env = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        h.home_dir = [this] { return home; };
        h.current_dir = [this] { return cwd; };
        h.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
            executed.push_back(path);
            // The program gets its own path as argv[0] and no further arguments.
            EXPECT_EQ(argv, std::vector<std::string>{path});
            return exec_error;
        };
        h.version = "9.9.9";
        h.release_base = "https://example.test/releases/tag/v";
        return h;
    }
};

// Puts an executable copy of the fixture at `rel` below the temporary directory and returns its
// full path. The parent directories must be made first, since copy_file does not create them.
std::string copy_fixture(const TempDir& dir, const std::string& rel) {
    const std::string to = dir(rel);
    quillmesh::testing::make_dirs(std::filesystem::path(to).parent_path().string());
    std::filesystem::copy_file(std::string(QUILLMESH_FIXTURES) + "/gui/fake-desktop", to,
                               std::filesystem::copy_options::overwrite_existing);
    // The default mode replaces the permission bits, so the copy is executable for its owner
    // whatever bits the fixture carries.
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

}  // namespace

// Unknown flags and plain words are ignored. `--prefix` swallows the next token whatever it looks
// like, so `--prefix --dry-run` sets the prefix to "--dry-run" and leaves dry_run off; as the last
// token it leaves the prefix empty.
TEST(GuiOptions, TokensReadWholeAndLaterPrefixWins) {
    auto none = parse_gui_options({"--run", "--yes", "--force", "--json", "word"});
    EXPECT_FALSE(none.install || none.headless || none.dry_run);
    EXPECT_EQ(none.prefix, "");
    auto both = parse_gui_options({"--install", "--dry-run", "--headless"});
    EXPECT_TRUE(both.install && both.dry_run && both.headless);
    EXPECT_EQ(parse_gui_options({"--prefix"}).prefix, "");
    EXPECT_EQ(parse_gui_options({"--prefix", "--dry-run"}).prefix, "--dry-run");
    EXPECT_FALSE(parse_gui_options({"--prefix", "--dry-run"}).dry_run);
    EXPECT_EQ(parse_gui_options({"--prefix=/a=b", "--prefix", "/c"}).prefix, "/c");
    // A later empty value still counts: it clears the "x" set before it.
    EXPECT_EQ(parse_gui_options({"--prefix=x", "--prefix="}).prefix, "");
}

// The option fields are install, headless, prefix and dry_run in that order. Both refusals come
// back although dry_run is set and QUILLMESH_DESKTOP_BIN names a file that exists, so they take
// precedence over the search.
TEST(Gui, InstallWinsThenHeadlessAndNothingIsLookedAt) {
    FakeHost fake;
    fake.env["QUILLMESH_DESKTOP_BIN"] = "/bin/sh";
    auto install = gui_result({true, true, "", true}, fake.host());
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.command, "gui");
    EXPECT_EQ(install.message,
              "Ziriziv installation from the CLI is unavailable. Install the Electron "
              "AppImage/deb, DMG, or Windows installer from " +
                  kReleases + ".");
    auto headless = gui_result({false, true, "", true}, fake.host());
    EXPECT_FALSE(headless.ok);
    EXPECT_EQ(headless.message,
              "The Electron Ziriziv does not have a headless GUI mode. Use Ziriziv E2E or "
              "quillmesh serve for automation.");
    EXPECT_TRUE(headless.data.empty());
    EXPECT_TRUE(fake.executed.empty());
}

// The order is QUILLMESH_DESKTOP_BIN, then ~/.local/bin, then the data home, which is
// XDG_DATA_HOME or, when that is unset or empty, ~/.local/share. A candidate that is missing or is
// a directory is passed over and the search goes on.
TEST(Gui, CandidateOrderAndSkips) {
    TempDir t;
    const std::string env_bin = t.write("env/desk", "x");
    const std::string home_bin = t.write("home/.local/bin/quillmesh-desktop", "x");
    const std::string xdg_bin = t.write("xdg/quillmesh-desktop/app/quillmesh-desktop", "x");
    // A second home without ~/.local/bin, so that the data-home candidates are reached.
    const std::string share_bin =
        t.write("bare/.local/share/quillmesh-desktop/app/quillmesh-desktop", "x");
    quillmesh::testing::make_dirs(t("dirbin"));

    struct Case {
        std::string name;
        // nullopt leaves the variable unset, while an empty string sets it to nothing; both must
        // lead to the same fallback.
        std::optional<std::string> desktop_bin, xdg;
        std::string home, want;
    } cases[] = {
        {"env first", env_bin, t("xdg"), t("home"), env_bin},
        {"env missing file", t("env/none"), t("xdg"), t("home"), home_bin},
        {"env empty", std::string(""), t("xdg"), t("home"), home_bin},
        {"env is a directory", t("dirbin"), t("xdg"), t("home"), home_bin},
        {"xdg data home", std::nullopt, t("xdg"), t("bare"), xdg_bin},
        {"xdg empty", std::nullopt, std::string(""), t("bare"), share_bin},
        {"xdg unset", std::nullopt, std::nullopt, t("bare"), share_bin},
    };
    for (const auto& c : cases) {
        FakeHost fake;
        fake.home = c.home;
        if (c.desktop_bin) fake.env["QUILLMESH_DESKTOP_BIN"] = *c.desktop_bin;
        if (c.xdg) fake.env["XDG_DATA_HOME"] = *c.xdg;
        // A dry run reports the chosen path without calling exec, so each row can compare the path
        // itself.
        auto r = gui_result({false, false, "", true}, fake.host());
        EXPECT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.message, "Would launch " + c.want) << c.name;
        ASSERT_NE(r.data.find("binary"), nullptr);
        EXPECT_EQ(*r.data.find("binary"), c.want) << c.name;
        EXPECT_TRUE(fake.executed.empty()) << c.name;
    }
}

// Finding nothing is a success for a dry run, with an empty "binary" entry, but a failure for a
// real run, whose message also names the variable to set and whose data stays empty.
TEST(Gui, NothingInstalled) {
    FakeHost fake;
    fake.home = "/nonexistent-home";
    auto dry = gui_result({false, false, "", true}, fake.host());
    EXPECT_TRUE(dry.ok);
    EXPECT_EQ(dry.message, "No installed Ziriziv found. Install the Electron application from " +
                               kReleases + ".");
    ASSERT_NE(dry.data.find("binary"), nullptr);
    EXPECT_EQ(*dry.data.find("binary"), "");

    auto real = gui_result({}, fake.host());
    EXPECT_FALSE(real.ok);
    EXPECT_EQ(real.message, "No installed Ziriziv found. Install the Electron application from " +
                                kReleases + " or set QUILLMESH_DESKTOP_BIN.");
    EXPECT_TRUE(real.data.empty());

    int rendered = -1;
    // When no launch takes place, run_gui passes the result to the renderer and returns the
    // renderer's value, here 1 for a failed result.
    EXPECT_EQ(run_gui(
                  {},
                  [&](const quillmesh::core::CommandResult& r) {
                      rendered = r.ok ? 0 : 1;
                      return rendered;
                  },
                  fake.host()),
              1);
    EXPECT_EQ(rendered, 1);
}

// The relative "desk" is joined to the host's working directory, not the test process's, before it
// is checked and run. The failure message carries that absolute path, the system's error text and
// the errno number.
TEST(Gui, ExecutesTheCheckedPathMadeAbsoluteAndReportsFailure) {
    TempDir t;
    t.write("cwd/desk", "x");
    FakeHost fake;
    fake.cwd = t("cwd");
    fake.env["QUILLMESH_DESKTOP_BIN"] = "desk";
    fake.exec_error = EACCES;
    auto r = gui_result({}, fake.host());
    ASSERT_EQ(fake.executed, std::vector<std::string>{t("cwd/desk")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Could not launch " + t("cwd/desk") + ": " + std::strerror(EACCES) +
                             "; code: " + std::to_string(EACCES));
}

// With the working directory unknown (removed, or too long a path) a relative path is checked
// and run as it stands, both against the same directory; it never turns into one under "/".
TEST(Gui, RelativePathWithoutAWorkingDirectoryStaysRelative) {
    FakeHost fake;
    fake.cwd = "";
    fake.env["QUILLMESH_DESKTOP_BIN"] = "desk";
    GuiHost h = fake.host();
    std::vector<std::string> checked;
    // Only the bare name is accepted, so a path rewritten to "/desk" would be rejected and never
    // reach exec.
    h.is_regular_file = [&](const std::string& path) {
        checked.push_back(path);
        return path == "desk";
    };
    auto r = gui_result({}, h);
    // The environment's candidate is the first one looked at, so the first recorded check shows
    // the form it was given.
    EXPECT_EQ(checked.front(), "desk");
    EXPECT_EQ(fake.executed, std::vector<std::string>{"desk"});
    EXPECT_FALSE(r.ok);
}

// Real process replacement, in a child: the fixture must run from the exact path that was
// checked, not a same-named program found on PATH.
TEST(Gui, RealLaunchReplacesTheProcessWithTheCheckedProgram) {
    TempDir t;
    copy_fixture(t, "cwd/quillmesh-desktop");
    copy_fixture(t, "decoy/quillmesh-desktop");
    const std::string out = t("out.txt");

    // The child changes its own directory and environment, which leaves the parent untouched.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::chdir(t("cwd").c_str());
        ::setenv("PATH", t("decoy").c_str(), 1);
        ::setenv("QUILLMESH_DESKTOP_BIN", "quillmesh-desktop", 1);
        ::setenv("FAKE_DESKTOP_OUT", out.c_str(), 1);
        // The renderer's 99 is discarded, so a failed launch ends in 98 and can't be mistaken for
        // the 7 expected from the fixture.
        run_gui({}, [](const quillmesh::core::CommandResult&) { return 99; });
        ::_exit(98);  // only reached when the launch failed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The decoy has the same name and content, so only the path written to the output file tells
    // which copy ran.
    EXPECT_EQ(quillmesh::testing::read_file(out), t("cwd/quillmesh-desktop") + "\n");
}

// An empty file with the execute bit set passes the file check, but the kernel refuses to run it
// with ENOEXEC. An exec variant that falls back to the shell would run it as an empty script and
// hide the error.
TEST(Gui, RealLaunchFailureIsReported) {
    TempDir t;
    const std::string empty = t.write("bin/quillmesh-desktop", "");
    std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::setenv("QUILLMESH_DESKTOP_BIN", empty.c_str(), 1);
        const auto r = gui_result({}, system_gui_host());
        const std::string want = "Could not launch " + empty + ": " + std::strerror(ENOEXEC) +
                                 "; code: " + std::to_string(ENOEXEC);
        ::_exit(!r.ok && r.message == want ? 0 : 1);
    }
    // A failed expectation in the child would not reach the parent's test result, so the child
    // sends its verdict as the exit status: 0 for the expected message, 1 otherwise.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
