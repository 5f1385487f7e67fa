/*
 * Holds the declared command tables to rules of their own and to the option parsers that read the
 * same words. One test walks the specs recursively for duplicates and missing texts. Two more run
 * the parsers: the first feeds them declared flags and reads the error back, the second records
 * the grammar a parser scans and compares it with the table in both directions. The remaining
 * tests fix counts, positions, aliases and help texts. The maps from family name to parser are
 * kept by hand, and the grammar test fails for a family that declares flags without an entry, gui
 * excepted.
 */
#include "cli/tables/command_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "cli/commands/commands.h"
#include "cli/options/grammar.h"

using namespace quillmesh::cli::tables;
using namespace quillmesh::cli::commands;

namespace {

// Checks one node and then its verbs, with the path carried along for the failure text. Names and
// aliases go into one set, so an alias equal to a sibling's name counts as a duplicate. The set is
// new for each node, so two families may both have a verb called list.
void check_node(const CommandSpec& node, const std::string& path) {
    std::set<std::string> names;
    for (const auto& sub : node.subcommands) {
        EXPECT_TRUE(names.insert(sub.name).second) << path << ": duplicate " << sub.name;
        if (!sub.alias.empty()) {
            EXPECT_TRUE(names.insert(sub.alias).second) << path << ": duplicate " << sub.alias;
        }
        EXPECT_FALSE(sub.description.empty()) << path << " " << sub.name;
        check_node(sub, path + " " + sub.name);
    }
    // Flag names have to be unique within this node only; a verb is not compared with its parent.
    // The five reserved names are the ones promote_family_flags leaves local.
    std::set<std::string> flags;
    for (const auto& f : node.flags) {
        EXPECT_TRUE(flags.insert(f.name).second) << path << ": duplicate flag " << f.name;
        for (const char* reserved : {"json", "quiet", "help", "version", "man"})
            EXPECT_NE(f.name, reserved) << path;
        EXPECT_LE(f.abbrev.size(), 1u) << path << " " << f.name;
        EXPECT_FALSE(f.help.empty()) << path << " " << f.name;
    }
}

// Compares names and not aliases, and gives null when nothing matches. The result points into the
// list passed in, so callers keep that list in a variable for as long as they use it.
const CommandSpec* find(const std::vector<CommandSpec>& list, const std::string& name) {
    for (const auto& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

// Runs a family's parser and gives its error message, or an empty string when it accepts the
// words. "no parser" marks a family without an entry in the map, which the caller skips.
std::string failure_of(const std::string& family, const std::vector<std::string>& args) {
    using Parser = std::function<std::string(const std::vector<std::string>&)>;
    // Generic because the parsers return different result types that share just ok() and
    // message().
    auto msg = [](auto r) { return r.ok() ? std::string() : r.message(); };
    static const std::map<std::string, Parser> parsers = {
        {"install", [&](auto& a) { return msg(parse_install_options(a)); }},
        {"update", [&](auto& a) { return msg(parse_update_options(a)); }},
        {"uninstall", [&](auto& a) { return msg(parse_uninstall_options(a)); }},
        {"skills", [&](auto& a) { return msg(parse_skills_options(a)); }},
        {"ci-wait", [&](auto& a) { return msg(parse_ci_wait_options(a)); }},
        {"serve", [&](auto& a) { return msg(parse_serve_options(a, std::nullopt)); }},
        {"devcompanion", [&](auto& a) { return msg(parse_dc_options(a)); }},
        {"loop", [&](auto& a) { return msg(parse_loop_options(a)); }},
        {"workspace", [&](auto& a) { return msg(parse_workspace_options(a)); }},
        {"project", [&](auto& a) { return msg(parse_project_options(a)); }},
        {"memory", [&](auto& a) { return msg(parse_memory_options(a)); }},
        {"swarm", [&](auto& a) { return msg(parse_swarm_options(a)); }},
    };
    auto it = parsers.find(family);
    return it == parsers.end() ? "no parser" : it->second(args);
}

}  // namespace

TEST(CommandSpecs, NamesAliasesAndFlagsAreUniquePerNode) {
    // The families are hung below a made-up root so that the same walk also compares their own
    // names and aliases with each other.
    CommandSpec root;
    root.subcommands = family_command_specs();
    check_node(root, "quillmesh");
}

// Every value flag a family node declares must be one its parser reads, and every switch
// one the parser takes without a value; the two tables drifting apart would silently drop
// options.
TEST(CommandSpecs, DeclaredFamilyFlagsAreTheOnesTheParsersRead) {
    for (const auto& family : family_command_specs()) {
        if (failure_of(family.name, {}) == "no parser") continue;
        // Install, update and uninstall take no words at all.
        const bool takes_words = failure_of(family.name, {"verb"}).empty();
        // Puts the flag behind a word where the family accepts one. For the others the word itself
        // would be refused, and the error would say nothing about the flag.
        auto after_verb = [&](const std::string& token) {
            return takes_words ? std::vector<std::string>{"verb", token}
                               : std::vector<std::string>{token};
        };
        for (const auto& f : family.flags) {
            const std::string token = "--" + f.name;
            if (f.kind == FlagKind::Bool) {
                EXPECT_EQ(failure_of(family.name, after_verb(token)), "")
                    << family.name << " " << token;
            } else {
                // The flag is the last word, so a parser that knows it as a value flag must
                // complain about the missing value, in exactly these words. A parser that took it
                // for a switch would accept it, and the two would differ.
                EXPECT_EQ(failure_of(family.name, after_verb(token)),
                          token + " requires an argument")
                    << family.name << " " << token;
            }
            // The message repeats the word as typed, so the short form is expected here and not
            // the long name.
            if (!f.abbrev.empty() && f.kind != FlagKind::Bool) {
                EXPECT_EQ(failure_of(family.name, after_verb("-" + f.abbrev)),
                          "-" + f.abbrev + " requires an argument")
                    << family.name;
            }
        }
    }
}

// The words a family's table declares ("--name" and "-x") anywhere in its node; the gate
// verbs' flags are the gh command's own words, which the gate reads from the process
// arguments, not through the options parser.
void declared_words(const CommandSpec& node, std::set<std::string>& out) {
    // Returning here leaves out the gate verb's own flags and anything below it.
    if (node.name.starts_with("gate-")) return;
    for (const auto& f : node.flags) {
        out.insert("--" + f.name);
        if (!f.abbrev.empty()) out.insert("-" + f.abbrev);
    }
    // The verbs add to the same set as their family, because one parser reads the words for all of
    // them.
    for (const auto& sub : node.subcommands) declared_words(sub, out);
}

// Table and grammar compared both ways: a flag declared but never parsed would be accepted and
// silently dropped; one parsed but not declared is refused before its parser sees it.
TEST(CommandSpecs, EveryTableFlagHasAGrammarRowAndEveryGrammarRowATableFlag) {
    using Parse = std::function<void()>;
    // These calls are made for their side effect, the grammar reported to the observer, so they
    // pass no words and drop the result.
    const std::map<std::string, Parse> parsers = {
        {"install", [] { (void)parse_install_options({}); }},
        {"update", [] { (void)parse_update_options({}); }},
        {"uninstall", [] { (void)parse_uninstall_options({}); }},
        {"build", [] { (void)parse_build_options({}); }},
        {"diff", [] { (void)parse_diff_options({}); }},
        {"doctor", [] { (void)parse_doctor_options({}); }},
        {"mcp", [] { (void)parse_mcp_options({}); }},
        {"plugin", [] { (void)parse_plugin_options({}); }},
        {"insights", [] { (void)parse_insights_options({}); }},
        {"skills", [] { (void)parse_skills_options({}); }},
        {"ci-wait", [] { (void)parse_ci_wait_options({}); }},
        {"serve", [] { (void)parse_serve_options({}, std::nullopt); }},
        {"devcompanion", [] { (void)parse_dc_options({}); }},
        {"loop", [] { (void)parse_loop_options({}); }},
        {"memory", [] { (void)parse_memory_options({}); }},
        {"workspace", [] { (void)parse_workspace_options({}); }},
        {"project", [] { (void)parse_project_options({}); }},
        {"swarm", [] { (void)parse_swarm_options({}); }},
    };
    // Collects the families that were really compared, for the count at the end.
    std::set<std::string> checked;
    for (const auto& family : family_command_specs()) {
        auto parse = parsers.find(family.name);
        std::set<std::string> table;
        declared_words(family, table);
        // gui reads its few words itself (gui::parse_gui_options), without a grammar.
        if (family.name == "gui") continue;
        // A family without a parser passes only when its whole node, verbs included, declares no
        // flag.
        if (parse == parsers.end()) {
            EXPECT_TRUE(table.empty()) << family.name << " declares flags but has no parser";
            continue;
        }
        checked.insert(family.name);
        std::set<std::string> grammar;
        int scans = 0;
        // The observer writes into grammar and scans, which live for one round of this loop. It is
        // therefore taken away again right after the parse, before they go out of scope.
        quillmesh::cli::options::observe_grammars([&](const auto& g) {
            ++scans;
            for (const auto& v : g.values) grammar.insert(v.word);
            for (const auto& w : g.switches) grammar.insert(w.word);
        });
        parse->second();
        quillmesh::cli::options::observe_grammars(nullptr);
        // No scan would leave the grammar empty, and a second one would mix two grammars into one
        // set, so the comparison below needs exactly one.
        EXPECT_EQ(scans, 1) << family.name;
        // The output switches are the root's, which some parsers read as well.
        for (const char* output : {"--json", "--quiet"}) grammar.erase(output);
        // Swarm's parser also takes words the tree does not declare, for callers other than
        // the command line: the help request of prune and cleanup, and the older spelling.
        if (family.name == "swarm")
            for (const char* extra : {"-h", "--help", "--older_than"}) grammar.erase(extra);
        for (const auto& word : table)
            EXPECT_TRUE(grammar.count(word))
                << family.name << ": " << word << " is declared but no grammar row reads it";
        for (const auto& word : grammar)
            EXPECT_TRUE(table.count(word))
                << family.name << ": " << word << " is read but the table does not declare it";
    }
    // An entry whose name matches no family would otherwise go unused without a sign. Equal sizes
    // show that each parser in the map had its turn.
    EXPECT_EQ(checked.size(), parsers.size());
}

TEST(CommandSpecs, SwarmShape) {
    auto swarm = swarm_command_spec();
    EXPECT_EQ(swarm.group, kAdvancedGroup);
    EXPECT_FALSE(swarm.runs);
    ASSERT_EQ(swarm.subcommands.size(), 33u);
    EXPECT_EQ(swarm.subcommands.front().name, "recipes");
    EXPECT_EQ(swarm.subcommands.back().name, "prune");
    ASSERT_EQ(swarm.flags.size(), 30u);
    EXPECT_EQ(swarm.flags.front().name, "older-than");
    // This flag has the same letter as name and abbreviation, so its declared words are "--C" and
    // "-C".
    EXPECT_EQ(swarm.flags[11].name, "C");
    EXPECT_EQ(swarm.flags[11].abbrev, "C");
    EXPECT_EQ(swarm.flags.back().name, "current");
    auto task = find(swarm.subcommands, "task");
    // Stops the test before the pointer is used, should the verb be missing.
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->subcommands.size(), 2u);
    EXPECT_EQ(task->subcommands[1].name, "complete");
    EXPECT_EQ(find(swarm.subcommands, "list")->alias, "ls");
}

TEST(CommandSpecs, LoopAcceptsNonInteractiveAndSecretsPointToEnvironment) {
    auto loop = loop_command_spec();
    ASSERT_EQ(loop.subcommands.size(), 12u);
    // Stays false when the flag is missing as well as when it is declared with a value, so the one
    // check covers both.
    bool non_interactive = false;
    for (const auto& f : loop.flags)
        if (f.name == "non-interactive") non_interactive = f.kind == FlagKind::Bool;
    EXPECT_TRUE(non_interactive);
    // The switch stands between the verb and the name on purpose: if it took a value it would
    // swallow "nightly", and the name would not arrive.
    auto parsed = parse_loop_options({"run", "--non-interactive", "nightly"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->name, "nightly");

    for (const char* verb : {"gate-issue-receipt", "gate-check"}) {
        const auto* node = find(loop.subcommands, verb);
        ASSERT_NE(node, nullptr);
        // Looks at the last flag of the verb, so the secret has to stay at the end of the list.
        EXPECT_NE(node->flags.back().help.find("QMX_GATE_SECRET"), std::string::npos);
    }
    auto serve = serve_command_spec();
    EXPECT_NE(serve.flags[3].help.find("QUILLMESH_TOKEN"), std::string::npos);
}

TEST(CommandSpecs, AliasesAndParentsWithoutAction) {
    auto all = family_command_specs();
    EXPECT_EQ(find(all, "uninstall")->alias, "rollback");
    EXPECT_EQ(find(all, "devcompanion")->alias, "dc");
    EXPECT_EQ(find(all, "gui")->alias, "desktop");
    // completion is listed here although the built tree gives it an action. The runs field of the
    // table and the execute of the tree can therefore differ, and one must not be read for the
    // other.
    for (const char* parent : {"mcp", "plugin", "completion", "loop", "workspace", "project",
                               "memory", "devcompanion", "swarm"})
        EXPECT_FALSE(find(all, parent)->runs) << parent;
    EXPECT_TRUE(find(all, "skills")->runs);
}
