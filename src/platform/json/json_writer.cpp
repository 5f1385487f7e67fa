/*
 * Builds JSON text in one growing string, escaping strings and placing commas, line breaks and
 * indentation. Each value goes through before_value(), which uses the stack of open containers and
 * the flag left by key() to decide what separates it from the text before. open() and close() keep
 * that stack in step with the brackets. Callers must pair each begin with its end and follow each
 * key with exactly one value, since the calls are not checked against each other. The string
 * functions work without a Writer and share append_escaped.
 */
#include "platform/json/json_writer.h"

#include <charconv>
#include <cmath>

#include "platform/text/decode.h"

namespace quillmesh::platform::json {

namespace {

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

void append_u16(std::string& out, unsigned v, const char* digits) {
    out += "\\u";
    out += digits[(v >> 12) & 0xF];
    out += digits[(v >> 8) & 0xF];
    out += digits[(v >> 4) & 0xF];
    out += digits[v & 0xF];
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, const EscapeOptions& options) {
    const bool escape_non_ascii = options.non_ascii;
    size_t run = 0;  // start of the pending run of bytes copied unchanged
    size_t i = 0;
    // Copies the pending run up to `end`. After writing an escape the caller must move `run` past
    // the input it replaced, or those bytes would be copied as well.
    auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Most bytes are copied as they are: one test passes them.
        if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !escape_non_ascii)) {
            ++i;
            continue;
        }
        const char* esc = nullptr;
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case 0x08:
                if (!options.unicode_b_f) esc = "\\b";
                break;
            case 0x09:
                esc = "\\t";
                break;
            case 0x0A:
                esc = "\\n";
                break;
            case 0x0C:
                if (!options.unicode_b_f) esc = "\\f";
                break;
            case 0x0D:
                esc = "\\r";
                break;
            default:
                break;
        }
        if (esc) {
            flush(i);
            out += esc;
            run = ++i;
            continue;
        }
        if (c < 0x20) {
            flush(i);
            append_u16(out, c, kLowerHex);
            run = ++i;
            continue;
        }
        if (c < 0x80 || !escape_non_ascii) {
            ++i;
            continue;
        }
        flush(i);
        if (c < 0xC0) {
            // A continuation byte with no lead: replaced, so the output stays ASCII.
            append_u16(out, 0xFFFD, kLowerHex);
            run = ++i;
            continue;
        }
        // The lead byte announces the length of its group: below 0xE0 two bytes, below 0xF0 three,
        // otherwise four.
        size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        long cp = text::decode_utf8_group(s, i, len);
        if (cp < 0) {
            // One replacement for the lead and the continuation bytes after it; a byte
            // that cannot continue the group (ASCII, a new lead) is never swallowed.
            append_u16(out, 0xFFFD, kLowerHex);
            // For a broken group E2 82 41 the first two bytes become one replacement, and the 41
            // is read next as a plain A.
            size_t k = 1;
            while (k < len && i + k < s.size()) {
                unsigned char b = static_cast<unsigned char>(s[i + k]);
                if (b < 0x80 || b > 0xBF) break;
                ++k;
            }
            i += k;
            run = i;
            continue;
        }
        if (cp < 0x10000) {
            append_u16(out, static_cast<unsigned>(cp), kLowerHex);
        } else {
            // Splits the twenty bits above 0x10000 in two: U+1F600 leaves 0xF600, whose upper ten
            // bits give D83D and lower ten DE00.
            unsigned v = static_cast<unsigned>(cp - 0x10000);
            append_u16(out, 0xD800 + (v >> 10), options.lower_case_pairs ? kLowerHex : kUpperHex);
            append_u16(out, 0xDC00 + (v & 0x3FF), kLowerHex);
        }
        i += len;
        run = i;
    }
    // Writes what follows the last escape; a string that needed none is copied here in one piece.
    flush(s.size());
}

std::string escaped(std::string_view text, const EscapeOptions& options) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, options);
    return out;
}

void append_string(std::string& out, std::string_view text, bool escape_non_ascii,
                   bool lower_case_pairs) {
    out += '"';
    append_escaped(out, text,
                   {.non_ascii = escape_non_ascii, .lower_case_pairs = lower_case_pairs});
    out += '"';
}

std::string quote(std::string_view text, bool escape_non_ascii, bool lower_case_pairs) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text, escape_non_ascii, lower_case_pairs);
    return out;
}

std::string quote(std::string_view text, const EscapeOptions& options) {
    std::string out = "\"";
    append_escaped(out, text, options);
    out += '"';
    return out;
}

Writer::Writer(WriteOptions options) : opt_(std::move(options)) {}

void Writer::line_break() {
    out_ += opt_.newline;
    // One indent for each open container, so the stack must be up to date before this is called.
    for (size_t k = 0; k < stack_.size(); ++k) out_ += opt_.indent;
}

void Writer::before_value() {
    // The key already wrote the comma and line break for this member, so its value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    // The first item gets no comma; from then on each one writes the comma that separates it from
    // the one before.
    if (!top.empty) out_ += ',';
    top.empty = false;
    if (opt_.pretty) line_break();
}

void Writer::open(char c) {
    // Runs before the push, so that the comma and the item count belong to the enclosing
    // container.
    before_value();
    out_ += c;
    stack_.push_back(Level{});
}

void Writer::close(char c) {
    // Read before the pop, which discards the level. An empty container gets no line break and
    // closes as [] or {}.
    bool was_empty = stack_.empty() || stack_.back().empty;
    if (!stack_.empty()) stack_.pop_back();
    // The level is already gone here, so the closing bracket lines up with the line that opened
    // it.
    if (opt_.pretty && !was_empty) line_break();
    out_ += c;
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    // The name counts as the item of the object, so the separator goes in front of it and not in
    // front of the value.
    before_value();
    append_string(out_, name, opt_.escape_non_ascii, opt_.lower_case_pairs);
    out_ += opt_.pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    append_string(out_, text, opt_.escape_non_ascii, opt_.lower_case_pairs);
    return *this;
}

Writer& Writer::value(const std::vector<std::string>& items) {
    begin_array();
    for (const auto& s : items) value(s);
    return end_array();
}

Writer& Writer::value(bool flag) {
    before_value();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::value(int64_t number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

Writer& Writer::value(double number) {
    before_value();
    if (!std::isfinite(number)) {
        // JSON has no spelling for these.
        out_ += "null";
        return *this;
    }
    // Plain notation from 0.0001 up to below a million, exponent notation otherwise; the
    // fewest digits that read back as the same value either way.
    const double magnitude = std::fabs(number);
    // 0.5 stays 0.5, while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. Zero is named
    // separately because it lies below the lower bound.
    const auto format = number == 0 || (magnitude >= 1e-4 && magnitude < 1e6)
                            ? std::chars_format::fixed
                            : std::chars_format::scientific;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, number, format);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// The text goes in unchecked and unescaped but is separated like any other value, so it must be
// exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace quillmesh::platform::json
