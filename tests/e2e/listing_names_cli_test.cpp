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
    std::filesystem::create_directories(m.t("data/plugins/quillmesh-agents"));
    m.t.write("bin/" + kName, "#!/bin/sh\n");
    m.env["QUILLMESH_DESKTOP_BIN"] = m.t("bin/" + kName);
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
    m.t.write("ws/knowledge/learnings/" + kName + ".md",
              "- always use the " + kName + " flag\n- always use the " + kName + " flag\n");
    std::filesystem::create_directories(m.t("ws/projects"));
    std::filesystem::create_symlink(m.t("ws"), m.t("ws/projects/" + kName));
    m.t.write("ws/.quillmesh/swarm/runs/run-one/handoffs/queued/0123456789abcdef.json",
              "{\"version\":1,\"type\":\"feedback\",\"from\":\"" + kJson +
                  "\",\"to\":\"coder\",\"priority\":1,\"handoff_id\":\"0123456789abcdef\"}");
    m.env["QUILLMESH_WORKSPACE"] = m.t("ws");

    struct Row {
        std::vector<std::string> args;
        bool json_names_it = true;  // the JSON form shows the name too
    };
    const std::vector<Row> rows = {
        {{"skills", "list"}},
        {{"skills", "validate"}},
        {{"inventory"}},
        {{"mcp", "list"}},
        {{"mcp", "setup", kName}},
        {{"mcp", "health", kName}},
        {{"skills", "list", "--domain", kName}},
        {{"loop", "list"}},
        {{"loop", "status"}},
        {{"loop", "status", kName}},
        {{"loop", "audit"}},
        {{"loop", "cost", kName}},
        {{"loop", "templates"}},
        {{"loop", "init"}},
        {{"workspace", "profiles"}},
        {{"workspace", "personas"}},
        {{"workspace", "load", "no-such-pack"}},
        {{"workspace", "context"}, false},
        {{"swarm", "handoffs", "run-one"}},
        {{"swarm", "logs", "run-one", kName}},
        {{"project", "list"}},
        {{"memory", "search", "needle"}},
        {{"memory", "review"}},
        {{"memory", "add", "--type", kName, "x"}},
        {{"plugin", "check"}},
        {{"plugin", "sync"}, false},  // the check above has seen the drift; now it is gone
        {{"dc", "queue", kName}},
        {{"dc", "done", kName}},
        {{"loop", "run", kName + "-none", "--no-llm"}},
        {{"loop", "schedule", kName}},
        {{"gui", "--dry-run"}},
    };
    for (const auto& [args, json_names_it] : rows) {
        std::string shown_args;
        for (const auto& a : args) shown_args += a + " ";
        SCOPED_TRACE(shown_args);
        auto text = m.run(args);
        EXPECT_NE(text.out.find(kShown), std::string::npos) << text.out << text.err;
        EXPECT_EQ(text.out.find_first_of("\x1b\x07"), std::string::npos) << text.out;

        // Some JSON forms carry a document of their own as the message, escaped once more.
        auto with_json = args;
        with_json.insert(with_json.begin(), "--json");
        auto json = m.run(with_json);
        if (json_names_it) {
            EXPECT_NE(json.out.find("u001b]0;pwned"), std::string::npos) << json.out << json.err;
        }
        EXPECT_EQ(json.out.find_first_of("\x1b\x07"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find(kShown), std::string::npos) << json.out;
        EXPECT_EQ(json.code, text.code);
    }

    // A word the command line does not know is named in the refusal, escaped.
    const struct {
        std::vector<std::string> args;
        int code;
    } refusals[] = {{{"loop", kName}, 1},
                    {{"workspace", kName}, 1},
                    {{"swarm", kName}, 1},
                    {{kName}, 1},
                    {{"completion", kName}, 2}};
    for (const auto& [args, code] : refusals) {
        SCOPED_TRACE(args.front());
        auto refused = m.run(args);
        EXPECT_EQ(refused.code, code);
        EXPECT_NE(refused.err.find(kShown), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find_first_of("\x1b\x07"), std::string::npos) << refused.err;
    }

    // The tabs between the fields of a loop stay tabs.
    EXPECT_NE(m.run({"loop", "list"}).out.find(kShown + "\ttier=T1\tcadence=daily"),
              std::string::npos);
}
