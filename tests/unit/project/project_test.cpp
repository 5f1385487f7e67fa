// The project dispatcher and the registry verbs that link and unlink: init, add, remove.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/workspace/workspace.h"
#include "kill_hook.h"
#include "platform/clock/clock.h"
#include "project_fixture.h"

namespace quillmesh::core::project {
namespace {

namespace fs = std::filesystem;
using testing::path_exists;
using testing::read_file;

// The date becomes midnight UTC at its start, so a clock fixed at day(2025, 3, 14) is written to
// the registry as `cloned_at: 2025-03-14`.
platform::clock::TimePoint day(int y, int m, int d) {
    return std::chrono::sys_days{std::chrono::year{y} / m / d};
}

using Dispatch = ProjectFixture;

// The same unknown word is tried twice because the order of the checks decides the answer: with a
// workspace the word itself is refused, without one the search for the workspace fails first and
// the word is not judged.
TEST_F(Dispatch, UnknownSubcommandInAndOutsideAWorkspace) {
    ProjectReport inside = run("frobnicate");
    EXPECT_FALSE(inside.ok);
    EXPECT_EQ(inside.message,
              "Unknown project subcommand: frobnicate\nRun 'quillmesh project --help' for usage.");
    EXPECT_TRUE(inside.data.empty());
    // The report's data is empty, yet the result made from it still has a `subcommand` key, with
    // an empty value. Readers of the result can count on the key even for a refused word.
    CommandResult result = project_result(inside);
    EXPECT_EQ(result.command, "project");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(data_text(result.data), "subcommand=;");
    EXPECT_TRUE(result.checks.empty());

    // Outside a workspace the missing workspace answers first, for any word.
    testing::CwdGuard cwd(t("home"));
    // These options are built by hand because options() would fill in `ws`. With no workspace in
    // them and none in the environment, the run has home as its starting point.
    ProjectOptions o;
    o.subcommand = "frobnicate";
    ProjectReport outside = run_project(o, services);
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.message, core::workspace::workspace_missing);
    // Unlike the refusal inside a workspace, this report carries the word in its own data.
    EXPECT_EQ(data_text(outside.data), "subcommand=frobnicate;");
}

// A workspace value shaped like OWNER/REPO earns the clone hint when no such directory is found.
// White space around it does not spoil the shape: " acme/tool\n" is quoted raw in the first line,
// hence the blank line before the hint, while the suggested command has it trimmed. "./nowhere"
// reads as a path and gets the plain message.
TEST_F(Dispatch, MissingWorkspaceNamesTheCloneHintForAShorthand) {
    testing::CwdGuard cwd(t("home"));
    struct Case {
        std::string workspace, message;
    } cases[] = {
        {"acme/tool",
         "Not a git repository: acme/tool\nHint: Run: quillmesh project clone acme/tool or "
         "specify --workspace <path|OWNER/REPO>"},
        {" acme/tool\n",
         "Not a git repository:  acme/tool\n\nHint: Run: quillmesh project clone acme/tool or "
         "specify --workspace <path|OWNER/REPO>"},
        {"./nowhere", std::string(core::workspace::workspace_missing)},
    };
    for (const auto& c : cases) {
        ProjectOptions o;
        o.subcommand = "list";
        o.workspace = c.workspace;
        ProjectReport r = run_project(o, services);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(data_text(r.data), "subcommand=list;");
    }
}

using Init = ProjectFixture;

// Neither `fresh` nor `fresh/ws` exists, so init has to make the parents too and must not be
// stopped by the check for a missing workspace that ends the other verbs.
TEST_F(Init, CreatesTheDirectoriesAtAPathThatDoesNotExistYet) {
    ProjectOptions o = options("init");
    // Replaces the fixture's `ws`, which already exists. The report is expected to give the path
    // back in this same spelling.
    o.workspace = t("fresh/ws");
    ProjectReport r = run_project(o, services);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string repos = t("fresh/ws/repos/github.com"), projects = t("fresh/ws/projects");
    EXPECT_EQ(r.message, "Initialized project directories\n  " + repos + "\n  " + projects);
    EXPECT_EQ(data_text(r.data), "subcommand=init;workspace=" + t("fresh/ws") + ";");
    EXPECT_TRUE(fs::is_directory(repos));
    EXPECT_TRUE(fs::is_directory(projects));
    EXPECT_EQ(read_file(t("fresh/ws/.gitignore")), "repos/\nprojects/\n");
}

// The two wanted lines are looked for one by one and appended in a fixed order. "node_modules" has
// no final line feed, so one is put in before the first added line, or the two would run together.
// In the last case neither "repos " nor "projects" equals the wanted text, the first for its space
// and both for the missing slash, so both lines are added.
TEST_F(Init, GitignoreKeepsItsLinesAndGainsOnlyWhatIsMissing) {
    struct Case {
        std::string before, after;
    } cases[] = {
        {"", "repos/\nprojects/\n"},
        {"node_modules", "node_modules\nrepos/\nprojects/\n"},
        {"repos/\nprojects/\n", "repos/\nprojects/\n"},
        // Nothing to add: the file keeps its bytes, line endings included.
        {"projects/\r\nrepos/", "projects/\r\nrepos/"},
        // Lines are compared untrimmed; CR and CRLF endings become LF on a rewrite.
        {"# tools\r\nrepos \r\n\rprojects", "# tools\nrepos \n\nprojects\nrepos/\nprojects/\n"},
    };
    // The workspace is shared by all the cases, so from the second one on init also runs over
    // directories that already stand and must still succeed.
    for (const auto& c : cases) {
        t.write("ws/.gitignore", c.before);
        ASSERT_TRUE(run("init").ok);
        EXPECT_EQ(read_file(ws + "/.gitignore"), c.after) << c.before;
    }
}

// A directory in the place of .gitignore cannot be read as a file even by root, whom permission
// bits would not stop. The failure is a note in a successful report, since the project directories
// are what init is for.
TEST_F(Init, AnUnreadableGitignoreIsLeftAloneAndSaidSo) {
    dir("ws/.gitignore");
    ProjectReport r = run("init");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.message.find("\n.gitignore not updated: "), std::string::npos) << r.message;
    EXPECT_TRUE(fs::is_directory(ws + "/.gitignore"));
    EXPECT_TRUE(fs::is_directory(ws + "/projects"));
}

