// A private temporary file for another program to read.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::base {

// A new file only this user can read (0600) in the system's temporary directory, named
// "<prefix><pid>-XXXXXX" and holding `text`, for a program that must read a file we made.
// What killed processes left under the same prefix is swept first. Returns its path (nothing
// is left behind on failure); the caller removes it when done.
Result<std::string> write_private_temp_file(std::string_view prefix, std::string_view text);

}  // namespace quillmesh::core::base
