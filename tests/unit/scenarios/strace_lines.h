// Reading strace's lines: a call's name, its arguments and its result, the paths of its
// descriptors (strace -yy) and its quoted names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::testing::scenarios::strace {

struct Call {
    std::string name;
    std::vector<std::string> args;
    std::string ret;  // after "= "
};

// A quoted name with strace's escapes undone.
std::string unescape(std::string_view q);
// The arguments between the call's parentheses, split at the commas outside quotes, braces,
// brackets and the <path> of a descriptor.
std::vector<std::string> split_args(std::string_view s);
std::optional<Call> parse_line(const std::string& line);
bool succeeded(const Call& c);
// "3</a/b>" or "AT_FDCWD</a/b>": the folder the descriptor stands for.
std::string fd_path(const std::string& arg);
// A quoted argument's text; "" for another argument, or a name strace shortened.
std::string string_arg(const std::string& arg);
std::string resolve(const std::string& dir, const std::string& name, const std::string& cwd);
// Open flags that write: O_WRONLY, O_RDWR, O_CREAT or O_TRUNC.
bool opens_for_writing(const std::string& flags);

}  // namespace quillmesh::testing::scenarios::strace
