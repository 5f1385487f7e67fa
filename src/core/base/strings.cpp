/*
 * Splits, strips, recases, joins and quotes text, and picks an owner/repo name out of a prompt.
 * The functions work byte by byte and share no state; only ReportText carries any, from one added
 * line to the next. Line and exact splitting return views into the caller's text, which must
 * outlive them, while list splitting returns copies. The report and column joiners escape each
 * piece before adding their own separators, so a separator inside a piece cannot pass for a real
 * one.
 */
#include "core/base/strings.h"

#include <algorithm>

#include "platform/text/escape.h"

namespace quillmesh::core::base {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            // CR LF is one separator: "a\r\nb\n" gives "a" and "b", where counting both bytes
            // would put an empty line between them.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Only text after the last separator is added here, so empty input gives no lines, while
    // "\n\n" gives two empty ones.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// There is one piece more than there are separators: ",a," gives "", "a" and "", and empty text
// gives one empty piece.
std::vector<std::string_view> split_exact(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Each character of `separators` splits by itself. " a, ,b" gives "a" and "b"; the blank middle
// piece is empty after trimming and is dropped.
std::vector<std::string> split_list(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t sep = text.find_first_of(separators, start);
        std::string piece = trim(text.substr(
            start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (sep == std::string_view::npos) return pieces;
        start = sep + 1;
    }
}

std::string strip_quotes(std::string_view text) {
    // The inner call runs first, so double quotes go before single ones: "'x'" loses both kinds.
    return strip_runs(strip_runs(text, '"'), '\'');
}

std::string strip_runs(std::string_view s, char c) {
    // The second scan stops at b, so a text made only of `c` ends as an empty range and the length
    // e - b cannot wrap.
    size_t b = 0, e = s.size();
    while (b < e && s[b] == c) ++b;
    while (e > b && s[e - 1] == c) --e;
    return std::string(s.substr(b, e - b));
}

// Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

bool all_ascii_digits(std::string_view s) {
    // all_of is true for an empty range, so empty text has to be refused separately.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string escape_control_bytes(std::string_view s) {
    return platform::text::escape_control_bytes(s);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string join_strings(const std::vector<std::string>& items, std::string_view sep) {
    // The exact final length, so the loop appends without reallocating. The empty case is split
    // off because size() - 1 would wrap around.
    size_t size = items.empty() ? 0 : (items.size() - 1) * sep.size();
    for (const auto& item : items) size += item.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string join_report_lines(const std::vector<std::string>& lines) {
    // Counts one newline for each line, which is one more than needed. Escaped bytes take more
    // room than counted, and the buffer then simply grows.
    size_t size = lines.size();
    for (const auto& line : lines) size += line.size();
    ReportText out;
    out.reserve(size);
    for (const auto& line : lines) out.add(line);
    return out.take();
}

std::string join_escaped_fields(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        // Escaping goes field by field; done on the joined line it would also rewrite the tabs
        // that separate the columns.
        platform::text::append_escaped(out, fields[i]);
    }
    return out;
}

void ReportText::add(std::string_view line, std::string_view rest) {
    // A flag rather than a test for empty text, so an empty first line still counts: adding "" and
    // then "x" gives "\nx".
    if (started_) text_ += '\n';
    started_ = true;
    platform::text::append_escaped(text_, line);
    platform::text::append_escaped(text_, rest);
}

bool is_owner_repo_shorthand(std::string_view text) {
    if (text.find_first_of(" \t\n") != std::string_view::npos) return false;
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return false;
    // front() is valid here because a slash was found, so the text is not empty. Only the owner is
    // barred from starting with a dot: "me/.github" passes and ".github/me" does not.
    if (text.front() == '/' || text.front() == '.') return false;
    std::string_view owner = text.substr(0, slash), repo = text.substr(slash + 1);
    auto valid = [](std::string_view part) {
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
            if (!ok) return false;
        }
        return true;
    };
    return valid(owner) && valid(repo);
}

// The first word of the right shape wins; nothing checks that the repository exists. In "look at
// (me/repo), please" the third word loses its bracket and comma and gives "me/repo".
std::optional<std::string> resolve_owner_repo_from_prompt(std::string_view prompt) {
    if (prompt.empty()) return std::nullopt;
    static constexpr std::string_view punct = " \"'(),:;[]";
    size_t start = 0;
    while (true) {
        size_t end = prompt.find(' ', start);
        std::string_view word = prompt.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t b = word.find_first_not_of(punct);
        // Stays empty for a word of punctuation alone or for the gap between two spaces; the test
        // below refuses it, having no slash.
        std::string_view trimmed;
        if (b != std::string_view::npos) {
            size_t e = word.find_last_not_of(punct);
            trimmed = word.substr(b, e - b + 1);
        }
        if (is_owner_repo_shorthand(trimmed)) return std::string(trimmed);
        // Only a space ends a word, so a tab or line break can remain in it. Such a word gets a
        // second try after trimming.
        if (!trimmed.empty()) {
            std::string again = trim(trimmed);
            if (!again.empty() && is_owner_repo_shorthand(again)) return again;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace quillmesh::core::base
