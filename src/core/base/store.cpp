/*
 * Serves a file tree held in memory from two sorted arrays, one of files by key and one of
 * directory names. Lookups are binary searches over these arrays, and the prefix range they yield
 * is also what directory tests and listings are built on. The free functions reach the tree
 * through one atomic pointer: null selects the built-in tree, anything else is a substitute
 * installed for a scope. The two server documents and the metadata lookup by id bypass that
 * pointer and read the embedded catalogue directly.
 */
#include "core/base/store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace quillmesh::core::base {

// Backing memory of an owning store. files holds views into storage and dirs holds views into
// dir_names, so neither string vector may change once its views are taken. The store holds it by
// shared pointer, so copies of a store share one block and their spans stay valid.
struct EmbeddedStore::Owned {
    std::vector<std::pair<std::string, std::string>> storage;
    std::vector<std::string> dir_names;
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> dirs;
};

// The order of both spans is taken on trust, not checked; every binary search below depends on it.
EmbeddedStore::EmbeddedStore(std::span<const EmbeddedFile> files,
                             std::span<const std::string_view> dirs)
    : files_(files), dirs_(dirs) {}

EmbeddedStore EmbeddedStore::owning(std::vector<std::pair<std::string, std::string>> files) {
    EmbeddedStore store;
    auto owned = std::make_shared<Owned>();
    owned->storage = std::move(files);
    // Pairs sort by key, then by text, so of two entries with the same key find() returns the one
    // with the smaller text.
    std::sort(owned->storage.begin(), owned->storage.end());
    std::set<std::string> dir_set;
    for (const auto& [key, text] : owned->storage) {
        owned->files.push_back({key, text});
        // Each "/" ends one proper ancestor: "a/b/c.md" adds "a" and "a/b". The set drops repeats
        // and yields the ascending order that binary_search needs.
        for (size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1))
            dir_set.insert(key.substr(0, p));
    }
    owned->dir_names.assign(dir_set.begin(), dir_set.end());
    for (const auto& d : owned->dir_names) owned->dirs.push_back(d);
    store.files_ = owned->files;
    store.dirs_ = owned->dirs;
    // The spans are taken before this move, which leaves `owned` null. Only the pointer moves, so
    // they still point at the same vectors.
    store.owned_ = std::move(owned);
    return store;
}

