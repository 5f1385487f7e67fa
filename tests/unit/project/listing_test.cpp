// The read-only views of the registry: the link entries, `list`, `scan` and the body of
// GET /api/v1/projects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "project_fixture.h"

namespace quillmesh::core::project {
namespace {

namespace fs = std::filesystem;

// projects/ with links of every kind beside a directory and a file, and repos/ with
// repositories at depth three and strays at other depths.
struct Registry : ProjectFixture {
    // Only acme/tool, other/tool and acme/widget are folders at the depth of a repository,
    // host/owner/name; deeper, shallow and the two text files must not be taken for one. Of the
    // links, gone points at a path that is never made, al leads out of the workspace, and Widget
    // differs from its repository's name in case.
    Registry() {
        const std::string p = dir("ws/projects");
        const std::string r = ws + "/repos";
        dir("ws/repos/github.com/acme/tool");
        dir("ws/repos/github.com/other/tool");
        dir("ws/repos/github.com/acme/widget");
        dir("ws/repos/github.com/acme/widget/deeper");
        dir("ws/repos/github.com/shallow");
        t.write("ws/repos/github.com/acme/notes.txt", "x");
        t.write("ws/repos/stray.txt", "x");
        link(r + "/github.com/acme/tool", p + "/tool");
        link("../repos/github.com/acme/widget", p + "/Widget");
        link(r + "/github.com/acme/gone", p + "/gone");
        link(dir("outside/al"), p + "/al");
        dir("ws/projects/folder");
        t.write("ws/projects/file", "x");
    }
};

TEST_F(Registry, EntriesAreTheLinksInByteOrderWithTheirHealth) {
    // Working from another folder shows that a relative target is resolved from projects/, where
    // the link stands, and not from the current directory.
    testing::CwdGuard cwd(t("home"));
    auto entries = project_entries_for_workspace(ws);
    ASSERT_TRUE(entries);
    std::string got;
    for (const auto& e : *entries) got += e.name + "|" + e.target + "|" + e.status + "\n";
    // Capital W (0x57) sorts before a (0x61), so Widget comes first. Targets are given as the link
    // stores them, relative or absolute, and folder and file are missing because they are not
    // links.
    EXPECT_EQ(got,
              "Widget|../repos/github.com/acme/widget|ok\n"
              "al|" +
                  t("outside/al") +
                  "|ok\n"
                  "gone|" +
                  ws +
                  "/repos/github.com/acme/gone|broken\n"
                  "tool|" +
                  ws + "/repos/github.com/acme/tool|ok\n");
}

TEST_F(Registry, ListShowsEachLink) {
    // Links with no registry line (an add killed between its two steps) get theirs first; a
    // link to nothing stays as it is.
    ProjectReport r = project_list(ws);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "Recorded projects/Widget in projects.yaml\n"
              "Recorded projects/al in projects.yaml\n"
              "Recorded projects/tool in projects.yaml\n"
              "\n=== Projects ===\n\n"
              "  [ok]  Widget -> ../repos/github.com/acme/widget\n"
              "  [ok]  al -> " +
                  t("outside/al") +
                  "\n"
                  "  [broken]  gone -> " +
                  ws +
                  "/repos/github.com/acme/gone\n"
                  "  [ok]  tool -> " +
                  ws + "/repos/github.com/acme/tool\n");
    // The count takes in the broken link, which is listed though it gets no registry line.
    EXPECT_EQ(data_text(r.data), "subcommand=list;workspace=" + ws + ";count=4;");
    const std::string registry = testing::read_file(ws + "/projects.yaml");
    // The registry holds the absolute path even where the link's own target is relative.
    EXPECT_NE(
        registry.find("  - name: Widget\n    path: " + ws + "/repos/github.com/acme/widget\n"),
        std::string::npos)
        << registry;
    EXPECT_NE(registry.find("  - name: al\n    path: " + t("outside/al") + "\n"),
              std::string::npos);
    EXPECT_EQ(registry.find("gone"), std::string::npos);
    // Settled once: the next list says nothing of it.
    EXPECT_TRUE(project_list(ws).message.starts_with("\n=== Projects ==="));
}

TEST_F(Registry, ScanChecksBothSides) {
    ProjectReport r = project_scan(ws);
    ASSERT_TRUE(r.ok);
    // Repositories keep the directory's listing order; compare them as a set.
    const std::string head =
        "\n=== Project Scan ===\n\n"
        "Symlinks in projects/:\n"
        "  ok      Widget\n"
        "  ok      al\n"
        "  broken  gone -> " +
        ws +
        "/repos/github.com/acme/gone\n"
        "  ok      tool\n"
        "\nRepos in repos/ (symlink status):\n";
    // This has to be an ASSERT: were the message shorter than head, the substr below would throw
    // std::out_of_range.
    ASSERT_EQ(r.message.substr(0, head.size()), head);
    std::string repos = r.message.substr(head.size());
    repos = repos.substr(0, repos.find("\n\n── Summary"));
    std::vector<std::string> lines;
    // The cut above removed the final newline, so the last line ends at the end of the text. For
    // "a\nb", size 3, the rounds take a at 0 and b at 2, then at becomes 4 and the loop stops.
    for (size_t at = 0; at <= repos.size();) {
        size_t end = repos.find('\n', at);
        if (end == std::string::npos) end = repos.size();
        lines.push_back(repos.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    // One link named tool marks both repositories of that name; Widget is no repo name.
    EXPECT_EQ(lines, (std::vector<std::string>{"  linked    github.com/acme/tool",
                                               "  linked    github.com/other/tool",
                                               "  no link   github.com/acme/widget"}));
    // Linked counts the healthy links in projects/, which are Widget, al and tool, and not the two
    // repositories marked linked above. Unlinked counts repositories: just acme/widget, since its
    // name and the link's differ in case.
    EXPECT_EQ(r.message.substr(r.message.find("\n── Summary")),
              "\n── Summary ──\n"
              "  Linked:    3\n"
              "  Broken:    1\n"
              "  Unlinked:  1\n"
              "\n  Run 'quillmesh project remove <name>' to clean up broken links.\n"
              "\n  Run 'quillmesh project add <path>' to link unlinked repos.\n");
    EXPECT_EQ(data_text(r.data),
              "subcommand=scan;workspace=" + ws + ";linked=3;broken=1;unlinked=1;");
}

TEST_F(ProjectFixture, EmptyAndMissingRegistries) {
    testing::make_dirs(ws);
    // A workspace without projects/ gives an empty list, not a failure; list and scan likewise
    // report the missing folders in their text, and the scan still succeeds.
    auto none = project_entries_for_workspace(ws);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(project_list(ws).message,
              "\n=== Projects ===\n\n  (projects/ directory not found)\n");
    ProjectReport scan = project_scan(ws);
    EXPECT_TRUE(scan.ok);
    EXPECT_EQ(scan.message,
              "\n=== Project Scan ===\n\n"
              "Symlinks in projects/:\n"
              "  (projects/ directory not found)\n"
              "\nRepos in repos/ (symlink status):\n"
              "  (repos/ directory not found)\n"
              "\n── Summary ──\n"
              "  Linked:    0\n"
              "  Broken:    0\n"
              "  Unlinked:  0\n");
    EXPECT_EQ(data_text(scan.data),
              "subcommand=scan;workspace=" + ws + ";linked=0;broken=0;unlinked=0;");

    // A projects/ of directories and files holds no project.
    dir("ws/projects/folder");
    t.write("ws/projects/file", "x");
    ProjectReport list = project_list(ws);
    EXPECT_EQ(list.message,
              "\n=== Projects ===\n\n  (no projects — run: quillmesh project clone owner/repo)\n");
    EXPECT_EQ(*list.data.find("count"), "0");
    // With projects/ present but no links in it, scan prints nothing under the heading, where list
    // prints a hint.
    EXPECT_NE(project_scan(ws).message.find("Symlinks in projects/:\n\nRepos in repos/"),
              std::string::npos);
}

// Covers the JSON text byte for byte: the array is present even with no projects, quotes and
// backslashes in a name are escaped, and UTF-8 bytes pass through as they are.
TEST_F(ProjectFixture, ListResponseBody) {
    const std::string p = dir("ws/projects");
    ProjectListResponse empty;
    EXPECT_EQ(encode_project_list_response(empty), R"({"ok":true,"projects":[]})");

    dir("ws/repos/rel");
    link("../repos/rel", p + "/rel");
    link(t("gone"), p + "/b\"ro\\ken");
    // The name is été in UTF-8. Its first byte, 0xC3, must sort as an unsigned value, after b
    // (0x62) and r (0x72); taken as a signed char it would be -61 and come first. The escape \xA9
    // ends before t because t is no hex digit; a letter from a to f there would be read as part of
    // it.
    link("../repos/rel", p + "/\xC3\xA9t\xC3\xA9");
    auto entries = project_entries_for_workspace(ws);
    ASSERT_TRUE(entries);
    EXPECT_EQ(
        encode_project_list_response({true, *entries}),
        "{\"ok\":true,\"projects\":["
        "{\"name\":\"b\\\"ro\\\\ken\",\"target\":\"" +
            t("gone") +
            "\",\"status\":\"broken\"},"
            "{\"name\":\"rel\",\"target\":\"../repos/rel\",\"status\":\"ok\"},"
            "{\"name\":\"\xC3\xA9t\xC3\xA9\",\"target\":\"../repos/rel\",\"status\":\"ok\"}]}");
}

}  // namespace
}  // namespace quillmesh::core::project
