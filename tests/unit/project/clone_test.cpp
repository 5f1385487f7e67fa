// `project clone` with fake gh and git programs on the search path: the argument checks,
// the choice of program, the time limit and the root the link is made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/fs/beneath.h"

#include "project_fixture.h"

namespace quillmesh::core::project {
namespace {

namespace fs = std::filesystem;
using testing::path_exists;
using testing::read_file;

// A fake that appends its name and arguments to calls.log, makes its last argument (the
// target directory) and exits with `code`.
std::string recording_fake(const std::string& log, int code = 0) {
    return "echo \"${0##*/} $*\" >> '" + log +
           "'\n"
           "for last in \"$@\"; do :; done\n"
           "/bin/mkdir -p \"$last\"\n"
           "exit " +
           std::to_string(code) + "\n";
}

// bin and log can be set from t here because the ProjectFixture base is built first. With bin as
// the whole of PATH, a gh or git installed on the machine is not picked up: a test has just the
// programs it passed to fake().
struct Clone : ProjectFixture {
    std::string bin = t("bin"), log = t("calls.log");
    Clone() {
        testing::make_dirs(ws);
        env.set("PATH", bin);
    }
    void fake(const std::string& name, const std::string& body) {
        testing::write_script(bin + "/" + name, body);
    }
    ProjectReport clone(const std::string& arg, bool ssh = false) {
        ProjectOptions o = options("clone", arg);
        o.ssh = ssh;
        return run_project(o, services);
    }
};

TEST_F(Clone, ChoosesSshThenGhThenHttps) {
    const std::string dir = ws + "/repos/github.com/acme/widget";
    struct Case {
        bool gh, ssh;
        std::string call, label;
    } cases[] = {
        // The clone is named relative to the owner's folder, where the child starts.
        {true, true, "git clone git@github.com:acme/widget.git widget", "git clone (ssh)"},
        {true, false, "gh repo clone acme/widget widget", "gh repo clone"},
        {false, false, "git clone https://github.com/acme/widget.git widget", "git clone"},
    };
    // Each round starts bare. The second case leaves a fake gh in bin, and the third would choose
    // it if bin were kept; a kept repos/ would hold a clone already, and the fakes append to the
    // log, so old calls would add to the new ones.
    for (const auto& c : cases) {
        fs::remove_all(bin);
        fs::remove_all(ws + "/repos");
        fs::remove(log);
        fake("git", recording_fake(log));
        if (c.gh) fake("gh", recording_fake(log));
        ProjectReport r = clone("acme/widget", c.ssh);
        ASSERT_TRUE(r.ok) << r.message;
        // Comparing the whole log also shows that exactly one program was started, once.
        EXPECT_EQ(read_file(log), c.call + "\n");
        EXPECT_EQ(r.message, "Cloning acme/widget via " + c.label + " ...\nCloned to " + dir +
                                 "\nSymlink: projects/widget -> " + dir +
                                 "\nUpdated projects.yaml");
        EXPECT_EQ(data_text(r.data), "subcommand=clone;workspace=" + ws + ";name=widget;");
    }
}

// Both programs are faked so that an argument slipping past the check would leave a line in the
// log. The absent log then proves that no child ran, and the workspace listing that neither repos/
// nor projects/ was made.
TEST_F(Clone, RefusedArgumentsRunNothingAndMakeNothing) {
    fake("gh", recording_fake(log));
    fake("git", recording_fake(log));
    struct Case {
        std::string arg, message;
    } cases[] = {
        {"", "Usage: quillmesh project clone owner/repo [--ssh] [--workspace PATH]"},
        {"tool", "Error: expected owner/repo, got: tool"},
        {"../x", "Error: expected owner/repo, got: ../x"},
        {"acme/..", "Error: expected owner/repo, got: acme/.."},
        {"acme/.", "Error: expected owner/repo, got: acme/."},
        {"a/-b", "Error: expected owner/repo, got: a/-b"},
        {"-a/b", "Error: expected owner/repo, got: -a/b"},
        {"a/b/c", "Error: expected owner/repo, got: a/b/c"},
        {"a/b c", "Error: expected owner/repo, got: a/b c"},
        {"/a/b", "Error: expected owner/repo, got: /a/b"},
    };
    for (const auto& c : cases) {
        ProjectReport r = clone(c.arg);
        EXPECT_FALSE(r.ok) << c.arg;
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_FALSE(path_exists(log));
    EXPECT_EQ(names_in(ws), std::vector<std::string>{"AGENTS.md"});
}

TEST_F(Clone, AChildPastTheLimitIsKilledAndReportedAsExitMinusOne) {
    // exec puts sleep in the shell's place, and its 30 seconds lie far beyond the 200 ms limit set
    // below. The line written to stderr before that must still reach the message, after the exit
    // code.
    fake("git", "echo 'Cloning into target...' >&2\nexec /bin/sleep 30\n");
    services.clone_timeout = std::chrono::milliseconds(200);
    ProjectReport r = clone("acme/slow");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Error: clone failed (exit -1)\nCloning into target...\n");
    EXPECT_TRUE(r.data.empty());
    // The owner directory stays; no link and no entry are made.
    EXPECT_TRUE(fs::is_directory(ws + "/repos/github.com/acme"));
    EXPECT_FALSE(path_exists(ws + "/projects"));
    EXPECT_FALSE(path_exists(ws + "/projects.yaml"));
}

// With no fakes at all, gh is not found and the choice falls to git over https, so git is the
// program the message names.
TEST_F(Clone, AMissingProgramIsAFailedRun) {
    ProjectReport r = clone("acme/widget");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Error: clone failed: executable not found: git");
}

TEST_F(Clone, ARelativeRootGivesAbsolutePaths) {
    fake("git", recording_fake(log));
    testing::CwdGuard cwd(t.path());
    ProjectOptions o = options("clone", "acme/widget");
    // The root is resolved against the working directory, t.path(). The link's target has to be
    // absolute: "ws/repos/..." stored in ws/projects/widget would be looked up from the link's own
    // folder, as ws/projects/ws/repos/..., and lead nowhere.
    o.workspace = "ws";
    ProjectReport r = run_project(o, services);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string dir = ws + "/repos/github.com/acme/widget";
    EXPECT_EQ(read_file(log), "git clone https://github.com/acme/widget.git widget\n");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::read_symlink(ws + "/projects/widget").string(), dir);
    EXPECT_NE(read_file(ws + "/projects.yaml").find("    path: " + dir + "\n"), std::string::npos);
    // Seen from elsewhere, the link still leads to the clone.
    testing::CwdGuard away(t("home"));
    auto entries = project_entries_for_workspace(ws);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().status, "ok");
}

TEST_F(Clone, AnAddedProjectGainsTheClonesPathAndSourceAndKeepsItsDate) {
    fake("gh", recording_fake(log));
    const std::string added = dir("code/widget");
    ASSERT_TRUE(run("add", added).ok);
    // Runs from the cloned_at key to the end of the file, so it holds the date and the closing
    // newline too. That works while widget is the sole entry and cloned_at its last key; the
    // comparison below then shows that the entry was changed in place, not doubled.
    const std::string date = read_file(ws + "/projects.yaml")
                                 .substr(read_file(ws + "/projects.yaml").find("cloned_at: "));
    dir("ws/projects/keep");
    ASSERT_TRUE(clone("acme/widget").ok);
    const std::string cloned = ws + "/repos/github.com/acme/widget";
    EXPECT_EQ(read_file(ws + "/projects.yaml"), "projects:\n  - name: widget\n    path: " + cloned +
                                                    "\n    source: github.com/acme/widget\n    " +
                                                    date);
    // The link made by `add` pointed at code/widget and now leads to the clone; the folder it used
    // to name is left where it was.
    EXPECT_EQ(fs::read_symlink(ws + "/projects/widget").string(), cloned);
    EXPECT_TRUE(fs::is_directory(added));

    // A plain directory where the link belongs is never replaced; the clone stays.
    ProjectReport blocked = clone("acme/keep");
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.message,
              "symlink failed: cannot make the link " + ws + "/projects/keep: File exists");
    EXPECT_TRUE(fs::is_directory(ws + "/repos/github.com/acme/keep"));
    EXPECT_TRUE(fs::is_directory(ws + "/projects/keep"));
}