const EmbeddedFile* EmbeddedStore::find(std::string_view key) const {
    // lower_bound stops at the first key not less than the wanted one, which may be a larger key
    // or the end; hence the test for equality.
    auto it = std::lower_bound(files_.begin(), files_.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    if (it == files_.end() || it->key != key) return nullptr;
    return &*it;
}

namespace {

// The first file in [first, last) that fails `pred`, which holds for a leading run of them:
// found by steps that double from `first`, so a short run costs a few looks.
template <class Pred>
const EmbeddedFile* end_of_run(const EmbeddedFile* first, const EmbeddedFile* last, Pred pred) {
    const size_t n = static_cast<size_t>(last - first);
    size_t known = 0, step = 1;  // first[0, known) hold
    // A run of 5 among 20 files: looks at indexes 0, 1 and 3 succeed, index 7 fails, and the
    // partition then searches only [4, 8) and finds 5. The min() below matters when the doubled
    // step has passed n.
    while (step <= n && pred(first[step - 1])) {
        known = step;
        step *= 2;
    }
    return std::partition_point(first + known, first + std::min(step, n), pred);
}

}  // namespace

std::span<const EmbeddedFile> EmbeddedStore::with_prefix(std::string_view prefix) const {
    // Starting at the end leaves two cases: the last key sorts before the prefix and the range is
    // empty, or the whole array is searched.
    return with_prefix(prefix, files_.size());
}

std::span<const EmbeddedFile> EmbeddedStore::with_prefix(std::string_view prefix,
                                                         size_t from) const {
    const EmbeddedFile* begin = files_.data();
    const EmbeddedFile* end = begin + files_.size();
    auto before = [&](const EmbeddedFile& f) { return f.key < prefix; };
    const EmbeddedFile* first;
    from = std::min(from, files_.size());
    // With keys a, b/x, b/y, c and prefix "b/": from 0 steps forward to 1, from 1 is already the
    // start, and from 3 searches back through [0, 3) and also gives 1.
    if (from < files_.size() && before(begin[from]))
        first = end_of_run(begin + from, end, before);
    else if (from > 0 && before(begin[from - 1]))
        first = begin + from;  // the range starts right at `from`
    else
        first = std::partition_point(begin, begin + from, before);
    // The range is short: its end, too, is found by steps from its start.
    auto inside = [&](const EmbeddedFile& f) { return f.key.starts_with(prefix); };
    // In byte order the keys that share a prefix are neighbours, starting at the first key not
    // less than it, so one run is the whole answer. An empty prefix matches each file.
    return {first, end_of_run(first, end, inside)};
}

bool EmbeddedStore::is_dir(std::string_view path) const {
    if (std::binary_search(dirs_.begin(), dirs_.end(), path)) return true;
    // Fallback over the keys, so a directory is found even if the set missed it.
    std::string prefix(path);
    // The slash keeps "skill" from matching a key such as "skills/x".
    prefix += '/';
    return !with_prefix(prefix).empty();
}

Result<std::string_view> EmbeddedStore::read_file(std::string_view path) const {
    if (const EmbeddedFile* f = find(path)) return f->text;
    return Result<std::string_view>::failure("embedded file not found: " + std::string(path), 0);
}

// An empty dir lists the top level. A dir that is not in the store gives an empty list, not an
// error.
std::vector<std::string> EmbeddedStore::ls(std::string_view dir) const {
    std::string prefix(dir);
    if (!prefix.empty()) prefix += '/';
    std::vector<std::string> names;
    for (const EmbeddedFile& f : with_prefix(prefix)) {
        std::string_view rest = f.key.substr(prefix.size());
        std::string_view name = rest.substr(0, rest.find('/'));
        if (name.empty()) continue;
        // A child directory turns up once for each file below it, so repeats are dropped here.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
    // Key order is not name order: "a-b" comes before "a/x" because "-" is below "/", yet the name
    // "a" belongs before "a-b".
    std::sort(names.begin(), names.end());
    return names;
}

bool EmbeddedStore::is_valid_root() const {
    auto has = [&](std::string_view d) {
        return std::binary_search(dirs_.begin(), dirs_.end(), d);
    };
    return has("profiles") && (has("skills") || has("loops"));
}

namespace {

const EmbeddedStore& builtin_store() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static const EmbeddedStore store(embed::store_files(), embed::store_dirs());
    return store;
}

std::atomic<const EmbeddedStore*> active_store{nullptr};

}  // namespace

const EmbeddedStore& embedded_store() {
    // Pairs with the exchange in ScopedEmbeddedStore, so a thread that sees a substitute's pointer
    // also sees its finished contents.
    const EmbeddedStore* s = active_store.load(std::memory_order_acquire);
    return s ? *s : builtin_store();
}

bool embedded_is_file(std::string_view path) {
    return embedded_store().is_file(path);
}
bool embedded_is_dir(std::string_view path) {
    return embedded_store().is_dir(path);
}
Result<std::string_view> embedded_read_file(std::string_view path) {
    return embedded_store().read_file(path);
}
std::vector<std::string> embedded_ls(std::string_view dir) {
    return embedded_store().ls(dir);
}
bool embedded_is_valid_root() {
    return embedded_store().is_valid_root();
}

std::string_view openapi_json() {
    return embed::openapi_entry().file.text;
}
std::string_view cli_help_md() {
    return embed::cli_help_entry().file.text;
}

EmbedFileData embed_file_metadata(std::uint64_t id) {
    auto index = embed::index();
    auto order = embed::key_order();
    // key_order lists positions in the index by ascending key, so the search runs over positions
    // and compares the keys they lead to. An unknown id ends the process; callers get no failure
    // value.
    auto it =
        std::lower_bound(order.begin(), order.end(), id,
                         [&](std::uint32_t pos, std::uint64_t k) { return index[pos].key < k; });
    if (it == order.end() || index[*it].key != id) {
        std::fputs("fatal error: unknown embed file\n", stderr);
        std::exit(1);
    }
    const embed::IndexEntry& e = index[*it];
    EmbedFileData d;
    d.data = e.file.text.data();
    d.len = static_cast<std::int32_t>(e.file.text.size());
    d.path = "../../" + std::string(e.file.key);
    return d;
}

// Only the address is kept, so `store` must outlive this object. The pointer saved here lets
// scopes nest, provided they end in reverse order.
ScopedEmbeddedStore::ScopedEmbeddedStore(const EmbeddedStore& store)
    : previous_(active_store.exchange(&store, std::memory_order_acq_rel)) {}

ScopedEmbeddedStore::~ScopedEmbeddedStore() {
    active_store.store(previous_, std::memory_order_release);
}

}  // namespace quillmesh::core::base
