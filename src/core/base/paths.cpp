/*
 * Splits, joins and resolves paths, tests what they name, lists directories and reads a little of
 * the process environment. The text helpers never touch the disk; the resolving ones ask the
 * system and build their answers with the text helpers. Containment is decided in two steps: both
 * paths are resolved first, then compared as bytes, since a comparison alone would miss a link
 * that leads out. Both listing styles run through one directory walk. Failures come back as an
 * empty string, an empty optional, false or a failed result, depending on the function.
 */
#include "core/base/paths.h"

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
#include "core/base/strings.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::base {

std::string_view parent_view(std::string_view path) {
    // A backslash separates only in a path without any slash.
    size_t pos = path.rfind('/');
    if (pos == std::string_view::npos) pos = path.rfind('\\');
    if (pos == std::string_view::npos) return ".";
    // Keeping the leading separator makes "/etc" give "/" and "/" give itself, which is how an
    // upward walk notices the top.
    if (pos == 0) return path.substr(0, 1);
    return path.substr(0, pos);
}

std::string parent_path(std::string_view path) {
    return std::string(parent_view(path));
}

std::string_view base_name_view(std::string_view path, std::string_view separators) {
    const size_t cut = path.find_last_of(separators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string base_name(std::string_view path, std::string_view separators) {
    return std::string(base_name_view(path, separators));
}

std::string final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return base_name(path);
}

// Trailing separators go before the one slash is added, so "a//" and "b" give "a/b". The right
// part is appended untouched: "a" and "/b" give "a//b".
std::string detail::join_two(std::string_view a, std::string_view b) {
    if (b.empty()) return std::string(a);
    if (a.empty()) return std::string(b);
    while (a.size() > 1 && (a.back() == '/' || a.back() == '\\')) a.remove_suffix(1);
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (a != "/") out += '/';
    out.append(b);
    return out;
}

// Joins a dummy one-letter name and drops it again, so the separator rules stay in one place: "a"
// and "a/" both give "a/", "/" stays "/", and "" stays "".
std::string path_join_lead(std::string_view dir) {
    std::string lead = detail::join_two(dir, "x");
    lead.pop_back();
    return lead;
}

std::string real_path(const std::string& path) {
    if (path.empty()) return "";
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
}

// Strips names off the end until the system can resolve what is left, then puts them back. If
// /a/link leads to /b and holds no "new", then "/a/link/new/f" collects "f" and "new", resolves
// "/a/link" to "/b" and returns "/b/new/f".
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
            // The names were collected from the end of the path, so walking them backwards
            // restores their order.
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) real = path_join(real, *it);
            return real;
        }
        while (head.size() > 1 && head.back() == '/') head.pop_back();
        size_t cut = head.rfind('/');
        // Nothing is left to strip: even the root did not resolve.
        if (head == "/" || cut == std::string::npos) return std::nullopt;
        std::string name = head.substr(cut + 1);
        // The kernel would resolve these against a directory that does not exist.
        if (name == "." || name == "..") return std::nullopt;
        rest.push_back(name);
        // A cut at 0 means the parent is the root, which an empty substring would lose.
        head = cut == 0 ? "/" : head.substr(0, cut);
    }
}

Status contain_in_workspace(const std::string& root, const std::string& path) {
    if (path.empty()) return Status::failure("invalid path");
    if (path == root) return ok_status();
    // The byte after the root must be a slash; without that test "/w2/f" would pass as lying below
    // "/w".
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return ok_status();
    return Status::failure("path outside workspace");
}

// If either path cannot be resolved the answer is no, so a caller that writes only on yes refuses
// when in doubt.
bool resolves_within(const std::string& path, const std::string& root) {
    const auto real_root = resolved_path(root);
    const auto real = resolved_path(path);
    return real_root && real && contain_in_workspace(*real_root, *real);
}

// Uses the overloads that report through an error code, so a file system error does not throw.
// When resolution fails, the fallback is the absolute path with "." and ".." folded as text, links
// left in.
std::string weak_real_path(const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return p;
    std::filesystem::path r = std::filesystem::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal().string();
    return r.string();
}

std::optional<std::string> relative_to(const std::string& path, const std::string& root) {
    return relative_to_real(weak_real_path(path), weak_real_path(root));
}

