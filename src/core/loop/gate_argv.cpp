#include "core/loop/gate_argv.h"

#include <algorithm>
#include <string_view>

#include "core/base/strings.h"
#include "core/loop/gate_commands.h"

namespace quillmesh::core::loop {

namespace {

using Args = std::vector<std::string>;

std::string shown(std::string_view word) {
    return base::escape_control_bytes(word);
}

// pflag's boolean words.
bool read_bool(std::string_view text, std::string& out) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) {
        out = "true";
        return true;
    }
    if (std::find(std::begin(no), std::end(no), text) != std::end(no)) {
        out = "false";
        return true;
    }
    return false;
}

GhFlagUse flag_use(const GhFlagSpec& spec, std::size_t word, std::size_t offset) {
    GhFlagUse use;
    use.name = spec.name;
    use.value = "true";
    use.takes_value = spec.takes_value;
    use.word = word;
    use.offset = offset;
    use.body = spec.body;
    use.adds = spec.adds;
    use.replaces = spec.replaces;
    return use;
}

// The flag words of one call, read as pflag reads them; `order` holds the indexes of the
// words to read, in order.
void read_flags(const Args& args, const std::vector<std::size_t>& order,
                const std::vector<GhFlagSpec>& specs, GhCall& call) {
    auto unreadable = [&](const std::string& word) {
        if (call.refusal.empty())
            call.refusal = "gh flag '" + shown(word) + "' is not one the gate can read for gh " +
                           call.command + (call.sub.empty() ? "" : " " + shown(call.sub));
    };
    auto needs_value = [&](const std::string& word) {
        if (call.refusal.empty()) call.refusal = "gh flag '" + shown(word) + "' needs a value";
    };
    bool ended = false;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t at = order[k];
        const std::string& s = args[at];
        if (ended || s.size() < 2 || s[0] != '-') {
            call.positional.push_back(s);
            continue;
        }
        if (s == "--") {
            ended = true;
            continue;
        }
        auto take_next = [&](GhFlagUse& use) {
            if (k + 1 >= order.size()) return false;
            use.word = order[++k];
            use.offset = 0;
            use.value = args[use.word];
            return true;
        };
        if (s[1] == '-') {
            const auto eq = s.find('=');
            const std::string name = s.substr(2, eq == std::string::npos ? eq : eq - 2);
            const auto spec = std::find_if(specs.begin(), specs.end(),
                                           [&](const GhFlagSpec& f) { return f.name == name; });
            if (name.empty() || spec == specs.end()) {
                unreadable(s);
                continue;
            }
            GhFlagUse use = flag_use(*spec, at, s.size());
            if (eq != std::string::npos) {
                use.offset = eq + 1;
                use.value = s.substr(eq + 1);
                if (!spec->takes_value && !read_bool(use.value, use.value)) unreadable(s);
            } else if (spec->takes_value && !take_next(use)) {
                needs_value(s);
                continue;
            }
            call.flags.push_back(std::move(use));
            continue;
        }
        // A cluster: each letter a flag, until one that takes a value takes the rest.
        for (std::size_t p = 1; p < s.size(); ++p) {
            const char c = s[p];
            const auto spec = std::find_if(specs.begin(), specs.end(),
                                           [&](const GhFlagSpec& f) { return f.letter == c; });
            if (spec == specs.end()) {
                unreadable(s);
                break;
            }
            GhFlagUse use = flag_use(*spec, at, s.size());
            if (s.size() - p > 2 && s[p + 1] == '=') {
                use.offset = p + 2;
                use.value = s.substr(p + 2);
                if (!spec->takes_value && !read_bool(use.value, use.value)) unreadable(s);
                call.flags.push_back(std::move(use));
                break;
            }
            if (!spec->takes_value) {
                call.flags.push_back(std::move(use));
                continue;
            }
            if (p + 1 < s.size()) {
                use.offset = p + 1;
                use.value = s.substr(p + 1);
            } else if (!take_next(use)) {
                needs_value(s);
                break;
            }
            call.flags.push_back(std::move(use));
            break;
        }
    }
}

}  // namespace

bool GhCall::has(std::string_view name) const {
    return std::any_of(flags.begin(), flags.end(),
                       [&](const GhFlagUse& f) { return f.name == name; });
}

