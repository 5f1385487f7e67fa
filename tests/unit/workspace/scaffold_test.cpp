// `workspace init`: the scaffold, its report, and the checks that keep it from writing
// through links or over anything that is already there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/workspace/scaffold_texts.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Runs `init` against temporary directories and compares the report text, the data fields and the
// resulting files on disk. The tests drive it through the small helper below, then look at the
// tree themselves, so a report that claims more or less than was written fails. Repeat runs must
// fill gaps and leave existing entries alone, and a link below the target must stop a run before
// its first write. The array holds the order in which the report lists the files, so reordering it
// changes the expected messages.
const char* const kOrder[] = {".gitignore",
                              "AGENTS.md",
                              "knowledge/README.md",
                              "knowledge/learnings/general.md",
                              "knowledge/processes/.gitkeep",
                              "knowledge/todos/pending.md",
                              "packs/README.md",
                              "people/README.md",
                              "personas/architect.md",
                              "personas/implementer.md",
                              "personas/researcher.md",
                              "personas/reviewer.md"};

// With an empty name the directory itself is the target; otherwise the name is joined under it, so
// "link" and "named" give link/named.
WorkspaceReport init(const std::string& dir, const std::string& name = "") {
    WorkspaceOptions o;
    o.subcommand = "init";
    o.dir = dir;
    o.name = name;
    return run_workspace(o);
}

// Begins with a line feed because the file list before it already ends with one; together they
// give the blank line above "Next steps:".
std::string tail(const std::string& target) {
    return "\nNext steps:\n  cd " + target +
           "\n  quillmesh workspace context\n  quillmesh project clone owner/my-repo\n";
}

TEST(Scaffold, FirstRunCreatesEverythingSecondRunSkipsIt) {
    testing::TempDir t;
    // Neither a nor a/ws exists yet, so the run has to create the parent directory too.
    const std::string target = t("a/ws");
    auto r = init(target);
    ASSERT_TRUE(r.ok) << r.message;
    std::string expected = "\nWorkspace initialized: " + target + "\n\n";
    for (const char* rel : kOrder) expected += std::string("  ++  ") + rel + "\n";
    // These two placeholders bring the twelve listed files to the 14 that the data reports.
    expected += "  ++  projects/.gitkeep\n  ++  repos/.gitkeep\n" + tail(target);
    EXPECT_EQ(r.message, expected);
    EXPECT_EQ(data_of(r), "subcommand=init;path=" + target + ";created=14;");
    for (const auto& f : workspace_scaffold_files())
        EXPECT_EQ(testing::read_file(target + "/" + std::string(f.path)), f.text) << f.path;

    r = init(target);
    expected = "\nWorkspace initialized: " + target + "\n\n";
    // The loop covers just the twelve listed files: existing placeholders under projects/ and
    // repos/ get no skip line, although they were reported when created.
    for (const char* rel : kOrder)
        expected += std::string("  skip  ") + rel + " (already exists)\n";
    EXPECT_EQ(r.message, expected + tail(target));
    EXPECT_EQ(data_of(r), "subcommand=init;path=" + target + ";created=0;");
}

TEST(Scaffold, FillsOnlyWhatIsMissing) {
    testing::TempDir t;
    const std::string target = t("ws");
    init(target);
    std::filesystem::remove(target + "/personas/architect.md");
    std::filesystem::remove(target + "/repos/.gitkeep");
    std::filesystem::remove(target + "/AGENTS.md");
    testing::make_dirs(target + "/AGENTS.md");  // a folder where a file belongs is left alone
    auto r = init(target);
    // The search text starts at the blank line after the heading, which pins created files ahead
    // of skipped ones. AGENTS.md is now a directory, yet it is reported as existing and left out
    // of the count of 2.
    EXPECT_NE(r.message.find("\n\n  ++  personas/architect.md\n  ++  repos/.gitkeep\n  skip  "
                             ".gitignore (already exists)\n  skip  AGENTS.md (already exists)\n"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(data_of(r), "subcommand=init;path=" + target + ";created=2;");
}

TEST(Scaffold, LinksOnTheWayRejectTheWholeRun) {
    struct Case {
        const char* link;
        const char* to;  // relative to the temporary directory; may not exist
        const char* at;
    } cases[] = {
        {"personas", "nowhere", "personas/architect.md"},
        {"knowledge", "elsewhere", "knowledge/README.md"},
        {"AGENTS.md", "elsewhere/AGENTS.md", "AGENTS.md"},
        {"repos", "elsewhere", "repos/.gitkeep"},
    };
    // Each case needs its own tree, since a link left from an earlier case would be rejected
    // first.
    for (const auto& c : cases) {
        testing::TempDir t;
        testing::make_dirs(t("ws"));
        testing::make_dirs(t("elsewhere"));
        // "nowhere" and elsewhere/AGENTS.md do not exist, so these links dangle. An existence
        // check that follows links would see a free path there, and a write would create the file
        // at the far end.
        ASSERT_EQ(::symlink(t(c.to).c_str(), t(std::string("ws/") + c.link).c_str()), 0);
        auto r = init(t("ws"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, std::string("workspace init rejected: symlinked destination "
                                         "rejected at ") +
                                 c.at);
        EXPECT_TRUE(r.data.empty());
        // The one entry is the link itself. In the repos case the rejected file is the last of the
        // 14, so a count of 1 proves that the links are checked before anything is written.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t("ws")), {}), 1) << c.link;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t("elsewhere")), {}), 0);
    }
}

TEST(Scaffold, ATargetThatIsALinkIsAcceptedAndNameJoinsUnderTheDirectory) {
    testing::TempDir t;
    testing::make_dirs(t("real"));
    // Links are refused below the target, not at it: the files land in real/named while the report
    // keeps the path as the caller spelled it.
    ASSERT_EQ(::symlink(t("real").c_str(), t("link").c_str()), 0);
    auto r = init(t("link"), "named");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(data_of(r), "subcommand=init;path=" + t("link/named") + ";created=14;");
    EXPECT_TRUE(testing::path_exists(t("real/named/AGENTS.md")));

    testing::make_dirs(t("blocked"));
    t.write("blocked/file", "");
    // blocked/file is a regular file, so no directory can be made beneath it and the run must
    // report a failure.
    r = init(t("blocked/file/ws"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("failed to create workspace: ")) << r.message;
}

TEST(ScaffoldTexts, Shape) {
    // Counts are matched to the scaffold files by index, so adding or moving a file there needs
    // the same change here. The 0 stands for an empty file, since non-empty texts must end in a
    // line feed.
    const size_t lines[] = {34, 11, 15, 6, 0, 4, 20, 22, 30, 33, 33, 33};
    const auto& files = workspace_scaffold_files();
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        EXPECT_EQ(static_cast<size_t>(std::count(f.text.begin(), f.text.end(), '\n')), lines[i])
            << f.path;
        if (!f.text.empty()) {
            EXPECT_EQ(f.text.back(), '\n') << f.path;
        }
    }
    // One line feed that is not the last character means two lines with no line end after the
    // second.
    EXPECT_EQ(std::count(workspace_missing.begin(), workspace_missing.end(), '\n'), 1);
    EXPECT_NE(workspace_missing.back(), '\n');
    // The learnings table header is last, so the first added row becomes line 7.
    EXPECT_TRUE(workspace_learnings_general.ends_with("|------|----------|---------|\n"));
}

}  // namespace
}  // namespace quillmesh::core::workspace
