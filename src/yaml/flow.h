// Flow collections ("[a, b]", "{k: v}") and the balance that tells when one spanning
// several lines is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "yaml/any.h"

namespace quillmesh::yaml {

// Deepest nesting of collections the reader accepts; deeper input is refused instead of
// exhausting the stack.
inline constexpr int max_nesting_depth = 256;
// Nodes that aliases may add to a document in all; repeated aliases of aliases otherwise
// grow the written output exponentially.
inline constexpr uint64_t max_alias_expansion = 1000000;
// Text that aliases may add in all: a long anchored string grows the output with few nodes.
inline constexpr uint64_t max_alias_text_bytes = 16 * 1024 * 1024;
// Raised by the flow reader when the limit is hit; the block reader adds the line number.
inline constexpr std::string_view flow_too_deep_message = "yaml: nesting too deep";

struct FlowBalance {
    int32_t brackets = 0;
    int32_t braces = 0;
    bool in_single = false;
    bool in_double = false;
    bool escaped = false;

    void scan(std::string_view text);
    bool open() const { return brackets > 0 || braces > 0 || in_single || in_double; }
};

// The whole text must be exactly one flow value.
Result<Any> parse_flow_value(std::string_view text);

}  // namespace quillmesh::yaml