std::string GhCall::last(std::string_view name) const {
    for (auto it = flags.rbegin(); it != flags.rend(); ++it)
        if (it->name == name) return it->value;
    return "";
}

bool GhCall::set(std::string_view name) const {
    return has(name) && last(name) == "true";
}

std::size_t GhCall::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        flags.begin(), flags.end(), [&](const GhFlagUse& f) { return f.name == name; }));
}

GhCall read_gh_call(const Args& args, const GhBuiltins& builtins) {
    GhCall call;
    // Repository selectors may stand before the command word; gh reads them with the
    // command's own flags.
    std::size_t at = 0;
    while (at < args.size()) {
        const std::string& a = args[at];
        if (a == "--")
            ++at;
        else if ((a == "-R" || a == "--repo") && at + 1 < args.size())
            at += 2;
        else if (a.starts_with("--repo=") || (a.starts_with("-R") && a.size() > 2))
            ++at;
        else
            break;
    }
    if (at >= args.size()) return call;
    const std::size_t command_at = at;
    call.command = std::string(gh_canonical_command(args[at]));
    if (!gh_command_known(call.command)) {
        call.refusal = "gh command '" + shown(args[at]) + "' is not one the gate knows";
        return call;
    }
    if (!builtins.has(call.command)) {
        call.builtin = false;
        call.refusal = "gh command '" + shown(args[at]) + "' is not built into " + builtins.source +
                       ": gh would run an alias or extension of that name";
        return call;
    }
    // As gh finds a sub-command: a flag word with no "=" may take the word after it.
    const auto sub_word = [&](std::size_t from) {
        for (std::size_t j = from; j < args.size(); ++j) {
            const std::string& w = args[j];
            if (w.empty() || w == "--") continue;
            if (w[0] != '-') return j;
            const bool long_flag =
                w.starts_with("--") && w.find('=') == std::string::npos && w != "--help";
            const bool short_flag = w.size() == 2 && w != "-h";
            if (long_flag || short_flag) ++j;
        }
        return args.size();
    };
    std::size_t sub_at = args.size();
    std::size_t inner_at = args.size();  // the sub-command of a group such as repo deploy-key
    if (gh_command_has_subs(call.command)) {
        sub_at = sub_word(command_at + 1);
        if (sub_at < args.size())
            call.sub = std::string(gh_canonical_sub(call.command, args[sub_at]));
        if (gh_sub_is_group(call.command, call.sub)) {
            inner_at = sub_word(sub_at + 1);
            if (inner_at < args.size())
                call.sub += " " + std::string(gh_canonical_sub(call.command, args[inner_at]));
        }
    }
    // A hidden or newer sub-command may do anything; the gate judges only those it knows.
    call.row = find_gh_subcommand(call.command, call.sub);
    if (!call.row || gh_sub_is_group(call.command, call.sub)) {
        call.row = nullptr;
        call.refusal =
            "gh " + call.command + " " + shown(call.sub) + " is not a sub-command the gate knows";
        return call;
    }
    if (call.row->action == "refused") {
        call.refusal = "gh " + call.command + (call.sub.empty() ? ": " : " " + call.sub + " ") +
                       std::string(call.row->refusal);
        return call;
    }
    const std::size_t found_end = inner_at < args.size() ? inner_at
                                  : sub_at < args.size() ? sub_at
                                                         : command_at;
    std::vector<std::size_t> order;
    for (std::size_t j = 0; j < args.size(); ++j) {
        if (j == command_at || j == sub_at || j == inner_at) continue;
        if (j < found_end && args[j] == "--") continue;
        order.push_back(j);
    }
    read_flags(args, order, gh_flag_specs(*call.row), call);
    // gh turns "help <word>" into "<word> --help" for a word it has no command of, which runs
    // the alias or extension of that name.
    if (call.command == "help" && call.refusal.empty() && !call.positional.empty() &&
        !builtins.has(gh_canonical_command(call.positional[0])))
        call.refusal = "gh help '" + shown(call.positional[0]) + "' names no command built into " +
                       builtins.source + ": gh would run the alias or extension of that name";
    return call;
}

}  // namespace quillmesh::core::loop
