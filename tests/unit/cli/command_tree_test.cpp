// The command-tree parser and the rebuilt argument list that leaves hand to the dispatcher.
#include <gtest/gtest.h>

#include "cli/invoke.h"
#include "cli/root_command.h"
#include "platform/cli/command.h"

using quillmesh::cli::OutputMode;
using namespace quillmesh::platform::cli;

namespace {

// A flag is local and has no short form unless the caller asks for it.
Flag flag(FlagKind kind, const char* name, const char* abbrev = "", bool global = false) {
    Flag f;
    f.kind = kind;
    f.name = name;
    f.abbrev = abbrev;
    f.global = global;
    return f;
}

// Filled by the callback, so ran tells a root call, whose path is empty, from a parse that stopped
// before any callback.
struct Seen {
    bool ran = false;
    std::vector<std::string> path;
    std::vector<std::string> args;
    OutputMode mode = OutputMode::text;
};

// root --json --quiet -V | fam (alias f) with family flags | task -> next, and a leaf "solo".
Command tree(Seen& seen) {
    // The one callback is shared by root, next, show and solo. It holds a reference to seen, which
    // must therefore outlive the returned tree.
    Callback record = [&seen](Command& c) -> std::optional<int> {
        seen.ran = true;
        seen.path = quillmesh::cli::command_path(c);
        seen.args = quillmesh::cli::rebuild_arguments(c);
        seen.mode = quillmesh::cli::mode_from_cmd(c.flags);
        return std::nullopt;
    };
    Command root;
    root.name = "prog";
    root.posix_mode = true;
    root.disable_man = true;
    root.add_flag(flag(FlagKind::Bool, "json", "", true));
    root.add_flag(flag(FlagKind::Bool, "quiet", "", true));
    root.add_flag(flag(FlagKind::Bool, "version", "V"));
    root.execute = record;

    Command fam;
    fam.name = "fam";
    fam.alias = "f";
    fam.add_flag(flag(FlagKind::Bool, "force", "F"));
    fam.add_flag(flag(FlagKind::String, "workspace", "C"));
    fam.add_flag(flag(FlagKind::Int, "priority"));
    fam.add_flag(flag(FlagKind::Float, "ratio"));
    fam.add_flag(flag(FlagKind::StringList, "tag"));
    Flag on;
    on = flag(FlagKind::Bool, "defaulted");
    // The default is true so that tests can tell a flag that is on by default from one the user
    // typed.
    on.default_values = {"true"};
    fam.add_flag(on);
    Command task;
    task.name = "task";
    Command next;
    next.name = "next";
    next.execute = record;
    task.add_command(next);
    fam.add_command(task);
    Command show;
    show.name = "show";
    show.execute = record;
    fam.add_command(show);
    root.add_command(fam);

    Command solo;
    solo.name = "solo";
    solo.execute = record;
    solo.add_flag(flag(FlagKind::IntList, "n"));
    Flag port = flag(FlagKind::Int, "port");
    // These two settings let port take "80x" or an empty value and pass it on unchanged, where the
    // plain Int flag priority rejects "abc".
    port.lenient = true;
    port.as_typed = true;
    solo.add_flag(port);
    root.add_command(solo);
    // Flags declared on fam become usable after its subcommands, as in "fam task next -F". The
    // leaf solo is outside the family, so "solo --force" remains an error.
    quillmesh::cli::promote_family_flags(root);
    root.setup();
    return root;
}

// Builds a new tree for each call so that no flag value carries over, and puts the program name in
// front because Command::parse expects it as the first word.
int parse(Seen& seen, std::vector<std::string> words) {
    Command t = tree(seen);
    words.insert(words.begin(), "prog");
    return t.parse(words);
}

using Args = std::vector<std::string>;

TEST(CommandTree, LeafTwoLevelsDownGetsPathFlagsThenPositionals) {
    Seen s;
    ASSERT_EQ(parse(s, {"fam", "task", "next", "pos", "-F", "--json"}), 0);
    ASSERT_TRUE(s.ran);
    EXPECT_EQ(s.path, (Args{"fam", "task", "next"}));
    // The family name is left out of the rebuilt list, though path keeps it. The rest is
    // subcommands, flags in long form, then positionals, so "pos" moves behind flags that were
    // typed after it.
    EXPECT_EQ(s.args, (Args{"task", "next", "--force", "--json", "pos"}));
    EXPECT_EQ(s.mode, OutputMode::json);
}

TEST(CommandTree, FlagFormsAndKindsRebuildToLongForm) {
    // Numbers are parsed and printed again: 0x1F becomes 31, -1_000 becomes -1000, 2 as a float
    // becomes 2.0, and 08 is read as decimal 8. An empty string flag vanishes, but an empty list
    // element is kept. A bool set to false gives no token.
    struct Case {
        Args words;
        Args args;
    } cases[] = {
        {{"f", "show", "--workspace=/w"}, {"show", "--workspace", "/w"}},
        {{"fam", "show", "-C", "/w"}, {"show", "--workspace", "/w"}},
        {{"fam", "show", "-C=/w"}, {"show", "--workspace", "/w"}},
        {{"fam", "show", "--workspace="}, {"show"}},  // empty string: not given
        {{"fam", "show", "--tag", "a", "--tag=", "--tag", "b"},
         {"show", "--tag", "a", "--tag", "", "--tag", "b"}},
        {{"fam", "show", "--priority", "0x1F"}, {"show", "--priority", "31"}},
        {{"fam", "show", "--priority=-1_000"}, {"show", "--priority", "-1000"}},
        {{"fam", "show", "--ratio", "2"}, {"show", "--ratio", "2.0"}},
        {{"fam", "show", "--ratio", "1e7"}, {"show", "--ratio", "1e+07"}},
        {{"fam", "show", "--ratio=0.5", "--force=false"}, {"show", "--ratio", "0.5"}},
        {{"fam", "--force", "show"}, {"show", "--force"}},  // parent flag, global
        {{"--quiet", "fam", "show", "--json"}, {"show", "--json", "--quiet"}},
        {{"fam", "show", "--defaulted"}, {"show", "--defaulted"}},
        {{"fam", "show", "--", "--force", "-x"}, {"show", "--force", "-x"}},
        {{"solo", "--n", "3", "--n", "08"}, {"--n", "3", "--n", "8"}},
        // A number its command reads as typed: neither converted nor dropped when empty.
        {{"solo", "--port", ""}, {"--port", ""}},
        {{"solo", "--port=", "--n", "1"}, {"--n", "1", "--port", ""}},
        {{"solo", "--port", "80x"}, {"--port", "80x"}},
    };
    // Flags come out in the order they were declared, not typed: --quiet before --json is rebuilt
    // as --json --quiet, and --port before --n as --n --port. The "--" marker itself is dropped
    // and the words after it are passed as positionals.
    for (const auto& c : cases) {
        Seen s;
        ASSERT_EQ(parse(s, c.words), 0) << ::testing::PrintToString(c.words);
        EXPECT_EQ(s.args, c.args) << ::testing::PrintToString(c.words);
    }
}

// The flag named defaulted has the value true here, yet only flags that were really given are
// rebuilt, so the list holds just the subcommand.
TEST(CommandTree, DefaultTrueBoolNotGivenGivesNoToken) {
    Seen s;
    ASSERT_EQ(parse(s, {"fam", "show"}), 0);
    EXPECT_EQ(s.args, (Args{"show"}));
    EXPECT_EQ(s.mode, OutputMode::text);
}

TEST(CommandTree, JsonWinsOverQuiet) {
    Seen s;
    ASSERT_EQ(parse(s, {"solo", "--quiet", "--json"}), 0);
    EXPECT_EQ(s.mode, OutputMode::json);
    // The mode picks JSON, but both flags are still passed on.
    EXPECT_EQ(s.args, (Args{"--json", "--quiet"}));
}

TEST(CommandTree, OnlyTheFirstWordSelectsACommand) {
    Seen s;
    ASSERT_EQ(parse(s, {"oops", "fam"}), 0);
    // As oops is no command, the root runs and the later fam is taken as a plain word.
    EXPECT_TRUE(s.path.empty());  // the root's own callback ran
    // The helper hides its tree, so a second one is parsed directly to read the positionals.
    Command t = tree(s);
    t.parse({"prog", "oops", "fam"});
    EXPECT_EQ(t.args, (Args{"oops", "fam"}));
}

// Covers unknown flags, values that do not convert, a missing value and a family flag used outside
// its family. Each must return 1, write something to stderr and leave the callback uncalled.
TEST(CommandTree, ParseErrorsEndWithOne) {
    for (Args words :
         {Args{"solo", "--bogus"}, Args{"solo", "-nx"}, Args{"fam", "show", "--priority", "abc"},
          Args{"fam", "show", "--ratio=x"}, Args{"fam", "show", "--workspace"},
          Args{"fam", "show", "--force=maybe"}, Args{"solo", "--force"}}) {
        Seen s;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse(s, words), 1) << ::testing::PrintToString(words);
        EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
        EXPECT_FALSE(s.ran);
    }
}

