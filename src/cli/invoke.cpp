/*
 * Carries a parsed command from the parser to the dispatcher. qmx_exec is the callback: it answers
 * the help flag, or hands over to invoke_from_cli_cmd, which turns the parsed flags back into a
 * plain token list and calls execute_command with it. The tokens are rebuilt because the families
 * read their options from such a list and not from the parser's flags. The output mode is taken
 * from the flags separately.
 */
#include "cli/invoke.h"

#include <cstdlib>
#include <exception>

#include "cli/dispatch.h"
#include "cli/domain_error.h"
#include "core/base/numbers.h"
#include "core/base/startup.h"
#include "core/swarm/swarm.h"

namespace quillmesh::cli {

using platform::cli::Command;
using platform::cli::Flag;
using platform::cli::FlagKind;

std::vector<std::string> command_path(const Command& cmd) {
    std::vector<std::string> path;
    // Stops at the command without a parent, so the root's own name is left out and the root
    // itself gives an empty path. A prune command under swarm gives "swarm", "prune".
    for (const Command* c = &cmd; c->parent; c = c->parent) path.insert(path.begin(), c->name);
    return path;
}

namespace {

// The first flag of that name decides. Its default counts only when no value was given, and a flag
// of another kind or an unreadable value is false.
bool flag_true(const std::vector<Flag>& flags, const std::string& name) {
    for (const auto& f : flags) {
        if (f.name != name) continue;
        if (f.kind != FlagKind::Bool) return false;
        const auto& vals = f.values.empty() ? f.default_values : f.values;
        return !vals.empty() && platform::cli::read_bool(vals.front()).value_or(false);
    }
    return false;
}

double read_double(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // No number at the start gives 0, while text after a number is ignored: "1.5x" gives 1.5.
    return end == text.c_str() ? 0.0 : v;
}

std::string int_token(const std::string& text) {
    return std::to_string(core::base::lenient_int(text));
}

std::string float_token(const std::string& text) {
    return core::base::format_double(read_double(text));
}

void append_flag_tokens(const Flag& f, std::vector<std::string>& out) {
    // These are answered before a family runs, so they are not passed on.
    if (f.name == "help" || f.name == "version" || f.name == "man") return;
    const std::string dashed = "--" + f.name;
    if (f.name == "json" || f.name == "quiet") {
        out.push_back(dashed);
        return;
    }
    const auto& vals = f.values.empty() ? f.default_values : f.values;
    switch (f.kind) {
        case FlagKind::Bool:
            // A switch has no negative form in the list, so a false one is left out altogether.
            if (!vals.empty() && platform::cli::read_bool(vals.front()).value_or(false))
                out.push_back(dashed);
            return;
        case FlagKind::Int:
            out.push_back(dashed);
            // Such a flag hands on the user's own text, leaving the command to judge it; other
            // whole numbers are rewritten in plain decimal.
            if (f.as_typed && !f.values.empty())
                out.push_back(f.values.front());
            else
                out.push_back(vals.empty() ? "0" : int_token(vals.front()));
            return;
        case FlagKind::Float:
            out.push_back(dashed);
            out.push_back(vals.empty() ? "0.0" : float_token(vals.front()));
            return;
        case FlagKind::String:
            // An empty value counts as not given, except a tool list: "--tools ''" must reach
            // the commands that refuse it, never read as "every tool".
            if (f.name == "tools" && !f.values.empty()) {
                out.push_back(dashed);
                out.push_back(f.values.front());
                return;
            }
            if (vals.empty() || vals.front().empty()) return;
            out.push_back(dashed);
            out.push_back(vals.front());
            return;
        case FlagKind::IntList:
        case FlagKind::FloatList:
        case FlagKind::StringList:
            // The flag is repeated for each value: a and b under --tag become "--tag a --tag b".
            // An empty list adds nothing.
            for (const auto& v : vals) {
                out.push_back(dashed);
                out.push_back(f.kind == FlagKind::IntList     ? int_token(v)
                              : f.kind == FlagKind::FloatList ? float_token(v)
                                                              : v);
            }
            return;
    }
}

bool is_help_token(const std::string& t) {
    return t == "-h" || t == "--help";
}

}  // namespace

OutputMode mode_from_cmd(const std::vector<Flag>& flags) {
    // json is asked first, so it wins when both flags are set.
    if (flag_true(flags, "json")) return OutputMode::json;
    if (flag_true(flags, "quiet")) return OutputMode::quiet;
    return OutputMode::text;
}

std::vector<std::string> rebuild_arguments(const Command& cmd) {
    auto path = command_path(cmd);
    std::vector<std::string> out;
    // The top-level name is dropped because execute_command receives it separately. "swarm prune
    // --dry-run x" gives "prune", "--dry-run", "x". The size check also covers the root, whose
    // path is empty.
    if (path.size() > 1) out.assign(path.begin() + 1, path.end());
    for (const auto& f : cmd.flags)
        if (f.found) append_flag_tokens(f, out);
    out.insert(out.end(), cmd.args.begin(), cmd.args.end());
    return out;
}

int invoke_from_cli_cmd(const Command& cmd) {
    auto path = command_path(cmd);
    if (path.empty()) return 0;
    const std::string& word = path.front();
    auto args = rebuild_arguments(cmd);
    for (const auto& t : args) {
        if (!is_help_token(t)) continue;
        // A verb with its own page reads the help token itself, so the list goes on unchanged.
        // args[0] exists here, since the loop body runs only for a non-empty list.
        if (verb_help(word, args[0])) break;
        write_stdout(subcommand_help(word));
        return 0;
    }
    OutputMode mode = mode_from_cmd(cmd.flags);
    // Only commands that reach a family need the constant tables; help and the version flag
    // answer without them.
    core::base::init_module_constants();
    (void)core::swarm::builtin_recipes();
    try {
        return execute_command(word, args, mode);
    } catch (const std::exception& e) {
        // Core functions report failures in their results; anything thrown is a defect, and
        // it still ends as a one-line error with exit code 1 rather than an abort.
        return render_error({ErrorClass::internal, "internal.error", e.what()}, mode);
    }
}

std::optional<int> qmx_exec(Command& cmd) {
    auto help = cmd.get_bool("help");
    if (help.ok() && *help) {
        auto path = command_path(cmd);
        std::optional<std::string> page;
        // The verb's page is preferred, then the top-level command's; the root has no path and is
        // looked up by its own name.
        if (path.size() >= 2) page = verb_help(path[0], path[1]);
        write_stdout(page ? *page : subcommand_help(path.empty() ? cmd.name : path.front()));
        return std::nullopt;
    }
    int code = invoke_from_cli_cmd(cmd);
    // The callback returns a value only for a failure, so success becomes nullopt, as it does
    // after help.
    if (code == 0) return std::nullopt;
    return code;
}

}  // namespace quillmesh::cli
