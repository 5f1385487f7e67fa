// Turns a plain-data description of a command (name, alias, usage, description, group,
// whether it runs, flags, subcommands, examples, learn-more text) into a parser node, so
// command tables can stay free of the parser. Any record with those members serves.
#pragma once

#include "cli/invoke.h"
#include "platform/cli/command.h"

namespace quillmesh::cli {

template <class FlagSpec>
platform::cli::Flag flag_from_spec(const FlagSpec& spec) {
    using Kind = decltype(spec.kind);
    platform::cli::Flag f;
    f.name = spec.name;
    f.abbrev = spec.abbrev;
    f.description = spec.help;
    f.kind = spec.kind == Kind::Int      ? platform::cli::FlagKind::Int
             : spec.kind == Kind::String ? platform::cli::FlagKind::String
                                         : platform::cli::FlagKind::Bool;
    // Every whole number of this command line is read by the lenient conversion of the
    // command that takes it, so no value is refused before that reader sees it.
    f.lenient = f.kind == platform::cli::FlagKind::Int;
    if constexpr (requires { spec.as_typed; }) f.as_typed = spec.as_typed;
    if (!spec.default_value.empty()) f.default_values = {spec.default_value};
    return f;
}

// Nodes that run get the common leaf action; parents that do not run only hold verbs.
template <class CommandSpec>
platform::cli::Command command_from_spec(const CommandSpec& spec) {
    platform::cli::Command c;
    c.name = spec.name;
    c.alias = spec.alias;
    c.usage = spec.usage;
    c.description = spec.description;
    c.group = spec.group;
    c.examples = spec.examples;
    c.learn_more = spec.learn_more;
    if (spec.runs) {
        c.execute = qmx_exec;
    } else if constexpr (requires { spec.runs_on_other_words; }) {
        if (spec.runs_on_other_words)
            c.execute = [](platform::cli::Command& cmd) -> std::optional<int> {
                if (cmd.args.empty()) return std::nullopt;
                return qmx_exec(cmd);
            };
    }
    for (const auto& f : spec.flags) c.add_flag(flag_from_spec(f));
    for (const auto& sub : spec.subcommands) c.add_command(command_from_spec(sub));
    return c;
}

}  // namespace quillmesh::cli