TEST_F(Clone, WhatStandsAtTheClonesPlaceIsJudgedBeforeAnyChildStarts) {
    // A cloned workspace may commit any of these at repos/github.com/acme[/widget].
    const std::string owner = ws + "/repos/github.com/acme", place = owner + "/widget";
    struct Case {
        std::string name;
        std::function<void(Clone&)> plant;
        std::string answer;  // the message's line; "" for a refusal naming `refused`
        std::string refused;
    };
    // Lies beside ws, outside the workspace. The relative link below resolves from the owner's
    // folder: four steps up from ws/repos/github.com/acme pass github.com, repos and ws and arrive
    // at the folder that holds victim.
    const std::string victim = dir("victim");
    const std::vector<Case> cases = {
        {"relative link out at the name",
         [&](Clone& c) {
             testing::make_dirs(owner);
             c.link("../../../../victim", place);
         },
         "", place},
        {"absolute link out at the name",
         [&](Clone& c) {
             testing::make_dirs(owner);
             c.link(victim, place);
         },
         "", place},
        {"absolute link out above it",
         [&](Clone& c) {
             testing::make_dirs(ws + "/repos/github.com");
             c.link(victim, owner);
         },
         "", owner},
        {"absolute link to a folder inside",
         [&](Clone& c) {
             c.dir("ws/elsewhere");
             testing::make_dirs(owner);
             c.link(ws + "/elsewhere", place);
         },
         "Already cloned: " + place},
        {"a folder", [&](Clone& c) { c.dir("ws/repos/github.com/acme/widget"); },
         "Already cloned: " + place},
        {"a file", [&](Clone& c) { c.t.write("ws/repos/github.com/acme/widget", "x"); },
         "Error: " + place + " exists and is not a folder"},
    };
    fake("git", recording_fake(log));
    for (bool strict : {false, true}) {
        platform::fs::set_beneath_available(!strict);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (strict ? " strict" : ""));
            // The second round repeats just the three refusals, with the beneath support switched
            // off; the cases that expect an answer run in the first round alone.
            if (strict && c.refused.empty()) continue;
            // remove_all takes away a planted link itself and does not follow it, so victim stays
            // untouched by the cleanup. Clearing projects/ keeps a link from an earlier case from
            // failing the check at the end of the loop.
            fs::remove_all(ws + "/repos");
            fs::remove_all(ws + "/projects");
            fs::remove(log);
            c.plant(*this);
            ProjectReport r = clone("acme/widget");
            EXPECT_FALSE(path_exists(log)) << read_file(log);
            // Anything written through the planted link would show up in victim.
            EXPECT_TRUE(fs::is_empty(victim));
            if (c.refused.empty()) {
                EXPECT_NE(r.message.find(c.answer), std::string::npos) << r.message;
                // An existing clone counts as success, while a file in its place is an error, so
                // the expected result follows from how the answer begins.
                EXPECT_EQ(r.ok, c.answer.starts_with("Already")) << r.message;
                continue;
            }
            EXPECT_FALSE(r.ok);
            // The refusal names the path where the link stands, not its target: the widget path in
            // the first two cases, the owner's folder in the third.
            EXPECT_NE(r.message.find(c.refused + ": a link"), std::string::npos) << r.message;
            EXPECT_FALSE(path_exists(ws + "/projects/widget"));
        }
    }
    // The switch outlives this test, so it is set back for those that run after it. The loop must
    // keep to EXPECT checks: a failing ASSERT would return before this line.
    platform::fs::set_beneath_available(true);
}

}  // namespace
}  // namespace quillmesh::core::project
