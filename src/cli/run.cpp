#include "cli/run.h"

#include <csignal>
#include <cstdio>

#include "cli/dispatch.h"
#include "cli/domain_error.h"
#include "cli/invoke.h"
#include "cli/root_command.h"
#include "core/base/version.h"
#include "platform/text/escape.h"

namespace quillmesh::cli {

using platform::cli::Command;
using platform::cli::Flag;

namespace {

bool dash_token(const std::string& t) {
    return !t.empty() && t[0] == '-';
}

int unknown_flag(const std::string& token, OutputMode mode) {
    return render_error(err_usage_flags("flag.unknown", "unknown flag: " + token), mode);
}

const Flag* listed_flag(const std::vector<Flag>& flags, const std::string& token) {
    for (const auto& f : flags)
        if (f.matches(token, true)) return &f;
    return nullptr;
}

// The declared flag a token names on the command or one of its direct subcommands.
const Flag* listed_on_command_or_children(const Command& cmd, const std::string& token) {
    if (const Flag* f = listed_flag(cmd.flags, token)) return f;
    for (const auto& sub : cmd.commands)
        if (const Flag* f = listed_flag(sub.flags, token)) return f;
    return nullptr;
}

// A value flag written alone takes the next word as its value, whatever it begins with.
bool takes_next_word(const Flag& f, const std::string& token) {
    return f.kind != platform::cli::FlagKind::Bool && token.find('=') == std::string::npos;
}

std::vector<std::string>& stored_arguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

const std::vector<std::string>& process_arguments() {
    return stored_arguments();
}

bool flag_listed(const std::vector<Flag>& flags, const std::string& token) {
    return listed_flag(flags, token) != nullptr;
}

std::string grouped_help_from_cmd(const Command& root) {
    std::string text = "quillmesh — Composable AI quillmesh CLI (" +
                       core::base::resolve_quillmesh_version() + ")\n\n" + root.help_message();
    if (text.find("alias: rollback") != std::string::npos) return text;
    return text + "\nAliases: uninstall (alias: rollback), devcompanion (alias: dc)\n";
}

std::optional<int> root_pre_exec(Command& root) {
    auto version = root.get_bool("version");
    if (!version.ok() || !*version) return std::nullopt;
    auto result = core::base::version_result(core::base::resolve_quillmesh_version());
    return render(result, mode_from_cmd(root.flags));
}

std::optional<int> root_exec(Command& root) {
    if (root.args.empty() || root.args.front() == "help") {
        write_stdout(grouped_help_from_cmd(root));
        return std::nullopt;
    }
    const std::string& first = root.args.front();
    if (dash_token(first)) return unknown_flag(first, mode_from_cmd(root.flags));
    std::fflush(stdout);
    std::string lines = "Unknown command: " + platform::text::escape_control_bytes(first) +
                        "\nRun 'quillmesh help' for usage.\n"
                        "See docs/CLI_SURFACES.md for consumer vs advanced commands.\n";
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    return 1;
}

int run(const std::vector<std::string>& argv) {
    // A reader that leaves early (`quillmesh ... | head`) makes writes fail with EPIPE instead
    // of killing the process, so the exit code still reports the command's outcome.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit (ulimit -f): a write past it fails with EFBIG, so an append
    // is cut back and the command says so, instead of dying with half a line written.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> rest;
    if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
    stored_arguments() = rest;

    // The error mode comes from the first --json or --quiet anywhere on the line.
    OutputMode mode = OutputMode::text;
    for (const auto& t : rest) {
        if (t == "--json" || t == "--quiet") {
            mode = t == "--json" ? OutputMode::json : OutputMode::quiet;
            break;
        }
    }

    size_t start = 0;
    while (start < rest.size() && (rest[start] == "--json" || rest[start] == "--quiet")) ++start;

    // The version flag among the root flags answers alone: `quillmesh -V uninstall` must
    // never go on to run the command after it.
    for (size_t i = start; i < rest.size(); ++i) {
        const std::string& t = rest[i];
        if (t == "-V" || t == "--version")
            return render(core::base::version_result(core::base::resolve_quillmesh_version()),
                          mode);
        if (t != "--json" && t != "--quiet") break;
    }

    // Built after the version answer, which needs no tree at all.
    Command root = build_root_command_for(rest);
    if (start < rest.size()) {
        const std::string& first = rest[start];
        // A command that reads its words itself takes them before any check of ours.
        const std::vector<std::string> words(rest.begin() + start + 1, rest.end());
        if (auto code = run_unparsed(first, words, mode)) return *code;
        bool answered_by_parser = first == "-h" || first == "--help" || first == "help" ||
                                  first == "-V" || first == "--version" || first == "version";
        if (!answered_by_parser && dash_token(first)) {
            if (!flag_listed(root.flags, first)) return unknown_flag(first, mode);
        } else if (!answered_by_parser) {
            if (const Command* cmd = root.find_command(first)) {
                for (size_t i = start + 1; i < rest.size(); ++i) {
                    const std::string& t = rest[i];
                    if (!dash_token(t) || t == "--json" || t == "--quiet") continue;
                    if (t == "-h" || t == "--help") {
                        if (start + 1 < rest.size() && verb_help(cmd->name, rest[start + 1]))
                            continue;
                        write_stdout(subcommand_help(cmd->name));
                        return 0;
                    }
                    // The manual page is the parser's own answer on every command below the
                    // root, which its help page lists.
                    if (t == "--man") continue;
                    if (const Flag* f = listed_on_command_or_children(*cmd, t)) {
                        if (takes_next_word(*f, t)) ++i;
                        continue;
                    }
                    return unknown_flag(t, mode);
                }
            }
        }
    }

    // The options parsers' own answer to a value flag with nothing after it.
    root.missing_value = [](Command& cmd, const std::string& token) {
        return render_error(err_usage_flags("flag.invalid", token + " requires an argument"),
                            mode_from_cmd(cmd.flags));
    };
    // With --json the parser's own refusals are JSON too; otherwise its line on standard
    // error stands.
    root.refuse = [mode](const std::string& message) -> std::optional<int> {
        if (mode != OutputMode::json) return std::nullopt;
        const char* code = message.starts_with("unknown flag")      ? "flag.unknown"
                           : message.starts_with("unknown command") ? "command.unknown"
                           : message.starts_with("no help topic")   ? "command.unknown"
                                                                    : "flag.invalid";
        (void)render_error(err_usage_flags(code, message), mode);
        // The exit code of the parser's own refusal, whatever the output form.
        return 1;
    };
    // The checks above only read the tree, so the same tree runs the parse.
    return root.parse(argv);
}

}  // namespace quillmesh::cli
