// A small command-tree parser: nested commands with aliases and help groups, typed flags
// with abbreviations and global inheritance, POSIX flag forms, callbacks, generated help
// and manual pages. Parse errors go to standard error and give exit code 1.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::platform::cli {

enum class FlagKind { Bool, Int, Float, String, IntList, FloatList, StringList };

struct Flag {
    FlagKind kind = FlagKind::Bool;
    std::string name;
    std::string abbrev;  // one letter or empty
    std::string description;
    bool global = false;  // accepted by every command below the one declaring it
    std::vector<std::string> default_values;
    bool builtin = false;  // added by the parser itself (help, man, version)
    // A number flag whose value the command reads itself, leniently ("30d" as 30): any text
    // is taken, none is refused here.
    bool lenient = false;
    // Handed to the command as typed, never converted or dropped when empty: the command
    // refuses a value it cannot take.
    bool as_typed = false;

    // Filled by the parse.
    bool found = false;
    std::vector<std::string> values;  // as given, in order

    bool is_list() const;
    // Whether `token` selects this flag; `posix` picks "--name"/"-x" over "-name".
    bool matches(const std::string& token, bool posix) const;
};

struct Command;

// A callback either lets the parse go on (nullopt) or ends it with an exit code.
using Callback = std::function<std::optional<int>(Command&)>;

struct Command {
    std::string name;
    std::string alias;
    std::string usage;  // shown after the command path in the usage line
    std::string description;
    std::string version;
    std::string group;  // heading under which the parent's help lists this command
    std::string man_description;
    std::vector<std::string> examples;
    std::string learn_more;
    Callback pre_execute;
    Callback execute;
    // Answers a value flag given last (the token as typed) in place of the parser's own error;
    // the nearest one up the tree is used.
    std::function<int(Command&, const std::string& token)> missing_value;
    // Answers the parser's own refusals (an unknown flag or command, a bad value) in place of
    // its line on standard error, returning the exit code; nullopt keeps that line. The
    // nearest one up the tree is used.
    std::function<std::optional<int>(const std::string& message)> refuse;
    std::vector<Flag> flags;
    std::vector<Command> commands;
    bool posix_mode = false;
    bool disable_help = false;
    bool disable_man = false;
    bool disable_version = false;

    // Set by setup() and parse().
    Command* parent = nullptr;
    std::vector<std::string> args;  // positional arguments left on the command reached

    Command& add_flag(Flag f);
    Command& add_command(Command c);

    // Links every command to its parent and copies the POSIX mode down the tree.
    // Needed again after the tree was copied or moved.
    void setup();

    // Parses an argument list whose first entry is the program path, runs the callbacks of
    // the command reached and returns the exit code (0 when nothing ended the parse).
    int parse(const std::vector<std::string>& argv);

    bool is_root() const { return parent == nullptr; }
    // The command's name preceded by its ancestors' names, separated by spaces.
    std::string full_name() const;
    const Flag* find_flag(const std::string& flag_name) const;
    const Command* find_command(const std::string& word) const;
    // Reads a boolean flag; fails when there is no such flag or it is not boolean.
    Result<bool> get_bool(const std::string& flag_name) const;

    std::string help_message() const;
    std::string manpage() const;

  private:
    int parse_level(std::vector<std::string> tokens);
    // The refusal `message`, through the nearest `refuse` up the tree or on standard error.
    int refused(const std::string& message) const;
    void add_default_flags();
    int run_callbacks();
    int answer_default_flags(bool& answered);
};

// Reads a flag value text as true or false the way the parser accepts it.
std::optional<bool> read_bool(const std::string& text);

}  // namespace quillmesh::platform::cli
