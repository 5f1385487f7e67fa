// Listings show names from the data tree, the workspace and the command line: on a terminal
// their control bytes are escaped, so a folder name cannot set the window title; JSON keeps
// them as JSON escapes them.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

const std::string kName = "a\x1b]0;pwned\x07";
const std::string kShown = "a\\x1b]0;pwned\\x07";
const std::string kJson = "a\\u001b]0;pwned\\u0007";

}  // namespace

TEST(ListingNames, ControlBytesAreEscapedOnTheTerminalOnly) {
    CliMachine m;
    m.t.write("data/profiles/cursor/rules/a.mdc", "x\n");
    m.t.write("data/skills/core/" + kName + "/SKILL.md", "---\nname: other\ndescription: d\n---\n");
    m.t.write("data/catalogs/skills-layout.json", "{\"skills\":[{\"id\":\"core/" + kJson +
                                                      "\",\"name\":\"" + kJson +
                                                      "\",\"domain\":\"core\"}]}");
    m.t.write("data/agents/" + kName + "/agent.md", "x\n");
    m.t.write("data/mcp/templates/" + kName + "/template.json", "{}\n");
    m.env["QUILLMESH_ROOT"] = m.t("data");
    m.env["QUILLMESH_OFFLINE"] = "yes";

    // A workspace whose loop, profile, pack, persona, note, project and swarm role carry the
    // name.
    m.t.write("ws/loops/" + kName + "/loop.yaml", "tier: T1\ncadence: daily\ngoal: g\n");
    m.t.write("ws/templates/loops/" + kName + ".yaml", "tier: T1\n");
    m.t.write("ws/profiles/" + kName + ".yaml", "pack: p\n");
    m.t.write("ws/packs/" + kName + ".yaml", "description: d\n");
    m.t.write("ws/personas/" + kName + ".md", "# p\n");
    m.t.write("ws/knowledge/" + kName + ".md", "needle\n");
    std::filesystem::create_directories(m.t("ws/projects"));
    std::filesystem::create_symlink(m.t("ws"), m.t("ws/projects/" + kName));
    m.t.write("ws/.quillmesh/swarm/runs/run-one/handoffs/queued/0123456789abcdef.json",
              "{\"version\":1,\"type\":\"feedback\",\"from\":\"" + kJson +
                  "\",\"to\":\"coder\",\"priority\":1,\"handoff_id\":\"0123456789abcdef\"}");
    m.env["QUILLMESH_WORKSPACE"] = m.t("ws");

    const std::vector<std::vector<std::string>> commands = {
        {"skills", "list"},
        {"skills", "validate"},
        {"inventory"},
        {"mcp", "list"},
        {"mcp", "setup", kName},
        {"mcp", "health", kName},
        {"skills", "list", "--domain", kName},
        {"loop", "list"},
        {"loop", "status"},
        {"loop", "status", kName},
        {"loop", "audit"},
        {"loop", "cost", kName},
        {"loop", "templates"},
        {"loop", "init"},
        {"loop", kName},
        {"workspace", "profiles"},
        {"workspace", "personas"},
        {"workspace", "load", "no-such-pack"},
        {"workspace", "context"},
        {"workspace", kName},
        {"swarm", "handoffs", "run-one"},
        {"swarm", "logs", "run-one", kName},
        {"swarm", kName},
        {"project", "list"},
        {"memory", "search", "needle"},
    };
    for (const auto& args : commands) {
        std::string shown_args;
        for (const auto& a : args) shown_args += a + " ";
        SCOPED_TRACE(shown_args);
        auto text = m.run(args);
        EXPECT_NE(text.out.find(kShown), std::string::npos) << text.out << text.err;
        EXPECT_EQ(text.out.find_first_of("\x1b\x07"), std::string::npos) << text.out;

        auto with_json = args;
        with_json.insert(with_json.begin(), "--json");
        auto json = m.run(with_json);
        EXPECT_NE(json.out.find(kJson), std::string::npos) << json.out << json.err;
        EXPECT_EQ(json.out.find(kShown), std::string::npos) << json.out;
        EXPECT_EQ(json.code, text.code);
    }

    // The tabs between the fields of a loop stay tabs.
    EXPECT_NE(m.run({"loop", "list"}).out.find(kShown + "\ttier=T1\tcadence=daily"),
              std::string::npos);
}
