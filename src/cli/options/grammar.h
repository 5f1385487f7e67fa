// The token grammar every options parser shares: the rebuilt argument list is walked once,
// left to right; a value flag takes the next token whatever it is, or its value joined by "=".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct ValueFlag {
    std::string word;  // as typed, e.g. "--tools" or "-t"
    std::function<void(const std::string&)> set;
    bool joined = true;  // also accept word + "=" + value in one token
    // Name used in the missing-value message when it differs from the word.
    std::string reported_as;
};

struct Switch {
    std::string word;
    std::function<void()> set;
};

struct Grammar {
    std::vector<ValueFlag> values;
    std::vector<Switch> switches;
    // Readers that cannot fail leave a value flag in last position alone.
    bool missing_value_fails = true;
    // "--json" and "--quiet" choose the output mode elsewhere; a parser that gives them a meaning
    // declares them as switches, which are looked at first.
    bool skip_output_flags = true;
    // A token that does not begin with "-"; none given: words are ignored.
    std::function<void(const std::string&)> on_word;
    // Set (to a value flag such as "--tools"): the command takes no words, and the first one
    // fails the scan with a hint to pass it through this flag.
    std::string words_belong_to;
};

// Builders for the common cases: the value goes into a text field, or into a whole number by
// the lenient integer reading; a switch sets a bool to true.
ValueFlag text_flag(const std::string& word, std::string& field);
ValueFlag int_flag(const std::string& word, int32_t& field);
Switch true_switch(const std::string& word, bool& field);
// For readers that cannot fail: a value flag in last position is simply left alone.
Grammar lenient_grammar();
// A tool list flag ("--tools") that notes it was given, so a command can refuse one that
// lists no tool.
ValueFlag tool_list_flag(std::string& tools, bool& given);
// A word reader taking the verb, then its one argument; empty words leave their slot for the
// next word, and words after both are ignored.
std::function<void(const std::string&)> verb_and_arg(std::string& verb, std::string& arg);

// Walks the tokens; fails on a value flag with no token after it, with the message
// "<flag> requires an argument", and on a refused word (see `words_belong_to`).
Status scan_tokens(const std::vector<std::string>& args, const Grammar& grammar);

// The same for a lenient grammar, which refuses nothing: its readers cannot fail.
void scan_tokens_leniently(const std::vector<std::string>& args, const Grammar& grammar);

// For the table test: each grammar a scan walks is shown to `observer` first (none: the
// observer is removed).
void observe_grammars(std::function<void(const Grammar&)> observer);

// "unexpected argument '<word>' (did you mean <flag> <word>?)"
std::string unexpected_word_message(const std::string& word, const std::string& flag);

// Splits a comma-separated tool list: pieces are trimmed, empty pieces dropped, order and
// duplicates kept.
std::vector<std::string> split_tool_list(const std::string& text);

}  // namespace quillmesh::cli::options