TEST_F(Init, AFileWhereADirectoryBelongsFails) {
    // `repos` has to be a directory for `repos/github.com` to be made below it, so the file stops
    // the run, and it must not be moved aside to make room.
    t.write("ws/repos", "not a directory");
    ProjectReport r = run("init");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 can match at the start alone, so this tests for a prefix; the rest of
    // the message depends on the system.
    EXPECT_EQ(r.message.rfind("mkdir failed: ", 0), 0u) << r.message;
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(read_file(ws + "/repos"), "not a directory");
}

using Add = ProjectFixture;

TEST_F(Add, LinksADirectoryAndASecondAddKeepsTheFirstDate) {
    const std::string code = dir("code/tool");
    {
        // The block ends this fixed time before the later one is set up below.
        platform::clock::ScopedFixedTime at(day(2025, 3, 14));
        ProjectReport r = run("add", code);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "Symlink: projects/tool -> " + code + "\nUpdated projects.yaml");
        EXPECT_EQ(data_text(r.data), "subcommand=add;workspace=" + ws + ";name=tool;");
    }
    EXPECT_EQ(fs::read_symlink(ws + "/projects/tool").string(), code);
    // The whole file is compared, so an added key or a changed order shows. No `source` line is
    // expected for a plain directory.
    const std::string yaml =
        "projects:\n  - name: tool\n    path: " + code + "\n    cloned_at: 2025-03-14\n";
    EXPECT_EQ(read_file(ws + "/projects.yaml"), yaml);

    platform::clock::ScopedFixedTime later(day(2025, 4, 1));
    // Adding the same directory again replaces the link and rewrites the registry, but the entry's
    // date belongs to the first add: on 1 April the file must still say 2025-03-14, byte for byte
    // as before.
    ProjectReport again = run("add", code);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.message, "Replacing existing symlink: " + code +
                                 "\nSymlink: projects/tool -> " + code + "\nUpdated projects.yaml");
    EXPECT_EQ(read_file(ws + "/projects.yaml"), yaml);
}

// Two steps lead to the recorded path: `~/code/tool` becomes `home/code/tool`, and that link is
// followed to `elsewhere/tool`. Link and registry both hold the final path, so the project
// survives the loss of the link in home.
TEST_F(Add, ResolvesHomeAndLinksToTheRealPath) {
    const std::string real = dir("elsewhere/tool");
    dir("home/code");
    link(real, t("home/code/tool"));
    services.fs.home = t("home");
    ProjectReport r = run("add", "~/code/tool");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(fs::read_symlink(ws + "/projects/tool").string(), real);
    EXPECT_NE(read_file(ws + "/projects.yaml").find("    path: " + real + "\n"), std::string::npos);
    // With no source known the key is left out, not written empty.
    EXPECT_EQ(read_file(ws + "/projects.yaml").find("source:"), std::string::npos);
}

