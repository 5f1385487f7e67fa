#include "core/bundle/output_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/bundle/artifact.h"
#include "core/bundle/fs_ops.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::bundle {

namespace {

Status errno_failure(int err) {
    return Status::failure(std::strerror(err));
}

std::string short_digest(const std::string& sha256_hex) {
    return sha256_hex.substr(0, 12);
}

// Whether an absolute path is in memory_form already: no "//", "/./", "/../", and no
// trailing "/", "/." or "/..". Mostly it is.
bool in_memory_form(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    bool folded = path.size() == 1 || path.back() != '/';
    for (size_t i = 0; folded && i != std::string::npos && i + 1 < path.size();
         i = path.find('/', i + 1)) {
        const char* next = path.data() + i + 1;
        const size_t left = path.size() - i - 1;
        folded = next[0] != '/' &&
                 !(next[0] == '.' && (left == 1 || next[1] == '/' ||
                                      (next[1] == '.' && (left == 2 || next[2] == '/'))));
    }
    return folded;
}

// The lexical form a path has in memory: absolute, with "." and ".." folded and no empty
// component or trailing separator. Absolute paths, nearly every path a build passes, are
// folded here as text: std::filesystem's normalisation costs thousands of instructions.
std::string memory_form(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        if (in_memory_form(path)) return path;
        std::string out;
        out.reserve(path.size());
        for (size_t at = 1; at <= path.size();) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            const std::string_view name(path.data() + at, end - at);
            at = end + 1;
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                out.resize(out.empty() ? 0 : out.rfind('/'));
                continue;
            }
            out += '/';
            out += name;
        }
        if (out.empty()) out = "/";
        return out;
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

OutputTree OutputTree::on_disk(std::string root, platform::fs::Disk* disk) {
    OutputTree tree(std::move(root), false);
    tree.disk_ = disk;
    return tree;
}

OutputTree OutputTree::in_memory(std::string root) {
    return OutputTree(memory_form(root), true);
}

Result<const base::Dir*> OutputTree::root_dir() {
    using R = Result<const base::Dir*>;
    if (root_dir_) return &*root_dir_;
    if (root_error_) return R(*root_error_);
    if (root_.empty()) return R(Error{"the output root is empty", EINVAL});
    // The root may be reached through a link: it is the folder the user named.
    auto opened = base::Dir::open_root(root_, {.disk = disk_, .create = true});
    if (!opened) {
        root_error_ = opened.error();
        return R(*root_error_);
    }
    root_dir_ = std::move(*opened);
    return &*root_dir_;
}

// Descriptors are kept for at most this many folders at once; past it the kept ones are let go
// and opened again as needed.
constexpr std::size_t kKeptFolders = 128;

void OutputTree::keep_folder(const std::string& rel, base::Dir dir) {
    if (folders_.size() >= kKeptFolders) folders_.clear();
    folders_.insert_or_assign(rel, std::move(dir));
}

const base::Dir* OutputTree::folder(const std::string& rel) {
    auto root = root_dir();
    if (!root) return nullptr;
    if (rel.empty()) return *root;
    if (auto it = folders_.find(rel); it != folders_.end()) return &it->second;
    auto opened = (*root)->open(rel);
    if (!opened) return nullptr;
    keep_folder(rel, std::move(*opened));
    return &folders_.find(rel)->second;
}

Result<std::string> OutputTree::rel_of(const std::string& path) {
    using R = Result<std::string>;
    if (root_form_.empty()) root_form_ = memory_form(root_);
    const std::string& root = root_form_;
    std::string copy;
    const bool as_is = in_memory_form(path);
    if (!as_is) copy = memory_form(path);
    const std::string_view form = as_is ? std::string_view(path) : std::string_view(copy);
    if (form == root) return std::string();
    const size_t lead = root == "/" ? 1 : root.size() + 1;
    if (form.size() > lead && form.compare(0, root.size(), root) == 0 && form[lead - 1] == '/')
        return std::string(form.substr(lead));
    // Another spelling of a place below the root (the root reached through a link, or the
    // other way round) is that place; whatever lies elsewhere is refused.
    if (auto rel = relative(path)) return *rel;
    return R(Error{path + ": outside the output root " + root_, EINVAL});
}

