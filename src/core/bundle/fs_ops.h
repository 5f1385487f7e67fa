// How the bundle and compile families read their sources and compare files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_read.h"
#include "platform/result.h"

namespace quillmesh::core::bundle {

// How the bundle reads a source whole: catalogue files are small, so anything bigger than the
// cap is not a document we generate from; stat failures keep the system's words.
inline const base::TextRead source_read{.max_bytes = 64ULL * 1024 * 1024,
                                        .wording = base::ReadWording::system_for_stat};
// base::file_digest under source_read's cap.
std::string file_digest(const std::string& path);

// Ascending unsigned byte order (std::string's own comparison).
void sort_bytes(std::vector<std::string>& v);

}  // namespace quillmesh::core::bundle
