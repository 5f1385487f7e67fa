/*
 * Turns one line of strace output into a call's name, raw argument texts and result, then reads
 * paths and flags out of those texts. parse_line cuts the line and hands the middle to split_args;
 * the arguments stay quoted and escaped until string_arg or fd_path is asked for one. resolve then
 * joins a name to its folder. Nothing here keeps state or touches the file system, and text that
 * doesn't fit gives nullopt or "".
 */
#include "strace_lines.h"

#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace quillmesh::testing::scenarios::strace {

std::string unescape(std::string_view q) {
    std::string out;
    for (size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 >= q.size()) {
            out += c;
            continue;
        }
        char n = q[++i];
        switch (n) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'v':
                out += '\v';
                break;
            case 'f':
                out += '\f';
                break;
            case 'x': {
                int v = std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16);
                out += static_cast<char>(v);
                i += 2;
                break;
            }
            default:
                if (n >= '0' && n <= '7') {
                    size_t j = i;
                    int v = 0;
                    // At most three octal digits are taken, the first being n itself: \1012 gives
                    // 'A' (octal 101) and then a plain '2'.
                    while (j < q.size() && j < i + 3 && q[j] >= '0' && q[j] <= '7')
                        v = v * 8 + (q[j++] - '0');
                    out += static_cast<char>(v);
                    // Stops on the last digit used, since the loop's own ++i moves past it.
                    i = j - 1;
                } else {
                    out += n;
                }
        }
    }
    return out;
}

// The arguments between the call's parentheses, split at the commas outside quotes, braces,
// brackets and the <path> of a descriptor.
std::vector<std::string> split_args(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            cur += c;
            // The escaped character is taken along, so \" does not end the quoted part.
            if (c == '\\' && i + 1 < s.size())
                cur += s[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '{' || c == '[' || c == '<') ++depth;
        if (c == '}' || c == ']' || c == '>') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            if (i + 1 < s.size() && s[i + 1] == ' ') ++i;
            continue;
        }
        cur += c;
    }
    // Empty parentheses give no arguments, not one empty one.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::optional<Call> parse_line(const std::string& line) {
    const size_t open = line.find('(');
    // Lines that don't begin with a letter, such as "+++ exited with 0 +++", are no calls.
    if (open == std::string::npos || open == 0 || !std::isalpha(line[0])) return std::nullopt;
    // The result follows the last ") = " of the line (a quoted name may hold one too).
    const size_t eq = line.rfind(") = ");
    if (eq == std::string::npos || eq < open) return std::nullopt;
    Call c;
    c.name = line.substr(0, open);
    // For unlink("a") = 0, open is 6 and eq is 10, so three characters from 7 are the arguments:
    // "a" with its quotes.
    c.args = split_args(std::string_view(line).substr(open + 1, eq - open - 1));
    c.ret = line.substr(eq + 4);
    return c;
}

bool succeeded(const Call& c) {
    // strace prints ? when a call has no result to show; that counts as not succeeded.
    return !c.ret.starts_with("-1") && !c.ret.starts_with("?");
}

// "3</a/b>" or "AT_FDCWD</a/b>": the folder the descriptor stands for.
std::string fd_path(const std::string& arg) {
    const size_t lt = arg.find('<');
    if (lt == std::string::npos || arg.back() != '>') return "";
    return arg.substr(lt + 1, arg.size() - lt - 2);
}

std::string string_arg(const std::string& arg) {
    if (arg.size() < 2 || arg.front() != '"') return "";
    std::string_view v(arg);
    v.remove_prefix(1);
    // A name strace shortened ends in "...": it cannot be used.
    if (v.ends_with("\"...")) return "";
    v.remove_suffix(1);
    return unescape(v);
}

std::string resolve(const std::string& dir, const std::string& name, const std::string& cwd) {
    // An empty name stays empty; joined, it would pass for the folder itself.
    if (name.empty()) return "";
    fs::path p = name.front() == '/' ? fs::path(name) : fs::path(dir.empty() ? cwd : dir) / name;
    // Works on the text alone: "../c" in /a/b gives /a/c, and no link is followed.
    return p.lexically_normal().string();
}

bool opens_for_writing(const std::string& flags) {
    // O_CREAT counts even beside O_RDONLY, as such an open can make a file.
    return flags.find("O_WRONLY") != std::string::npos ||
           flags.find("O_RDWR") != std::string::npos ||
           flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
}

}  // namespace quillmesh::testing::scenarios::strace
