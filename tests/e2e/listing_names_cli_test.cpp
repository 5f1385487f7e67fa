// Listings show names from the data tree and the command line: on a terminal their control
// bytes are escaped, so a folder name cannot set the window title; JSON keeps them as JSON
// escapes them.
#include <gtest/gtest.h>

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

    const std::vector<std::vector<std::string>> commands = {
        {"skills", "list"},
        {"skills", "validate"},
        {"inventory"},
        {"mcp", "list"},
        {"mcp", "setup", kName},
        {"mcp", "health", kName},
        {"skills", "list", "--domain", kName},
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
}
