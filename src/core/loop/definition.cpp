/*
 * Turns the text of a loop definition into a LoopMeta, plus flags for the keys the text set. The
 * text is split into lines and fed in order to a Scanner, which holds the result so far, the open
 * section or list, and any open block scalar. The block gets the first look at each line, then
 * list items, then section keys, then the keys known at top level. Block text is buffered and only
 * stored when the block closes, so finish() has to follow the last line. The path functions choose
 * a definition file from disk or the embedded data and supply the directory's name as the default
 * loop name.
 */
#include "core/loop/definition.h"

#include <optional>

#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::loop {

namespace {

// Definitions are short hand-written texts; anything larger is not one.
constexpr std::uint64_t kMaxDefinitionBytes = 1 << 20;

// The trimmed line with the key removed from its start, trimmed again.
std::string rest_after(std::string_view trimmed, std::string_view key) {
    // The caller must have matched the key already: substr throws when the key is longer than the
    // line. A key with nothing after it gives "".
    return base::trim(trimmed.substr(key.size()));
}

bool is_blank_byte(char c) {
    return c == ' ' || c == '\t';
}

// Counts bytes, so a tab weighs the same as one space. Every indentation compared in the scanner
// comes from this count.
int leading_blanks(std::string_view line) {
    int n = 0;
    while (n < static_cast<int>(line.size()) && is_blank_byte(line[n])) ++n;
    return n;
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Strips all brackets at both ends before splitting, then unquotes each piece and drops the empty
// ones, so "[]" yields no items.
std::vector<std::string> inline_list(std::string_view rest) {
    std::size_t b = 0, e = rest.size();
    while (b < e && (rest[b] == '[' || rest[b] == ']')) ++b;
    while (e > b && (rest[e - 1] == '[' || rest[e - 1] == ']')) --e;
    std::vector<std::string> items;
    for (const auto& piece : base::split_list(rest.substr(b, e - b)))
        if (std::string item = base::strip_quotes(piece); !item.empty())
            items.push_back(std::move(item));
    return items;
}

// Expects a lowercased word. An empty word is not a false one, so a bare "enabled:" turns
// attribution on.
bool is_false_word(const std::string& w) {
    return w == "0" || w == "no" || w == "off" || w == "false" || w == "disabled";
}

// A block scalar still being collected. target and seen point into the scanner's own out_, so the
// scanner must not be copied or moved while a block is open.
struct OpenBlock {
    std::string* target = nullptr;
    bool* seen = nullptr;
    BlockHeader header;
    int base_indent = 0;
    // Unset until the first non-blank line fixes it, unless the header gave a digit.
    std::optional<int> block_indent;
    std::vector<std::string> lines;
};

// One instance reads one text: sections, list modes and the open block carry over from line to
// line, and finish() moves the result out.
class Scanner {
  public:
    explicit Scanner(const std::string& default_name) { out_.meta.name = default_name; }

    void line(const std::string& raw) {
        // Has to come first and see the raw line: inside a block, a line starting with '#' or
        // looking like a key is plain text.
        if (block_ && in_block(raw)) return;
        const std::string t = base::trim(raw);
        if (t.empty()) {
            // A blank line ends a dash list but leaves the budget and attribution sections open.
            allow_mode_ = deny_mode_ = false;
            return;
        }
        // Comment lines return before any state changes, so they may stand between the items of a
        // list.
        if (t[0] == '#') return;
        if (t.size() >= 2 && t.starts_with("- ") && (allow_mode_ || deny_mode_)) {
            (allow_mode_ ? meta().allowlist : meta().deny).push_back(base::trim(t.substr(2)));
            return;
        }
        if (budget_section_ && budget_key(t)) return;
        if (attribution_section_ && attribution_key(t)) return;
        // An unindented line with a colon ends both sections. This runs before top_level_key so
        // that a "budget:" or "attribution:" line can open its own section afterwards. raw[0]
        // exists because t is not empty.
        if (!is_blank_byte(raw[0]) && t.find(':') != std::string::npos)
            budget_section_ = attribution_section_ = false;
        top_level_key(raw, t);
    }

    ScannedLoopMeta finish() {
        // A block that runs to the end of the text has no later line to close it. It must be
        // stored before out_ is moved, since its target lies inside out_.
        close_block();
        return std::move(out_);
    }

  private:
    LoopMeta& meta() { return out_.meta; }

    // True when the line was taken by the open block; closes the block otherwise.
    bool in_block(const std::string& raw) {
        // Blank lines belong to the block whatever their indentation; finalize_block_scalar
        // decides which of them count.
        if (base::trim(raw).empty()) {
            block_->lines.emplace_back();
            return true;
        }
        const int n = leading_blanks(raw);
        // A line must be deeper than the key and reach the block's indentation. Under "goal: |" at
        // column 0, a first line with 4 blanks sets 4; a later one with 6 keeps 2 of them, and one
        // with 2 closes the block.
        if (n > block_->base_indent && (!block_->block_indent || *block_->block_indent <= n)) {
            if (!block_->block_indent) block_->block_indent = n;
            block_->lines.push_back(raw.substr(static_cast<std::size_t>(*block_->block_indent)));
            return true;
        }
        // Returning false hands the same line back to line(), which then reads it as an ordinary
        // one.
        close_block();
        return false;
    }

    void close_block() {
        if (!block_) return;
        *block_->target =
            finalize_block_scalar(block_->header.style, block_->header.chomping, block_->lines);
        *block_->seen = true;
        block_.reset();
    }

    // Called both inside the budget section and from top_level_key, so these keys work with or
    // without a "budget:" line above them.
    bool budget_key(const std::string& t) {
        if (t.starts_with("max_tokens:")) {
            set_int(meta().budget.max_tokens, out_.seen.max_tokens, rest_after(t, "max_tokens:"));
        } else if (t.starts_with("max_runs_per_day:")) {
            set_int(meta().budget.max_runs_per_day, out_.seen.max_runs_per_day,
                    rest_after(t, "max_runs_per_day:"));
        } else if (t.starts_with("max_wall_seconds:")) {
            set_int(meta().budget.max_wall_seconds, out_.seen.max_wall_seconds,
                    rest_after(t, "max_wall_seconds:"));
        } else {
            return false;
        }
        return true;
    }

    static void set_int(std::int32_t& field, bool& seen, const std::string& rest) {
        field = base::lenient_int(rest);
        // Set whatever the number turned out to be: seen records that the key was present.
        seen = true;
    }

    bool attribution_key(const std::string& t) {
        auto& a = meta().attribution;
        if (t.starts_with("enabled:")) {
            a.enabled =
                !is_false_word(base::to_lower_ascii(base::strip_quotes(rest_after(t, "enabled:"))));
            return true;
        }
        if (t.starts_with("template:")) {
            std::string v = rest_after(t, "template:");
            // Removes one pair of matching quotes only. The size check keeps a lone quote
            // character, which is its own front and back, from counting as a pair.
            if (v.size() >= 2 && is_quote(v.front()) && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            a.template_text = std::move(v);
            // A template switches attribution on, so with "enabled: false" in the same section the
            // later line decides.
            a.enabled = true;
            return true;
        }
        return false;
    }

    // Handles "attribution:" with a value on the same line: an off word, an on word, or else the
    // template itself. rest must not be empty, as rest.front() is read; the caller checks that.
    void attribution_scalar(const std::string& rest) {
        auto& a = meta().attribution;
        // The lowercased copy serves only the comparisons; a template is taken from rest and keeps
        // its case.
        const std::string w = base::trim(base::strip_quotes(base::to_lower_ascii(rest)));
        if (w == "0" || w == "no" || w == "off" || w == "none" || w == "false" || w == "disabled") {
            a.enabled = false;
            a.template_text.clear();
        } else if (w == "1" || w == "on" || w == "yes" || w == "true" || w == "enabled") {
            a.enabled = true;
            a.template_text.clear();
        } else {
            a.enabled = true;
            a.template_text = is_quote(rest.front()) ? base::strip_quotes(rest) : rest;
        }
    }

    void block_or_inline(const std::string& raw, const std::string& rest, std::string& target,
                         bool& seen) {
        // An empty value is a valid header too, so a bare "goal:" opens a literal block. With no
        // deeper lines below it, the goal becomes "" and still counts as seen.
        const BlockHeader h = parse_block_header(block_header_token(rest));
        if (!h.valid) {
            // Not a header, so the value is inline, less any pipes at its ends: "|text|" becomes
            // "text".
            std::size_t b = 0, e = rest.size();
            while (b < e && rest[b] == '|') ++b;
            while (e > b && rest[e - 1] == '|') --e;
            target = base::trim(std::string_view(rest).substr(b, e - b));
            seen = true;
            return;
        }
        block_.emplace();
        block_->target = &target;
        block_->seen = &seen;
        block_->header = h;
        block_->base_indent = block_scalar_indent(raw);
        // A digit in the header counts from the key's own indentation: "|2" under a key indented
        // by 2 gives 4, and blanks beyond that stay in the text.
        if (h.indent > 0) block_->block_indent = block_->base_indent + h.indent;
    }

    // Matches the trimmed line, so indented keys are recognised as well. Unknown keys change no
    // value, but like every path except the opening of a dash list they end the list modes.
    void top_level_key(const std::string& raw, const std::string& t) {
        auto& m = meta();
        auto& seen = out_.seen;
        auto key = [&](std::string_view k) { return t.starts_with(k); };
        if (key("budget:")) {
            budget_section_ = true;
        } else if (key("attribution:")) {
            const std::string rest = rest_after(t, "attribution:");
            if (rest.empty())
                attribution_section_ = true;
            else
                attribution_scalar(rest);
        } else if (key("name:")) {
            m.name = rest_after(t, "name:");
        } else if (key("tier:")) {
            m.tier = rest_after(t, "tier:");
            seen.tier = true;
        } else if (key("cadence:")) {
            m.cadence = base::strip_quotes(rest_after(t, "cadence:"));
            // The call in the condition stores the value, which leaves the branch nothing to do.
            seen.cadence = true;
        } else if (budget_key(t)) {
        } else if (key("allowlist:") || key("deny:")) {
            const bool allow = key("allowlist:");
            const std::string rest = rest_after(t, allow ? "allowlist:" : "deny:");
            if (!rest.empty() && rest[0] == '[') {
                auto items = inline_list(rest);
                auto& list = allow ? m.allowlist : m.deny;
                // Appends, so repeated list keys add up instead of replacing each other.
                list.insert(list.end(), items.begin(), items.end());
            } else {
                allow_mode_ = allow;
                deny_mode_ = !allow;
                // Skips the reset at the end, which would switch off the list mode just set.
                return;
            }
        } else if (key("goal:")) {
            block_or_inline(raw, rest_after(t, "goal:"), m.goal, seen.goal);
        } else if (key("request:")) {
            block_or_inline(raw, rest_after(t, "request:"), m.request, seen.request);
        } else if (key("verifier:")) {
            m.verifier = base::strip_quotes(rest_after(t, "verifier:"));
            seen.verifier = true;
        }
        allow_mode_ = deny_mode_ = false;
    }

    ScannedLoopMeta out_;
    bool budget_section_ = false;
    bool attribution_section_ = false;
    bool allow_mode_ = false;
    bool deny_mode_ = false;
    std::optional<OpenBlock> block_;
};

}  // namespace

// Trailing separators of either kind are dropped first, so "loops/nightly/" gives "nightly". A
// lone "/" is kept by the size check and then yields "".
std::string loop_dir_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    const auto slash = p.find_last_of("/\\");
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string> split_loop_lines(std::string_view text) {
    const auto lines = base::split_lines(text);
    return {lines.begin(), lines.end()};
}

int block_scalar_indent(std::string_view line) {
    return leading_blanks(line);
}

// Cuts a trailing comment, so "|- # note" gives "|-". A '#' without a space before it stays in the
// token.
std::string block_header_token(std::string_view value) {
    const auto at = value.find(" #");
    return base::trim(at == std::string_view::npos ? value : value.substr(0, at));
}

// Accepts one sign and one digit from 1 to 9 in either order: "|2-" and "|-2" mean the same, while
// "|0", "|12" and "|--" are invalid. Other fields may already be set on an invalid return, so
// valid must be checked first.
BlockHeader parse_block_header(std::string_view token) {
    BlockHeader h;
    if (token.empty()) {
        h.valid = true;
        return h;
    }
    if (token[0] != '|' && token[0] != '>') return h;
    h.style = token[0] == '|' ? BlockStyle::literal : BlockStyle::folded;
    bool sign = false, digit = false;
    for (char c : token.substr(1)) {
        if (c == '-' || c == '+') {
            if (sign) return h;
            sign = true;
            h.chomping = c == '-' ? BlockChomping::strip : BlockChomping::keep;
        } else if (c >= '1' && c <= '9') {
            if (digit) return h;
            digit = true;
            h.indent = c - '0';
        } else {
            return h;
        }
    }
    h.valid = true;
    return h;
}

std::string finalize_block_scalar(BlockStyle style, BlockChomping chomping,
                                  const std::vector<std::string>& lines) {
    // first keeps the value lines.size() until a non-empty line is found, which is how a block of
    // blank lines is told apart and ends as "".
    std::size_t first = lines.size(), last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        if (first == lines.size()) first = i;
        last = i;
    }
    if (first == lines.size()) return "";
    std::string text;
    if (style == BlockStyle::literal) {
        for (std::size_t i = first; i <= last; ++i) {
            if (i > first) text += '\n';
            text += lines[i];
        }
    } else {
        // Folding joins neighbouring lines with a space and turns each empty line into a newline,
        // after which no space is added: "a", "b", "", "c" becomes "a b\nc".
        for (std::size_t i = first; i <= last; ++i) {
            if (lines[i].empty()) {
                text += '\n';
            } else {
                if (!text.empty() && text.back() != '\n') text += ' ';
                text += lines[i];
            }
        }
    }
    if (text.empty()) return "";
    if (chomping == BlockChomping::clip) text += '\n';
    // One newline for the last text line and one for each blank line after it: "a", "", "" has
    // size 3 and last 0, so 1 + (3 - 1 - 0) = 3 newlines. Strip adds none.
    if (chomping == BlockChomping::keep) text.append(1 + (lines.size() - 1 - last), '\n');
    return text;
}

ScannedLoopMeta scan_loop_meta_text(std::string_view text, const std::string& default_name) {
    Scanner scanner(default_name);
    for (const auto& line : split_loop_lines(text)) scanner.line(line);
    return scanner.finish();
}

LoopMeta parse_loop_meta_text(std::string_view text, const std::string& default_name) {
    return scan_loop_meta_text(text, default_name).meta;
}

std::string loop_definition_path(const std::string& loop_dir) {
    // The order is the precedence: LOOP.md is only tried when loop.yaml is not found.
    for (const char* file : {"loop.yaml", "LOOP.md"}) {
        const std::string path = base::path_join(loop_dir, file);
        if (base::is_embedded_src(loop_dir) ? base::data_is_file(base::embedded_root, path)
                                            : base::is_regular_file(path))
            return path;
    }
    return "";
}

// With no definition file, or one that cannot be read, text stays empty and the result is the
// defaults under the directory's name.
LoopMeta parse_loop_meta(const std::string& loop_dir) {
    const std::string path = loop_definition_path(loop_dir);
    std::string text;
    if (!path.empty()) {
        if (base::is_embedded_src(path)) {
            if (auto r = base::data_read_file(base::embedded_root, path)) text = *r;
        } else if (auto r = base::read_regular_file(path, kMaxDefinitionBytes)) {
            text = *r.text;
        }
    }
    return parse_loop_meta_text(text, loop_dir_name(loop_dir));
}

}  // namespace quillmesh::core::loop
