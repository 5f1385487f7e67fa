/*
 * Pins the help pages that subcommand_help returns for each key, and the documents that
 * user-facing texts point to. Fixed pages are held by line count, by exact text or by telling
 * fragments, and a key without a page must get the generated "not implemented" text. The last test
 * gathers messages, pages, command descriptions and source files into one string, extracts the
 * document paths from it and looks each one up in the source tree.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "cli/commands/commands.h"
#include "cli/root_command.h"
#include "core/base/constants.h"
#include "core/base/identity.h"
#include "test_support.h"

using quillmesh::cli::subcommand_help;

namespace {

// The number is the count of newline characters, which equals the line count because each page
// must end in a newline. Adding or removing a line in a page means changing its number here.
TEST(HelpPages, FixedPagesHaveTheirLineCountsAndEndInOneNewline) {
    const std::pair<const char*, long> pages[] = {
        {"install", 14}, {"update", 12},    {"uninstall", 9}, {"doctor", 11},    {"diff", 11},
        {"skills", 14},  {"mcp", 16},       {"plugin", 12},   {"completion", 8}, {"loop", 27},
        {"ci-wait", 9},  {"workspace", 22}, {"memory", 23},   {"project", 19},   {"insights", 27},
        {"build", 14},   {"inventory", 7},  {"matrix", 7},    {"release", 5},    {"prune", 18},
        {"cleanup", 18}, {"serve", 17},
    };
    for (const auto& [key, lines] : pages) {
        std::string page = subcommand_help(key);
        EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), lines) << key;
        // Calling back() on an empty string is undefined, so an empty page has to stop the test
        // here.
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(page.back(), '\n') << key;
        // Comparing the last two characters rules out a blank line at the end, which the check of
        // the final character alone would let through.
        EXPECT_NE(page.substr(page.size() - 2), "\n\n") << key;
    }
}

// The two keys must give the same text, so an edit to one page has to hold for both commands.
TEST(HelpPages, PruneAndCleanupShareOnePage) {
    EXPECT_EQ(subcommand_help("prune"), subcommand_help("cleanup"));
    EXPECT_NE(subcommand_help("prune").find("quillmesh swarm cleanup <run-id>"), std::string::npos);
}

TEST(HelpPages, ExactTextsWithImplementationNames) {
    EXPECT_EQ(subcommand_help("uninstall"),
              "Usage: quillmesh uninstall [--tools LIST] [--dry-run] [--rollback] [--json]\n"
              "\n"
              "Remove quillmesh profile files recorded in install receipts.\n"
              "Alias: rollback\n"
              "\n"
              "  --tools LIST   Comma-separated tools (default: all with receipts)\n"
              "  --dry-run      Show what would be removed without deleting\n"
              "  --rollback     Alias for uninstall (removes quillmesh-owned files)\n"
              "  --json         Structured CommandResult JSON\n");
    std::string serve = subcommand_help("serve");
    // Taking the text from the last "See:" to the end proves that this line closes the page. If
    // the marker were gone, substr would throw and the test would fail.
    EXPECT_EQ(serve.substr(serve.rfind("See:")), "See: docs/cpp/advanced-command-disposition.md\n");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // page begins with this text.
    EXPECT_EQ(
        subcommand_help("insights")
            .rfind("insights — AI tool usage analytics (pure C++, all runners).\n\nUsage:\n", 0),
        0u);
    EXPECT_NE(subcommand_help("completion")
                  .find("Emit a shell completion script for the C++ CLI. Install examples:\n"),
              std::string::npos);
    EXPECT_NE(
        subcommand_help("ci-wait").find(
            "Matching is exact-word (grep -w semantics): \"skipping\" never matches \"skip\".\n"),
        std::string::npos);
    EXPECT_NE(subcommand_help("project").find(
                  "    <workspace>/repos/github.com/<owner>/<repo>/   (gitignored)\n"),
              std::string::npos);
}

// Keys are case-sensitive: "install" has a fixed page, but "Install" falls through to the
// generated one, which repeats the key as it was given.
TEST(HelpPages, KeysWithoutAPageGetTheGeneratedNotImplementedPage) {
    for (const char* key : {"gui", "version", "Install"}) {
        std::string page = subcommand_help(key);
        EXPECT_EQ(page.rfind(std::string("Usage: ") + key, 0), 0u) << page;
        EXPECT_NE(page.find(std::string(key) + " — not implemented in the product C++ CLI (see "
                                               "docs/cpp/advanced-command-disposition.md)"),
                  std::string::npos)
            << page;
    }
}

}  // namespace

namespace {

// Every "docs/….md" path in `text`.
std::vector<std::string> doc_paths(const std::string& text) {
    std::vector<std::string> out;
    // The character class takes in dots and slashes, and the match then backs up to the last
    // ".md". From "see docs/cpp/a.md)." it yields "docs/cpp/a.md". Being static, the pattern is
    // compiled only once.
    static const std::regex path(R"(docs/[A-Za-z0-9_./-]*\.md)");
    for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

// The documents that messages and help pages send a user to must be in the repository. The
// capability matrix is the exception: it is a file of the data root, written by the research
// pipeline, and the matrix command says so when it is missing.
TEST(HelpPages, EveryDocumentNamedInAMessageOrPageExists) {
    namespace fs = std::filesystem;
    std::string texts = quillmesh::cli::commands::release_notice() +
                        quillmesh::core::base::not_implemented_result("swarm").message;
    auto root = quillmesh::cli::build_root_command();
    texts += root.help_message() + root.learn_more;
    // Descriptions are collected for the commands and one level of subcommands, while help pages
    // are fetched for the top-level names only.
    for (const auto& c : root.commands) {
        texts += subcommand_help(c.name) + c.description;
        for (const auto& sub : c.commands) texts += sub.description;
    }
    // Whole files are read, so a path in a source comment or a script must exist as well, not just
    // one in a printed string.
    for (const auto& dir : {"src", "scripts"})
        for (const auto& e :
             fs::recursive_directory_iterator(std::string(QUILLMESH_SOURCE_DIR) + "/" + dir))
            if (e.is_regular_file()) texts += quillmesh::testing::read_file(e.path().string());
    // The set drops repeats, so a missing document is reported once however often it is named.
    std::set<std::string> named;
    for (const auto& p : doc_paths(texts)) named.insert(p);
    // Without these two known paths, a scan that found nothing would leave the loop below empty
    // and the test would pass without checking anything.
    EXPECT_TRUE(named.count("docs/CLI_SURFACES.md"));
    EXPECT_TRUE(named.count("docs/cpp/advanced-command-disposition.md"));
    for (const auto& p : named) {
        if (p == quillmesh::core::base::matrix_rel) continue;
        EXPECT_TRUE(fs::is_regular_file(std::string(QUILLMESH_SOURCE_DIR) + "/" + p)) << p;
    }
}

}  // namespace
