/*
 * Turns YAML text into a value tree line by line, with indentation deciding where a block
 * collection ends. parse_text normalises the text, tries it as a single flow value if it starts
 * like one, and otherwise hands its lines to Parser, where parse_node picks a sequence, a mapping
 * or a scalar from the next line's content. The parse methods share index_, the next unread line:
 * they step past a line before reading the value it introduces, so a nested value starts from the
 * lines below. A collection leaves a line indented less than itself to its caller. Anchored values
 * are stored once complete and copied out where an alias names them.
 */
#include "yaml/reader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "yaml/flow.h"
#include "yaml/scalar.h"

namespace quillmesh::yaml {

namespace {

// Walks a line the way comments and entries need it: quoted stretches and collection depth.
// Calls `stop(i)` for every byte outside quotes while both depths are 0; a true return ends
// the scan and yields i.
template <class Stop>
size_t scan_outside(std::string_view s, Stop stop) {
    // Braces and brackets are counted separately, and a closer without an opener leaves its count
    // at 0, so a stray "]" cannot hide the rest of the line.
    int braces = 0, brackets = 0;
    bool in_single = false, in_double = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in_single) {
            // Inside single quotes a doubled quote stands for one quote and does not end the
            // stretch: 'it''s' is a single stretch.
            if (c == '\'') {
                if (i + 1 < s.size() && s[i + 1] == '\'')
                    ++i;
                else
                    in_single = false;
            }
            continue;
        }
        if (in_double) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_double = false;
            continue;
        }
        // The test runs before the byte changes the state, so stop also sees an opening quote or
        // bracket at depth 0, but not the bracket that closes a collection.
        if (braces == 0 && brackets == 0 && stop(i)) return i;
        switch (c) {
            case '\'':
                in_single = true;
                break;
            case '"':
                in_double = true;
                break;
            case '{':
                ++braces;
                break;
            case '}':
                if (braces > 0) --braces;
                break;
            case '[':
                ++brackets;
                break;
            case ']':
                if (brackets > 0) --brackets;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

// The first quote that closes the stretch opened by s[0], scanning from `from`; npos when
// none yet, with `from` left where a longer text should resume (past a pending escape).
size_t closing_quote(std::string_view s, char q, size_t& from) {
    size_t i = from;
    while (i < s.size()) {
        if (q == '\'' && s[i] == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return i;
        }
        if (q == '"' && s[i] == '\\') {
            i += 2;
            continue;
        }
        if (q == '"' && s[i] == '"') return i;
        ++i;
    }
    from = i;
    return std::string_view::npos;
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (!is_trim_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

// Expects trimmed content. The dash must stand alone or be followed by a space, so "-5" and "---"
// are not items.
bool is_item(std::string_view c) {
    return c == "-" || c.substr(0, 2) == "- ";
}

bool starts_with_quote(std::string_view s) {
    return !s.empty() && (s[0] == '"' || s[0] == '\'');
}

// Takes the 0-based index into lines_ and prints it 1-based.
std::string line_error(std::string_view what, size_t index) {
    return "yaml: " + std::string(what) + " on line " + std::to_string(index + 1);
}

// Recursive descent over lines_. The indentation passed as n is the column of the collection or
// key being read, and it tells the methods which of the following lines belong to them.
class Parser {
  public:
    Parser(std::vector<std::string> lines, const ReadOptions& options)
        : lines_(std::move(lines)), options_(options) {}

    // Moves index_ to the next line with content and returns true, or returns false when the
    // document has no more. Calling it again without taking the line changes nothing, so loops and
    // lookahead can both use it.
    bool skip_ignorable() {
        // Once a second document has been seen, later calls fail as well, so the open collections
        // finish one after another instead of absorbing its lines.
        if (second_document_) return false;
        for (; index_ < lines_.size(); ++index_) {
            if (content_started_ && is_document_marker(lines_[index_], "---")) {
                // A second document would otherwise be merged into the first.
                second_document_ = index_;
                return false;
            }
            if (is_ignorable(lines_[index_], content_started_)) {
                if (content_started_ && is_document_marker(lines_[index_], "..."))
                    document_ended_ = true;
                continue;
            }
            // After "..." blank lines, comments and further markers are still skipped, but content
            // belongs to another document.
            if (document_ended_) {
                second_document_ = index_;
                return false;
            }
            // The first content may share the line of the marker: "--- a: 1" is cut to "a: 1" in
            // place, so later reads of this line get plain content. After content has started,
            // such a line has already been caught above as a marker.
            std::string& line = lines_[index_];
            if (line.size() > 4 && line.compare(0, 3, "---") == 0 &&
                (line[3] == ' ' || line[3] == '\t'))
                line = line.substr(4);
            content_started_ = true;
            return true;
        }
        return false;
    }

    Result<Any> parse_root() {
        if (!skip_ignorable()) return Any::null();
        auto n = line_indent(index_);
        if (!n) return n.error();
        auto root = parse_node(*n);
        if (!root) return root;
        if (second_document_)
            return Result<Any>::failure(
                line_error("a second document is not supported", *second_document_));
        // Lines the root node did not take would otherwise be lost without a word.
        if (skip_ignorable()) return Result<Any>::failure(line_error("unexpected content", index_));
        return root;
    }

  private:
    // Not const, because skip_ignorable cuts a leading "--- " from the first content line.
    std::vector<std::string> lines_;
    ReadOptions options_;
    // Next unread line. It only moves forward, except that next_content_is_item puts it back after
    // looking ahead.
    size_t index_ = 0;
    AnyMap anchors_;
    bool content_started_ = false;
    // A "..." line ended the document; the line where a second document begins.
    bool document_ended_ = false;
    std::optional<size_t> second_document_;
    int depth_ = 0;
    // Running totals for the whole document, not for one alias, so many small aliases count
    // towards the limits as well.
    uint64_t alias_nodes_ = 0;
    uint64_t alias_bytes_ = 0;

    // "---" or "..." at the start of a line, alone or before a space or tab.
    static bool is_document_marker(std::string_view line, std::string_view marker) {
        // Only the right side is trimmed, so an indented "---" is no marker. The test of t[3]
        // keeps "----" and "---a" from matching.
        const std::string t = trim_spaces_tabs_right(strip_comments(line));
        return t.substr(0, 3) == marker && (t.size() == 3 || t[3] == ' ' || t[3] == '\t');
    }

    // A value error of a line, with that line's number when it has none yet.
    static Result<Any> at_line(Result<Any> v, size_t line) {
        // Errors from nested lines already carry the number of the line that failed. Adding the
        // outer line would name two, so those pass unchanged.
        if (v || v.message().find(" on line ") != std::string::npos) return v;
        return Result<Any>::failure(v.message() + " on line " + std::to_string(line + 1));
    }

    Status set_new_key(AnyMap& map, const std::string& key, Any value, size_t line) {
        if (map.find(key))
            return Status::failure(line_error("duplicate key \"" + key + "\"", line));
        map.set(key, std::move(value));
        return ok_status();
    }

    static bool is_ignorable(std::string_view line, bool content_started) {
        std::string t = trim(strip_comments(line));
        // A "%" line is a directive only before the content starts; later it is ordinary text.
        return t.empty() || t == "---" || t == "..." || (t[0] == '%' && !content_started);
    }

    // Counts leading spaces only. A tab right after them is an error, because its width in columns
    // is undefined here.
    Result<int> line_indent(size_t pos) const {
        const std::string& line = lines_[pos];
        size_t n = 0;
        while (n < line.size() && line[n] == ' ') ++n;
        if (n < line.size() && line[n] == '\t')
            return Result<int>::failure(line_error("tabs are not supported for indentation", pos));
        return static_cast<int>(n);
    }

    // Indentation of the next content line without taking it. A tab gives -1, which callers treat
    // as no nested value; the collection loop then reaches the same line and reports the tab.
    int peek_next_indent() const {
        bool started = content_started_;
        for (size_t i = index_; i < lines_.size(); ++i) {
            if (is_ignorable(lines_[i], started)) continue;
            auto n = line_indent(i);
            return n ? *n : -1;
        }
        return -1;
    }

    // Content of the current line without indentation, comment and outer blanks. The line is not
    // taken; the caller advances index_.
    Result<std::string> current_content() const {
        auto n = line_indent(index_);
        if (!n) return n.error();
        const std::string& line = lines_[index_];
        if (static_cast<size_t>(*n) >= line.size()) return std::string();
        return trim(strip_comments(std::string_view(line).substr(static_cast<size_t>(*n))));
    }

    bool next_content_is_item() {
        const size_t saved = index_;
        bool item = false;
        if (skip_ignorable()) {
            auto c = current_content();
            item = c && is_item(*c);
        }
        index_ = saved;
        return item;
    }

    // Reads the node at the next content line, or gives null when nothing is left or the line is
    // indented less than min_indent. The node takes its column from the line itself, not from
    // min_indent.
    Result<Any> parse_node(int min_indent) {
        if (!skip_ignorable()) return Any::null();
        auto n = line_indent(index_);
        if (!n) return n.error();
        if (*n < min_indent) return Any::null();
        if (depth_ >= max_nesting_depth)
            return Result<Any>::failure(line_error("nesting too deep", index_));
        auto c = current_content();
        if (!c) return c.error();
        ++depth_;
        // The item test comes first because "- a: 1" would also split as a mapping entry, with the
        // key "- a".
        Result<Any> r = is_item(*c)                     ? parse_sequence(*n)
                        : split_mapping_entry(*c).found ? parse_mapping(*n)
                                                        : parse_scalar_node(*n, *c);
        --depth_;
        return r;
    }

    Result<Any> parse_mapping(int n) {
        AnyMap map;
        while (skip_ignorable()) {
            auto i = line_indent(index_);
            if (!i) return i.error();
            if (*i < n) break;
            // The lines of a nested value were taken while that value was read, so a deeper line
            // at this point belongs to nothing, as "b" does in "a: 1" followed by "  b: 2".
            if (*i > n) return Result<Any>::failure(line_error("unexpected indentation", index_));
            auto c = current_content();
            if (!c) return c.error();
            auto entry = split_mapping_entry(*c);
            if (!entry.found || is_item(*c))
                return Result<Any>::failure(line_error("expected a mapping entry", index_));
            // Stepping past the key before reading its value is required: parse_mapping_value
            // takes index_ - 1 as the key's line and looks for a nested value from index_ on. The
            // line is kept for the duplicate-key error, since index_ may be far below by then.
            const size_t line = index_++;
            auto v = parse_mapping_value(entry.value, n);
            if (!v) return v;
            if (auto set = set_new_key(map, entry.key, std::move(*v), line); !set)
                return set.error();
        }
        return Any::map(std::move(map));
    }

    Result<Any> parse_sequence(int n) {
        std::vector<Any> items;
        while (skip_ignorable()) {
            auto i = line_indent(index_);
            if (!i) return i.error();
            if (*i < n) break;
            if (*i > n) return Result<Any>::failure(line_error("unexpected indentation", index_));
            auto c = current_content();
            if (!c) return c.error();
            // A line in the same column that is not an item ends the list without an error. This
            // lets a list stand at its key's own indentation: in "a:", "- 1", "b: 2" the mapping
            // goes on with "b".
            if (!is_item(*c)) break;
            std::string text = *c == "-" ? std::string() : trim(std::string_view(*c).substr(1));
            size_t line = index_++;
            Decorators d = extract_decorators(text);
            Result<Any> v = Any::null();
            if (!d.alias.empty() && d.rest.empty()) {
                auto alias = resolve_alias(d.alias, line);
                if (!alias) return alias;
                items.push_back(std::move(*alias));
                continue;
            }
            // A bare dash takes its value from the lines below if they are indented deeper than
            // the dash; otherwise the item is null.
            if (d.rest.empty()) {
                int p = peek_next_indent();
                v = p > n ? parse_node(p) : Result<Any>(Any::null());
            } else if (is_block_scalar(d.rest)) {
                v = as_string(parse_block_scalar(n, d.rest));
            } else if (d.rest[0] == '[' || d.rest[0] == '{') {
                v = flow_value(d.rest, line);
            } else if (auto entry = split_mapping_entry(d.rest); entry.found) {
                v = parse_item_mapping(n, entry);
            } else if (starts_with_quote(d.rest)) {
                v = quoted_value(d.rest);
            } else {
                // Plain text of an item or a mapping value ends with its line. Only
                // parse_scalar_node gathers continuation lines for it.
                v = parse_scalar(d.rest);
            }
            if (!v) return at_line(std::move(v), line);
            // The anchor is stored after its value is complete, so an alias inside that value
            // cannot refer to the value itself.
            if (!d.anchor.empty()) anchors_.set(d.anchor, *v);
            items.push_back(std::move(*v));
        }
        return Any::array(std::move(items));
    }

    // Reads a mapping whose first entry stands on the dash line. n is the column of the dash, so
    // the keys stand at n + 2: with "- a: 1" at column 0, the next key "b" must start at column 2.
    Result<Any> parse_item_mapping(int n, const MappingEntry& first) {
        AnyMap map;
        auto v = parse_mapping_value(first.value, n + 2);
        if (!v) return v;
        // The map is still empty, so the first key needs no duplicate check.
        map.set(first.key, std::move(*v));
        while (skip_ignorable()) {
            auto i = line_indent(index_);
            if (!i) return i.error();
            if (*i <= n) break;
            if (*i != n + 2)
                return Result<Any>::failure(line_error("unexpected indentation", index_));
            auto c = current_content();
            if (!c) return c.error();
            auto entry = split_mapping_entry(*c);
            // A line at n + 2 that is no entry is left in place. parse_sequence then finds it
            // deeper than the dash and reports unexpected indentation.
            if (!entry.found || is_item(*c)) break;
            const size_t line = index_++;
            auto value = parse_mapping_value(entry.value, n + 2);
            if (!value) return value;
            if (auto set = set_new_key(map, entry.key, std::move(*value), line); !set)
                return set.error();
        }
        return Any::map(std::move(map));
    }

    // A scalar that forms a whole node, at the root or on a line below its key or dash. Plain
    // continuation lines may stand at column n or deeper.
    Result<Any> parse_scalar_node(int n, const std::string& c) {
        Decorators d = extract_decorators(c);
        size_t line = index_++;
        if (!d.alias.empty() && d.rest.empty()) return resolve_alias(d.alias, line);
        Result<Any> v = Any::null();
        if (is_block_scalar(d.rest))
            v = as_string(parse_block_scalar(n, d.rest));
        else if (!d.rest.empty() && (d.rest[0] == '[' || d.rest[0] == '{'))
            v = flow_value(d.rest, line);
        else if (starts_with_quote(d.rest))
            v = quoted_value(d.rest);
        else
            v = parse_scalar(gather_plain_continuation(d.rest, n));
        if (v && !d.anchor.empty()) anchors_.set(d.anchor, *v);
        return at_line(std::move(v), line);
    }

    // Reads what follows "key:", where n is the column of the key. It must be called right after
    // index_ has moved past that key's line, which the next line relies on.
    Result<Any> parse_mapping_value(const std::string& text, int n) {
        size_t line = index_ - 1;
        Decorators d = extract_decorators(text);
        if (!d.alias.empty() && d.rest.empty()) return resolve_alias(d.alias, line);
        Result<Any> v = Any::null();
        if (d.rest.empty()) {
            // With nothing after the colon, deeper lines form the value. At the key's own column
            // only a list can, so in "a:" followed by "b: 1" the value of "a" is null.
            int p = peek_next_indent();
            if (p > n) {
                v = parse_node(p);
            } else if (p == n && next_content_is_item()) {
                // A list may stand at its key's own indentation, as YAML allows.
                ++depth_;
                v = parse_sequence(n);
                --depth_;
            }
        } else if (is_block_scalar(d.rest)) {
            v = as_string(parse_block_scalar(n, d.rest));
        } else if (d.rest[0] == '[' || d.rest[0] == '{') {
            v = flow_value(d.rest, line);
        } else if (starts_with_quote(d.rest)) {
            v = quoted_value(d.rest);
        } else {
            v = parse_scalar(d.rest);
        }
        if (v && !d.anchor.empty()) anchors_.set(d.anchor, *v);
        return at_line(std::move(v), line);
    }

    Result<Any> resolve_alias(const std::string& name, size_t line) {
        const Any* v = anchors_.find(name);
        if (!v && options_.unknown_alias_fails)
            return Result<Any>::failure(line_error("alias \"" + name + "\" has no anchor", line));
        if (!v) return Any::null();
        // Each addend is capped at one above its limit, enough to exceed it while keeping the sum
        // from overflowing. With an anchored value of 600000 nodes, the first alias passes and the
        // second brings the total to 1200000 and fails.
        alias_nodes_ += std::min(v->weight(), max_alias_expansion + 1);
        alias_bytes_ += std::min(v->text_bytes(), max_alias_text_bytes + 1);
        if (alias_nodes_ > max_alias_expansion || alias_bytes_ > max_alias_text_bytes)
            return Result<Any>::failure(line_error("aliases expand too far", line));
        return *v;
    }

    static Result<Any> as_string(Result<std::string> s) {
        if (!s) return s.error();
        return Any::string(std::move(*s));
    }

    Result<Any> quoted_value(const std::string& first) {
        auto s = gather_quoted_continuation(first);
        if (!s) return s.error();
        // The gathered text still has its quotes, so parse_scalar sees that it was quoted.
        return parse_scalar(*s);
    }

    // line is where the collection starts, so a nesting error in one that spans several lines
    // names its first line.
    Result<Any> flow_value(const std::string& first, size_t line) {
        auto text = collect_flow_continuation(first);
        if (!text) return text.error();
        auto v = parse_flow_value(*text);
        if (!v && v.message() == flow_too_deep_message)
            return Result<Any>::failure(line_error("nesting too deep", line));
        return v;
    }

    // Folds the following lines into one plain scalar. It stops, without taking the line, at a
    // marker, a tab, a smaller indentation, an item or a mapping entry.
    std::string gather_plain_continuation(const std::string& first, int min_indent) {
        std::string out = trim(first);
        size_t blanks = 0;
        for (; index_ < lines_.size(); ++index_) {
            const std::string& line = lines_[index_];
            std::string t = trim(strip_comments(line));
            if (t.empty()) {
                ++blanks;
                continue;
            }
            if (t == "---" || t == "...") break;
            size_t n = 0;
            while (n < line.size() && line[n] == ' ') ++n;
            if ((n < line.size() && line[n] == '\t') || static_cast<int>(n) < min_indent) break;
            if (is_item(t) || split_mapping_entry(t).found) break;
            // A plain line break becomes a space, and blank lines become that many newlines: "a",
            // "", "b" gives "a\nb". Blank lines after the last text add nothing, as they are
            // written only when more text follows.
            out += blanks == 0 ? std::string(" ") : std::string(blanks, '\n');
            blanks = 0;
            out += t;
        }
        return out;
    }

    // Appends whole lines until the opening quote is closed by the very last byte. It expects
    // first to start with the quote and returns the text with both quotes.
    Result<std::string> gather_quoted_continuation(const std::string& first) {
        char q = first[0];
        std::string out = first;
        // Resumes where the previous line's scan stopped, so long scalars stay linear. Once
        // the stretch closes before the end, later lines cannot make it end at the last byte.
        size_t from = 1;
        while (true) {
            size_t close = closing_quote(out, q, from);
            if (close == out.size() - 1) return out;
            if (close != std::string::npos || index_ >= lines_.size()) break;
            out += '\n';
            out += lines_[index_++];
        }
        return Result<std::string>::failure("yaml: unterminated quoted string");
    }

    Result<std::string> collect_flow_continuation(const std::string& first) {
        FlowBalance balance;
        // The balance is kept across lines and fed only each new piece, so a bracket or quote
        // opened on one line can be closed on a later one.
        balance.scan(first);
        std::string out = first;
        while (balance.open()) {
            if (index_ >= lines_.size())
                return Result<std::string>::failure("yaml: unterminated flow collection");
            // Inside an open quote a "#" is text, so the line keeps it, and a blank line still
            // adds its joining space. Elsewhere comments are removed and empty lines dropped.
            bool quoted = balance.in_single || balance.in_double;
            const std::string& line = lines_[index_++];
            std::string piece = trim(quoted ? std::string(line) : strip_comments(line));
            if (!piece.empty() || quoted) {
                out += ' ';
                out += piece;
                balance.scan(piece);
            }
        }
        return out;
    }

    // Reads the lines below a "|" or ">" header as text. n is the column of the owner, and the
    // text goes on while non-blank lines are indented deeper than n.
    Result<std::string> parse_block_scalar(int n, const std::string& header) {
        // Decides the final newlines: clip leaves one, strip none, and keep leaves one plus one
        // for each trailing blank line. "a" followed by two blank lines gives "a\n", "a" or
        // "a\n\n\n".
        enum { clip, keep, strip } chomp = clip;
        for (size_t i = 1; i < header.size(); ++i) {
            if (header[i] == '+') chomp = keep;
            if (header[i] == '-') chomp = strip;
        }
        if (index_ >= lines_.size()) return std::string(chomp == keep ? "\n" : "");

        size_t end = index_;
        int g = -1;
        for (; end < lines_.size(); ++end) {
            // Blank lines are skipped before the indentation test, so an empty line inside the
            // text neither ends it nor lowers g.
            if (is_blank(lines_[end])) continue;
            auto i = line_indent(end);
            if (!i) return i.error();
            if (*i <= n) break;
            // g is the smallest indentation of the text lines, so cutting g bytes from each
            // removes spaces only and keeps any deeper indentation as part of the text.
            if (g < 0 || *i < g) g = *i;
        }
        if (g < 0) {
            // There are no text lines. Only keep gives a value here: one newline for each blank
            // line, and at least one.
            if (chomp != keep) return std::string();
            size_t count = end - index_;
            index_ = end;
            return std::string(count == 0 ? 1 : count, '\n');
        }
        std::vector<std::string> pieces;
        for (size_t i = index_; i < end; ++i)
            pieces.push_back(is_blank(lines_[i]) ? std::string()
                                                 : lines_[i].substr(static_cast<size_t>(g)));
        index_ = end;
        size_t trailing = 0;
        // Trailing blank lines are counted apart from the text, so that the style of the scalar
        // does not affect them and only keep writes them back.
        while (!pieces.empty() && pieces.back().empty()) {
            pieces.pop_back();
            ++trailing;
        }
        std::string out;
        if (header[0] == '|') {
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) out += '\n';
                out += pieces[i];
            }
        } else {
            // Folded style: adjacent lines are joined by a space, and blank lines between them
            // become that many newlines, so "a", "b", "", "c" gives "a b\nc". Blank lines before
            // the first text each give a newline.
            bool seen = false;
            size_t empties = 0;
            for (const auto& p : pieces) {
                if (p.empty()) {
                    if (seen)
                        ++empties;
                    else
                        out += '\n';
                    continue;
                }
                if (seen) out += empties == 0 ? std::string(" ") : std::string(empties, '\n');
                out += p;
                seen = true;
                empties = 0;
            }
        }
        if (chomp != strip && !out.empty()) out += '\n';
        if (chomp == keep && !out.empty()) out += std::string(trailing, '\n');
        return out;
    }
};

}  // namespace

std::string strip_comments(std::string_view line) {
    // Shortcut for the common line without "#", which needs no scan of its quotes and brackets.
    if (line.find('#') == std::string_view::npos) return trim_spaces_tabs_right(line);
    // As in YAML, "#" starts a comment only at the start or after a blank: "C#" and
    // "page#anchor" are content.
    size_t cut = scan_outside(line, [&](size_t i) {
        return line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t');
    });
    return trim_spaces_tabs_right(cut == std::string_view::npos ? line : line.substr(0, cut));
}

MappingEntry split_mapping_entry(std::string_view text) {
    MappingEntry e;
    size_t colon = scan_outside(text, [&](size_t i) {
        return text[i] == ':' &&
               (i + 1 == text.size() || is_wide_space(static_cast<unsigned char>(text[i + 1])));
    });
    if (colon == std::string_view::npos) return e;
    std::string key = trim(text.substr(0, colon));
    if (key.empty()) return e;
    // Decorators before the key are removed and only the rest names the entry, so an anchor
    // written there is not stored.
    std::string rest = extract_decorators(key).rest;
    if (rest.size() > 1 && (rest[0] == '"' || rest[0] == '\'') && rest.back() == rest[0]) {
        auto q = parse_quoted_string(rest);
        if (!q) return e;
        e.key = std::move(*q);
    } else {
        e.key = trim(rest);
    }
    e.value = trim(text.substr(colon + 1));
    e.found = true;
    return e;
}

// After "|" or ">" only signs and digits may follow, so "|-" and ">2" are headers while "> a"
// stays ordinary text.
bool is_block_scalar(std::string_view h) {
    if (h.empty() || (h[0] != '|' && h[0] != '>')) return false;
    for (size_t i = 1; i < h.size(); ++i) {
        char c = h[i];
        if (c != '+' && c != '-' && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

Result<Any> parse_text(std::string_view input, const ReadOptions& options) {
    std::string text(input);
    if (text.find('\r') != std::string::npos) {
        std::string norm;
        norm.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            // "\r\n" becomes one newline and so does a lone "\r". Counting "\r\n" twice would add
            // blank lines and shift the line numbers in errors.
            if (text[i] == '\r') {
                norm += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            } else {
                norm += text[i];
            }
        }
        text.swap(norm);
    }
    // A byte order mark would otherwise become part of the first key.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!text.empty() && text.back() == '\n') text.pop_back();

    std::string trimmed = trim(text);
    if (trimmed.empty()) return Any::null();
    if (trimmed[0] == '{' || trimmed[0] == '[') {
        auto v = parse_flow_value(trimmed);
        // A failure here is not final: "[a, b] # note" is not exactly one flow value, but the line
        // parser removes the comment and reads it.
        if (v) return v;
    }
    Parser parser(split_on(text, '\n'), options);
    return parser.parse_root();
}

std::string block_value_text(std::string_view value) {
    const std::string plain(value);
    // The plain text is tried by reading it back as the value of a one-entry mapping. For "x #y"
    // this gives "x", which differs, so the value is quoted. Text that reads as another kind than
    // a string is quoted too.
    auto doc = parse_text("a: " + plain + "\n");
    const Any* a = doc && doc->kind() == Any::Kind::Map ? doc->as_map().find("a") : nullptr;
    if (a && a->kind() == Any::Kind::String && a->as_string() == plain) return plain;
    std::string quoted = "\"";
    for (char c : value) {
        // Inside double quotes a bare quote would end the string and a bare backslash would start
        // an escape, so both get a backslash in front.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace quillmesh::yaml
