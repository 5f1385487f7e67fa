// Creating a file that must not exist yet.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs/disk.h"

namespace quillmesh::core::base {

enum class [[nodiscard]] Created { yes, already_there, failed };

// Creates `path` without following links and writes `text` into it; a file that is already
// there (or appears meanwhile) is left alone. A failed write removes the half-written file,
// which every later reader would otherwise skip. `error` gets the system's reason.
Created create_new_user_file(const std::string& path, std::string_view text, std::string& error,
                        mode_t mode = 0644, platform::fs::Disk& disk = platform::fs::real_disk());

// A new file only this user can read (0600) in the system's temporary directory, named
// "<prefix><pid>-XXXXXX" and holding `text`, for a program that must read a file we made.
// What killed processes left under the same prefix is swept first. Returns its path, or ""
// with `error` set (nothing is left behind then); the caller removes it when done.
std::string write_private_temp_file(std::string_view prefix, std::string_view text,
                                    std::string& error);

}  // namespace quillmesh::core::base
