// A JSON value tree for reading records: object members keep their document order, their
// undecoded key text and every value's exact source text, so readers can match keys as
// written and hand nested documents on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_writer.h"
#include "platform/result.h"

namespace quillmesh::platform::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;
class Parser;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's decoded text, or a number's literal as written
    std::vector<Value> items;
    std::vector<Member> members;  // in document order; duplicate keys are kept

    // The value's source text, without surrounding space. Every value of one document shares
    // a single copy of the source, so deep nesting costs no extra copies of the text.
    std::string_view raw() const {
        return source_ ? std::string_view(*source_).substr(raw_begin_, raw_size_)
                       : std::string_view();
    }

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }

    // The first member whose decoded key equals `key`, or null.
    const Value* find(std::string_view key) const;
    // The first member whose key, as written between its quotes, equals `raw_key`.
    const Value* find_raw_key(std::string_view raw_key) const;
    // The last such member: where a key repeats, the last occurrence wins.
    const Value* find_last(std::string_view key) const;
    const Value* find_raw_key_last(std::string_view raw_key) const;

    // The string's text, or `fallback` for any other kind.
    std::string string_or(std::string_view fallback = "") const;
    // A number that is a whole value within range; nothing otherwise.
    std::optional<int64_t> as_int() const;
    std::optional<double> as_double() const;

  private:
    friend class Parser;
    std::shared_ptr<const std::string> source_;
    size_t raw_begin_ = 0;
    size_t raw_size_ = 0;
};

struct Member {
    std::string key;
    std::string raw_key;  // undecoded, without the quotes
    Value value;
};

// Parses one JSON document (RFC 8259; a leading UTF-8 byte-order mark is skipped). The error
// message names the byte offset. Nesting deeper than `max_depth` is refused.
Result<Value> parse(std::string_view text, int max_depth = 256);

struct ParseOptions {
    int max_depth = 256;
    // An escaped surrogate without its partner fails the parse instead of reading as U+FFFD.
    bool lone_surrogate_error = false;
    // A leading UTF-8 byte-order mark is skipped; off, it fails the parse like any stray byte.
    bool skip_bom = true;
    // Bytes below 0x20 inside strings are kept as they stand instead of failing the parse.
    bool raw_control_chars = false;
    // A member name repeated within one object (compared decoded) fails the parse, for
    // documents where two readers must never see two different values of one member.
    bool unique_keys = false;
};
Result<Value> parse(std::string_view text, const ParseOptions& options);

// Where and why a parse failed: the failure's message is "<reason> at offset <offset>".
struct SyntaxError {
    std::string reason;
    size_t offset = 0;
};
// As above; on failure `error` also holds the reason and offset apart.
Result<Value> parse(std::string_view text, const ParseOptions& options, SyntaxError& error);

// One value of a checked document: its first byte and one past its last, the opening quote
// of its member name (npos outside objects), and the tape index that follows its subtree, so
// a reader steps from a value to its next sibling without looking at the text between.
struct Span {
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t begin = 0;
    size_t end = 0;
    size_t key = npos;
    size_t next = 0;
};
// Checks the text as parse() does, with the same errors, but records the values in document
// order in `tape` instead of building a tree.
bool scan(std::string_view text, const ParseOptions& options, std::vector<Span>& tape,
          SyntaxError& error);
// A string literal the parser accepted (quotes included), decoded by the options' rules.
std::string decode_string_literal(std::string_view literal, const ParseOptions& options = {});

// The integer a JSON number literal stands for: a fraction of zeros only counts as its
// integer part (3.0 is 3); in exponent form the point moves and the digits behind it are
// dropped (1e3 is 1000, 25e-1 is 2). A non-zero plain fraction (3.5), text that is no JSON
// number and values beyond the signed 64-bit range give nothing.
std::optional<int64_t> whole_number(std::string_view literal);
// whole_number kept only within the signed 32-bit range.
std::optional<int32_t> whole_int32(std::string_view literal);
// A number, or a string whose text is one, read by whole_int32; nothing for other kinds.
std::optional<int32_t> int32_value(const Value& v);

enum class NumberStyle {
    as_written,  // the literal copied from the source text
    normalised,  // read as a double: whole values without fraction or exponent, others shortest
};

// Writes a value through the writer: strings re-escaped, numbers in the chosen style.
void write_value(Writer& w, const Value& v, NumberStyle numbers = NumberStyle::as_written);

}  // namespace quillmesh::platform::json