// Takes the root by value because it trims it. Ending the prefix in a slash keeps "/a/bc" from
// counting as below "/a/b"; the root "/" trims to "" and so gives the prefix "/", which leaves
// "etc" of "/etc".
std::optional<std::string> relative_to_real(const std::string& rp, std::string rr) {
    if (rp == rr) return std::string();
    while (!rr.empty() && (rr.back() == '/' || rr.back() == '\\')) rr.pop_back();
    std::string prefix = rr + "/";
    if (rp.compare(0, prefix.size(), prefix) == 0) return rp.substr(prefix.size());
    return std::nullopt;
}

std::string file_digest(const std::string& path, std::optional<std::uint64_t> max_bytes) {
    FileRead content = read_regular_file(path, max_bytes);
    if (!content) return "missing";
    // Twelve hex digits are 48 bits of the hash. The word "missing" holds letters that are not hex
    // digits, so it cannot equal a digest.
    return platform::crypto::sha256_hex(*content.text).substr(0, 12);
}

bool is_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A plain loop: find_first_of searches the set once for every byte.
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

Result<std::string> join_component(std::string_view dir, std::string_view name) {
    if (!is_plain_component(name))
        return Result<std::string>::failure("invalid path component: " +
                                            escape_control_bytes(name));
    return path_join(dir, name);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_checkout(const std::string& dir) {
    return path_exists(path_join(dir, ".git"));
}

bool is_directory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
    // readlink cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore be a cut target and counts as unreadable, and the length comes from the
    // return value.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<DirIdentity> directory_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Inode numbers are unique only within one file system, so the device is needed as well.
    return DirIdentity{static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino)};
}

namespace {

// The loop behind both listings. The entry passed to the callback belongs to the directory stream
// and may be overwritten by the next read, so a callback copies what it wants to keep. The error
// is written only when opening fails.
bool visit_directory(const std::string& dir, const std::function<void(const dirent&)>& entry,
                     int* error) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (error) *error = errno;
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") entry(*e);
    }
    ::closedir(d);
    return true;
}

}  // namespace

// The view handed to the callback is good only during that call.
bool for_each_directory_entry(const std::string& dir,
                              const std::function<void(std::string_view)>& entry, int* error) {
    return visit_directory(
        dir, [&](const dirent& e) { entry(e.d_name); }, error);
}

std::optional<std::vector<DirEntry>> list_directory_entries(const std::string& dir, int* error) {
    std::vector<DirEntry> entries;
    const bool listed = visit_directory(
        dir,
        [&](const dirent& de) {
            const dirent* e = &de;
            std::string_view name = e->d_name;
            EntryType type = e->d_type == DT_REG       ? EntryType::file
                             : e->d_type == DT_DIR     ? EntryType::directory
                             : e->d_type == DT_LNK     ? EntryType::link
                             : e->d_type == DT_UNKNOWN ? EntryType::unknown
                                                       : EntryType::other;
            entries.push_back({std::string(name), type, static_cast<std::uint64_t>(e->d_ino)});
        },
        error);
    if (!listed) return std::nullopt;
    return entries;
}

std::optional<std::vector<std::string>> list_directory(const std::string& dir) {
    std::vector<std::string> names;
    if (!for_each_directory_entry(dir, [&](std::string_view name) { names.emplace_back(name); }))
        return std::nullopt;
    return names;
}

// Starts with PATH_MAX bytes and doubles the buffer while the system says it is too small; a
// different error, such as a removed current directory, gives "".
std::string current_dir() {
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::optional<std::string> walk_up_from_cwd(const std::function<bool(const std::string&)>& hit) {
    std::string dir = current_dir();
    if (dir.empty()) return std::nullopt;
    while (true) {
        if (hit(dir)) return dir;
        std::string parent = parent_path(dir);
        // The parent of "/" is "/" itself, so this equality is what ends the walk when no
        // directory was accepted.
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    // Copies the value, so a later change to the environment does not affect it. Unset and
    // set-but-empty look the same to the caller.
    return v ? v : "";
}

std::string system_temp_dir() {
    std::string t = env_or_empty("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

}  // namespace quillmesh::core::base
