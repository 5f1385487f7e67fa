// The shape of a command node as plain data (names, aliases, help texts, groups and flag
// declarations) and the root's table of top-level commands. Each command declares its own
// node in src/cli/commands/<command>.cpp; the command layer turns these into its own nodes,
// so the tables can be read and tested without it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::cli::tables {

enum class FlagKind { Bool, Int, String };

struct FlagSpec {
    std::string name;
    std::string abbrev;  // one letter, or empty
    FlagKind kind = FlagKind::Bool;
    std::string default_value;  // empty: no default declared
    std::string help;
    // A number the command reads from the text as typed, refusing what is not one: the text
    // reaches its options parser unconverted (an empty value included).
    bool as_typed = false;
};

struct CommandSpec {
    std::string name;
    std::string alias;
    std::string usage;
    std::string description;
    std::string group;  // help heading; only top-level commands have one
    bool runs = true;   // false: a parent that does nothing on its own
    // With runs false: a word that names none of the verbs still reaches the family, which
    // judges it itself (completion answers an unknown shell its own way).
    bool runs_on_other_words = false;
    std::vector<FlagSpec> flags;
    std::vector<CommandSpec> subcommands;
    std::vector<std::string> examples;
    std::string learn_more;
};

inline constexpr const char* kMetaGroup = "Meta";
inline constexpr const char* kConsumerGroup = "Consumer commands";
inline constexpr const char* kAdvancedGroup = "Advanced commands";

// Every family's node (declared with the commands), in the order the root adds them.
std::vector<CommandSpec> family_command_specs();

// What the root's own help shows of a top-level command, kept as static data so that the
// help listing and the choice of a command need no family's table built.
struct TopLevelEntry {
    std::string_view name;
    std::string_view alias;
    std::string_view group;
    std::string_view description;
    std::string_view usage;
    bool runs = true;
    bool runs_on_other_words = false;
    CommandSpec (*spec)() = nullptr;  // the whole node; null for a plain leaf
};

// Every top-level command in the order the help lists them.
std::span<const TopLevelEntry> top_level_entries();
// The entry named `name` (not an alias); null when there is none.
const TopLevelEntry* top_level_entry(std::string_view name);

// Builders shared by the commands' tables.
FlagSpec bool_flag(std::string name, std::string help);
FlagSpec int_flag(std::string name, std::string help);
// A number flag whose command reads the text as typed (see FlagSpec::as_typed).
FlagSpec typed_int_flag(std::string name, std::string help);
FlagSpec string_flag(std::string name, std::string help, std::string abbrev = "");
CommandSpec leaf(std::string name, std::string description, std::string usage = "");
// The top-level node named `name` as its entry describes it, without flags or verbs.
CommandSpec top_level(std::string_view name);
}  // namespace quillmesh::cli::tables
