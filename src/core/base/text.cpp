/*
 * Handles text, paths and simple file-system queries. Some path functions work on the characters
 * alone, while others ask the kernel and follow links, and the two kinds are combined: a path is
 * resolved first and then compared as text. The queries fold system errors into false, an empty
 * string or nullopt, so callers learn that something failed but not why. Nothing is cached, so an
 * answer describes the file system at the moment of the call.
 */
#include "core/base/text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/base/file_read.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::base {

namespace {

// A fixed set of bytes, so trimming does not vary with the locale and never cuts into a UTF-8
// character.
bool is_blank(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::string trim(std::string_view s) {
    // The back scan stops at b, so text that is all blank gives an empty string.
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty
            // line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string escape_control_bytes(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, pass the test
    // below 0x20 and index `hex` out of range. Byte 0x1b is written as \x1b. A backslash already
    // in the text stays as it is, so the result cannot be turned back reliably.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot appear inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string parent_path(std::string_view path) {
    // A backslash separates only when the path has no "/" at all, so "a\b" gives "a", but in
    // "a/b\c" the backslash belongs to the name.
    char sep = path.find('/') != std::string_view::npos ? '/' : '\\';
    size_t pos = path.rfind(sep);
    if (pos == std::string_view::npos) return ".";
    // The root is its own parent: "/a" and "/" both give "/". walk_up_from_cwd relies on this to
    // stop.
    if (pos == 0) return std::string(1, sep);
    return std::string(path.substr(0, pos));
}

std::string detail::join_two(std::string_view a, std::string_view b) {
    // An empty side adds no separator. Otherwise the end of `a` is cleaned first, so "a//" and "b"
    // give "a/b", while "/" and "b" give "/b". `b` is appended as it stands, even when it starts
    // with a slash.
    if (b.empty()) return std::string(a);
    if (a.empty()) return std::string(b);
    while (a.size() > 1 && (a.back() == '/' || a.back() == '\\')) a.remove_suffix(1);
    std::string out(a);
    if (out != "/") out += '/';
    out += b;
    return out;
}

// realpath needs the whole path to exist. An empty result stands for any failure, which is
// unambiguous because a resolved path starts with "/".
std::string real_path(const std::string& path) {
    if (path.empty()) return "";
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
}

// Resolves the longest leading part that exists and puts the missing names back behind it. If /tmp
// is a link to /private/tmp and "new" does not exist, "/tmp/new/x" sets aside "x", then "new",
// resolves "/tmp" and returns "/private/tmp/new/x". This lets a path be checked before it is
// created.
std::optional<std::string> resolved_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::string abs = path;
    if (abs[0] != '/') {
        std::string cwd = current_dir();
        if (cwd.empty()) return std::nullopt;
        abs = path_join(cwd, path);
    }
    std::vector<std::string> rest;  // missing components, last first
    std::string head = abs;
    while (true) {
        std::string real = real_path(head);
        if (!real.empty()) {
            // The names were collected from the end of the path, so they are put back in reverse.
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) real = path_join(real, *it);
            return real;
        }
        while (head.size() > 1 && head.back() == '/') head.pop_back();
        // The trailing slashes are gone by now, so the text after the last slash is a real name
        // and not empty.
        size_t cut = head.rfind('/');
        if (head == "/" || cut == std::string::npos) return std::nullopt;
        std::string name = head.substr(cut + 1);
        // The kernel would resolve these against a directory that does not exist.
        if (name == "." || name == "..") return std::nullopt;
        rest.push_back(name);
        // A slash at position 0 means the parent is the root; cutting there would leave an empty
        // string.
        head = cut == 0 ? "/" : head.substr(0, cut);
    }
}

// Compares characters only and resolves neither links nor "..", so both paths must be resolved
// beforehand, and root must not end in a slash. The slash required after the root keeps
// "/workspace/x" out of "/work".
Status contain_in_workspace(const std::string& root, const std::string& path) {
    if (path.empty()) return Status::failure("invalid path");
    if (path == root) return ok_status();
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return ok_status();
    return Status::failure("path outside workspace");
}

// Unlike resolved_path this reports no failure, and ".." in a missing tail is folded away instead
// of refused. If the existing part cannot be resolved, the result is normalised as text only; if
// no absolute path can be formed, the input comes back unchanged.
std::string weak_real_path(const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return p;
    std::filesystem::path r = std::filesystem::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal().string();
    return r.string();
}

// An empty string means that path and root are the same place; nullopt means that path lies
// outside root.
std::optional<std::string> relative_to(const std::string& path, const std::string& root) {
    std::string rp = weak_real_path(path);
    std::string rr = weak_real_path(root);
    if (rp == rr) return std::string();
    while (!rr.empty() && (rr.back() == '/' || rr.back() == '\\')) rr.pop_back();
    // The slash makes the match end at a whole component: under "/w", "/w/a/b" gives "a/b" and
    // "/wx" gives nothing. A root of "/" has been stripped to "", so the prefix is "/" and still
    // matches.
    std::string prefix = rr + "/";
    if (rp.compare(0, prefix.size(), prefix) == 0) return rp.substr(prefix.size());
    return std::nullopt;
}

