// The YAML reader on arbitrary bytes: it must return a value or an error, never crash,
// hang or read out of bounds; a value it returns must write as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yaml/json_emit.h"
#include "yaml/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = quillmesh::yaml::parse_text(text);
    std::string json;
    if (value) quillmesh::yaml::emit_any_as_json(json, *value);
    return 0;
}
