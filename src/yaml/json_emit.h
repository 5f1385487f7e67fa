// Compact JSON text of a value tree.
#pragma once

#include <string>
#include <string_view>

#include "yaml/any.h"

namespace quillmesh::yaml {

void emit_any_as_json(std::string& out, const Any& value);
std::string to_json(const Any& value);

}  // namespace quillmesh::yaml
