/*
 * Walks an argument list down a tree of commands, stores flag values on the node that accepts them
 * and runs the callbacks of the node where the walk ends. parse links the tree, then parse_level
 * reads one command's tokens and calls itself on the child that a first word selects. Global flags
 * are copied to that child together with the values already read, which is how a flag given before
 * a verb reaches the verb's callbacks. Refusals pass through refused, which offers the message to
 * handlers up the tree before printing it.
 */
#include "platform/cli/command.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text/escape.h"

namespace quillmesh::platform::cli {

namespace {

// The message quotes words of the command line: their control bytes are escaped.
int fail(const std::string& message) {
    // Flushing standard output first keeps earlier output ahead of the error when both streams end
    // in the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", text::escape_control_bytes(message).c_str());
    std::fflush(stderr);
    return 1;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// compare clips the count to the length of s, so an s shorter than the prefix compares unequal.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Whole-number values must read completely in the lenient grammar the command line uses
// later: optional sign, optional 0x/0o/0b prefix, digits with single "_" separators.
bool valid_int(const std::string& text) {
    // Tracks whether the previous character allows a "_" next. "0x_1F" passes: the prefix sets
    // base 16, the "_" may follow it, then 1 and F are digits. "1__0" fails at the second "_".
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0') {
        // Setting bit 0x20 folds upper case to lower, so "0X1F" reads like "0x1f". A leading zero
        // without a prefix letter stays decimal: "017" is accepted as base 10.
        char p = static_cast<char>(text[i + 1] | 0x20);
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) i += 2;
    }
    bool digit_seen = false;
    bool prev_digit = base != 10;  // "_" may follow the prefix directly
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            if (!prev_digit) return false;
            prev_digit = false;
            continue;
        }
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        // Letters a to f give 10 to 15 in every base, so this one range test refuses "8" after
        // "0o" as well as "a" in a decimal number.
        if (d < 0 || d >= base) return false;
        digit_seen = true;
        prev_digit = true;
    }
    // digit_seen refuses an empty text, a lone sign and a bare "0x"; prev_digit refuses a trailing
    // separator such as "7_".
    return digit_seen && prev_digit;
}

bool valid_float(const std::string& text) {
    // Without this test an empty text would pass, because strtod would leave end on the
    // terminator.
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end && *end == '\0';
}

}  // namespace

