/*
 * Decides for one mapping of an install plan whether its destination is written, merged or left
 * alone, and stages the resulting write in a transaction. The kind of the destination comes first,
 * from a probe that caches directory listings and absences; it selects between skipping, merging
 * JSON and comparing whole texts. A merge only adds members, and its result is rendered anew from
 * the tree. Cached answers are not refreshed, so a probe fits one plan and does not see files that
 * appear after their directory was listed.
 */
#include "core/install/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/install/files.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::install {
namespace {

// The object of a JSON text, with repeated names folded; none when it is not an object.
bool read_object(const Result<std::string>& text, JsonValue& out) {
    // A failed read arrives as a failed Result, so callers need no check of their own; `out` is
    // set only on success.
    if (!text) return false;
    auto parsed = base::parse_json(*text);
    if (!parsed || !parsed->is_object()) return false;
    out = base::json_unique_members(*parsed);
    return true;
}

}  // namespace

std::optional<JsonMerge> merge_json_into_file(const Result<std::string>& source,
                                              const std::string& dest) {
    JsonValue incoming, existing;
    if (!read_object(source, incoming) ||
        !read_object(base::read_text_file(dest, user_file_read), existing))
        return std::nullopt;
    return merge_json_objects_nondestructive(existing, incoming);
}

JsonMerge merge_json_objects_nondestructive(const JsonValue& existing, const JsonValue& incoming) {
    // Starts from a copy of the existing object, so its members keep their order and new ones are
    // appended. Existing {"a":1,"b":{"x":1}} with incoming {"a":2,"b":{"y":3}} gives
    // {"a":1,"b":{"x":1,"y":3}} and changed true; "a" stays 1 because it is not an object on both
    // sides.
    JsonMerge result{existing, false};
    for (const auto& in : incoming.members) {
        auto it = std::find_if(result.merged.members.begin(), result.merged.members.end(),
                               [&](const auto& m) { return m.key == in.key; });
        if (it == result.merged.members.end()) {
            result.merged.members.push_back(in);
            result.changed = true;
        } else if (it->value.is_object() && in.value.is_object()) {
            JsonMerge inner = merge_json_objects_nondestructive(it->value, in.value);
            // The flag has to rise through each level: without it stage_install_mapping would
            // report skip_identical for an addition deep in a nested object.
            if (inner.changed) {
                it->value = std::move(inner.merged);
                result.changed = true;
            }
        }
    }
    return result;
}

std::string render_merged_json(const JsonValue& object) {
    std::vector<const platform::json::Member*> members;
    for (const auto& m : object.members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    std::string out = "{";
    for (size_t k = 0; k < members.size(); ++k) {
        if (k) out += ',';
        out += platform::json::quote(members[k]->key, platform::json::gate_escapes);
        out += ':';
        platform::json::Writer w;  // compact, non-ASCII left as it is
        platform::json::write_value(w, members[k]->value);
        out += w.str();
    }
    return out + "}\n";
}

namespace {

DestinationKind kind_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return DestinationKind::link;
    if (S_ISDIR(st.st_mode)) return DestinationKind::directory;
    return DestinationKind::file;
}

DestinationKind look(const std::string& path) {
    struct stat st;
    // lstat reports a link itself instead of its target. Any failure counts as missing, not just
    // ENOENT.
    if (::lstat(path.c_str(), &st) != 0) return DestinationKind::missing;
    return kind_of(st);
}

}  // namespace