Status OutputTree::make_dirs(const std::string& dir) {
    if (dir.empty()) return ok_status();
    if (memory_) return memory_make_dirs(dir);
    if (dirs_.count(dir)) return ok_status();
    auto root = root_dir();
    if (!root) return Status(root.error());
    auto rel = rel_of(dir);
    if (!rel) return Status(rel.error());
    if (!rel->empty()) {
        // Made from the nearest folder kept open above it: only the new names are walked.
        const base::Dir* from = *root;
        std::size_t cut = rel->size();
        while ((cut = rel->rfind('/', cut - 1)) != std::string::npos && cut > 0) {
            if (auto it = folders_.find(rel->substr(0, cut)); it != folders_.end()) {
                from = &it->second;
                break;
            }
        }
        const std::string rest = from == *root ? *rel : rel->substr(cut + 1);
        auto made = from->make(rest);
        if (!made) return Status(made.error());
        keep_folder(*rel, std::move(*made));
    }
    // Every prefix of a directory that resolved is a directory too.
    for (std::string d = dir; !d.empty() && dirs_.insert(d).second;) {
        std::string up = base::parent_path(d);
        if (up == d || up == ".") break;
        d = std::move(up);
    }
    return ok_status();
}

Status OutputTree::memory_make_dirs(const std::string& dir) {
    const std::string norm = memory_form(dir);
    // A known directory's parents were made with it, and no file lies at a directory's path:
    // the walk up stops at the first one.
    std::string_view d = norm;
    while (!dirs_.count(d)) {
        if (written_.count(d)) return errno_failure(d == norm ? EEXIST : ENOTDIR);
        const std::string_view up = base::parent_view(d);
        if (up == d) break;
        d = up;
    }
    for (std::string_view m = norm; m.size() > d.size(); m = base::parent_view(m)) dirs_.emplace(m);
    dirs_.emplace(d);
    return ok_status();
}

Status OutputTree::write(const std::string& path, std::string_view content) {
    if (memory_) return memory_write(path, content);
    std::string sha = content_sha256(content);
    const std::string k = key(path);
    auto known = written_.find(k);
    if (known != written_.end() && known->second.sha256 == sha) return ok_status();
    written_.erase(k);

    auto root = root_dir();
    if (!root) return Status(root.error());
    auto rel = rel_of(path);
    if (!rel) return Status(rel.error());
    // The file's own folder, kept open from its making: the name alone is resolved in it.
    const std::size_t slash = rel->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    const base::Dir* at = folder(parent);
    const base::Dir& dir = at ? *at : **root;
    const std::string name = at ? rel->substr(slash == std::string::npos ? 0 : slash + 1) : *rel;
    // A rebuild mostly meets the bytes it is about to write: reading them is far cheaper than
    // replacing the file, and the file keeps its time. A link at the name is never read as
    // the file: it is replaced.
    const base::FileRead current = dir.read_file(name, content.size(), base::AtName::refuse_link);
    if (!current || *current.text != content) {
        base::WriteOptions options;
        options.flush = false;  // the files of an output tree can always be made again
        options.link = base::LinkAtName::replace;
        Status replaced = dir.write_atomic(name, content, options);
        if (!replaced) {
            unwritten_.insert(k);
            return replaced;
        }
    }
    unwritten_.erase(k);
    written_[k] = Written{std::move(sha), {}, nullptr};
    return ok_status();
}

Status OutputTree::write_at_end(const std::string& path, std::string content) {
    // What can fail now fails now, as an immediate write would: a folder outside the root or
    // that cannot be opened, a directory at the name.
    if (memory_) {
        if (dirs_.count(memory_form(path))) return errno_failure(EISDIR);
    } else {
        auto root = root_dir();
        if (!root) return Status(root.error());
        auto rel = rel_of(path);
        if (!rel) return Status(rel.error());
        const std::size_t slash = rel->rfind('/');
        const base::Dir* at = folder(slash == std::string::npos ? "" : rel->substr(0, slash));
        const base::Dir& dir = at ? *at : **root;
        const std::string name =
            at ? rel->substr(slash == std::string::npos ? 0 : slash + 1) : *rel;
        if (auto st = dir.stat(name); st && S_ISDIR(st->st_mode)) return errno_failure(EISDIR);
    }
    std::string k = key(path);
    for (auto& kept : at_end_)
        if (kept.key == k) {
            kept.bytes = std::move(content);
            return ok_status();
        }
    at_end_.push_back(AtEnd{std::move(k), path, std::move(content)});
    return ok_status();
}

void OutputTree::drop_at_end(const std::string& path) {
    const std::string k = key(path);
    std::erase_if(at_end_, [&](const AtEnd& kept) { return kept.key == k; });
}

std::vector<std::pair<std::string, Error>> OutputTree::finish(
    const std::function<bool(const std::string& path)>& which) {
    std::vector<std::pair<std::string, Error>> failed;
    std::vector<AtEnd> left;
    for (auto& kept : at_end_) {
        if (which && !which(kept.path)) {
            left.push_back(std::move(kept));
            continue;
        }
        if (Status written = write(kept.path, kept.bytes); !written)
            failed.emplace_back(kept.path, written.error());
    }
    at_end_ = std::move(left);
    return failed;
}

