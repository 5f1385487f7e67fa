/*
 * Turns checked JSON text into C++ values, or into an error that points at the offending bytes.
 * check_syntax runs the scan and fills the tape; a RecordDoc over that tape then answers by byte
 * offset, and the read functions look at kind_at before they decode or slice. A mismatch is built
 * by expected or error_at, stored in err and signalled by false, which also ends a walk over a
 * list. kind_at and string_end judge by single bytes and validate nothing, so the syntax check has
 * to come first.
 */
#include "platform/json/record_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace quillmesh::platform::json {

namespace {

constexpr std::string_view red = "\033[31m";
constexpr std::string_view reset = "\033[0m";

}  // namespace

const char* json_kind_name(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "null";
}

std::string JsonDecodeError::text() const {
    return "\n" + std::to_string(line) + ":" + std::to_string(column) +
           ": Invalid json: " + message + "\n" + context;
}

// Tries the remembered index and its successor, then falls back to a binary search, which works
// because spans are ordered by begin. p must be the first byte of a recorded value: for another
// offset the search yields the next later span, or the tape's size. Even const calls move hint_,
// so threads sharing one RecordDoc need their own locking.
size_t RecordDoc::index_of(size_t p) const {
    const std::vector<Span>& t = *tape_;
    if (hint_ < t.size() && t[hint_].begin == p) return hint_;
    if (hint_ + 1 < t.size() && t[hint_ + 1].begin == p) return ++hint_;
    auto it = std::lower_bound(t.begin(), t.end(), p,
                               [](const Span& s, size_t at) { return s.begin < at; });
    hint_ = static_cast<size_t>(it - t.begin());
    return hint_;
}

Kind RecordDoc::kind_at(size_t p) const {
    switch (s_[p]) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::String;
        case 't':
        case 'f':
            return Kind::Bool;
        case 'n':
            return Kind::Null;
        // Digits and the minus sign land here, since checked text leaves no other first byte for a
        // value.
        default:
            return Kind::Number;
    }
}

size_t RecordDoc::string_end(size_t p) const {
    for (++p; p < s_.size(); ++p) {
        if (s_[p] == '\\') {
            // Steps over the escaped byte, so the quote in \" does not end the string.
            ++p;
        } else if (s_[p] == '"') {
            return p + 1;
        }
    }
    return s_.size();
}

std::string RecordDoc::decode_string(size_t p, size_t end) const {
    return decode_string_literal(s_.substr(p, end - p), options_);
}

JsonDecodeError RecordDoc::error_at(size_t p, size_t end, std::string message) const {
    JsonDecodeError e;
    e.message = std::move(message);
    // At p == 0 the subtraction would wrap to npos and rfind would search the whole text, finding
    // a newline after the value.
    size_t nl = p == 0 ? std::string_view::npos : s_.rfind('\n', p - 1);
    size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    int line = 1;
    for (size_t i = 0; i < p; ++i)
        if (s_[i] == '\n') ++line;
    int width = 0;
    for (size_t i = line_start; i < p; ++i) width += s_[i] == '\t' ? 8 : 1;
    e.line = line;
    e.column = width + 1;

    std::string ctx;
    bool cut = width > 50;
    if (cut) {
        // Width can pass 50 through tabs alone: seven tabs give 56 but are only 7 bytes, so the
        // excerpt then starts at the line start.
        size_t from = p - line_start > 50 ? p - 50 : line_start;
        ctx = "...";
        ctx += s_.substr(from, p - from);
    } else {
        ctx += s_.substr(line_start, p - line_start);
    }
    size_t len = end > p ? end - p : 0;
    size_t shown = len < 50 ? len : 50;
    ctx += red;
    ctx += s_.substr(p, shown);
    ctx += reset;
    for (size_t i = p + shown, n = 0; i < s_.size() && n < 5 && s_[i] != '\n'; ++i, ++n)
        ctx += s_[i];
    ctx += '\n';
    // 53 is the three dots plus the 50 bytes kept before the value.
    ctx.append(cut ? 53 : static_cast<size_t>(e.column - 1), ' ');
    ctx += red;
    ctx.append(len, '~');
    ctx += reset;
    e.context = std::move(ctx);
    return e;
}

JsonDecodeError RecordDoc::expected(size_t p, size_t end, const char* want) const {
    return error_at(
        p, end,
        std::string(prefix_) + "Expected " + want + ", but got " + json_kind_name(kind_at(p)));
}