TEST(CommandTree, DefaultHelpAnswersBeforeCallbacks) {
    // Help works as a long flag, a short flag and a leading word, also for fam and task, which
    // have no callback of their own.
    for (Args words :
         {Args{"fam", "show", "--help"}, Args{"fam", "-h"}, Args{"help", "fam", "task"}}) {
        Seen s;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(parse(s, words), 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(out.rfind("Usage: prog fam", 0), 0u) << out;
        EXPECT_FALSE(s.ran);
    }
}

TEST(CommandTree, HelpListsOwnInheritedAndBuiltinFlags) {
    Seen s;
    Command t = tree(s);
    // Indices follow the order in which tree() adds commands: fam, then task, then next. Adding
    // another command ahead of one of them shifts this lookup.
    const Command& next = t.commands[0].commands[0].commands[0];
    std::string help = next.help_message();
    EXPECT_NE(help.find("Usage: prog fam task next [flags]"), std::string::npos);
    EXPECT_NE(help.find("Global flags:"), std::string::npos);
    EXPECT_NE(help.find("-C, --workspace <string>"), std::string::npos);
    EXPECT_NE(help.find("-h, --help"), std::string::npos);
    std::string man = next.manpage();
    EXPECT_EQ(man.rfind(".TH PROG-FAM-TASK-NEXT 1", 0), 0u);
}

TEST(CommandTree, GetBoolFailsForMissingOrNonBoolFlags) {
    Seen s;
    Command t = tree(s);
    EXPECT_FALSE(t.get_bool("nope").ok());
    EXPECT_FALSE(t.commands[0].get_bool("workspace").ok());
    // Nothing has been parsed yet, so the value read is the declared default. A missing flag and a
    // string flag give an error instead of false.
    auto v = t.commands[0].get_bool("defaulted");
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(*v);
}

}  // namespace