Status OutputTree::memory_write(const std::string& path, std::string_view content) {
    const std::string norm = memory_form(path);
    if (dirs_.count(norm)) return errno_failure(EISDIR);
    const std::string parent = base::parent_path(norm);
    if (!dirs_.count(parent)) {
        for (std::string d = parent;;) {
            if (written_.count(d)) return errno_failure(ENOTDIR);
            std::string up = base::parent_path(d);
            if (up == d) break;
            d = std::move(up);
        }
        return errno_failure(ENOENT);
    }
    // Only the digest is kept: a run in memory compares its files, it never reads them. Bytes
    // of no source are digested when asked: most (the manifests each target rewrites) never
    // are.
    Written& w = written_[norm];
    w.source = source_of(content);
    if (w.source) {
        w.sha256 = w.source->sha256;
        w.pending.clear();
    } else {
        w.sha256.clear();
        w.pending.assign(content);
    }
    return ok_status();
}

const OutputTree::Source* OutputTree::source_of(std::string_view content) const {
    // The targets of a build copy the same sources again and again; bytes that are a source's
    // own text (the same memory, not just equal bytes) have their digest already.
    auto it = source_texts_.find(content.data());
    if (it != source_texts_.end() && it->second->text.size() == content.size()) return it->second;
    return nullptr;
}

std::string OutputTree::content_sha256(std::string_view content) {
    if (const Source* source = source_of(content)) return source->sha256;
    // Targets and products render many of the same texts (an agent's rules for each
    // product); equal bytes are digested once.
    auto known = digests_.find(content);
    if (known != digests_.end()) return known->second;
    std::string sha = platform::crypto::sha256_hex(content);
    digests_.emplace(std::string(content), sha);
    return sha;
}

std::string OutputTree::digest(const std::string& path) {
    if (!at_end_.empty()) {
        const std::string k = key(path);
        for (const auto& kept : at_end_)
            if (kept.key == k) return short_digest(content_sha256(kept.bytes));
    }
    auto it = written_.find(key(path));
    if (it != written_.end()) {
        Written& w = it->second;
        if (w.sha256.empty()) w.sha256 = content_sha256(w.pending);
        return short_digest(w.sha256);
    }
    return memory_ ? "missing" : file_digest(path);
}

bool OutputTree::matches_file(const std::string& path, const std::string& file) {
    base::FileRead bytes = base::read_regular_file(file, source_read.max_bytes);
    if (!bytes) return digest(path) == "missing";
    // Equal bytes have equal digests: a tree in memory still holds what it wrote.
    if (memory_) {
        auto it = written_.find(key(path));
        if (it != written_.end()) {
            const Written& w = it->second;
            if ((w.source ? w.source->text : w.pending) == *bytes.text) return true;
        }
    }
    return short_digest(platform::crypto::sha256_hex(*bytes.text)) == digest(path);
}

std::vector<std::string> OutputTree::list(const std::string& dir) const {
    if (!memory_) return base::list_directory(dir).value_or(std::vector<std::string>{});
    std::vector<std::string> names;
    const std::string norm = memory_form(dir);
    if (!dirs_.count(norm)) return names;
    const std::string prefix = norm == "/" ? norm : norm + "/";
    auto child = [&](const std::string& p) {
        if (p.compare(0, prefix.size(), prefix) != 0 || p.size() == prefix.size()) return false;
        return p.find('/', prefix.size()) == std::string::npos;
    };
    // In byte order.
    std::set<std::string> found;
    for (const auto& d : dirs_)
        if (child(d)) found.insert(d.substr(prefix.size()));
    for (const auto& [file, w] : written_)
        if (child(file)) found.insert(file.substr(prefix.size()));
    names.assign(found.begin(), found.end());
    return names;
}

bool OutputTree::is_file(const std::string& path) const {
    if (!memory_) return base::path_exists(path) && !base::is_directory(path);
    return written_.count(memory_form(path)) > 0;
}

bool OutputTree::is_directory(const std::string& path) const {
    if (!memory_) return base::is_directory(path);
    return dirs_.count(memory_form(path)) > 0;
}

std::string OutputTree::key(const std::string& path) {
    if (memory_) return memory_form(path);
    return base::path_join(resolved_dir(base::parent_path(path)), base::base_name(path, "/\\"));
}

const std::string& OutputTree::resolved_dir(const std::string& dir) {
    if (!memory_) return real_dir(real_dirs_, dir);
    auto it = real_dirs_.find(dir);
    if (it != real_dirs_.end()) return it->second;
    return real_dirs_.emplace(dir, memory_form(dir)).first->second;
}