// The folders are judged by where a path leads, not by its spelling: linking the workspace or its
// projects/ into projects/ would make a directory tree that contains itself. Links from outside
// are therefore refused with the same words as the direct paths.
TEST_F(Add, RefusesTheWorkspaceAndItsProjectsFolderHoweverReached) {
    dir("ws/projects");
    dir("ws/repos/github.com");
    link(ws, t("to-ws"));
    link(ws + "/projects", t("to-projects"));
    const std::string refused =
        "Error: workspace management folders cannot be linked as projects; choose a repository "
        "folder instead";
    for (const std::string& path : {ws, ws + "/projects", t("to-ws"), t("to-projects")}) {
        ProjectReport r = run("add", path);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.message, refused) << path;
    }
    // The refusal comes before the registry is touched, so not even an empty file is made.
    EXPECT_FALSE(path_exists(ws + "/projects.yaml"));
    // repos/ itself and folders outside the workspace are ordinary directories.
    EXPECT_TRUE(run("add", ws + "/repos").ok);
    EXPECT_TRUE(run("add", dir("outside")).ok);
    EXPECT_TRUE(fs::is_symlink(ws + "/projects/repos"));
    EXPECT_TRUE(fs::is_symlink(ws + "/projects/outside"));
}

// One case for each point at which add can stop, from a missing argument to a link that cannot be
// made. The checks after the loop cover all the cases together, so a trace left by one of them is
// caught there.
TEST_F(Add, FailuresWriteNothing) {
    t.write("plain.txt", "x");
    // A real directory with a file in it holds the name that `elsewhere/taken` would get. Add may
    // replace a link but not this, so the file must still be there at the end.
    dir("ws/projects/taken");
    t.write("ws/projects/taken/keep", "mine");
    const std::string taken = dir("elsewhere/taken");
    // Here the line feed is in the last part of the path, which would become the project's name,
    // so the name is refused before the path is looked at as a whole.
    const std::string odd = dir("odd\nname");
    // A line feed in a parent's name would forge a registry entry.
    const std::string forged = dir("a\n  - name: forged\n    path: /x\n/tool");
    // The relative arguments "plain.txt" and "missing" are resolved from here, and the messages
    // show them as absolute paths.
    testing::CwdGuard cwd(t.path());
    struct Case {
        std::string arg, message;
    } cases[] = {
        {"", "Usage: quillmesh project add <path> [--workspace PATH]"},
        {"plain.txt", "Error: not a directory: " + fs::canonical(t("plain.txt")).string()},
        {"missing", "Error: not a directory: " + fs::canonical(t.path()).string() + "/missing"},
        {taken, "symlink failed: cannot make the link " + ws + "/projects/taken: File exists"},
        {odd, "Error: the name of this directory cannot be used as a project name"},
        {"/", "Error: the name of this directory cannot be used as a project name"},
        {forged, "Error: a path with a control character cannot be recorded in projects.yaml: " +
                     fs::canonical(t.path()).string() +
                     "/a\\x0a  - name: forged\\x0a    path: /x\\x0a/tool"},
    };
    // For the forged path the last part is the harmless "tool", so the check of the name passes
    // and the check of the path has to catch it. Its three line feeds appear in the message as
    // \x0a, which keeps the error on one line.
    for (const auto& c : cases) {
        ProjectReport r = run("add", c.arg);
        EXPECT_FALSE(r.ok) << c.arg;
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_EQ(read_file(ws + "/projects/taken/keep"), "mine");
    EXPECT_EQ(names_in(ws + "/projects"), std::vector<std::string>{"taken"});
    EXPECT_FALSE(path_exists(ws + "/projects.yaml"));
}

// Link and registry line are meant to stand or fall together. The link is made first, so when the
// registry cannot be read add has to undo it: remove a link it made, or put back the one it
// replaced.
TEST_F(Add, AnUnreadableRegistryIsNotRewrittenAndTheLinkIsTakenBack) {
    dir("ws/projects.yaml");
    const std::string code = dir("code/tool");
    ProjectReport r = run("add", code);
    // The registry was not written, so the command fails and leaves no link of its own.
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("\nprojects.yaml not updated: cannot read " + ws +
                             "/projects.yaml: not a regular file"),
              std::string::npos)
        << r.message;
    // The message must not claim the update next to the note that it failed.
    EXPECT_EQ(r.message.find("Updated projects.yaml"), std::string::npos);
    EXPECT_NE(r.message.find("\nSymlink removed: projects/tool"), std::string::npos) << r.message;
    EXPECT_TRUE(fs::is_directory(ws + "/projects.yaml"));
    EXPECT_FALSE(fs::is_symlink(ws + "/projects/tool"));

    // A link that was there before points where it pointed.
    const std::string before = dir("elsewhere/tool");
    // The old link has the name the new one needs but another target, so a restored link can be
    // told from a replaced one.
    fs::create_directory_symlink(before, ws + "/projects/tool");
    r = run("add", code);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("\nSymlink restored: projects/tool -> " + before), std::string::npos)
        << r.message;
    EXPECT_EQ(fs::read_symlink(ws + "/projects/tool"), before);

    // The same when the registry holds what its reader refuses.
    fs::remove(ws + "/projects.yaml");
    t.write("ws/projects.yaml", "projects:\n  - name: a\n    name: b\n");
    r = run("add", code);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("duplicate key \"name\" on line 3"), std::string::npos) << r.message;
    EXPECT_EQ(fs::read_symlink(ws + "/projects/tool"), before);
}

