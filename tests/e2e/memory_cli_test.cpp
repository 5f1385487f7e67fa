// `quillmesh memory` end to end: the built executable in a private HOME and XDG tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_machine.h"
#include "platform/clock/clock.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMissing =
    "Error: workspace not found.\nSet QUILLMESH_WORKSPACE or run from inside a workspace "
    "directory.";

struct Machine : CliMachine {
    Machine() {
        fs::create_directories(t("ws/knowledge"));
        cwd = t("ws");
    }
};

TEST(MemoryCli, AddSearchTodoInjectAndReview) {
    Machine m;
    const std::string date = quillmesh::platform::clock::today();
    auto added = m.run({"memory", "add", "--type", "learning", "Always use pnpm"});
    EXPECT_EQ(added.code, 0);
    EXPECT_EQ(added.out, "Added learning to knowledge/learnings/general.md\n");
    EXPECT_EQ(m.run({"memory", "add", "--type=todo", "ship", "it"}).code, 0);
    EXPECT_EQ(m.run({"memory", "add", "--type", "process", "--title", "Deploy", "x"}).code, 0);
    EXPECT_EQ(read_file(m.t("ws/knowledge/todos/pending.md")),
              "# Pending Todos\n\n<!-- Add pending items with date added -->\n- [ ] " + date +
                  " - ship it\n\n");

    auto json = m.run({"--json", "memory", "todo"});
    EXPECT_EQ(json.out.rfind("{\"command\":\"memory\",\"ok\":true,", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"data\":{\"subcommand\":\"todo\",\"pending\":\"1\"}"),
              std::string::npos);

    auto search = m.run({"memory", "search", "PNPM"});
    EXPECT_EQ(search.code, 0);
    EXPECT_NE(search.out.find("  knowledge/learnings/general.md:\n"), std::string::npos);

    auto inject = m.run({"memory", "inject"});
    EXPECT_NE(inject.out.find("- `knowledge/processes/deploy.md`"), std::string::npos);

    m.run({"memory", "add", "--type", "learning", "Never use pnpm"});
    auto review = m.run({"memory", "review", "--fix"});
    EXPECT_EQ(review.code, 1);
    EXPECT_NE(review.out.find("  \xE2\x80\xA2 subject `pnpm`"), std::string::npos) << review.out;
}

TEST(MemoryCli, OutsideAWorkspace) {
    CliMachine m;
    fs::create_directories(m.t("empty"));
    m.cwd = m.t("empty");
    for (const char* verb : {"add", "search", "inject", "review", "todo"}) {
        auto r = m.run({"memory", verb, "x", "--type", "todo"});
        EXPECT_EQ(r.code, 1) << verb;
        EXPECT_EQ(r.out, std::string(kMissing) + "\n") << verb;
    }
}

}  // namespace
