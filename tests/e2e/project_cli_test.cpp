// `quillmesh project` end to end: the built executable on a workspace in a private HOME,
// with real links, a fake gh and real git clones redirected to a local bare repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_machine.h"
#include "git_repo.h"
#include "platform/process/child.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// A workspace at ws/ (the current directory of every run) and a search path that holds git
// alone, so a gh of this machine is never found.
struct Machine : CliMachine {
    // The temporary directory may itself lie behind a link, and the program's output is compared
    // with full paths, so links are resolved first. Only the parent is resolved, since ws need not
    // exist yet.
    std::string ws = fs::canonical(t.path()).string() + "/ws";
    std::string bin = t("bin");
    std::string gh_log = t("gh.log");

    Machine() {
        t.write("ws/AGENTS.md", "# ws\n");
        cwd = ws;
        make_dirs(bin);
        fs::create_symlink(quillmesh::platform::process::find_program("git"), bin + "/git");
        // With bin as the whole search path, the fake gh has to call mkdir by its full path.
        env["PATH"] = bin;
    }
    // A fake gh that records its arguments, makes its last one (the target directory) and
    // exits with `code`, after writing `err` to standard error.
    void fake_gh(int code = 0, const std::string& err = "") {
        // The empty loop leaves `last` at the final argument. `err` becomes the format of printf,
        // so a backslash and n in it turn into a line break, and it must hold no percent sign or
        // single quote.
        write_script(bin + "/gh", "echo \"$*\" >> '" + gh_log + "'\n" +
                                      "for last in \"$@\"; do :; done\n"
                                      "/bin/mkdir -p \"$last\"\n"
                                      "printf '" +
                                      err +
                                      "' >&2\n"
                                      "exit " +
                                      std::to_string(code) + "\n");
    }
    // git fetches `address` from a local bare repository with one commit, by its own
    // configuration: no network is touched.
    void redirect(const std::string& address) {
        GitRepo source = make_git_repo(t("source"), env, {"initial"});
        make_bare_repo(t("bare.git"), env, &source);
        env["GIT_CONFIG_COUNT"] = "1";
        env["GIT_CONFIG_KEY_0"] = "url.file://" + t("bare.git") + ".insteadOf";
        env["GIT_CONFIG_VALUE_0"] = address;
    }
};

