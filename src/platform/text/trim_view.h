// The trim of trim.h as a view into its argument, for readers that must not copy.
#pragma once

#include <string_view>

namespace quillmesh::platform::text {

std::string_view trim_view(std::string_view s);

}  // namespace quillmesh::platform::text