bool read_text(const RecordDoc& d, size_t p, size_t end, std::string& out, JsonDecodeError& err) {
    switch (d.kind_at(p)) {
        case Kind::String:
            out = d.decode_string(p, end);
            return true;
        case Kind::Array:
        case Kind::Object:
            out = std::string(d.text().substr(p, end - p));
            return true;
        case Kind::Null:
            out.clear();
            return true;
        default:
            err = d.expected(p, end, "string");
            return false;
    }
}

bool read_string_list(const RecordDoc& d, size_t p, size_t end, std::vector<std::string>& out,
                      JsonDecodeError& err) {
    // The lambda fills err itself because read_list only passes its false on; items read before
    // the failure stay in out.
    return read_list(d, p, end, out, err, [&](size_t v, size_t vend, std::string& item) {
        if (d.kind_at(v) != Kind::String) {
            err = d.expected(v, vend, "string");
            return false;
        }
        item = d.decode_string(v, vend);
        return true;
    });
}

namespace {

// The literal of a number, or the text of a string that is to hold one.
std::optional<std::string> number_text(const RecordDoc& d, size_t p, size_t end) {
    Kind k = d.kind_at(p);
    if (k == Kind::Number) return std::string(d.text().substr(p, end - p));
    if (k == Kind::String) return d.decode_string(p, end);
    return std::nullopt;
}

}  // namespace

bool read_int32(const RecordDoc& d, size_t p, size_t end, int32_t& out, JsonDecodeError& err,
                IntegerForm form, std::string_view what) {
    auto literal = number_text(d, p, end);
    if (!literal) {
        err = d.expected(p, end, "number");
        return false;
    }
    std::optional<int32_t> v;
    // In plain form "3.0" or "1e3" leaves v empty and so fails below, like a value that does not
    // fit.
    if (form == IntegerForm::whole || literal->find_first_of(".eE") == std::string::npos)
        v = whole_int32(*literal);
    if (!v) {
        err = d.error_at(p, end, "invalid " + std::string(what) + ": " + *literal);
        return false;
    }
    out = *v;
    return true;
}

bool read_double(const RecordDoc& d, size_t p, size_t end, double& out, JsonDecodeError& err) {
    auto literal = number_text(d, p, end);
    if (!literal) {
        err = d.expected(p, end, "number");
        return false;
    }
    // Only JSON's own number grammar, for a string's content too (a number was checked).
    if (d.kind_at(p) == Kind::String) {
        auto v = parse(*literal);
        // Comparing the parsed text with the whole literal rejects strings with anything around
        // the number, such as " 5".
        if (!v || v->kind != Kind::Number || v->text != *literal) {
            err = d.error_at(p, end, "invalid number: " + *literal);
            return false;
        }
    }
    out = std::strtod(literal->c_str(), nullptr);
    return true;
}

bool read_bool(const RecordDoc& d, size_t p, size_t end, bool& out, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Bool) {
        err = d.expected(p, end, "boolean");
        return false;
    }
    // The first byte is enough, as a checked boolean is either true or false.
    out = d.text()[p] == 't';
    return true;
}

std::optional<JsonDecodeError> check_syntax(std::string_view text) {
    return check_syntax(text, ParseOptions{});
}

std::optional<JsonDecodeError> check_syntax(std::string_view text, const ParseOptions& options) {
    std::vector<Span> tape;
    return check_syntax(text, options, tape);
}

std::optional<JsonDecodeError> check_syntax(std::string_view text, const ParseOptions& options,
                                            std::vector<Span>& tape) {
    if (text.empty()) return JsonDecodeError{"empty string", 1, 1, ""};
    SyntaxError syntax;
    if (scan(text, options, tape, syntax)) return std::nullopt;
    size_t offset = syntax.offset;
    // error_at slices the text at this offset, and substr throws beyond the end. The message below
    // still reports the scanner's own offset.
    if (offset > text.size()) offset = text.size();
    // Serves only error_at, which reads the text and not the tape, so whatever a failed scan left
    // there does not matter.
    RecordDoc d(text, "", tape);
    // Marks one byte, or an empty range when the text ended too early.
    JsonDecodeError e = d.error_at(offset, offset < text.size() ? offset + 1 : offset, "");
    e.message = syntax.reason + " at offset " + std::to_string(syntax.offset);
    return e;
}

}  // namespace quillmesh::platform::json
