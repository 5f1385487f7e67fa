/*
 * Checks the conversion of a command table entry into the platform's command type. The entry types
 * are declared here and handed to command_from_spec, so the converter has to work from member
 * names rather than from one fixed type. Renaming a member here would therefore break the build.
 */
#include "cli/commands/from_spec.h"

#include <gtest/gtest.h>

namespace {

// The shape of a command table entry.
enum class Kind { Bool, Int, String };
struct FlagSpec {
    std::string name;
    std::string abbrev;
    Kind kind = Kind::Bool;
    std::string default_value;
    std::string help;
};
struct CommandSpec {
    std::string name, alias, usage, description, group;
    // Decides whether the converted command gets an execute callback: false leaves it empty, as
    // for a family that merely groups verbs.
    bool runs = true;
    std::vector<FlagSpec> flags;
    std::vector<CommandSpec> subcommands;
    std::vector<std::string> examples;
    std::string learn_more;
};

TEST(CommandFromSpec, CopiesTextsFlagsAndVerbs) {
    // Filled by position, so the members' order in CommandSpec matters; the false lands in runs.
    CommandSpec fam{"swarm", "", "", "Swarms", "Advanced commands", false, {}, {}, {"$ x"}, "more"};
    fam.flags = {{"C", "C", Kind::String, "", "Workspace"},
                 {"priority", "", Kind::Int, "10", "P"},
                 {"force", "", Kind::Bool, "", "F"}};
    CommandSpec list{"list", "ls", "<id>", "List", "", true, {}, {}, {}, ""};
    fam.subcommands = {list};
    auto c = quillmesh::cli::command_from_spec(fam);
    EXPECT_EQ(c.name, "swarm");
    EXPECT_EQ(c.group, "Advanced commands");
    EXPECT_FALSE(c.execute);
    EXPECT_EQ(c.examples, std::vector<std::string>{"$ x"});
    EXPECT_EQ(c.learn_more, "more");
    ASSERT_EQ(c.flags.size(), 3u);
    EXPECT_EQ(c.flags[0].kind, quillmesh::platform::cli::FlagKind::String);
    EXPECT_EQ(c.flags[0].abbrev, "C");
    EXPECT_EQ(c.flags[1].kind, quillmesh::platform::cli::FlagKind::Int);
    // A default text becomes a one-element list, while an empty text gives an empty list and not a
    // list holding "".
    EXPECT_EQ(c.flags[1].default_values, std::vector<std::string>{"10"});
    EXPECT_TRUE(c.flags[2].default_values.empty());
    ASSERT_EQ(c.commands.size(), 1u);
    EXPECT_EQ(c.commands[0].alias, "ls");
    EXPECT_EQ(c.commands[0].usage, "<id>");
    EXPECT_TRUE(c.commands[0].execute);
}

}  // namespace