namespace {

// Whether path names something that is no link, reached through its parent's real path:
// not the root, not "." or "..", and lstat sees it.
bool resolves_below_parent(const std::string& path, const std::string& up, const std::string& name,
                           bool directory) {
    struct stat st {};
    return up != path && up != "." && name != "." && name != ".." && !name.empty() &&
           ::lstat(path.c_str(), &st) == 0 &&
           (directory ? S_ISDIR(st.st_mode) : !S_ISLNK(st.st_mode));
}

}  // namespace

// weak_real_path of a directory, each resolved once: below a resolved directory, a real
// directory (no link) resolves to its own name.
const std::string& OutputTree::real_dir(ByText<std::string>& cache, const std::string& dir) {
    auto it = cache.find(dir);
    if (it != cache.end()) return it->second;
    const std::string up = base::parent_path(dir);
    const std::string name = base::base_name(dir, "/\\");
    std::string real = resolves_below_parent(dir, up, name, true)
                           ? base::path_join(real_dir(cache, up), name)
                           : base::weak_real_path(dir);
    return cache.emplace(dir, std::move(real)).first->second;
}

std::string OutputTree::source_real_path(const std::string& path) {
    const std::string up = base::parent_path(path);
    const std::string name = base::base_name(path, "/\\");
    if (resolves_below_parent(path, up, name, false))
        return base::path_join(real_dir(source_dirs_, up), name);
    return base::weak_real_path(path);
}

std::optional<std::string> OutputTree::relative(const std::string& path) {
    // The root is resolved once it exists, and each directory once: a file just written
    // there is no link, so its own resolution is its directory's and its name.
    if (!real_root_) {
        std::string rr = memory_ ? root_ : base::weak_real_path(root_);
        while (!rr.empty() && (rr.back() == '/' || rr.back() == '\\')) rr.pop_back();
        real_root_ = std::move(rr);
    }
    const std::string rp = key(path);
    if (rp == *real_root_) return std::string();
    const std::string prefix = *real_root_ + "/";
    if (rp.compare(0, prefix.size(), prefix) == 0) return rp.substr(prefix.size());
    return std::nullopt;
}

Result<const OutputTree::Source*> OutputTree::read_source(const std::string& path) {
    using R = Result<const Source*>;
    auto it = sources_.find(path);
    if (it == sources_.end()) {
        auto text = base::read_text_file(path, source_read);
        Result<Source> entry =
            text ? Result<Source>(Source{*text, {}, {}}) : Result<Source>(text.error());
        if (entry) {
            entry->sha256 = platform::crypto::sha256_hex(entry->text);
            entry->digest = short_digest(entry->sha256);
        }
        it = sources_.emplace(path, std::move(entry)).first;
        if (it->second) source_texts_.emplace(it->second->text.data(), &*it->second);
    }
    if (!it->second) return R::failure(it->second.message());
    return &*it->second;
}

int OutputTree::source_mode(const std::string& path) {
    auto [it, fresh] = source_modes_.try_emplace(path, 0);
    struct stat st {};
    if (fresh && !path.empty() && ::stat(path.c_str(), &st) == 0) it->second = int(st.st_mode);
    return it->second;
}

bool OutputTree::source_is_file(const std::string& path) {
    const int mode = source_mode(path);
    return mode != 0 && !S_ISDIR(mode);
}

bool OutputTree::source_is_regular_file(const std::string& path) {
    return S_ISREG(source_mode(path));
}

std::string OutputTree::source_digest(const std::string& path) {
    if (auto it = sources_.find(path); it != sources_.end() && it->second)
        return it->second->digest;
    if (!source_is_regular_file(path)) return "n/a";
    return file_digest(path);
}

std::optional<std::string> OutputTree::source_relative(const std::string& path,
                                                       const std::string& base_dir) {
    auto [it, fresh] = source_relative_.try_emplace({path, base_dir});
    // base::relative_to, with the directories of the catalogue resolved once.
    if (fresh)
        it->second = base::relative_to_real(source_real_path(path), source_real_path(base_dir));
    return it->second;
}

const std::vector<OutputTree::SourceFile>& OutputTree::source_files(const std::string& dir,
                                                                    const std::string& base_dir) {
    auto [it, fresh] = source_files_.try_emplace({dir, base_dir});
    if (fresh)
        for (auto& file : collect_all_files(dir)) {
            auto rel = source_relative(file, base_dir);
            it->second.push_back(SourceFile{std::move(file), std::move(rel)});
        }
    return it->second;
}

}  // namespace quillmesh::core::bundle
