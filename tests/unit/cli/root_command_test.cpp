/*
 * Checks the command tree that the root builder returns, the pass that marks a family's flags as
 * shared with its verbs, the matching of a typed word against a list of flags, the grouped help
 * text, and the reduced tree built for one command line. Most tests build a fresh tree and compare
 * it with literal lists, so a change of order, alias, group or flag has to be repeated here. The
 * last test takes the full tree as its reference instead and compares the reduced one with it,
 * family by family.
 */
#include "cli/root_command.h"

#include <gtest/gtest.h>

#include "core/base/version.h"

using namespace quillmesh::cli;
using quillmesh::platform::cli::Command;
using quillmesh::platform::cli::Flag;
using quillmesh::platform::cli::FlagKind;

namespace {

// Sets nothing but the name and the abbreviation, so a global mark seen later was put there by the
// code under test.
Flag flag(const char* name, const char* abbrev = "") {
    Flag f;
    f.name = name;
    f.abbrev = abbrev;
    return f;
}

TEST(RootCommand, TopLevelCommandsInOrderWithGroupsAndAliases) {
    Command root = build_root_command();
    const char* expected[][3] = {
        {"version", "", "Meta"},
        {"install", "", "Consumer commands"},
        {"update", "", "Consumer commands"},
        {"uninstall", "rollback", "Consumer commands"},
        {"doctor", "", "Consumer commands"},
        {"diff", "", "Consumer commands"},
        {"skills", "", "Consumer commands"},
        {"mcp", "", "Consumer commands"},
        {"plugin", "", "Consumer commands"},
        {"completion", "", "Consumer commands"},
        {"loop", "", "Advanced commands"},
        {"ci-wait", "", "Advanced commands"},
        {"workspace", "", "Advanced commands"},
        {"memory", "", "Advanced commands"},
        {"project", "", "Advanced commands"},
        {"devcompanion", "dc", "Advanced commands"},
        {"insights", "", "Advanced commands"},
        {"build", "", "Advanced commands"},
        {"inventory", "", "Advanced commands"},
        {"matrix", "", "Advanced commands"},
        {"release", "", "Advanced commands"},
        {"swarm", "", "Advanced commands"},
        {"serve", "", "Advanced commands"},
        {"gui", "desktop", "Consumer commands"},
    };
    // The loop below indexes with a fixed 24, so the test has to stop here when the tree is
    // shorter.
    ASSERT_EQ(root.commands.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(root.commands[i].name, expected[i][0]);
        EXPECT_EQ(root.commands[i].alias, expected[i][1]);
        EXPECT_EQ(root.commands[i].group, expected[i][2]);
        EXPECT_TRUE(root.commands[i].posix_mode);
    }
    // The version comes from the same function the tree uses, so a release does not change this
    // test.
    EXPECT_EQ(root.description, "Composable AI quillmesh CLI (" +
                                    quillmesh::core::base::resolve_quillmesh_version() + ")");
    EXPECT_TRUE(root.disable_man);
    EXPECT_TRUE(root.disable_version);
    // The first two root flags reach every command; the third, abbreviated V, counts at the root
    // alone.
    ASSERT_EQ(root.flags.size(), 3u);
    EXPECT_TRUE(root.flags[0].global);
    EXPECT_TRUE(root.flags[1].global);
    EXPECT_FALSE(root.flags[2].global);
    EXPECT_EQ(root.flags[2].abbrev, "V");
    // Leaf flags stay local: a leaf has no verbs to share them with.
    for (const char* leaf : {"insights", "gui"})
        for (const auto& f : root.find_command(leaf)->flags) EXPECT_FALSE(f.global) << f.name;
    EXPECT_EQ(root.find_command("gui")->flags.size(), 7u);
}

// Uses a hand-made tree of three levels. workspace and role become global because fam and sub have
// verbs below them, local stays local because leaf has none, and the five reserved names stay
// local even on a family.
TEST(PromoteFamilyFlags, MarksFamilyFlagsGlobalButNotReservedNames) {
    Command fam;
    fam.name = "fam";
    for (const char* n : {"workspace", "help", "json", "version", "man", "quiet"})
        fam.add_flag(flag(n));
    Command sub;
    sub.name = "sub";
    sub.add_flag(flag("role"));
    Command leaf;
    leaf.name = "leaf";
    leaf.add_flag(flag("local"));
    // The tree is put together from the bottom up, so a node is complete before its parent
    // receives it. The checks read through fam.commands, since fam is what the pass is given.
    sub.add_command(leaf);
    fam.add_command(sub);
    promote_family_flags(fam);
    EXPECT_TRUE(fam.flags[0].global);
    for (size_t i = 1; i < fam.flags.size(); ++i) EXPECT_FALSE(fam.flags[i].global);
    EXPECT_TRUE(fam.commands[0].flags[0].global);
    EXPECT_FALSE(fam.commands[0].commands[0].flags[0].global);
}

TEST(RootCommand, FamilyFlagsGlobalOnlyWhereTheFamilyHasVerbs) {
    Command root = build_root_command();
    // Writes the flag names in declared order with a star after a global one, so one comparison
    // covers names, order and scope: two global flags of skills give "domain* tools* ", the
    // trailing space included.
    auto flags_of = [](const Command& c) {
        std::string s;
        for (const auto& f : c.flags) s += f.name + (f.global ? "* " : " ");
        return s;
    };
    EXPECT_EQ(flags_of(*root.find_command("install")), "tools dry-run force offline ");
    EXPECT_EQ(flags_of(*root.find_command("skills")), "domain* tools* ");
    EXPECT_EQ(flags_of(*root.find_command("mcp")), "offline* ");
    // The lookup goes by the alias here and still finds devcompanion.
    EXPECT_EQ(flags_of(*root.find_command("dc")), "no-llm* template* request* id* workspace* ");
    EXPECT_EQ(flags_of(*root.find_command("project")), "ssh* workspace* repo* C* ");
    const Command* loop = root.find_command("loop");
    for (const auto& f : loop->flags) EXPECT_TRUE(f.global) << f.name;
    // gate-check is a leaf below loop, so its flags carry no star although those of loop itself
    // do.
    EXPECT_EQ(flags_of(*loop->find_command("gate-check")), "tier allow deny secret ");
    EXPECT_EQ(root.find_command("swarm")->flags.size(), 30u);
    for (const auto& f : root.find_command("swarm")->flags) EXPECT_TRUE(f.global) << f.name;

    // Parents that only group verbs do nothing on their own; skills also runs bare.
    for (const char* group :
         {"mcp", "plugin", "loop", "workspace", "memory", "project", "devcompanion", "swarm"})
        EXPECT_FALSE(root.find_command(group)->execute) << group;
    // completion judges a word that names none of its shells itself.
    EXPECT_TRUE(root.find_command("completion")->execute);
    for (const char* runs : {"version", "install", "skills", "ci-wait", "insights", "build",
                             "inventory", "matrix", "release", "serve", "gui"})
        EXPECT_TRUE(root.find_command(runs)->execute) << runs;
    // Also reaches a verb two levels down, to show that the action is attached there and not just
    // on the families.
    EXPECT_TRUE(root.find_command("swarm")->find_command("task")->find_command("next")->execute);
}

TEST(FlagListed, AcceptedForms) {
    std::vector<Flag> flags = {flag("json"), flag("version", "V"), flag("older-than")};
    // A long name takes two dashes, an abbreviation one, and both may carry "=value", even an
    // empty one as in "--json=".
    for (const char* yes :
         {"--json", "--json=", "--json=true", "--version", "-V", "-V=1", "--older-than=7d"})
        EXPECT_TRUE(flag_listed(flags, yes)) << yes;
    // Matching is exact and case-sensitive: "--older" is just the start of older-than, "-V1" has
    // its value attached without "=", and "json" lacks its dashes.
    for (const char* no :
         {"--JSON", "-json", "--jsonx", "-V1", "-VV", "-", "--", "--older", "-v", "json", ""})
        EXPECT_FALSE(flag_listed(flags, no)) << no;
    EXPECT_FALSE(flag_listed({}, "--json"));
}

TEST(GroupedHelp, TitleThenGeneratedHelp) {
    Command root = build_root_command();
    std::string help = grouped_help_from_cmd(root);
    std::string title = "quillmesh — Composable AI quillmesh CLI (" +
                        quillmesh::core::base::resolve_quillmesh_version() +
                        ")\n\nUsage: quillmesh";
    // Searching backwards from position 0 can match at the very start or nowhere, so this is a
    // test for a prefix.
    EXPECT_EQ(help.rfind(title, 0), 0u);
    EXPECT_EQ(help.find("Aliases: uninstall"), std::string::npos);
    // Without the alias in any description the aliases line is added.
    root.commands[3].description = "Remove files";
    // Index 3 is uninstall. Changing its description alone brings in the whole line,
    // devcompanion's alias included.
    help = grouped_help_from_cmd(root);
    // The expected line is 64 bytes long with both newlines, so a change to its text needs a new
    // number here.
    EXPECT_EQ(help.substr(help.size() - 64),
              "\nAliases: uninstall (alias: rollback), devcompanion (alias: dc)\n");
}

// Everything a node holds that the parse, the help or the dispatch reads.
std::string describe(const Command& c, const std::string& indent = "") {
    // The action itself is reduced to whether it is set. Children are indented four spaces
    // further, so the same nodes nested differently give a different string.
    std::string s = indent + c.name + "|" + c.alias + "|" + c.usage + "|" + c.description + "|" +
                    c.group + "|" + (c.execute ? "runs" : "-") + "|" + c.learn_more + "\n";
    for (const auto& e : c.examples) s += indent + "  example " + e + "\n";
    for (const auto& f : c.flags)
        s += indent + "  --" + f.name + " -" + f.abbrev + " " + f.description +
             (f.global ? " global" : "") + " " + std::to_string(static_cast<int>(f.kind)) + "\n";
    for (const auto& sub : c.commands) s += describe(sub, indent + "    ");
    return s;
}

TEST(RootCommandFor, BuildsOnlyTheFamilyTheLineReaches) {
    const Command full = build_root_command();
    // The first word that is not a switch decides: "nosuch install" reaches nothing, while a
    // leading help passes the choice on to the word after it. An alias is expected under the
    // command's main name, so rollback gives uninstall.
    struct Case {
        std::vector<std::string> args;
        const char* reached;  // "" when no family is reached
    } cases[] = {
        {{}, ""},
        {{"help"}, ""},
        {{"--json", "help", "swarm", "start"}, "swarm"},
        {{"help", "--", "install"}, "install"},
        {{"--", "install"}, ""},
        {{"--quiet", "dc", "status"}, "devcompanion"},
        {{"rollback", "--dry-run"}, "uninstall"},
        {{"--version=false", "loop", "list"}, "loop"},
        {{"version"}, ""},
        {{"nosuch", "install"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        const Command root = build_root_command_for(c.args);
        // The root's own help is the same whichever families were built.
        EXPECT_EQ(root.help_message(), full.help_message());
        ASSERT_EQ(root.commands.size(), full.commands.size());
        for (size_t i = 0; i < root.commands.size(); ++i) {
            const Command& got = root.commands[i];
            const Command& whole = full.commands[i];
            // The root is returned by value, so the parent pointers must name the object held here
            // and not one inside the builder.
            EXPECT_EQ(got.parent, &root);
            if (got.name == c.reached) {
                EXPECT_EQ(describe(got), describe(whole));
            } else {
                // Only what the root's help lists, and whether the word runs.
                EXPECT_EQ(got.name + got.alias + got.group + got.description + got.usage,
                          whole.name + whole.alias + whole.group + whole.description + whole.usage);
                EXPECT_EQ(static_cast<bool>(got.execute), static_cast<bool>(whole.execute));
                // A family that was not reached is an entry without verbs; its flags are not
                // compared.
                EXPECT_TRUE(got.commands.empty()) << got.name;
            }
        }
    }
}

}  // namespace