bool DestinationProbe::missing(std::string_view path) {
    // These end the recursion over parents and are taken to exist.
    if (path == "/" || path == "." || path.empty()) return false;
    if (auto it = dirs_.find(path); it != dirs_.end()) return !it->second.exists;
    if (auto it = missing_.find(path); it != missing_.end()) return it->second;
    std::string_view up = base::parent_view(path);
    // Parents are settled first. With /h present and /h/a absent, asking for /h/a/b stats /h and
    // /h/a, then records /h/a/b as missing without a stat. A parent equal to the path marks the
    // top and stops the climb.
    bool gone = up != path && missing(up);
    if (!gone) {
        struct stat st;
        // Other errors, such as a parent that may not be searched, leave `gone` false: true is
        // kept for paths known to be absent.
        gone = ::stat(std::string(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    missing_.emplace(std::string(path), gone);
    return gone;
}

const DestinationProbe::Dir& DestinationProbe::dir(std::string_view path) {
    static const Dir none;
    if (last_ && path == last_path_) return *last_;
    // The root found last is the likeliest: a plan goes directory by directory.
    for (auto root = missing_roots_.rbegin(); root != missing_roots_.rend(); ++root)
        if (path.starts_with(*root)) return none;
    auto it = dirs_.find(path);
    if (it == dirs_.end()) {
        Dir d;
        std::string_view up = base::parent_view(path);
        if (up == path || !missing(up)) {
            int error = 0;
            auto entries = base::list_directory_entries(std::string(path), &error);
            if (entries) {
                d.exists = d.listed = true;
                d.entries = std::move(*entries);
                // kind does a binary search by name, so the order here has to match its
                // comparison.
                std::sort(d.entries.begin(), d.entries.end(),
                          [](const auto& a, const auto& b) { return a.name < b.name; });
            } else {
                // A directory that fails to list for another reason, such as permissions, still
                // exists; kind then looks at each path in it separately.
                d.exists = error != ENOENT && error != ENOTDIR;
            }
        }
        if (!d.exists) {
            // For /h/a/b with /h/a recorded as missing and /h as present, root climbs to /h/a and
            // stops there, so later directories below /h/a are answered by the prefix test above.
            std::string root(path);
            while (true) {  // the outermost missing directory above, known without a look
                std::string_view up = base::parent_view(root);
                auto known = missing_.find(up);
                if (up == root || known == missing_.end() || !known->second) break;
                root.assign(up);
            }
            // The trailing slash makes that test match whole components: /h/a/ covers /h/a/b but
            // not /h/ab.
            missing_roots_.push_back(root + "/");
        }
        it = dirs_.emplace(std::string(path), std::move(d)).first;
    }
    // Set again after each insertion into dirs_, so last_ does not keep an address from before the
    // map grew.
    last_path_.assign(path);
    last_ = &it->second;
    return *last_;
}

DestinationKind DestinationProbe::kind(std::string_view path) {
    const Dir& d = dir(base::parent_view(path));
    if (!d.exists) return DestinationKind::missing;
    if (!d.listed) return look(std::string(path));
    std::string_view name = base::base_name_view(path);
    auto it =
        std::lower_bound(d.entries.begin(), d.entries.end(), name,
                         [](const base::DirEntry& e, std::string_view n) { return e.name < n; });
    if (it == d.entries.end() || it->name != name) return DestinationKind::missing;
    switch (it->type) {
        case base::EntryType::file:
        case base::EntryType::other:
            return DestinationKind::file;
        case base::EntryType::directory:
            return DestinationKind::directory;
        case base::EntryType::link:
            return DestinationKind::link;
        case base::EntryType::unknown:
            break;
    }
    return look(std::string(path));
}

Result<std::string> stage_install_mapping(InstallTransaction& tx, const InstallMapping& mapping,
                                          bool force, DestinationProbe* probe) {
    using R = Result<std::string>;
    DestinationProbe own;
    const std::string_view dest = mapping.destination;
    const DestinationKind kind = (probe ? *probe : own).kind(dest);
    // A link at the destination is the user's own arrangement: never replace it.
    if (kind == DestinationKind::link) return std::string("skip_preserve");

    std::string owned;
    // With force the merge is bypassed, and a .json file is replaced whole like any other.
    if (dest.ends_with(".json") && kind == DestinationKind::file && !force) {
        auto merge = merge_json_into_file(read_mapping_source(mapping.source), std::string(dest));
        if (!merge) return std::string("skip_preserve");
        // Returning here leaves the file's own layout alone, which rendering would sort and
        // compact.
        if (!merge->changed) return std::string("skip_identical");
        if (auto staged = tx.stage(dest, render_merged_json(merge->merged), "merged"); !staged)
            return R::failure(staged.message());
        return std::string("merged");
    }

    auto source = read_mapping_source(mapping, owned);
    if (!source)
        return R::failure("read source failed: " + std::string(mapping.source) + ": " +
                          source.message());
    // A text read from disk moves into the transaction; the store's bytes are only viewed.
    const bool read_from_disk = !mapping.file && !base::is_embedded_src(mapping.source);
    // Has to come after the comparison with *source further down: it may move `owned` away, and
    // *source can be a view of that text.
    auto stage = [&]() -> Status {
        if (read_from_disk) return tx.stage_write(dest, std::move(owned));
        return tx.stage_view(dest, *source, "created");
    };
    if (kind != DestinationKind::file) {
        if (auto staged = stage(); !staged) return R::failure(staged.message());
        return std::string("created");
    }
    const std::string path(dest);
    auto current = base::read_text_file(path, user_file_read);
    if (!current) return R::failure("read dest failed: " + path + ": " + current.message());
    // Equality comes before force: the same text is skipped either way, while a different one is
    // replaced only with force, and that is reported as "created" too.
    if (*current == *source) return std::string("skip_identical");
    if (!force) return std::string("skip_preserve");
    if (auto staged = stage(); !staged) return R::failure(staged.message());
    return std::string("created");
}

}  // namespace quillmesh::core::install