// Only these four spellings count, in lower case; "True" or "yes" gives nullopt, which parse_level
// refuses.
std::optional<bool> read_bool(const std::string& text) {
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

bool Flag::is_list() const {
    return kind == FlagKind::IntList || kind == FlagKind::FloatList || kind == FlagKind::StringList;
}

// The POSIX mode changes only the lead of the long name; an abbreviation takes one dash in both
// modes. The "=" is part of the compared prefix, so a flag "out" does not catch "--output=x".
bool Flag::matches(const std::string& token, bool posix) const {
    std::string lead = posix ? "--" : "-";
    if (!name.empty() && (token == lead + name || starts_with(token, lead + name + "=")))
        return true;
    if (!abbrev.empty() && (token == "-" + abbrev || starts_with(token, "-" + abbrev + "=")))
        return true;
    return false;
}

Command& Command::add_flag(Flag f) {
    flags.push_back(std::move(f));
    return *this;
}

// Growing the vector can move the commands already in it, so parent pointers are not set here but
// in setup, once the tree is complete.
Command& Command::add_command(Command c) {
    commands.push_back(std::move(c));
    return *this;
}

void Command::setup() {
    for (auto& sub : commands) {
        // The pointer refers to this node's present address, and the recursion goes on from the
        // sub's place in the vector, so the whole subtree links to its final location.
        sub.parent = this;
        sub.posix_mode = posix_mode;
        sub.setup();
    }
}

std::string Command::full_name() const {
    return parent ? parent->full_name() + " " + name : name;
}

const Flag* Command::find_flag(const std::string& flag_name) const {
    for (const auto& f : flags)
        if (f.name == flag_name) return &f;
    return nullptr;
}

const Command* Command::find_command(const std::string& word) const {
    for (const auto& c : commands)
        if (c.name == word || (!c.alias.empty() && c.alias == word)) return &c;
    return nullptr;
}

// Values given on the command line win over the defaults. A flag with neither reads as false
// rather than as a failure, and so does a default that read_bool does not know.
Result<bool> Command::get_bool(const std::string& flag_name) const {
    const Flag* f = find_flag(flag_name);
    if (!f) return Result<bool>::failure("no flag named " + flag_name);
    if (f->kind != FlagKind::Bool)
        return Result<bool>::failure("flag " + flag_name + " is not boolean");
    const auto& vals = f->values.empty() ? f->default_values : f->values;
    if (vals.empty()) return false;
    return read_bool(vals.front()).value_or(false);
}

void Command::add_default_flags() {
    auto add = [&](const char* n, const char* abbrev, const char* desc) {
        // A flag the command declares under the same name wins, and a repeated parse adds no
        // second copy. The built-ins also go to the end of the list, so a command's own flag
        // abbreviated "h" is matched before help.
        if (find_flag(n)) return;
        Flag f;
        f.name = n;
        f.abbrev = abbrev;
        f.description = desc;
        f.builtin = true;
        flags.push_back(std::move(f));
    };
    if (!disable_help) add("help", "h", "Prints help information.");
    if (!disable_version && !version.empty()) add("version", "v", "Prints version information.");
    if (!disable_man) add("man", "", "Prints the auto-generated manpage.");
}

int Command::answer_default_flags(bool& answered) {
    // The return value is 0 both when a page was printed and when nothing was asked for, so
    // callers must test `answered`. With several of these flags given, help wins over man and man
    // over version.
    answered = true;
    auto builtin_set = [&](const char* n) {
        const Flag* f = find_flag(n);
        // The builtin test leaves a flag that the command itself named "help", "man" or "version"
        // to the command's callbacks.
        return f && f->builtin && f->found;
    };
    if (builtin_set("help")) {
        print(help_message());
        return 0;
    }
    if (builtin_set("man")) {
        print(manpage());
        return 0;
    }
    if (builtin_set("version")) {
        print(name + " " + version + "\n");
        return 0;
    }
    answered = false;
    return 0;
}

int Command::refused(const std::string& message) const {
    // A handler that returns nullopt passes the message on to the next one up; the line on
    // standard error and exit code 1 come only when none gives a code.
    for (const Command* c = this; c; c = c->parent)
        if (c->refuse)
            if (auto code = c->refuse(message)) return *code;
    return fail(message);
}

int Command::run_callbacks() {
    bool answered = false;
    int code = answer_default_flags(answered);
    if (answered) return code;
    // A root without an execute callback answers with its help and exit code 0, and its
    // pre_execute is not run.
    if (is_root() && !execute && !disable_help) {
        print(help_message());
        return 0;
    }
    // A group that only holds verbs runs nothing; a word that names none of its verbs is a
    // typo, reported rather than answered with a silent success.
    if (!is_root() && !execute && !commands.empty() && !args.empty())
        return refused("unknown command `" + args.front() + "` for `" + full_name() + "`");
    // A code from pre_execute ends the run before execute, so it can serve as a gate.
    for (Callback* cb : {&pre_execute, &execute}) {
        if (!*cb) continue;
        if (auto end = (*cb)(*this)) return *end;
    }
    return 0;
}

int Command::parse(const std::vector<std::string>& argv) {
    // The links must exist before any token is read: full_name, refused and the missing_value
    // search all climb through parent.
    setup();
    std::vector<std::string> rest;
    if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
    return parse_level(std::move(rest));
}

int Command::parse_level(std::vector<std::string> tokens) {
    add_default_flags();
    args.clear();
    bool end_of_options = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (!end_of_options && t == "--") {
            end_of_options = true;
            continue;
        }
        // A lone "-" is shorter than two characters and stays a positional word. A word such as
        // "-5" is looked up as a flag unless "--" came before it.
        if (!end_of_options && t.size() > 1 && t[0] == '-') {
            Flag* f = nullptr;
            for (auto& cand : flags) {
                if (cand.matches(t, posix_mode)) {
                    f = &cand;
                    break;
                }
            }
            if (!f) return refused("unknown flag `" + t + "` for command `" + full_name() + "`");
            size_t eq = t.find('=');
            std::string value;
            // A boolean flag takes a value only through "=", so in "--json false" the second token
            // is an ordinary word. Assigning instead of appending makes the last occurrence win.
            if (f->kind == FlagKind::Bool) {
                auto b = eq == std::string::npos ? std::optional<bool>(true)
                                                 : read_bool(t.substr(eq + 1));
                if (!b) return refused("invalid boolean value in `" + t + "`");
                f->found = true;
                f->values = {*b ? "true" : "false"};
                continue;
            }
            if (eq != std::string::npos) {
                value = t.substr(eq + 1);
            } else if (i + 1 < tokens.size()) {
                // Advancing i keeps the value from being read again as a word or flag, and it is
                // taken whatever it looks like, even "--". t still refers to the flag token, so
                // the messages below name the flag.
                value = tokens[++i];
            } else {
                for (Command* c = this; c; c = c->parent)
                    if (c->missing_value) return c->missing_value(*this, t);
                return refused(t + " requires an argument");
            }
            bool int_kind =
                !f->lenient && (f->kind == FlagKind::Int || f->kind == FlagKind::IntList);
            bool float_kind =
                !f->lenient && (f->kind == FlagKind::Float || f->kind == FlagKind::FloatList);
            if (int_kind && !valid_int(value))
                return refused("flag `" + t + "` needs a whole number, got `" + value + "`");
            if (float_kind && !valid_float(value))
                return refused("flag `" + t + "` needs a number, got `" + value + "`");
            f->found = true;
            // Values are appended for every kind that takes one, so a repeated flag keeps all of
            // them in order.
            f->values.push_back(std::move(value));
            continue;
        }
        // Only the first word may select a subcommand: a later word never does, so a
        // mistyped command is reported instead of running whatever command follows it.
        if (args.empty() && !end_of_options) {
            auto* child = const_cast<Command*>(find_command(t));
            if (child || (t == "help" && !disable_help && !commands.empty())) {
                bool answered = false;
                // Built-in flags read so far belong to this level and are answered before going
                // down: a help flag placed before the verb prints this command's help, not the
                // verb's.
                int code = answer_default_flags(answered);
                if (answered) return code;
            }
            if (child) {
                child->parent = this;
                // The copy carries found and values along. A flag the child declares under the
                // same name is kept, and the inherited one is then not passed on.
                for (const auto& f : flags)
                    if (f.global && !child->find_flag(f.name)) child->flags.push_back(f);
                // The child gets only the tokens after its own name. Returning here means this
                // level's callbacks do not run when a subcommand is chosen.
                return child->parse_level(
                    std::vector<std::string>(tokens.begin() + i + 1, tokens.end()));
            }
            // A real subcommand called "help" was already taken above. Each further word goes one
            // level down, so "help a b" prints the page of b under a.
            if (t == "help" && !disable_help && !commands.empty()) {
                const Command* target = this;
                for (size_t k = i + 1; k < tokens.size(); ++k) {
                    if (tokens[k].size() > 1 && tokens[k][0] == '-') continue;  // output flags
                    const Command* next = target->find_command(tokens[k]);
                    if (!next) return refused("no help topic `" + tokens[k] + "`");
                    target = next;
                }
                print(target->help_message());
                return 0;
            }
        }
        args.push_back(t);
    }
    return run_callbacks();
}

}  // namespace quillmesh::platform::cli
