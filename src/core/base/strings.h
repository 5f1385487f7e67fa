// Small string helpers shared by every family.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/trim.h"

namespace quillmesh::core::base {

using platform::text::trim;
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
// One or more ASCII digits and nothing else.
bool all_ascii_digits(std::string_view s);
// The text without every `c` at its start and at its end, however many there are.
std::string strip_runs(std::string_view s, char c);
// Lines split at LF, CR LF or a lone CR; the separators belong to no line, and a final
// separator adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The pieces between any two `separator`s, as they stand: empty pieces are kept, so the text
// is their join.
std::vector<std::string_view> split_exact(std::string_view text, char separator);
// The pieces between any two of `separators`, each trimmed; empty pieces are dropped.
std::vector<std::string> split_list(std::string_view text, std::string_view separators = ",");
// The text without every double quote at its start and end, then without every single quote:
// quotes need not pair, and single quotes around double quotes keep the double quotes.
std::string strip_quotes(std::string_view text);

// The text with every control byte (below 32, and 127) written as \xNN, so a name from a
// file cannot start a line of its own in a report.
std::string escape_control_bytes(std::string_view s);

// The text as one single-quoted word of a POSIX shell; "" becomes ''.
std::string shell_quote(std::string_view text);

// owner/repo with one "/", both sides of [A-Za-z0-9._-], neither "." nor "..".
bool is_owner_repo_shorthand(std::string_view text);
std::optional<std::string> resolve_owner_repo_from_prompt(std::string_view prompt);

// The items with `sep` between each two.
std::string join_strings(const std::vector<std::string>& items, std::string_view sep);
// Report lines joined with "\n", each with its control bytes escaped: a name or path in a
// status line never starts a line of its own.
std::string join_report_lines(const std::vector<std::string>& lines);
// Fields joined with tabs, each with its control bytes escaped: the columns of a listing stay
// tab-separated whatever its names hold.
std::string join_escaped_fields(const std::vector<std::string>& fields);
// The same text built a line at a time in one buffer; a line may come in two parts.
class ReportText {
  public:
    void reserve(size_t size) { text_.reserve(size); }
    void add(std::string_view line, std::string_view rest = {});
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    bool started_ = false;
};

}  // namespace quillmesh::core::base
