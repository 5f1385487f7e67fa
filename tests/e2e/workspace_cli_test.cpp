// `quillmesh workspace` end to end: the built executable in a private HOME, on a workspace
// made by `workspace init`, on small fixture workspaces and inside real git repositories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli_machine.h"
#include "git_repo.h"
#include "platform/clock/clock.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

const std::string kArrow = "\xE2\x86\x92";

// Commands start in the temporary directory, the parent of `ws`, so none of them finds the
// workspace through its own directory. The constructor does not create `ws`: a test calls init(),
// makes the folder itself, or writes below "ws/" through `t`, which reaches the same place.
struct Machine : CliMachine {
    std::string ws = t("ws");
    Machine() { cwd = t.path(); }
    // Takes the arguments by value because it wraps them: {"load", "dev"} runs as `workspace load
    // dev --workspace <ws>`.
    RunOutput ws_run(std::vector<std::string> args) const {
        args.insert(args.begin(), "workspace");
        args.push_back("--workspace");
        args.push_back(ws);
        return run(args);
    }
    // Returns void because ASSERT_EQ needs that. A failure here leaves this helper only, and the
    // calling test carries on with its next statement.
    void init() const { ASSERT_EQ(run({"workspace", "init", "--dir", ws}).code, 0); }
};

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Read in the test process at each call, while the text it is compared with comes from the child,
// so both must see the same day.
std::string today() {
    return quillmesh::platform::clock::today();
}

TEST(WorkspaceCli, InitTwiceThenValidate) {
    Machine m;
    auto first = m.run({"workspace", "init", "--dir", m.ws});
    EXPECT_EQ(first.code, 0) << first.err;
    // The leading newline and the spaces tie the mark to the start of a report line, so a "++"
    // elsewhere in the text is not counted.
    EXPECT_EQ(occurrences(first.out, "\n  ++  "), 14u) << first.out;
    EXPECT_TRUE(
        first.out.starts_with("\nWorkspace initialized: " + m.ws + "\n\n  ++  .gitignore\n"));

    auto again = m.run({"workspace", "init", "--dir", m.ws, "--json"});
    EXPECT_EQ(again.code, 0);
    // With --json the report sits inside a JSON string, where a line break is the two characters
    // backslash and n, hence the doubled backslash.
    EXPECT_EQ(occurrences(again.out, "\\n  skip  "), 12u) << again.out;
    EXPECT_NE(again.out.find("\"data\":{\"subcommand\":\"init\",\"path\":\"" + m.ws +
                             "\",\"created\":\"0\"}"),
              std::string::npos)
        << again.out;

    auto valid = m.ws_run({"validate"});
    EXPECT_EQ(valid.code, 0) << valid.out;
    EXPECT_EQ(occurrences(valid.out, "  \xE2\x9C\x93  "), 6u);
    EXPECT_NE(valid.out.find("  All context files valid.\n"), std::string::npos);
}

TEST(WorkspaceCli, InitRefusesALinkedPersonasFolder) {
    Machine m;
    make_dirs(m.ws);
    // The link dangles on purpose: following it would have to create "nowhere", which the last
    // check would then see.
    ASSERT_EQ(::symlink(m.t("nowhere").c_str(), (m.ws + "/personas").c_str()), 0);
    auto r = m.run({"workspace", "init", "--dir", m.ws});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "workspace init rejected: symlinked destination rejected at personas/architect.md\n");
    // The single entry is the personas link itself. Even .gitignore, the first file a normal init
    // lists, is absent, so the refusal comes before anything is written.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.ws), {}), 1);
    EXPECT_FALSE(path_exists(m.t("nowhere")));
}