// An add killed between its link and its registry line: the next verb of the family records
// the line, so no link is left that the registry does not know.
TEST_F(Add, AnAddKilledBeforeItsRegistryLineIsSettledByTheNextVerb) {
    // Add, list and remove must each settle the leftover before doing their own work, so each gets
    // a workspace built anew with the same half-finished add in it.
    for (const std::string next : {"add", "list", "remove"}) {
        SCOPED_TRACE(next);
        fs::remove_all(ws);
        t.write("ws/AGENTS.md", "# ws\n");
        const std::string code = dir("code/tool");
        const std::string other = dir("code/other");
        // The kill is set for the first exclusive create. The asserts below pin down that this
        // falls after the link and before the registry file; if add changed its order of steps,
        // they would fail rather than let the test pass for nothing.
        const bool killed = testing::run_killed_at(
            testing::FailingDisk::Op::create_exclusive, 1, [&](platform::fs::Disk& disk) {
                // The disk that kills goes into a copy, so the verb run afterwards through the
                // fixture's own services works on the ordinary one.
                ProjectServices killable = services;
                killable.fs.disk = &disk;
                (void)run_project(options("add", code), killable);
            });
        ASSERT_TRUE(killed);
        ASSERT_TRUE(fs::is_symlink(ws + "/projects/tool"));
        ASSERT_FALSE(path_exists(ws + "/projects.yaml"));
        // Add is given another directory, so the entry for `tool` cannot come from its own work.
        // Remove is given `tool` itself: the entry must be recorded although the link is then to
        // go.
        ProjectReport r = run(next, next == "add" ? other : next == "remove" ? "tool" : "");
        EXPECT_NE(r.message.find("Recorded projects/tool in projects.yaml"), std::string::npos)
            << r.message;
        EXPECT_NE(read_file(ws + "/projects.yaml").find("  - name: tool\n    path: " + code + "\n"),
                  std::string::npos)
            << read_file(ws + "/projects.yaml");
    }
}

using Remove = ProjectFixture;

// Remove undoes the link and nothing else: the directory stays, and the registry keeps its entry
// byte for byte, so the path and date are still on record.
TEST_F(Remove, DeletesTheLinkOnlyAndKeepsTheEntry) {
    const std::string code = dir("code/tool");
    ASSERT_TRUE(run("add", code).ok);
    const std::string yaml = read_file(ws + "/projects.yaml");
    ProjectReport r = run("remove", "tool");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Removed: projects/tool\n(actual repo was not deleted)");
    EXPECT_EQ(data_text(r.data), "subcommand=remove;workspace=" + ws + ";name=tool;");
    EXPECT_FALSE(fs::is_symlink(ws + "/projects/tool"));
    EXPECT_TRUE(fs::is_directory(code));
    EXPECT_EQ(read_file(ws + "/projects.yaml"), yaml);
}

// A name must be a single entry of projects/ that is a link. "plain" is a real directory,
// "missing" is nothing, and "../x" and "sub/inner" would reach real links if the name were simply
// joined to the path. The backslash form is refused alike, and all get the same message.
TEST_F(Remove, NamesThatAreNoLinkOfTheRegistryDeleteNothing) {
    dir("ws/projects/plain");
    const std::string code = dir("code/tool");
    // Links outside projects/ that a name with a separator would reach.
    link(code, ws + "/x");
    dir("ws/projects/sub");
    link(code, ws + "/projects/sub/inner");
    for (const std::string name :
         {"plain", "missing", "../x", "sub/inner", ".", "..", "sub\\inner"}) {
        ProjectReport r = run("remove", name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.message, "Error: no symlink found for '" + name + "' in projects/");
    }
    EXPECT_TRUE(fs::is_symlink(ws + "/x"));
    EXPECT_TRUE(fs::is_symlink(ws + "/projects/sub/inner"));
    EXPECT_TRUE(fs::is_directory(ws + "/projects/plain"));
    // Without a name the answer is the usage line, not a failed search for ''.
    EXPECT_EQ(run("remove").message, "Usage: quillmesh project remove <name> [--workspace PATH]");
}

}  // namespace
}  // namespace quillmesh::core::project
