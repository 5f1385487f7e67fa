/*
 * Walks an argument list once against a table of flags and hands the values to setters. A parser
 * fills a Grammar with the builders here, whose closures write into the parser's own variables,
 * then runs the scan, so those variables are final only once it returns. A token is tried as a
 * switch, then as a flag with a separate value, then in the joined form; what is left counts as a
 * word unless it begins with a dash. The observer is state shared by the whole process.
 */
#include "cli/options/grammar.h"

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::cli::options {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <class T, class Pred>
const T* find_if(const std::vector<T>& items, Pred pred) {
    for (const auto& item : items)
        if (pred(item)) return &item;
    return nullptr;
}

}  // namespace

ValueFlag text_flag(const std::string& word, std::string& field) {
    // The setter keeps a reference, so the field must outlive the scan; a repeated flag overwrites
    // it and the last one wins.
    return ValueFlag{word, [&field](const std::string& v) { field = v; }, true, {}};
}

ValueFlag int_flag(const std::string& word, int32_t& field) {
    return ValueFlag{
        word, [&field](const std::string& v) { field = core::base::lenient_int(v); }, true, {}};
}

Switch true_switch(const std::string& word, bool& field) {
    return Switch{word, [&field] { field = true; }};
}

Grammar lenient_grammar() {
    Grammar g;
    g.missing_value_fails = false;
    return g;
}

ValueFlag tool_list_flag(std::string& tools, bool& given) {
    ValueFlag f = text_flag("--tools", tools);
    f.set = [&tools, &given](const std::string& v) {
        tools = v;
        given = true;
    };
    return f;
}

std::function<void(const std::string&)> verb_and_arg(std::string& verb, std::string& arg) {
    return [&verb, &arg](const std::string& w) {
        // An empty string marks a free slot, so a verb or argument field that already holds text
        // counts as taken.
        if (w.empty()) return;
        if (verb.empty()) {
            verb = w;
        } else if (arg.empty()) {
            arg = w;
        }
    };
}

namespace {

std::function<void(const Grammar&)>& grammar_observer() {
    static std::function<void(const Grammar&)> observer;
    return observer;
}

}  // namespace

void observe_grammars(std::function<void(const Grammar&)> observer) {
    grammar_observer() = std::move(observer);
}

Status scan_tokens(const std::vector<std::string>& args, const Grammar& grammar) {
    if (grammar_observer()) grammar_observer()(grammar);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];

        const Switch* sw =
            find_if(grammar.switches, [&](const Switch& s) { return s.word == token; });
        if (sw) {
            // A switch may have no setter: its token is then consumed without effect.
            if (sw->set) sw->set();
            continue;
        }

        const ValueFlag* separate =
            find_if(grammar.values, [&](const ValueFlag& v) { return v.word == token; });
        if (separate) {
            if (i + 1 >= args.size()) {
                if (!grammar.missing_value_fails) continue;
                const std::string& name =
                    separate->reported_as.empty() ? separate->word : separate->reported_as;
                return Status::failure(name + " requires an argument", 0);
            }
            // The next token is taken unseen: `--tools --force` stores "--force" as the list and
            // leaves that switch unset.
            separate->set(args[++i]);
            continue;
        }

        if (grammar.skip_output_flags && (token == "--json" || token == "--quiet")) continue;

        const ValueFlag* joined = find_if(grammar.values, [&](const ValueFlag& v) {
            return v.joined && starts_with(token, v.word + "=");
        });
        if (joined) {
            // The extra one skips the "=": `--pin=a=b` passes "a=b", and `--pin=` passes an empty
            // value.
            joined->set(token.substr(joined->word.size() + 1));
            continue;
        }

        // An unknown flag is dropped without error, but a value after it is then read as a word:
        // `--foo bar` still brings bar to the lines below.
        if (starts_with(token, "-")) continue;
        if (!grammar.words_belong_to.empty())
            return Status::failure(unexpected_word_message(token, grammar.words_belong_to));
        if (grammar.on_word) grammar.on_word(token);
    }
    return ok_status();
}

std::string unexpected_word_message(const std::string& word, const std::string& flag) {
    return "unexpected argument '" + word + "' (did you mean " + flag + " " + word + "?)";
}

std::vector<std::string> split_tool_list(const std::string& text) {
    return core::base::split_list(text);
}

void scan_tokens_leniently(const std::vector<std::string>& args, const Grammar& grammar) {
    // The copied setters still write to the caller's variables; only the two rules that could
    // refuse a token are changed.
    Grammar lenient = grammar;
    lenient.missing_value_fails = false;
    lenient.words_belong_to.clear();
    scan_tokens(args, lenient)
        .ignore("lenient: no missing value fails and no word is refused, so it cannot fail");
}

}  // namespace quillmesh::cli::options
