// The swarm and dev-companion help pages through the built executable. The dev-companion
// page depends on where the command runs and on the queue variables, so each case sets up
// its own directory tree and environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands/commands.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

TEST(HelpPagesE2E, EverySwarmPathButPruneAndCleanupShowsTheSwarmPage) {
    const std::string page = quillmesh::cli::commands::swarm_help_page();
    const std::vector<std::vector<std::string>> lines = {
        {"swarm", "--help"},
        {"swarm", "-h"},
        {"swarm", "start", "--help"},
        {"swarm", "status", "run-1", "-h"},
        {"swarm", "handoff", "create", "--help"},
        {"--json", "swarm", "list", "--help"},
    };
    for (const auto& args : lines) {
        TempDir t;
        make_dirs(t("work"));
        auto r = run_quillmesh(args, hermetic_env(t.path()), t("work"));
        const std::string line = ::testing::PrintToString(args);
        EXPECT_EQ(r.out, page) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.code, 0) << line;
    }
}

struct DcCase {
    const char* label;
    std::vector<std::string> dirs;             // created under the temporary root
    std::vector<std::string> files;            // created empty under the temporary root
    std::string cwd;                           // relative to the root
    std::map<std::string, std::string> extra;  // "<root>" in a value is the root
    bool harness;
    std::string base;  // expected, "<root>" is the root
};

std::string with_root(std::string s, const std::string& root) {
    for (auto at = s.find("<root>"); at != std::string::npos; at = s.find("<root>"))
        s.replace(at, 6, root);
    return s;
}

TEST(HelpPagesE2E, DevcompanionPageNamesTheQueueOfTheCurrentDirectory) {
    const DcCase cases[] = {
        {"no workspace anywhere: the current directory",
         {"work"},
         {},
         "work",
         {},
         false,
         "<root>/work/.devcompanion"},
        {"nearest queue directory above",
         {"w/.devcompanion", "w/a/b"},
         {},
         "w/a/b",
         {},
         false,
         "<root>/w/.devcompanion"},
        {"a workspace marker wins over a nearer queue",
         {"w/proj/.devcompanion"},
         {"w/AGENTS.md"},
         "w/proj",
         {},
         false,
         "<root>/w/.devcompanion"},
        {"workspace named by the environment",
         {"work", "elsewhere"},
         {},
         "work",
         {{"QUILLMESH_WORKSPACE", "<root>/elsewhere"}},
         false,
         "<root>/elsewhere/.devcompanion"},
        {"harness home with a tilde",
         {"work"},
         {},
         "work",
         {{"HARNESS_DC_HOME", " ~/dc "}},
         true,
         "<root>/home/dc"},
        {"harness dir only selects the shared harness queue",
         {"work", "h"},
         {},
         "work",
         {{"HARNESS_DIR", "<root>/h"}},
         true,
         "<root>/home/.local/share/morrow-bench/dev-companion"},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string root = fs::canonical(t.path()).string();
        for (const auto& d : c.dirs) make_dirs(root + "/" + d);
        for (const auto& f : c.files) t.write(f, "");
        auto env = hermetic_env(root);
        for (const auto& [k, v] : c.extra) env[k] = with_root(v, root);
        const std::string base = with_root(c.base, root);
        const std::string queue = base + "/queue";
        const std::string runs = c.harness ? queue + "/artifacts" : base + "/runs";
        const std::string page =
            quillmesh::cli::commands::devcompanion_help_text(c.harness, base, queue, runs);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"dc", "--help"}, {"devcompanion", "-h"}, {"dc", "queue", "p", "--help"}}) {
            auto r = run_quillmesh(args, env, root + "/" + c.cwd);
            const std::string line = std::string(c.label) + " " + ::testing::PrintToString(args);
            EXPECT_EQ(r.out, page) << line;
            EXPECT_EQ(r.err, "") << line;
            EXPECT_EQ(r.code, 0) << line;
        }
        EXPECT_FALSE(fs::exists(queue)) << c.label << ": the help creates nothing";
    }
}

}  // namespace
