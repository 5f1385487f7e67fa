// The gh sub-commands the gate knows, one row each: its flags as gh defines them, which take
// values, which carry a body the agent wrote, the action the call takes and where its target
// stands. A sub-command that is not in the table is refused; adding one touches only its row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::loop {

// How a row finds the call's action.
//  - "" (a read), "push", "merge", "close", "delete", "comment": that action, with what the
//    row's flags add or put in its place;
//  - "edit": each flag given is its own action ("push" unless it names another; a state of
//    "closed" is "close"), and an edit that names none is "push";
//  - "api": the endpoint table and the GraphQL reader (gate_api.h);
//  - "refused": never allowed, for `refusal`.
// Flags: blank-separated "x/name", x the short letter or "-" for none, then
//  - "=" when it takes a value;
//  - "*" a body given as text, "@" a body read from a file ("-" for standard input): the
//    attribution goes in front of it;
//  - "?" a body gh fills from elsewhere (the commits, an editor, a prompt) unless the call gives
//    a body flag;
//  - "!" refused whenever it is used (a body the gate cannot mark, a token printed);
//  - ">action" the action it adds to the call's, "^action" the action it puts in place of
//    the row's own.
enum class GhTarget {
    none,
    number,  // the first positional word, when it is all digits
    api,     // the api path
};

// What a row's flags take besides their own.
enum GhTraits : unsigned {
    kNoTraits = 0,
    kRepoFlag = 1,    // -R/--repo
    kJsonOutput = 2,  // --json, --jq, --template
    kNeedsBody = 4,   // the call gives its body: without one gh takes it from an editor or a
                      // prompt, where the gate cannot mark it
};

struct GhSubcommand {
    std::string_view command;
    // "" for a command without sub-commands, or a command called bare; a group's sub-command
    // is written with its group ("deploy-key add").
    std::string_view sub;
    std::string_view aliases;  // other names gh takes for `sub`, blank-separated
    std::string_view action;
    GhTarget target;
    unsigned traits;
    std::string_view flags;
    std::string_view refusal = "";
};

std::span<const GhSubcommand> gh_subcommands();

// The command words a gh has built in (its help topics included). A word outside them is one
// gh looks up as an alias or an extension, whatever the table says of it; `source` names that
// gh in messages.
struct GhBuiltins {
    std::string source;
    std::vector<std::string> words;
    bool has(std::string_view word) const;
};
// The gh version the table's rows and flags are written for, and its built-in words: what the
// gate judges by where the installed gh's own are not known.
inline constexpr std::string_view kGhTableVersion = "2.23.0";
const GhBuiltins& gh_table_builtins();
// The built-in words `gh help` lists: every section of commands but the extensions', and the
// help topics; "help" and "version" are every gh's.
GhBuiltins gh_builtins_from_help(std::string_view help_text, std::string source);
// The row of `command` `sub` (names as the table writes them); null when there is none.
const GhSubcommand* find_gh_subcommand(std::string_view command, std::string_view sub);

// Whether the command word has sub-commands, and whether `sub` is a group of them.
bool gh_command_known(std::string_view command);
bool gh_command_has_subs(std::string_view command);
bool gh_sub_is_group(std::string_view command, std::string_view sub);
// The table's name for a command word or a sub-command word gh also takes.
std::string_view gh_canonical_command(std::string_view word);
std::string_view gh_canonical_sub(std::string_view command, std::string_view word);

enum class GhBody {
    none,
    text,     // "*"
    file,     // "@"
    filled,   // "?"
    refused,  // "!"
};

struct GhFlagSpec {
    char letter = 0;  // 0 when the flag has no short form
    std::string name;
    bool takes_value = false;
    GhBody body = GhBody::none;
    std::string adds;      // ">action"
    std::string replaces;  // "^action"
};

// Every flag of the row, its traits' and help included.
std::vector<GhFlagSpec> gh_flag_specs(const GhSubcommand& row);

// Why the gate refuses a row of kNeedsBody called without a body flag.
std::string gh_body_refusal(const GhSubcommand& row);
// Why the gate cannot let a flag of kind "?" or "!" through.
std::string gh_flag_refusal(const GhSubcommand& row, std::string_view flag, GhBody body);

}  // namespace quillmesh::core::loop