// Returns the first 12 hex digits, 48 bits, which suits noticing a change rather than proving
// identity. Each failed read gives "missing", which no digest can equal because it has letters
// outside a to f.
std::string file_digest(const std::string& path, std::optional<std::uint64_t> max_bytes) {
    FileRead content = read_regular_file(path, max_bytes);
    if (!content) return "missing";
    return platform::crypto::sha256_hex(*content.text).substr(0, 12);
}

// Empty items keep their place: "a" and "" joined with "," give "a,".
std::string join_strings(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool is_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length is given because the set contains a zero byte, at which a plain literal would
    // end. A zero byte in a name would cut the path short in a system call.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The name is checked before joining, so the result is at most one level below dir. A refused name
// is escaped before it goes into the message.
Result<std::string> join_component(std::string_view dir, std::string_view name) {
    if (!is_plain_component(name))
        return Result<std::string>::failure("invalid path component: " +
                                            escape_control_bytes(name));
    return path_join(dir, name);
}

bool is_owner_repo_shorthand(std::string_view text) {
    if (text.find_first_of(" \t\n") != std::string_view::npos) return false;
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return false;
    // A slash has been found, so the text is not empty and front() is valid.
    if (text.front() == '/' || text.front() == '.') return false;
    std::string_view owner = text.substr(0, slash), repo = text.substr(slash + 1);
    auto valid = [](std::string_view part) {
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
            if (!ok) return false;
        }
        return true;
    };
    return valid(owner) && valid(repo);
}

// Words are split at spaces only and tested from left to right; the first that fits is returned. A
// fit is a matter of shape, and nothing is looked up.
std::optional<std::string> resolve_owner_repo_from_prompt(std::string_view prompt) {
    if (prompt.empty()) return std::nullopt;
    static constexpr std::string_view punct = " \"'(),:;[]";
    size_t start = 0;
    while (true) {
        size_t end = prompt.find(' ', start);
        std::string_view word = prompt.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t b = word.find_first_not_of(punct);
        std::string_view trimmed;
        if (b != std::string_view::npos) {
            size_t e = word.find_last_not_of(punct);
            trimmed = word.substr(b, e - b + 1);
        }
        if (is_owner_repo_shorthand(trimmed)) return std::string(trimmed);
        if (!trimmed.empty()) {
            // A line break is not in `punct`, so "me/repo\n" fails the first test; trimming
            // removes the break and the second test accepts it.
            std::string again = trim(trimmed);
            if (!again.empty() && is_owner_repo_shorthand(again)) return again;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// stat follows links, so a link whose target is gone counts as absent here, while path_lexists
// reports it as present.
bool path_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything that exists and is not a directory passes, including devices and pipes; is_regular_file
// is the narrower test.
bool is_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the entry itself, so a link counts whether or not its target exists.
bool path_lexists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> read_link(const std::string& path) {
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    // readlink adds no terminating zero and cuts a long target without an error, so a completely
    // filled buffer is treated as a failure. The target comes back as stored and may be relative
    // to the link's own folder.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Device and inode together name a directory, so two spellings of a path, or a path through a
// link, give equal identities. The pair is dependable only while the directory exists, since an
// inode number can be used again.
std::optional<DirIdentity> directory_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirIdentity{static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino)};
}

// Names come in the order the system returns them, so a caller that needs a stable order must
// sort. An empty directory gives an empty list; nullopt means that it could not be opened.
std::optional<std::vector<std::string>> list_directory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        // Copied at once, because the next readdir may overwrite the entry.
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
}

std::string current_dir() {
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means only that the buffer was too small, so it is doubled and the call repeated.
        // Other errors, such as a working directory that has been removed, give "".
        if (errno != ERANGE) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Tries the nearest directory first, the current one included: from "/a/b" the order is "/a/b",
// "/a", "/". The walk ends when the parent equals the directory itself, after the root has been
// tried.
std::optional<std::string> walk_up_from_cwd(const std::function<bool(const std::string&)>& hit) {
    std::string dir = current_dir();
    if (dir.empty()) return std::nullopt;
    while (true) {
        if (hit(dir)) return dir;
        std::string parent = parent_path(dir);
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

// An unset variable and an empty one look the same to the caller. The value is copied, so later
// changes to the environment do not affect it.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string system_temp_dir() {
    std::string t = env_or_empty("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise an empty parent would reach the callers.
    return t.empty() ? "/tmp" : t;
}

}  // namespace quillmesh::core::base
