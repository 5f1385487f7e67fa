// Single pieces of YAML text: node decorators, typed scalars and quoted strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/text/trim.h"
#include "yaml/any.h"

namespace quillmesh::yaml {

using platform::text::is_trim_byte;
using platform::text::trim;
// The trim bytes plus the single bytes 133 and 160, used where a wider notion of blank applies.
bool is_wide_space(unsigned char c);
std::string trim_spaces_tabs_left(std::string_view s);
std::string trim_spaces_tabs_right(std::string_view s);
// Every piece between separators: n separators give n + 1 pieces.
std::vector<std::string> split_on(std::string_view s, char sep);

struct Decorators {
    std::string anchor;
    std::string alias;
    std::string rest;
};

// Leading "&anchor", "*alias" and "!tag" words, in any order; tags are dropped.
Decorators extract_decorators(std::string_view text);

// `word` is lower-case ASCII; only A-Z of `text` are folded.
bool equals_ascii_ci(std::string_view text, std::string_view word);

// Types one plain or quoted scalar: null, bool, integer, float or string.
Result<Any> parse_scalar(std::string_view text);

// `text` includes both quotes; folds line breaks, then applies the quote style's escapes.
Result<std::string> parse_quoted_string(std::string_view text);

}  // namespace quillmesh::yaml