// Every path below `root` with its kind, for checking that nothing changed.
std::string tree(const std::string& root) {
    std::vector<std::string> lines;
    // By default the iterator lists a link to a directory without entering it. Its order is
    // unspecified, hence the sort before the lines are joined.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto& p = it->path();
        // The link test comes first because is_directory() follows links and would call a link to
        // a directory a dir.
        std::string kind = fs::is_symlink(p) ? "link" : fs::is_directory(p) ? "dir" : "file";
        lines.push_back(p.string() + " " + kind);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(ProjectCli, RegistryVerbsOnAWorkspace) {
    Machine m;
    const std::string repos = m.ws + "/repos/github.com", projects = m.ws + "/projects";
    auto init = m.run({"project", "init"});
    EXPECT_EQ(init.code, 0);
    EXPECT_EQ(init.out, "Initialized project directories\n  " + repos + "\n  " + projects + "\n");
    EXPECT_EQ(read_file(m.ws + "/.gitignore"), "repos/\nprojects/\n");

    make_dirs(m.t("code/tool"));
    // The argument below is relative to ws, the working directory, and leads out of it; the output
    // and the registry must show this resolved path.
    const std::string tool = fs::canonical(m.t("code/tool")).string();
    auto add = m.run({"project", "add", "../code/tool"});
    EXPECT_EQ(add.code, 0) << add.out;
    EXPECT_EQ(add.out, "Symlink: projects/tool -> " + tool + "\nUpdated projects.yaml\n");
    const std::string yaml = read_file(m.ws + "/projects.yaml");
    // The comparison stops before the value of cloned_at, which is left open here. The expected
    // text ends with the indentation of that key.
    EXPECT_EQ(yaml.substr(0, yaml.find("cloned_at: ")),
              "projects:\n  - name: tool\n    path: " + tool + "\n    ");

    make_dirs(repos + "/acme/widget");
    // A relative target counts from projects/, where the link lies, and not from the working
    // directory.
    fs::create_symlink("../repos/github.com/acme/widget", projects + "/widget");
    fs::create_symlink(m.t("gone"), projects + "/gone");
    auto list = m.run({"project", "list", "--json"});
    EXPECT_EQ(list.code, 0);
    // Listing first records the link that has no registry line, so the message opens with that.
    // The links follow in name order, and the count of 3, a JSON string, includes the broken one.
    EXPECT_EQ(list.out,
              "{\"command\":\"project\",\"ok\":true,\"message\":\"Recorded projects/widget in "
              "projects.yaml\\n\\n=== Projects ===\\n\\n"
              "  [broken]  gone -> " +
                  m.t("gone") +
                  "\\n"
                  "  [ok]  tool -> " +
                  tool +
                  "\\n"
                  "  [ok]  widget -> ../repos/github.com/acme/widget\\n\",\"data\":{"
                  "\"subcommand\":\"list\",\"workspace\":\"" +
                  m.ws +
                  "\",\"count\":\"3\"},"
                  "\"checks\":[]}\n");
    // The link made by hand got its registry line; the one to nothing did not.
    const std::string settled = read_file(m.ws + "/projects.yaml");
    // The earlier text, cloned_at included, must still be the exact beginning: recording widget
    // appends and leaves the entry of tool alone.
    EXPECT_EQ(settled.substr(0, settled.find("  - name: widget\n")), yaml);
    EXPECT_EQ(settled.find("gone"), std::string::npos);

    auto scan = m.run({"project", "scan"});
    EXPECT_EQ(scan.code, 0);
    // The 2 after Linked counts the sound links of the first section, tool and widget. The second
    // section has widget alone, since tool lies outside repos/.
    EXPECT_EQ(scan.out,
              "\n=== Project Scan ===\n\n"
              "Symlinks in projects/:\n"
              "  broken  gone -> " +
                  m.t("gone") +
                  "\n"
                  "  ok      tool\n"
                  "  ok      widget\n"
                  "\nRepos in repos/ (symlink status):\n"
                  "  linked    github.com/acme/widget\n"
                  "\n── Summary ──\n"
                  "  Linked:    2\n"
                  "  Broken:    1\n"
                  "  Unlinked:  0\n"
                  "\n  Run 'quillmesh project remove <name>' to clean up broken links.\n\n");

    auto remove = m.run({"project", "remove", "tool"});
    EXPECT_EQ(remove.code, 0);
    EXPECT_EQ(remove.out, "Removed: projects/tool\n(actual repo was not deleted)\n");
    EXPECT_FALSE(fs::exists(projects + "/tool"));
    EXPECT_TRUE(fs::is_directory(tool));
    // Compared with the text from before the removal: the link goes, the registry lines of tool
    // stay.
    EXPECT_EQ(read_file(m.ws + "/projects.yaml"), settled);
}

TEST(ProjectCli, CloneByEachRoute) {
    // An empty address marks the gh route, which is checked by the log of the fake; the other two
    // are checked by a file out of the local repository.
    struct Case {
        std::string name;
        bool gh;
        std::vector<std::string> flags;
        std::string address, label;
    } cases[] = {
        {"gh", true, {}, "", "gh repo clone"},
        {"https", false, {}, "https://github.com/acme/widget.git", "git clone"},
        // SSH wins over an installed gh.
        {"ssh", true, {"--ssh"}, "git@github.com:acme/widget.git", "git clone (ssh)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so no clone, link or log carries over.
        Machine m;
        if (c.gh) m.fake_gh();
        if (!c.address.empty()) m.redirect(c.address);
        const std::string dir = m.ws + "/repos/github.com/acme/widget";
        std::vector<std::string> args = {"project", "clone", "acme/widget"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = m.run(args);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Cloning acme/widget via " + c.label + " ...\nCloned to " + dir +
                             "\nSymlink: projects/widget -> " + dir + "\nUpdated projects.yaml\n");
        EXPECT_EQ(fs::read_symlink(m.ws + "/projects/widget").string(), dir);
        const std::string yaml = read_file(m.ws + "/projects.yaml");
        EXPECT_EQ(yaml.substr(0, yaml.find("cloned_at: ")),
                  "projects:\n  - name: widget\n    path: " + dir +
                      "\n    source: github.com/acme/widget\n    ");
        if (c.address.empty()) {
            // gh is given the bare name widget as its target, so it has to be run inside
            // repos/github.com/acme for the directory to land at `dir`.
            EXPECT_EQ(read_file(m.gh_log), "repo clone acme/widget widget\n");
        } else {
            // The file comes from the redirected repository, so git really cloned. The missing log
            // matters most for ssh, where a gh is installed and must be passed over.
            EXPECT_TRUE(fs::is_regular_file(dir + "/file1.txt"));
            EXPECT_FALSE(fs::exists(m.gh_log));
        }

        // Once there, the repository is linked and recorded again without a child.
        fs::remove(m.ws + "/projects/widget");
        auto again = m.run(args);
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.out, "Already cloned: " + dir + "\nSymlink: projects/widget -> " + dir +
                                 "\nUpdated projects.yaml\n");
        // Equal down to cloned_at: the entry is neither doubled nor stamped again.
        EXPECT_EQ(read_file(m.ws + "/projects.yaml"), yaml);
        EXPECT_TRUE(fs::is_symlink(m.ws + "/projects/widget"));
        if (c.address.empty()) {
            // A second call of gh would have added a second line.
            EXPECT_EQ(read_file(m.gh_log), "repo clone acme/widget widget\n");
        }
    }
}

TEST(ProjectCli, AFailingCloneAnswersItsExitCodeAndStandardError) {
    Machine m;
    // The doubled backslash hands printf a backslash and n. That gives the first line break at the
    // end of the expected output; the program adds the second.
    m.fake_gh(128, "fatal: repository not found\\n");
    auto r = m.run({"project", "clone", "acme/widget"});
    // The program's own exit code is 1; the 128 of the child appears in the text alone.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Error: clone failed (exit 128)\nfatal: repository not found\n\n");
    // The fake makes the target directory even when it fails, so the link and the registry must
    // depend on the exit code and not on the directory being there.
    EXPECT_FALSE(fs::exists(m.ws + "/projects/widget"));
    EXPECT_FALSE(fs::exists(m.ws + "/projects.yaml"));
}

TEST(ProjectCli, OutsideAWorkspaceAShorthandGetsTheCloneHint) {
    Machine m;
    // From here acme/tool can be a relative path or an OWNER/REPO shorthand. The answer names it
    // as a path that is no repository, then offers the clone.
    m.cwd = m.home;
    auto r = m.run({"project", "list", "--workspace", "acme/tool"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "Not a git repository: acme/tool\nHint: Run: quillmesh project clone acme/tool or "
              "specify --workspace <path|OWNER/REPO>\n");
}

TEST(ProjectCli, ArgumentsThatLeaveTheRegistryChangeNothing) {
    Machine m;
    m.fake_gh();
    make_dirs(m.ws + "/projects");
    make_dirs(m.t("x"));
    // Seen from projects/, ../x is this very link. A remove that joined the name without checking
    // it would find a real link to delete.
    fs::create_symlink(m.t("x"), m.ws + "/x");
    // Taken once the set-up is complete, and over the whole temporary directory, so a stray path
    // outside ws shows as well.
    const std::string before = tree(m.t.path());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"project", "clone", "../x"}, "Error: expected owner/repo, got: ../x\n"},
        {{"project", "clone", "acme/.."}, "Error: expected owner/repo, got: acme/..\n"},
        {{"project", "clone", "a/-b"}, "Error: expected owner/repo, got: a/-b\n"},
        {{"project", "remove", "../x"}, "Error: no symlink found for '../x' in projects/\n"},
    };
    // The refused names have .. as the owner, .. as the repository, and a leading hyphen, which a
    // child program could take for an option.
    for (const auto& c : cases) {
        auto r = m.run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[2];
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(tree(m.t.path()), before);
    // A gh is installed here and would have logged its call, so a missing log means that the names
    // were refused before it was reached.
    EXPECT_FALSE(fs::exists(m.gh_log));
}
