/*
 * Turns JSON text into a tree of values or a flat list of spans, reads whole numbers out of
 * literals, and writes trees back through a Writer. One recursive-descent Parser serves both
 * forms: document() calls value(), which picks a reader by the first character and recurses
 * through array() and object(). These methods share the read position and the first recorded
 * fault, and a reader that succeeds leaves the position just past what it accepted. A false return
 * passes straight up to document(), which turns the recorded fault into the error. Numbers stay
 * literal text in the tree until an accessor or write_value converts them.
 */
#include "platform/json/json_value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_set>

#include "platform/text/decode.h"

namespace quillmesh::platform::json {

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

const Value* Value::find_raw_key(std::string_view raw_key) const {
    for (const auto& m : members)
        if (m.raw_key == raw_key) return &m.value;
    return nullptr;
}

const Value* Value::find_last(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

const Value* Value::find_raw_key_last(std::string_view raw_key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->raw_key == raw_key) return &it->value;
    return nullptr;
}

std::string Value::string_or(std::string_view fallback) const {
    return kind == Kind::String ? text : std::string(fallback);
}

std::optional<int64_t> Value::as_int() const {
    if (kind != Kind::Number) return std::nullopt;
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The integer must use up the whole literal, so 3.0 and 1e3 give nothing here, while
    // whole_number reads them as 3 and 1000.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<int32_t> whole_int32(std::string_view literal) {
    auto v = whole_number(literal);
    // The range is tested on the 64-bit value before the cast, so 2147483648 gives nothing instead
    // of wrapping to a negative number.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
}

std::optional<int32_t> int32_value(const Value& v) {
    // A number's literal and a string's text read alike.
    if (v.kind != Kind::Number && v.kind != Kind::String) return std::nullopt;
    // The text must be a number from end to end: 12 is read, while an empty string or one with a
    // leading space gives nothing.
    return whole_int32(v.text);
}

// Works on the digits as text and never goes through a double, so large values such as
// 9007199254740993 keep their last digit.
std::optional<int64_t> whole_number(std::string_view literal) {
    size_t i = 0;
    const size_t n = literal.size();
    bool negative = false;
    if (i < n && literal[i] == '-') {
        negative = true;
        ++i;
    }
    // False past the end as well, so the callers can look ahead without a bounds check of their
    // own.
    auto digit = [&](size_t k) { return k < n && literal[k] >= '0' && literal[k] <= '9'; };
    if (!digit(i)) return std::nullopt;
    // JSON allows no leading zero before further digits.
    if (literal[i] == '0' && digit(i + 1)) return std::nullopt;
    std::string digits;
    while (digit(i)) digits += literal[i++];
    std::string fraction;
    if (i < n && literal[i] == '.') {
        ++i;
        if (!digit(i)) return std::nullopt;
        while (digit(i)) fraction += literal[i++];
    }
    long exponent = 0;
    bool has_exponent = false;
    if (i < n && (literal[i] == 'e' || literal[i] == 'E')) {
        has_exponent = true;
        ++i;
        bool exp_negative = false;
        if (i < n && (literal[i] == '+' || literal[i] == '-')) exp_negative = literal[i++] == '-';
        if (!digit(i)) return std::nullopt;
        while (digit(i)) {
            // Further exponent digits are read but no longer added once the value reaches 100000,
            // which keeps it below a million and clear of overflow however long the literal is.
            if (exponent < 100000) exponent = exponent * 10 + (literal[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Leftover text, as in 12abc, means the literal is not a number.
    if (i != n) return std::nullopt;
    if (!has_exponent) {
        if (fraction.find_first_not_of('0') != std::string::npos) return std::nullopt;
    } else {
        // Move the point, then drop whatever stands behind it.
        std::string all = digits + fraction;
        // The place of the decimal point within the joined digits. 25e-1 gives 2 - 1 = 1, which
        // keeps "2" of "25"; 1.5e1 gives 1 + 1 = 2, which keeps all of "15".
        long point = static_cast<long>(digits.size()) + exponent;
        // The point stands before the first digit, so the value is below one: 5e-1 becomes 0.
        if (point <= 0) {
            digits = "0";
        } else if (point >= static_cast<long>(all.size())) {
            // Zero is settled before the size test, because 0e99 is still 0 although its point
            // lies far to the right.
            if (all.find_first_not_of('0') == std::string::npos) return 0;
            if (point > 40) return std::nullopt;  // far beyond the range whatever the digits
            // The missing places are filled with zeros: 1e3 has its point at 4 and one digit, so
            // three zeros are added.
            digits = all + std::string(static_cast<size_t>(point) - all.size(), '0');
        } else {
            digits = all.substr(0, static_cast<size_t>(point));
        }
    }
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    // Leading zeros, such as those left by 0.05e2, must go first, because the tests below take the
    // digit count as a measure of size.
    digits = digits.substr(first);
    if (digits.size() > 19) return std::nullopt;
    uint64_t magnitude = 0;
    // At most nineteen digits are left, and even nineteen nines fit in 64 unsigned bits, so this
    // sum cannot wrap.
    for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    constexpr uint64_t max_positive = static_cast<uint64_t>(INT64_MAX);
    // Strings of equal length compare in numeric order. The bound is 2^63, which only a negative
    // number may reach; the next test refuses it for positive ones.
    if (digits.size() == 19 && digits > "9223372036854775808") return std::nullopt;
    if (!negative && magnitude > max_positive) return std::nullopt;
    // The magnitude 2^63 has no positive signed counterpart to negate, so INT64_MIN is returned
    // directly.
    if (negative)
        return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

std::optional<double> Value::as_double() const {
    if (kind != Kind::Number) return std::nullopt;
    // A literal beyond the range of a double, such as 1e999, comes back as infinity rather than as
    // nothing.
    return std::strtod(text.c_str(), nullptr);
}

using text::append_utf8;

// Nothing resets the position or the recorded fault, so each text needs a parser of its own.
class Parser {
  public:
    // Copies the text once and reads from that copy, so the finished values can outlive the
    // caller's buffer. The other constructor only views the caller's text, which must last as long
    // as the parser.
    Parser(std::string_view s, const ParseOptions& options)
        : source_(std::make_shared<const std::string>(s)), s_(*source_), options_(options) {}
    // Checks only, recording each value's span in `tape` instead of building a tree; with no
    // tape, serves string_literal alone.
    Parser(std::string_view s, const ParseOptions& options, std::vector<Span>* tape)
        : s_(s), options_(options), tape_(tape) {}

    // Decodes the string literal at the start of the text; false on a fault.
    bool string_literal(std::string& out) {
        std::string raw_unused;
        return !s_.empty() && s_[0] == '"' && string(out, raw_unused);
    }

    // The reason and byte offset of the first fault, once document() has failed.
    SyntaxError syntax_error() const { return SyntaxError{message_, err_pos_}; }

    Result<Value> document() {
        // Only the position moves, so error offsets and spans still count the three bytes of the
        // mark.
        if (options_.skip_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        Value v;
        // The mode is picked once here and fixed as a template argument for the whole descent. In
        // a check `v` is only a placeholder, and success is all the result conveys.
        if (!(tape_ ? value<true>(v, 0) : value<false>(v, 0))) return error();
        skip_space();
        // Also catches what a reader stopped in front of: for 01 the number ends after the 0 and
        // the 1 is refused here.
        if (pos_ != s_.size()) {
            fail("unexpected text after the document");
            return error();
        }
        return v;
    }

  private:
    Result<Value> error() const {
        return Result<Value>::failure(message_ + " at offset " + std::to_string(err_pos_));
    }

    bool fail(const char* message) {
        // Only the first fault is kept, with the position it was found at, so a caller must set
        // pos_ before failing if the error should point elsewhere.
        if (message_.empty()) {
            message_ = message;
            err_pos_ = pos_;
        }
        return false;
    }

    void skip_space() {
        const char* d = s_.data();
        size_t i = pos_;
        const size_t n = s_.size();
        while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r')) ++i;
        pos_ = i;
    }

    bool literal(std::string_view word) {
        // The position stays at the start of the word on a mismatch, so the error names its first
        // byte.
        if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    // `Tape`: only checks, recording spans in the tape; `v` is then left as it is.
    template <bool Tape>
    bool value(Value& v, int depth) {
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end of text");
        size_t start = pos_;
        size_t entry = 0;
        if constexpr (Tape) {
            // The entry is remembered by index because nested values append to the tape and may
            // move its storage.
            entry = tape_->size();
            tape_->push_back({start, 0, key_pos_, 0});
            // Cleared once taken, or the elements of an array that is a member's value would
            // inherit that member's name.
            key_pos_ = npos;
        }
        bool ok = false;
        char c = s_[pos_];
        if (c == '{' || c == '[') {
            // Only containers count towards the depth: with a limit of 2, [[1]] passes and [[[1]]]
            // fails at its third bracket. The limit also bounds the recursion.
            if (depth >= options_.max_depth) return fail("nesting too deep");
            ok = c == '{' ? object<Tape>(v, depth + 1) : array<Tape>(v, depth + 1);
        } else if (c == '"') {
            if constexpr (Tape) {
                ok = skip_string();
            } else {
                v.kind = Kind::String;
                std::string raw_unused;
                ok = string(v.text, raw_unused);
            }
        } else if (c == 't') {
            if constexpr (!Tape) {
                v.kind = Kind::Bool;
                v.boolean = true;
            }
            ok = literal("true");
        } else if (c == 'f') {
            // The flag is left at its default of false, and null below likewise relies on the
            // default kind, so `v` has to arrive freshly made.
            if constexpr (!Tape) v.kind = Kind::Bool;
            ok = literal("false");
        } else if (c == 'n') {
            ok = literal("null");
        } else {
            // Any other first character lands here too, so a stray one is reported as an invalid
            // value.
            ok = number(v);
        }
        if (!ok) return false;
        // Filled in once the subtree is done, when the position and the tape size mark its end.
        // For [1,2] the array is entry 0 with next 3, and the 1 is entry 1 with next 2.
        if constexpr (Tape) {
            (*tape_)[entry].end = pos_;
            (*tape_)[entry].next = tape_->size();
        } else {
            // Each value holds a share of the one source copy, so raw() still works on a subtree
            // copied out of its document.
            v.source_ = source_;
            v.raw_begin_ = start;
            v.raw_size_ = pos_ - start;
        }
        return true;
    }

    bool number(Value& v) {
        size_t start = pos_;
        auto digits = [&] {
            size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        // A leading zero stands alone and the digits after it are not read, which leaves them for
        // the caller to refuse.
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail("invalid value");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return fail("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("invalid number");
        }
        v.kind = Kind::Number;
        // A check has no use for the literal, since its span already locates it.
        if (!tape_) v.text.assign(s_.substr(start, pos_ - start));
        return true;
    }

    bool hex4(uint32_t& out) {
        // Tested once up front so that the loop can read four digits without looking for the end
        // each time.
        if (pos_ + 4 > s_.size()) return fail("truncated \\u escape");
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= c - '0';
            else if (c >= 'a' && c <= 'f')
                out |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                out |= c - 'A' + 10;
            else
                return fail("invalid \\u escape");
        }
        return true;
    }

    // Reads a quoted string at pos_; `raw` gets the text between the quotes as written.
    // In a check (a tape is kept) only member names are decoded, and only to find repeats.
    bool string(std::string& out, std::string& raw, bool keep = true) {
        // Expects pos_ on the opening quote and steps past it; on success pos_ ends up after the
        // closing one. Decoded text is appended to `out` without clearing it, while `raw` is
        // replaced.
        size_t start = ++pos_;
        while (true) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') break;
            if (c < 0x20 && !options_.raw_control_chars) return fail("control character in string");
            if (c != '\\') {
                // A run of plain bytes is copied at once.
                size_t run = pos_ + 1;
                while (run < s_.size()) {
                    unsigned char d = static_cast<unsigned char>(s_[run]);
                    if (d == '"' || d == '\\' || (d < 0x20 && !options_.raw_control_chars)) break;
                    ++run;
                }
                if (keep) out.append(s_.data() + pos_, run - pos_);
                pos_ = run;
                continue;
            }
            if (++pos_ >= s_.size()) return fail("unterminated string");
            char e = s_[pos_++];
            if (auto c = text::short_escape(e)) {
                if (keep) out += *c;
                continue;
            }
            if (e != 'u') {
                // Steps back so that the error points at the character after the backslash.
                --pos_;
                return fail("invalid escape");
            }
            uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                uint32_t low;
                if (!hex4(low)) return false;
                if (low >= 0xDC00 && low < 0xE000) {
                    // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    // The second escape was not a low surrogate, so it is put back and read again
                    // as a character of its own.
                    pos_ = save;
                }
            }
            // A surrogate without its partner cannot be UTF-8.
            if (cp >= 0xD800 && cp < 0xE000) {
                if (options_.lone_surrogate_error) return fail("unpaired surrogate escape");
                cp = 0xFFFD;
            }
            if (keep) append_utf8(out, cp);
        }
        if (keep) raw.assign(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }

    // Steps over the quoted string at pos_ in a check. A string of plain bytes is passed eight
    // bytes a step; one with an escape or a fault is read by string(), whose errors stand.
    bool skip_string() {
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        // Bytes that end a plain run are flagged (with, at worst, a few more that are not).
        auto stops = [&](uint64_t x) {
            // The exclusive or turns a matching byte into zero, and subtracting one from a zero
            // byte borrows into its high bit. Masking with the inverted byte drops those whose
            // high bit was already set.
            uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
            uint64_t found = ((q - ones) & ~q) | ((b - ones) & ~b);
            // A byte below 0x20 borrows into its high bit when 0x20 is taken away. UTF-8 bytes
            // from 0x80 up are masked out, so they count as plain.
            if (!options_.raw_control_chars) found |= (x - ones * 0x20) & ~x;
            return found & highs;
        };
        const char* d = s_.data();
        const size_t n = s_.size();
        size_t i = pos_ + 1;
        bool stopped = false;
        for (uint64_t x; i + 8 <= n; i += 8) {
            // memcpy reads the eight bytes at any alignment, and the loop condition keeps the read
            // inside the text.
            std::memcpy(&x, d + i, 8);
            if (uint64_t found = stops(x)) {
                // The lowest flag is always a true one: a false flag only follows a true one.
                if constexpr (std::endian::native == std::endian::little) {
                    // On a little-endian machine the lowest flag belongs to the earliest byte: a
                    // quote in the third byte sets bit 23, and 23 / 8 moves on by 2.
                    i += static_cast<size_t>(std::countr_zero(found)) / 8;
                    stopped = true;
                }
                break;
            }
        }
        // Goes byte by byte through a tail shorter than eight bytes, and on other byte orders
        // through the block that held the stop.
        for (; !stopped && i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(d[i]);
            if (c == '"' || c == '\\' || (c < 0x20 && !options_.raw_control_chars)) break;
        }
        if (i < n && d[i] == '"') {
            pos_ = i + 1;
            return true;
        }
        std::string unused;
        // pos_ still stands on the opening quote, so string() reads the literal from its start and
        // reports a fault at its exact offset.
        return string(unused, unused, false);
    }

    template <bool Tape>
    bool array(Value& v, int depth) {
        if constexpr (!Tape) v.kind = Kind::Array;
        ++pos_;
        skip_space();
        // The empty array is handled only here. After a comma a value is required, so [1,] fails
        // in value().
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            if constexpr (!Tape) v.items.emplace_back();
            // The new element is filled in place. The reference stays good because this array
            // grows only after the call returns.
            if (!value<Tape>(Tape ? v : v.items.back(), depth)) return false;
            skip_space();
            if (pos_ >= s_.size()) return fail("unterminated array");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    template <bool Tape>
    bool object(Value& v, int depth) {
        if constexpr (!Tape) v.kind = Kind::Object;
        // One set for each object, so a name may recur in a nested object without counting as
        // repeated.
        std::unordered_set<std::string> seen;
        ++pos_;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // A check reads its member names into `key` only to find repeats.
        std::string key, raw_key;
        while (true) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            size_t key_pos = pos_;
            std::conditional_t<Tape, std::nullptr_t, Member> m{};
            const std::string* name = &key;
            if constexpr (!Tape) {
                name = &m.key;
                if (!string(m.key, m.raw_key)) return false;
            } else if (options_.unique_keys) {
                // string() appends, so the previous name has to be cleared or the two would run
                // together.
                key.clear();
                if (!string(key, raw_key)) return false;
            } else if (!skip_string()) {
                return false;
            }
            if (options_.unique_keys && !seen.insert(*name).second) {
                // Moves back to the opening quote of the second occurrence, so the error points at
                // the repeated name and not behind it.
                pos_ = key_pos;
                return fail("repeated member name");
            }
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            // Set just before the value is read, because value() takes it for the tape entry it
            // opens first.
            key_pos_ = key_pos;
            if constexpr (Tape) {
                if (!value<true>(v, depth)) return false;
            } else {
                if (!value<false>(m.value, depth)) return false;
                v.members.push_back(std::move(m));
            }
            skip_space();
            if (pos_ >= s_.size()) return fail("unterminated object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Must stay declared before s_: members are initialised in this order, and the first
    // constructor points s_ into the copy held here.
    std::shared_ptr<const std::string> source_;
    std::string_view s_;
    ParseOptions options_;
    size_t pos_ = 0;
    std::string message_;
    size_t err_pos_ = 0;
    std::vector<Span>* tape_ = nullptr;
    static constexpr size_t npos = Span::npos;
    size_t key_pos_ = npos;  // the member name of the value about to be read
};

Result<Value> parse(std::string_view text, int max_depth) {
    return Parser(text, ParseOptions{.max_depth = max_depth}).document();
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).document();
}

Result<Value> parse(std::string_view text, const ParseOptions& options, SyntaxError& error) {
    Parser parser(text, options);
    auto parsed = parser.document();
    // `error` is written only on failure; after a success it keeps what the caller had in it.
    if (!parsed) error = parser.syntax_error();
    return parsed;
}

bool scan(std::string_view text, const ParseOptions& options, std::vector<Span>& tape,
          SyntaxError& error) {
    // Spans from an earlier scan are dropped first. After a failure the tape holds the values met
    // so far, and those still open have an end and next of 0.
    tape.clear();
    Parser parser(text, options, &tape);
    if (parser.document()) return true;
    error = parser.syntax_error();
    return false;
}

std::string decode_string_literal(std::string_view literal, const ParseOptions& options) {
    std::string_view body = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
    // Without a backslash there is nothing to decode, and the text between the quotes is already
    // the result.
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    std::string out;
    Parser(literal, options, nullptr).string_literal(out);
    return out;
}

namespace {

void write_number(Writer& w, const std::string& literal, NumberStyle numbers) {
    if (numbers == NumberStyle::as_written) {
        w.raw(literal);
        return;
    }
    double d = std::strtod(literal.c_str(), nullptr);
    // Whole values take the fixed form: 1e3 is written as 1000 and 3.0 as 3.
    if (std::isfinite(d) && std::trunc(d) == d) {
        if (d == 0) d = 0;  // -0 reads back as 0 anyway
        // The largest double has 309 digits before the point, so with a sign the fixed form still
        // fits.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        w.raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return;
    }
    // Left for the writer are fractions, where 2.50 becomes 2.5, and literals too large for a
    // double, which it writes as null.
    w.value(d);
}

}  // namespace

void write_value(Writer& w, const Value& v, NumberStyle numbers) {
    switch (v.kind) {
        case Kind::Null:
            w.null();
            return;
        case Kind::Bool:
            w.value(v.boolean);
            return;
        case Kind::Number:
            write_number(w, v.text, numbers);
            return;
        case Kind::String:
            w.value(v.text);
            return;
        case Kind::Array:
            w.begin_array();
            for (const auto& item : v.items) write_value(w, item, numbers);
            w.end_array();
            return;
        case Kind::Object:
            w.begin_object();
            // Members go out in document order, repeated names included, with keys escaped anew
            // from their decoded form.
            for (const auto& m : v.members) {
                w.key(m.key);
                write_value(w, m.value, numbers);
            }
            w.end_object();
            return;
    }
}

}  // namespace quillmesh::platform::json
