// A gh call read as gh reads it: the command and sub-command, then every flag word by the
// row of that sub-command (clusters of short flags, attached values, "=" forms). The
// gate's classification, target and attribution all read calls through this one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/loop/gate_commands.h"

namespace quillmesh::core::loop {

struct GhFlagUse {
    std::string name;   // the long name, whichever form was written
    std::string value;  // a boolean's is "true" or "false"
    bool takes_value = false;
    // Where the value stands in the argument list, so a caller can rewrite it in place.
    std::size_t word = 0;
    std::size_t offset = 0;
    // As the sub-command's row declares the flag.
    GhBody body = GhBody::none;
    std::string adds;
    std::string replaces;
};

struct GhCall {
    std::string command;  // "" when the list holds no command word
    std::string sub;      // "" when there is none; aliases such as "ls" read as their command
    const GhSubcommand* row = nullptr;    // null when the gate does not know the call
    std::vector<std::string> positional;  // the words after command and sub that are no flag
    std::vector<GhFlagUse> flags;
    // Set when gh would read the call otherwise than the gate can, or the call changes what
    // later gh words mean; such a call is refused at every tier.
    std::string refusal;
    // False when gh has no such command of its own and would run an alias or extension.
    bool builtin = true;

    bool has(std::string_view name) const;
    // The last value given to a flag, as gh keeps it; "" when absent.
    std::string last(std::string_view name) const;
    // A boolean flag whose last use sets it.
    bool set(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// The call as the gh with these built-in words reads it.
GhCall read_gh_call(const std::vector<std::string>& args,
                    const GhBuiltins& builtins = gh_table_builtins());

}  // namespace quillmesh::core::loop