TEST(WorkspaceCli, PersonasHandoffsAndHistory) {
    Machine m;
    m.init();
    auto listed = m.ws_run({"personas"});
    EXPECT_NE(listed.out.find("  architect allow=[read_files, write_docs, create_adrs, "
                              "design_schemas] deny=[write_application_code, create_commits] "
                              "format=design_document\n"),
              std::string::npos)
        << listed.out;

    // Each run is a new process, so the active persona passes from one command to the next through
    // files in the workspace. The order of these calls therefore decides which persona each
    // handoff starts from.
    auto r = m.ws_run({"use-persona", "researcher"});
    EXPECT_EQ(r.out, "Activated persona: researcher\n");
    r = m.ws_run({"handoff", "architect"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Handoff: researcher " + kArrow + " architect\n");
    r = m.ws_run({"handoff", "researcher"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "Invalid handoff from 'architect' to 'researcher'. Allowed targets: implementer, "
              "reviewer\n");
    // The refused handoff leaves the earlier target active, and it adds no history either: the
    // listing below has two transitions, not three.
    EXPECT_EQ(read_file(m.ws + "/.active-persona"), "architect\n");

    r = m.ws_run({"history"});
    EXPECT_TRUE(r.out.starts_with("Recent persona transitions (last 2):\n\n  " + today() + "T"))
        << r.out;
    // Nothing stands before the arrow because no persona was active yet. Only the date and the
    // closing Z of each timestamp are matched, which leaves the time of day free.
    EXPECT_NE(r.out.find("Z activate: " + kArrow + " researcher\n  "), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("Z handoff: researcher " + kArrow + " architect\n"));
    r = m.ws_run({"history", "1", "--json"});
    EXPECT_NE(r.out.find("\"message\":\"[\\\"" + today()), std::string::npos) << r.out;
    // The message is a JSON array held in a JSON string, so it is escaped twice: the output has
    // two backslashes before u2192 and one before each inner quote.
    EXPECT_NE(r.out.find("Z handoff: researcher \\\\u2192 architect\\\"]\""), std::string::npos)
        << r.out;
}

TEST(WorkspaceCli, PacksAndProfiles) {
    Machine m;
    m.init();
    m.t.write("ws/packs/dev.yaml", "name: dev\ndescription: Dev work\n");
    m.t.write(
        "ws/profiles/focus.yaml",
        "name: focus\npack: dev\npersona: implementer\nskills:\n  - tdd\nloops:\n  - nightly\n");
    auto r = m.ws_run({"profiles"});
    EXPECT_NE(r.out.find("\n  focus pack=dev persona=implementer\n"), std::string::npos) << r.out;
    r = m.ws_run({"load", "dev"});
    EXPECT_EQ(r.out, "Loaded pack: packs/dev.yaml\n  Dev work\n");
    r = m.ws_run({"load", "--profile", "focus"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Profile loaded: focus\n  Pack: packs/dev.yaml\n  Persona: implementer\n"
              "  Skills: tdd\n  Loops: nightly\n");
    // Loading a profile must leave the same state behind as choosing its parts by hand, so the
    // files are read back as well as the printed summary.
    EXPECT_EQ(read_file(m.ws + "/.active-profile"), "focus\n");
    EXPECT_EQ(read_file(m.ws + "/.active-persona"), "implementer\n");
    EXPECT_EQ(read_file(m.ws + "/.active-skills"), "tdd\n");
    EXPECT_NE(read_file(m.ws + "/.persona-history").find("Z profile: " + kArrow + " implementer\n"),
              std::string::npos);
}

TEST(WorkspaceCli, NamesThatLeaveTheirFolderAreRefused) {
    Machine m;
    m.init();
    // Both files really exist where the names lead: personas/../../x.md below the workspace is
    // x.md in the temporary directory. The refusals thus cannot be put down to a missing file.
    m.t.write("x.md", "---\nallow:\n  - everything\n---\n");
    m.t.write("p.yaml", "persona: reviewer\n");
    auto r = m.ws_run({"use-persona", "../../x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("Persona not found: ../../x\n")) << r.out;
    r = m.ws_run({"load", "--profile", "../../p"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("Profile not found: ../../p\n")) << r.out;
    for (const char* f : {".active-persona", ".active-profile", ".persona-history"})
        EXPECT_FALSE(path_exists(m.ws + "/" + f)) << f;
}

TEST(WorkspaceCli, ContextForms) {
    Machine m;
    m.init();
    // Written directly rather than through use-persona, so the context has to pick the persona up
    // from the file alone.
    m.t.write("ws/.active-persona", "reviewer\n");
    auto r = m.ws_run({"context"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(
        "\n=== AI Workspace \xE2\x80\x94 Session Context ===\n\nDate      : " + today() + " "));
    EXPECT_NE(r.out.find("Workspace : " + m.ws + "\n\n\xE2\x94\x80\xE2\x94\x80 Projects"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    persona: reviewer\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Composition Sources"), std::string::npos);
    r = m.ws_run({"context", "--explain"});
    EXPECT_NE(r.out.find("  persona   : [found] reviewer ("), std::string::npos) << r.out;
    r = m.ws_run({"context", "--json", "--explain"});
    EXPECT_NE(r.out.find("\"message\":\"{\\n  \\\"workspace\\\": \\\"" + m.ws + "\\\""),
              std::string::npos)
        << r.out;
    // With --json the explanation must not add its text section, since that would break up the
    // JSON output.
    EXPECT_EQ(r.out.find("Composition Sources"), std::string::npos);
}

TEST(WorkspaceCli, ContextShowsTheBranchOnlyInARepositoryWithACommit) {
    Machine m;
    m.init();
    // Calls run_quillmesh directly because ws_run is bound to the machine's own environment, and
    // the last case needs another PATH. Returns the branch line without its newline, or "" when
    // there is none.
    auto branch_line = [&](const std::map<std::string, std::string>& env) {
        auto out = run_quillmesh({"workspace", "context", "--workspace", m.ws}, env, m.cwd).out;
        auto at = out.find("Branch    : ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(branch_line(m.env), "");  // a plain directory

    // With an empty commit list only `git init` runs, so HEAD names main before that branch has
    // any commit. The cases share one directory and build on each other, so their order matters.
    GitRepo repo = make_git_repo(m.ws, m.env, {});  // an unborn branch
    EXPECT_EQ(branch_line(m.env), "");
    repo.commit("first");
    EXPECT_EQ(branch_line(m.env), "Branch    : main");
    auto no_git = m.env;
    make_dirs(m.t("empty-bin"));
    // The repository still has its commit, but git can no longer be found through PATH; the line
    // is then left out.
    no_git["PATH"] = m.t("empty-bin");
    EXPECT_EQ(branch_line(no_git), "");
}

TEST(WorkspaceCli, BudgetThresholds) {
    struct Case {
        size_t chars;
        const char* risk;
    } cases[] = {{80003, "LOW"}, {80004, "MEDIUM"}, {160003, "MEDIUM"}, {160004, "HIGH"}};
    for (const auto& c : cases) {
        // A new machine for each case, without init(), keeps AGENTS.md the only file in the
        // workspace; the files init creates could add to the footprint.
        Machine m;
        m.t.write("ws/AGENTS.md", std::string(c.chars, 'x'));
        auto r = m.ws_run({"budget"});
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(
            r.out.find("  Footprint : " + std::to_string(c.chars) + " chars (~" +
                       std::to_string(c.chars / 4) + " tokens)\n  Risk      : " + c.risk + "\n"),
            std::string::npos)
            << r.out;
        r = m.ws_run({"budget", "--json"});
        EXPECT_NE(r.out.find(std::string("\\n  \\\"risk\\\": \\\"") + c.risk + "\\\",\\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(WorkspaceCli, SyncFilesEscalationsOnce) {
    Machine m;
    m.init();
    m.t.write("ws/loops/nightly/report.md", "## Escalation: token budget exceeded\n");
    auto r = m.ws_run({"sync"});
    const std::string item =
        "- [ ] " + today() + " - [loop:nightly] Escalation: token budget exceeded";
    EXPECT_EQ(r.out, "Synced 1 escalation(s) into knowledge/todos/pending.md\n  " + item + "\n");
    // The item goes directly under the marker comment and ahead of the comment that follows it.
    EXPECT_NE(read_file(m.ws + "/knowledge/todos/pending.md")
                  .find("<!-- Add pending items with date added -->\n" + item + "\n<!--"),
              std::string::npos);
    // The report is unchanged, so the item already in the list is what keeps it from being filed
    // again. Replacing the list below makes the same escalation new once more.
    EXPECT_EQ(m.ws_run({"sync"}).out, "No escalations found in loop reports.\n");

    // Without the marker the item is appended; a linked list inside the workspace stays a
    // link (one that leads out is refused, see the unit tests).
    const std::string target = m.t.write("ws/elsewhere/pending.md", "# mine\n");
    fs::remove(m.ws + "/knowledge/todos/pending.md");
    ASSERT_EQ(
        ::symlink("../../elsewhere/pending.md", (m.ws + "/knowledge/todos/pending.md").c_str()), 0);
    EXPECT_EQ(m.ws_run({"sync"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(m.ws + "/knowledge/todos/pending.md"));
    EXPECT_EQ(read_file(target), "# mine\n\n" + item + "\n");
}

TEST(WorkspaceCli, WalksFinishOnALinkToTheParent) {
    Machine m;
    m.init();
    // The link leads back to knowledge, so a walk that followed it would meet learnings/up again
    // and again.
    ASSERT_EQ(::symlink("..", (m.ws + "/knowledge/learnings/up").c_str()), 0);
    EXPECT_EQ(m.ws_run({"context", "--explain"}).code, 0);
    EXPECT_EQ(m.ws_run({"budget", "--json"}).code, 0);
}

TEST(WorkspaceCli, MissingWorkspace) {
    // No init() here: neither the environment nor the current directory leads to a workspace.
    Machine m;
    auto r = m.run({"workspace", "context"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "Error: workspace not found.\nSet QUILLMESH_WORKSPACE or run from inside a workspace "
              "directory.\n");
}

}  // namespace
