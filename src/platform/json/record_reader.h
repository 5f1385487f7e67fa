// Typed reading of records from JSON text. The text is first checked by the parser, which
// records where each value lies; the walker then visits members in document order, so a reader that
// assigns per member keeps the last occurrence of a key. Decode failures carry the position and a
// marked excerpt of the offending value, so a user can find it in the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_value.h"

namespace quillmesh::platform::json {

// "array", "object", "string", "number", "boolean" or "null".
const char* json_kind_name(Kind k);

struct JsonDecodeError {
    std::string message;
    int line = 1;
    int column = 1;
    std::string context;

    // "\n<line>:<column>: Invalid json: <message>\n<context>", as shown to users.
    std::string text() const;
};

template <class T>
struct Decoded {
    std::optional<T> value;
    JsonDecodeError error;

    bool ok() const { return value.has_value(); }
};

// Walks a text that the parser has already checked, along the tape of values the check
// recorded: no step meets malformed input or looks for where a value ends. Positions are
// byte offsets of a value's first byte and one past its last.
class RecordDoc {
  public:
    // `prefix` leads every "Expected X, but got Y" message; `options` are those the text was
    // checked with, so strings decode by the same rules.
    RecordDoc(std::string_view text, std::string_view prefix, const std::vector<Span>& tape,
              const ParseOptions& options = {})
        : s_(text), prefix_(prefix), tape_(&tape), options_(options) {}

    std::string_view text() const { return s_; }
    // The first value.
    size_t start() const { return tape_->empty() ? 0 : (*tape_)[0].begin; }
    Kind kind_at(size_t p) const;
    size_t value_end(size_t p) const { return (*tape_)[index_of(p)].end; }
    std::string decode_string(size_t p, size_t end) const;

    // Calls f(raw key, value start, value end) for each member in document order; stops
    // when f returns false.
    template <class F>
    bool each_member(size_t p, F&& f) const {
        const std::vector<Span>& t = *tape_;
        size_t at = index_of(p);
        for (size_t i = at + 1; i < t[at].next; i = t[i].next) {
            size_t key = t[i].key;
            std::string_view raw_key = s_.substr(key + 1, string_end(key) - key - 2);
            hint_ = i;
            if (!f(raw_key, t[i].begin, t[i].end)) return false;
        }
        return true;
    }

    // Calls f(value start, value end) for each item; stops when f returns false.
    template <class F>
    bool each_item(size_t p, F&& f) const {
        const std::vector<Span>& t = *tape_;
        size_t at = index_of(p);
        for (size_t i = at + 1; i < t[at].next; i = t[i].next) {
            hint_ = i;
            if (!f(t[i].begin, t[i].end)) return false;
        }
        return true;
    }

    JsonDecodeError error_at(size_t p, size_t end, std::string message) const;
    // "<prefix>Expected <want>, but got <kind of the value at p>".
    JsonDecodeError expected(size_t p, size_t end, const char* want) const;

  private:
    // The tape index of the value starting at p: walks go in document order, so the value
    // last handed out, or the one after it, is nearly always the one asked for.
    size_t index_of(size_t p) const;
    size_t string_end(size_t p) const;

    std::string_view s_;
    std::string_view prefix_;
    const std::vector<Span>* tape_;
    ParseOptions options_;
    mutable size_t hint_ = 0;
};

// List member: null empties it; an array empties it and then appends each item that
// read_item(start, end, item) fills, from a fresh item; anything else is "Expected array".
template <class T, class F>
bool read_list(const RecordDoc& d, size_t p, size_t end, std::vector<T>& out, JsonDecodeError& err,
               F&& read_item) {
    Kind k = d.kind_at(p);
    if (k != Kind::Null && k != Kind::Array) {
        err = d.expected(p, end, "array");
        return false;
    }
    out.clear();
    if (k == Kind::Null) return true;
    return d.each_item(p, [&](size_t v, size_t vend) {
        T item{};
        if (!read_item(v, vend, item)) return false;
        out.push_back(std::move(item));
        return true;
    });
}

// Object member: calls f(key, value start, value end) for each member in document order
// and stops when f returns false; anything but an object is "Expected object". Keys are
// passed as written between their quotes, or decoded when `decoded_keys` is set.
template <class F>
bool read_object(const RecordDoc& d, size_t p, size_t end, JsonDecodeError& err, F&& f,
                 bool decoded_keys = false) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view raw, size_t v, size_t vend) {
        std::string key(raw);
        if (decoded_keys && raw.find('\\') != std::string_view::npos)
            key = decode_string_literal("\"" + key + "\"");
        return f(key, v, vend);
    });
}

// Text member: a string decodes, a nested value is kept as written, null empties.
bool read_text(const RecordDoc& d, size_t p, size_t end, std::string& out, JsonDecodeError& err);
// List of strings; null empties.
bool read_string_list(const RecordDoc& d, size_t p, size_t end, std::vector<std::string>& out,
                      JsonDecodeError& err);

// Object of strings into a map with `set(key, value)`, added to what `out` holds; null
// empties it.
template <class Map>
bool read_string_map(const RecordDoc& d, size_t p, size_t end, Map& out, JsonDecodeError& err) {
    Kind k = d.kind_at(p);
    if (k == Kind::Null) {
        out = Map{};
        return true;
    }
    if (k != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (d.kind_at(v) != Kind::String) {
            err = d.expected(v, vend, "string");
            return false;
        }
        out.set(std::string(key), d.decode_string(v, vend));
        return true;
    });
}

// How an integer member may be written.
enum class IntegerForm {
    whole,  // by whole_number's rules: 3.0 is 3, 1e3 is 1000
    plain,  // digits with an optional "-" only: a fraction or an exponent fails
};
// Integer member: a number, or a string holding one, read in `form` and kept when it fits 32
// bits; otherwise "invalid <what>: " and the text. Null, booleans, arrays and objects are
// "Expected number".
bool read_int32(const RecordDoc& d, size_t p, size_t end, int32_t& out, JsonDecodeError& err,
                IntegerForm form = IntegerForm::whole, std::string_view what = "integer");
// Float member: a number, or a string holding one.
bool read_double(const RecordDoc& d, size_t p, size_t end, double& out, JsonDecodeError& err);
// Only true or false.
bool read_bool(const RecordDoc& d, size_t p, size_t end, bool& out, JsonDecodeError& err);

// Empty text and syntax errors, found before any record rule is applied; none for a
// well-formed document.
std::optional<JsonDecodeError> check_syntax(std::string_view text);
std::optional<JsonDecodeError> check_syntax(std::string_view text, const ParseOptions& options);

// As check_syntax, keeping the tape of the checked text for a RecordDoc.
std::optional<JsonDecodeError> check_syntax(std::string_view text, const ParseOptions& options,
                                            std::vector<Span>& tape);

// Checks the text, then runs read(doc, start, end, value, error) on its top-level value.
template <class T, class F>
Decoded<T> decode(std::string_view text, std::string_view prefix, T value, F&& read,
                  const ParseOptions& options = {}) {
    Decoded<T> out;
    std::vector<Span> tape;
    if (auto syntax = check_syntax(text, options, tape)) {
        out.error = *syntax;
        return out;
    }
    RecordDoc d(text, prefix, tape, options);
    size_t p = d.start();
    if (!read(d, p, d.value_end(p), value, out.error)) return out;
    out.value = std::move(value);
    return out;
}

}  // namespace quillmesh::platform::json
