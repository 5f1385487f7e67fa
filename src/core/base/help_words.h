// The words that ask a command or a family for its help page.
#pragma once

#include <string_view>

namespace quillmesh::core::base {

// "help", "-h", "--help", or no word at all.
inline bool is_help_word(std::string_view word) {
    return word.empty() || word == "help" || word == "-h" || word == "--help";
}

}  // namespace quillmesh::core::base
