/*
 * Decides from the bytes of a text alone, without looking at the disk, whether it may name a loop,
 * under a strict rule or a looser one.
 */
#include "core/loop/names.h"

namespace quillmesh::core::loop {

namespace {

constexpr std::size_t kMaxLoopName = 64;

bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

bool is_valid_loop_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxLoopName) return false;
    if (name.front() == '-' || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (!is_name_byte(c)) return false;
    return true;
}

bool is_joinable_loop_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxLoopName || name == ".") return false;
    if (name.find("..") != std::string_view::npos) return false;
    // The explicit length 3 keeps the NUL byte in the set; without it the literal would end there.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quillmesh::core::loop
